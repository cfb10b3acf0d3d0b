// A module that exercises one part of the server's interface per path info
// (/vars, /small, /header-ex, ...) and writes what it saw as text, so that the
// tests can check the server's side of every callback.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "isapi.h"

namespace {

// Threads a pending request finishes on; joined when the module goes.
struct TWorkers {
  std::mutex Lock;  // guards Threads
  std::vector<std::thread> Threads;
  // Destroying a std::thread that is still joinable ends the process, so every worker is joined
  // before the vector goes. Lock is not taken here, so no request may still be adding threads at
  // this point.
  ~TWorkers() {
    for (auto& t : Threads)
      if (t.joinable()) t.join();
  }
} workers;

// The answer TerminateExtension gives to an advisory unload; it starts as consent and
// ProbeAllowUnload changes it.
int allowUnload = 1;
// Requests kept pending for good (a module that hangs).
std::atomic<int> neverDone{0};
// Counts calls with either kind of flag, refused ones included.
int terminateCalls = 0;

// The length is passed by address, so it needs a variable of its own. Because it comes from the
// string's size, text with zero bytes in it goes out whole.
void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD n = DWORD(text.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &n, HSE_IO_SYNC);
}

std::string Query(EXTENSION_CONTROL_BLOCK* ecb) { return ecb->lpszQueryString ? ecb->lpszQueryString : ""; }

// Keeps empty items: "a,b" gives "a" and "b", "a," gives "a" and "", and an empty string gives one
// empty item. The result is therefore never empty, and callers may use element 0 unchecked.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    // The last item runs to the end of the string; start then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "NAME=value" per name of the query (comma separated), "NAME!error" on failure.
void Vars(EXTENSION_CONTROL_BLOCK* ecb) {
  for (const auto& name : Split(Query(ecb), ',')) {
    char buf[4096];
    // Set again for each name, because the call can overwrite it, and on failure the value it left
    // is printed.
    DWORD size = sizeof buf;
    errno = 0;
    if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name.c_str()), buf, &size))
      Write(ecb, name + "=" + std::string(buf) + "\n");
    else
      Write(ecb, name + "!" + std::to_string(errno) + "/" + std::to_string(size) + "\n");
  }
}

// Query "NAME,size": asks into a buffer of that size with guard bytes behind it.
void Small(EXTENSION_CONTROL_BLOCK* ecb) {
  // Without a comma in the query, at(1) throws and the exception leaves the request handler.
  const auto args = Split(Query(ecb), ',');
  const DWORD capacity = DWORD(std::stoul(args.at(1)));
  // For "NAME,4" the buffer has 20 bytes: 0 to 3 are offered to the server, and 4 to 19 must still
  // be '#' afterwards.
  std::vector<char> buf(capacity + 16, '#');
  DWORD size = capacity;
  errno = 0;
  BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(args[0].c_str()), buf.data(), &size);
  // Taken at once, before a later library call can change errno.
  const int error = errno;
  bool intact = true;
  for (std::size_t i = capacity; i < buf.size(); ++i) intact = intact && buf[i] == '#';
  char line[160];
  std::snprintf(line, sizeof line, "ok=%d size=%u error=%d guard=%s", ok, size, ok ? 0 : error,
                intact ? "intact" : "broken");
  Write(ecb, line);
}

void HeaderEx(EXTENSION_CONTROL_BLOCK* ecb) {
  ecb->dwHttpStatusCode = 404;
  const char* status = "404 Not Found";
  const char* header = "Content-Type: text/plain\r\nSet-Cookie: probe=1\r\n\r\n";
  // Both lengths leave out the terminating zero, 13 for this status. The final TRUE asks to keep
  // the connection.
  HSE_SEND_HEADER_EX_INFO info{status, header, DWORD(std::strlen(status)), DWORD(std::strlen(header)), TRUE};
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
  Write(ecb, "no such thing");
}

// Turns "%41" into "A" and leaves '+' alone. An escape cut short by the end, such as "%4", is
// copied as it stands, while "%zz" makes std::stoi throw.
std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query names what to send: code&status&header block&keep, %XX-escaped.
void HeaderFromQuery(EXTENSION_CONTROL_BLOCK* ecb) {
  // Split before decoding, so that a "%26" inside a part becomes '&' without starting a new part.
  const auto parts = Split(Query(ecb), '&');
  if (parts.size() != 4) return Write(ecb, "bad query");
  ecb->dwHttpStatusCode = DWORD(std::stoul(parts[0]));
  const std::string status = PercentDecoded(parts[1]), header = PercentDecoded(parts[2]);
  // The structure only points into status and header, so both strings must live until the request
  // returns.
  HSE_SEND_HEADER_EX_INFO info{status.c_str(), header.c_str(), DWORD(status.size()), DWORD(header.size()),
                               parts[3] == "1"};
  const BOOL sent = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
  Write(ecb, sent ? "sent" : "refused");
}

