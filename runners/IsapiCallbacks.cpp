#include "runners/IsapiCall.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/Text.h"
#include "runners/RunnerUtils.h"
#include "runners/idISAPIRunner.h"

using namespace qlrun;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale; ServerVariable expects
// its names in this form.
std::string UpperCase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// "close" is tested first and wins when both words are present. With neither, HTTP/1.1 keeps the
// connection by default and other versions do not.
bool KeepConnection(const TRequest& request) {
  const std::string conn = LowerCase(request.Headers.Get("Connection"));
  if (conn.find("close") != std::string::npos) return false;
  if (conn.find("keep-alive") != std::string::npos) return true;
  return request.Version == "HTTP/1.1";
}

void SetSessionText(TidISAPIRunner& runner, TRequest& request, const std::string& text) {
  if (!runner.SessionValues) return;
  const TidISAPIRunner::TSessionValues session = runner.SessionValues(request);
  TNameValueList* values = session.Values;
  if (!values) return;
  values->Clear();
  for (const std::string_view line : SplitLines(text)) {
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) values->Add(std::string(line), "");
    else values->Add(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
}

// Copies a path into a caller's buffer of `size` bytes; false when it does not fit.
bool CopyOut(const std::string& text, void* buffer, DWORD size) {
  // The extra byte is for the terminating NUL: "/srv" needs a buffer of 5.
  if (!buffer || size < text.size() + 1) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

BOOL Failed(int error) {
  errno = error;
  return FALSE;
}

}  // namespace

// The callbacks a module calls through the control block. Nothing may escape
// them into the module: every failure becomes FALSE with the error in errno.
extern "C" {

BOOL QlIsapiGetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  // The lock inside lasts until the callback returns, so Abandon cannot take the request and
  // response away halfway through.
  TECB::TUse use(conn);
  TECB* call = use.get();
  if (!call || !name || !size) return Failed(ERROR_INVALID_PARAMETER);
  try {
    const std::string upper = UpperCase(name);
    bool known = false;
    const std::string value = call->ServerVariable(upper, known);
    // An empty value is an error only for a name outside the table, meaning the request has no
    // such header. A known variable that is empty succeeds as an empty string.
    if (!known && value.empty()) {
      if (buffer && *size > 0) static_cast<char*>(buffer)[0] = '\0';
      *size = 0;
      return Failed(ERROR_INVALID_INDEX);
    }
    // Never beyond the caller's buffer: too small gives the size it needs.
    if (!CopyOut(value, buffer, *size)) {
      *size = DWORD(value.size() + 1);
      return Failed(ERROR_INSUFFICIENT_BUFFER);
    }
    // The reported size normally counts the NUL, but not for these two: "bob" gives 3 here and
    // would give 4 for another variable. The NUL is copied in both cases, so the buffer needs room
    // for it.
    const bool bare = upper == "AUTH_NAME" || upper == "AUTH_PASS";
    *size = DWORD(value.size() + (bare ? 0 : 1));
    return TRUE;
  } catch (...) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
}

BOOL QlIsapiWriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD /*reserved*/) {
  TECB::TUse use(conn);
  TECB* call = use.get();
  if (!call || !bytes) return Failed(ERROR_INVALID_PARAMETER);
  try {
    if (*bytes > 0 && !buffer) throw std::invalid_argument("no buffer");
    call->ResponseInfo.ContentText.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
  } catch (...) {
    *bytes = 0;
    return Failed(ERROR_INVALID_PARAMETER);
  }
}

BOOL QlIsapiReadClient(HCONN conn, LPVOID buffer, LPDWORD size) {
  TECB::TUse use(conn);
  TECB* call = use.get();
  if (!call || !size) return Failed(ERROR_INVALID_PARAMETER);
  try {
    std::istream* body = call->RequestInfo.Body;
    if (*size > 0 && (!buffer || !body)) throw std::invalid_argument("nothing to read");
    if (*size > 0) {
      body->read(static_cast<char*>(buffer), std::streamsize(*size));
      // A body that ends early fails the whole read and sets the size to 0; a module has to ask
      // for no more than what is left.
      if (body->gcount() != std::streamsize(*size)) throw std::runtime_error("body ended");
    }
    return TRUE;
  } catch (...) {
    *size = 0;
    return Failed(ERROR_INVALID_PARAMETER);
  }
}