void Header(EXTENSION_CONTROL_BLOCK* ecb) {
  ecb->dwHttpStatusCode = 201;
  char status[] = "201 Created";
  char header[] =
      "Content-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nPragma: no-cache\r\n"
      "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\nExpires: Wed, 16 Nov 1994 08:12:31 GMT\r\n"
      "Location: /made/1\r\n\r\n";
  // Unlike the lengths in HeaderEx, this one counts the terminating zero: 12 for "201 Created".
  // The header block has no length and ends at its own zero.
  DWORD size = sizeof status;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, &size,
                             reinterpret_cast<LPDWORD>(header));
  Write(ecb, "made");
}

// Query: milliseconds the module works before it answers (none: at once).
DWORD Pending(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string query = Query(ecb);
  const int ms = query.empty() ? 0 : std::stoi(query);
  std::lock_guard<std::mutex> lock(workers.Lock);
  workers.Threads.emplace_back([ecb, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Write(ecb, "finished later");
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
  });
  return HSE_STATUS_PENDING;
}

void Post(EXTENSION_CONTROL_BLOCK* ecb) {
  Write(ecb, "total=" + std::to_string(ecb->cbTotalBytes) + " avail=" + std::to_string(ecb->cbAvailable) +
                 " type=" + ecb->lpszContentType + "\n");
  // The body is not a zero-terminated string, so its length comes from cbAvailable. That can be
  // less than cbTotalBytes; the rest is not fetched here.
  if (ecb->lpbData) Write(ecb, std::string(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable));
}

void Ecb(EXTENSION_CONTROL_BLOCK* ecb) {
  char line[2048];
  std::snprintf(line, sizeof line,
                "size=%d version=%x status=%u log=%s method=%s query=%s info=%s translated=%s type=%s",
                ecb->cbSize == sizeof(EXTENSION_CONTROL_BLOCK), ecb->dwVersion, ecb->dwHttpStatusCode,
                ecb->lpszLogData, ecb->lpszMethod, ecb->lpszQueryString, ecb->lpszPathInfo,
                ecb->lpszPathTranslated, ecb->lpszContentType);
  Write(ecb, line);
}

// Query "url,size": maps the URL with a buffer of that size, then with the EX request.
void Map(EXTENSION_CONTROL_BLOCK* ecb) {
  const auto args = Split(Query(ecb), ',');
  // One byte more than is announced to the server: "/a,10" allocates 11 and reports 10. The same
  // buffer carries the URL in and the path out, so a URL longer than the given size is cut.
  std::vector<char> buf(std::stoul(args.at(1)) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), "%s", args[0].c_str());
  DWORD size = DWORD(buf.size() - 1);
  errno = 0;
  BOOL ok = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH, buf.data(), &size, nullptr);
  const int error = ok ? 0 : errno;
  HSE_URL_MAPEX_INFO info{};
  char url[256];
  std::snprintf(url, sizeof url, "%s", args[0].c_str());
  BOOL okEx = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX, url, nullptr,
                                         reinterpret_cast<LPDWORD>(&info));
  // The path is printed only on success, because after a failure the buffer may still hold the
  // URL.
  Write(ecb, "ok=" + std::to_string(ok) + " size=" + std::to_string(size) + " error=" + std::to_string(error) +
                 " path=" + (ok ? std::string(buf.data()) : "") + " ex=" + std::to_string(okEx) + ":" + info.lpszPath);
}

// Query: a file whose first 5 bytes are sent with the transmit-file request.
void Transmit(EXTENSION_CONTROL_BLOCK* ecb) {
  int fd = ::open(Query(ecb).c_str(), O_RDONLY);
  HSE_TF_INFO tf{};
  // The handle carries the descriptor's value itself, not a pointer to it. A failed open passes -1
  // on, so a missing file also reaches the server.
  tf.hFile = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
  tf.BytesToWrite = 5;
  // The brackets show where the file's bytes land among the ordinary writes.
  Write(ecb, "[");
  BOOL ok = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_TRANSMIT_FILE, &tf, nullptr, nullptr);
  Write(ecb, "]");
  Write(ecb, std::to_string(ok));
  if (fd >= 0) ::close(fd);
}