// The meaning of buffer, size and dataType changes with the request code; some codes pass a
// structure or text through dataType, hence the casts below.
BOOL QlIsapiServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                  LPDWORD dataType) {
  TECB::TUse use(conn);
  TECB* call = use.get();
  if (!call) return Failed(ERROR_INVALID_PARAMETER);
  TResponse& r = call->ResponseInfo;
  try {
    switch (request) {
      case HSE_REQ_SEND_URL_REDIRECT_RESP:
      case HSE_REQ_SEND_URL:
        if (!buffer) return Failed(ERROR_INVALID_PARAMETER);
        r.ResponseNo = 302;
        r.Location = static_cast<const char*>(buffer);
        return TRUE;
      case HSE_REQ_SEND_RESPONSE_HEADER: {
        // The header block arrives in the data-type argument, closed by an
        // empty line whose line break is dropped.
        std::string block = dataType ? reinterpret_cast<const char*>(dataType) : "";
        // Cuts the last two characters without looking at them: "A: b\r\n\r\n" becomes "A: b\r\n".
        // A block shorter than two characters becomes empty.
        block.resize(block.size() >= 2 ? block.size() - 2 : 0);
        return call->ApplyHeaders(block, call->KeepAlive) ? TRUE : Failed(ERROR_INVALID_PARAMETER);
      }
      case HSE_REQ_DONE_WITH_SESSION:
        // Wakes the request thread waiting in WaitForDone, so a module sends this after its last
        // write.
        call->SetDone();
        return TRUE;
      case HSE_REQ_MAP_URL_TO_PATH: {
        if (!buffer || !size) return Failed(ERROR_INVALID_PARAMETER);
        const std::string path =
            ExpandFileName(call->DocumentRoot + "/" + static_cast<const char*>(buffer));
        const bool copied = CopyOut(path, buffer, *size);
        *size = DWORD(path.size());
        return copied ? TRUE : Failed(ERROR_INSUFFICIENT_BUFFER);
      }
      case HSE_APPEND_LOG_PARAMETER:
        if (call->Runner.OnLogServerMessage)
          call->Runner.OnLogServerMessage(&call->Runner, call->RequestInfo, r,
                                          buffer ? static_cast<const char*>(buffer) : "");
        return TRUE;
      case HSE_REQ_TRANSMIT_FILE: {
        // The file's bytes join the body: the engine sends it after the call.
        const auto* tf = static_cast<const HSE_TF_INFO*>(buffer);
        if (!tf) return Failed(ERROR_INVALID_PARAMETER);
        // The handle carries a plain file descriptor as an integer. Reading starts at its current
        // position, and it is left open for the module.
        const int fd = int(reinterpret_cast<intptr_t>(tf->hFile));
        std::string block(64 * 1024, '\0');
        // With full reads, 150000 bytes arrive as 65536, 65536 and 18928. A file that ends sooner
        // just ends the loop, and an interrupted read is repeated.
        for (DWORD left = tf->BytesToWrite; left > 0;) {
          const ssize_t n = ::read(fd, block.data(), std::min<std::size_t>(block.size(), left));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return Failed(errno);
          if (n == 0) break;
          r.ContentText.append(block.data(), std::size_t(n));
          left -= DWORD(n);
        }
        return TRUE;
      }
      case HSE_REQ_IS_KEEP_CONN:
        if (!buffer) return Failed(ERROR_INVALID_PARAMETER);
        *static_cast<BOOL*>(buffer) =
            call->Runner.ServerKeepAlive && KeepConnection(call->RequestInfo) && !r.CloseConnection;
        return TRUE;
      case HSE_REQ_MAP_URL_TO_PATH_EX: {
        auto* info = reinterpret_cast<HSE_URL_MAPEX_INFO*>(dataType);
        if (!buffer || !info) return Failed(ERROR_INVALID_PARAMETER);
        std::string path = ExpandFileName(call->DocumentRoot + "/" + static_cast<const char*>(buffer));
        // Reports the full length before the cut below, so a module can tell that its path was
        // shortened.
        if (size) *size = DWORD(path.size());
        // Leaves one byte of MAX_PATH for the NUL that the copy includes.
        path.resize(std::min<std::size_t>(path.size(), MAX_PATH - 1));
        std::memcpy(info->lpszPath, path.c_str(), path.size() + 1);
        return TRUE;
      }
      case HSE_REQ_ABORTIVE_CLOSE:
        r.CloseConnection = true;
        return TRUE;
      case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
        const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
        if (!info) return Failed(ERROR_INVALID_PARAMETER);
        // The text need not end in a NUL: strnlen stops at the given count or at an earlier NUL.
        std::string block =
            info->pszHeader ? std::string(info->pszHeader, ::strnlen(info->pszHeader, info->cchHeader)) : "";
        // Drops only the empty line that closes the block; the last header keeps its own line
        // break, and a block without that ending passes unchanged.
        if (block.size() >= 4 && block.compare(block.size() - 4, 4, "\r\n\r\n") == 0)
          block.resize(block.size() - 2);
        // Has to run before the status text is handled, because it sets the status from
        // dwHttpStatusCode and the code below compares against ResponseNo.
        if (!call->ApplyHeaders(block, info->fKeepConn != 0)) return Failed(ERROR_INVALID_PARAMETER);
        if (info->pszStatus) {
          // "404 Not Found": the code, when the control block gives none, and the reason.
          std::string status(info->pszStatus, ::strnlen(info->pszStatus, info->cchStatus));
          // Three digits count as a code only at the end of the text or before a space, so "4040
          // x" is taken as a reason as a whole.
          const bool coded = status.size() >= 3 && std::isdigit(uint8_t(status[0])) &&
                             std::isdigit(uint8_t(status[1])) && std::isdigit(uint8_t(status[2])) &&
                             (status.size() == 3 || status[3] == ' ');
          if (coded) {
            const int code = std::stoi(status.substr(0, 3));
            // A status set in the control block takes precedence over the one in the text.
            if (call->ECB.dwHttpStatusCode == 0 && code >= 100 && code <= 599) r.ResponseNo = code;
            // For "404 Not Found" the first non-space from position 3 is at 4, leaving "Not
            // Found". For a bare "404" the search finds nothing, and the min turns that into the
            // length, leaving an empty reason.
            if (code == r.ResponseNo) status.erase(0, std::min(status.find_first_not_of(' ', 3), status.size()));
          }
          // A line break in the reason would end the status line early and let the rest pass as
          // headers.
          if (status.find_first_of("\r\n") != std::string::npos) return Failed(ERROR_INVALID_PARAMETER);
          r.ResponseText = status;
        }
        return TRUE;
      }
      case HSE_REQ_SET_SESSION_CONTENT:
        SetSessionText(call->Runner, call->RequestInfo, buffer ? static_cast<const char*>(buffer) : "");
        return TRUE;
      default:
        return Failed(ERROR_INVALID_PARAMETER);
    }
  } catch (...) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
}
}  // extern "C"