void Session(EXTENSION_CONTROL_BLOCK* ecb) {
  char buf[512];
  DWORD size = sizeof buf;
  // Read before the new content is set below, so the answer shows what the session held when this
  // request came in.
  BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("HTTP_IDSESSION"), buf, &size);
  Write(ecb, "before=" + std::string(ok ? buf : "?") + "|");
  char text[] = "user=ann\r\nrole=signer\r\n";
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SET_SESSION_CONTENT, text, nullptr, nullptr);
}

// Query: a number of bytes to read through ReadClient.
void Read(EXTENSION_CONTROL_BLOCK* ecb) {
  DWORD size = DWORD(std::stoul(Query(ecb)));
  // The extra zero byte ends the data as a string even when all the requested bytes arrive.
  std::vector<char> buf(size + 1, '\0');
  BOOL ok = ecb->ReadClient(ecb->ConnID, buf.data(), &size);
  Write(ecb, "ok=" + std::to_string(ok) + " size=" + std::to_string(size) + " data=" + (ok ? buf.data() : ""));
}

void Requests(EXTENSION_CONTROL_BLOCK* ecb) {
  char log[] = "probe says hi";
  BOOL logged = ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER, log, nullptr, nullptr);
  // Neither TRUE nor FALSE, so the output shows whether the server wrote an answer.
  BOOL keep = -1;
  BOOL asked = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IS_KEEP_CONN, &keep, nullptr, nullptr);
  BOOL unknown = ecb->ServerSupportFunction(ecb->ConnID, 4242, nullptr, nullptr, nullptr);
  // Passes the same keep, so a value written despite the null connection would show up in the
  // output as well.
  BOOL badConn = ecb->ServerSupportFunction(nullptr, HSE_REQ_IS_KEEP_CONN, &keep, nullptr, nullptr);
  Write(ecb, "logged=" + std::to_string(logged) + " asked=" + std::to_string(asked) + " keep=" +
                 std::to_string(keep) + " unknown=" + std::to_string(unknown) + " badconn=" + std::to_string(badConn));
}

}  // namespace

extern "C" {

int ProbeTerminateCalls(void) { return terminateCalls; }
void ProbeAllowUnload(int allow) { allowUnload = allow; }

BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  pVer->dwExtensionVersion = HSE_VERSION;
  std::snprintf(pVer->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "probe");
  return TRUE;
}

BOOL TerminateExtension(DWORD dwFlags) {
  ++terminateCalls;
  // Only an advisory unload can be refused; with any other flag the answer is TRUE, whatever
  // ProbeAllowUnload set.
  return dwFlags == HSE_TERM_ADVISORY_UNLOAD ? allowUnload : TRUE;
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string what = ecb->lpszPathInfo;
  if (what == "/vars") Vars(ecb);
  else if (what == "/small") Small(ecb);
  else if (what == "/header-ex") HeaderEx(ecb);
  else if (what == "/header") Header(ecb);
  else if (what == "/header-query") HeaderFromQuery(ecb);
  else if (what == "/pending") return Pending(ecb);
  else if (what == "/neverdone") {
    ++neverDone;
    return HSE_STATUS_PENDING;
  } else if (what == "/neverdonecount") Write(ecb, std::to_string(neverDone));
  else if (what == "/post") Post(ecb);
  else if (what == "/ecb") Ecb(ecb);
  else if (what == "/map") Map(ecb);
  else if (what == "/transmit") Transmit(ecb);
  else if (what == "/session") Session(ecb);
  else if (what == "/read") Read(ecb);
  else if (what == "/requests") Requests(ecb);
  else if (what == "/redirect") {
    // The query, %XX-decoded, is the URL when given.
    std::string url = Query(ecb).empty() ? "http://127.0.0.1/elsewhere" : PercentDecoded(Query(ecb));
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, url.data(), nullptr, nullptr);
  } else if (what == "/abort") {
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_ABORTIVE_CLOSE, nullptr, nullptr, nullptr);
  } else if (what == "/throw") {
    Write(ecb, "half an answer");
    throw std::runtime_error("probe failed");
  } else if (what == "/error") {
    return HSE_STATUS_ERROR;
  } else {
    Write(ecb, "probe:" + what);
  }
  return HSE_STATUS_SUCCESS;
}

}  // extern "C"
