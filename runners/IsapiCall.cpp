#include "runners/IsapiCall.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>

#include "common/Encoding.h"
#include "runners/RunnerUtils.h"
#include "runners/idISAPIRunner.h"

using namespace qlrun;

namespace {

// User name and password of a Basic authorization; empty when there is none.
std::pair<std::string, std::string> BasicCredentials(const TRequest& request) {
  const std::string auth = request.Headers.Get("Authorization");
  if (!StartsText("Basic ", auth)) return {};
  std::string decoded;
  try {
    // Text that is not valid Base64 counts as no credentials, so a malformed header gives empty
    // names instead of an exception in the module's query.
    decoded = DecodeBase64(auth.substr(6));
  } catch (const std::exception&) {
    return {};
  }
  // Only the first colon separates, as a password may hold more: "a:b:c" gives user "a" and
  // password "b:c". Without a colon the whole text is the user name.
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return {decoded, ""};
  return {decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// The parsed zone offset is taken off to reach UTC, so "08:49:37 +0100" becomes 07:49:37. Text
// that does not parse gives nullopt, and fractions of a second are lost.
std::optional<std::chrono::system_clock::time_point> HttpDate(const std::string& text) {
  Poco::DateTime dt;
  int tzd = 0;
  if (!Poco::DateTimeParser::tryParse(text, dt, tzd)) return std::nullopt;
  dt.makeUTC(tzd);
  return std::chrono::system_clock::from_time_t(dt.timestamp().epochTime());
}

std::string SessionText(TidISAPIRunner& runner, TRequest& request) {
  std::string out;
  if (!runner.SessionValues) return out;
  const TidISAPIRunner::TSessionValues session = runner.SessionValues(request);
  if (session.Values)
    for (const auto& [n, v] : session.Values->Items()) out += n + "=" + v + "\r\n";
  return out;
}

using TVariable = std::function<std::string(const TECB&)>;

// Built once, at the first query, and then shared by all calls. The entries must therefore keep
// nothing of a request; they get the call as their argument and compute the value anew at each
// query.
const std::map<std::string, TVariable>& VariableTable() {
  static const std::map<std::string, TVariable> table = [] {
    std::map<std::string, TVariable> t;
    // The closure keeps the bare pointer, so only string literals, which live as long as the
    // table, may be passed here.
    auto header = [](const char* name) {
      return [name](const TECB& c) { return HeaderValue(c.RequestInfo, name); };
    };
    auto text = [](std::string value) { return [value](const TECB&) { return value; }; };
    auto client = [](const TECB& c) { return c.RequestInfo.Connection.RemoteAddr; };
    auto user = [](const TECB& c) { return BasicCredentials(c.RequestInfo).first; };
    auto script = [](const TECB& c) { return UpToExtension(c.RequestInfo.Document, ".DLL"); };
    auto document = [](const TECB& c) { return c.RequestInfo.Document; };
    t["AUTH_TYPE"] = text("Basic");
    t["AUTH_NAME"] = user;
    t["AUTH_PASS"] = [](const TECB& c) { return BasicCredentials(c.RequestInfo).second; };
    t["CONTENT_LENGTH"] = header("Content-Length");
    t["CONTENT_TYPE"] = header("Content-Type");
    t["GATEWAY_INTERFACE"] = text("ISAPI");
    // Modules written for this server read the translated path as PATH_INFO.
    t["PATH_INFO"] = [](const TECB& c) { return std::string(c.ECB.lpszPathTranslated); };
    t["PATH_TRANSLATED"] = document;
    t["QUERY_STRING"] = [](const TECB& c) { return UnparsedParams(c.RequestInfo); };
    t["REMOTE_ADDR"] = client;
    t["REMOTE_HOST"] = [](const TECB& c) { return ReverseLookup(c.RequestInfo.Connection.RemoteAddr); };
    t["REMOTE_USER"] = user;
    t["REQUEST_METHOD"] = [](const TECB& c) { return c.RequestInfo.Method; };
    t["SCRIPT_NAME"] = script;
    t["SERVER_NAME"] = header("Host");
    t["SERVER_PORT"] = [](const TECB& c) { return std::to_string(c.RequestInfo.Connection.LocalPort); };
    t["SERVER_PROTOCOL"] = [](const TECB& c) { return c.RequestInfo.Version; };
    t["SERVER_SOFTWARE"] = [](const TECB& c) { return c.Runner.ServerSoftware; };
    t["HTTP_COOKIE"] = header("Cookie");
    t["HTTP_USER_AGENT"] = header("User-Agent");
    t["URL"] = script;
    t["HTTP_CACHE_CONTROL"] = header("CACHE_CONTROL");
    t["HTTP_DATE"] = header("Date");
    t["HTTP_ACCEPT"] = header("Accept");
    t["HTTP_FROM"] = header("From");
    t["HTTP_HOST"] = header("Host");
    t["HTTP_IF_MODIFIED_SINCE"] = header("If-Modified-Since");
    t["HTTP_REFERER"] = header("Referer");
    t["HTTP_CONTENT_ENCODING"] = header("Content-Encoding");
    t["HTTP_CONTENT_VERSION"] = header("Content-Version");
    t["HTTP_DERIVED_FROM"] = header("Derived-From");
    t["HTTP_EXPIRES"] = header("Expires");
    t["HTTP_TITLE"] = header("Title");
    t["HTTP_CONNECTION"] = header("Connection");
    t["HTTP_AUTHORIZATION"] = header("Authorization");
    t["DOCUMENT_ROOT"] = [](const TECB& c) { return c.DocumentRoot; };
    t["SERVER_ADMIN"] = [](const TECB& c) { return c.ServerAdmin; };
    t["SERVER_ADDR"] = [](const TECB& c) { return c.RequestInfo.Connection.LocalAddr; };
    t["HTTP_ACCEPT_LANGUAGE"] = header("Accept-Language");
    t["HTTP_ACCEPT_ENCODING"] = header("Accept-Encoding");
    t["HTTP_CLIENT_IP"] = client;
    t["REDIRECT_STATUS"] = text("200");
    t["HTTP_REDIRECT_STATUS"] = text("200");
    t["REDIRECT_URL"] = document;
    t["HTTP_IDSESSION"] = [](const TECB& c) { return SessionText(c.Runner, c.RequestInfo); };
    return t;
  }();
  return table;
}

}  // namespace

// The control block will point into this object's own strings and at the object itself. It must
// therefore stay at its address, and those strings must not be reassigned, for as long as a module
// may use the block.
TECB::TECB(TidISAPIRunner& runner, TRequest& request, TResponse& response,
           const std::string& documentRoot, const std::string& pathInfo, const std::string& fullPath)
    : Runner(runner),
      DocumentRoot(documentRoot),
      ServerAdmin(runner.ServerAdmin),
      RequestInfo(request),
      ResponseInfo(response) {
  const bool getOrPost = request.Method == "GET" || request.Method == "POST";
  FMethod = request.Method;
  // Other methods get an empty text rather than none, so no module reads a
  // null pointer.
  FQueryString = getOrPost ? request.QueryString : "";
  FPathInfo = pathInfo;
  FPathTranslated = ExpandFileName(fullPath.empty() ? documentRoot + "/" + request.Document : fullPath);
  FContentType = request.ContentType;
  response.TypeAsGiven = true;
  if (request.Method == "POST") {
    if (!request.FormParams.empty()) {
      // Form parameters already collected stand in for the body; the stream is read only when
      // there are none.
      FBody = request.FormParams;
    } else if (request.Body) {
      std::string block(64 * 1024, '\0');
      // A negative length means unknown, and the loop reads to the end of the stream; zero reads
      // nothing. With 150000 bytes the reads ask for at most 65536, 65536 and 18928.
      int64_t left = request.ContentLength;
      while (left != 0 && *request.Body) {
        const auto want = left < 0 ? block.size() : std::min<std::size_t>(block.size(), std::size_t(left));
        request.Body->read(block.data(), std::streamsize(want));
        const auto got = std::size_t(request.Body->gcount());
        // A client that sends less than it announced ends the loop here. The sizes given to the
        // module come from the bytes received, not from the announced length.
        if (got == 0) break;
        FBody.append(block.data(), got);
        if (left > 0) left -= int64_t(got);
      }
    }
  }

  ECB.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
  ECB.dwVersion = kVersion;
  ECB.ConnID = this;
  ECB.dwHttpStatusCode = 0;
  std::strncpy(ECB.lpszLogData, kLogData, HSE_LOG_BUFFER_LEN - 1);
  ECB.lpszMethod = FMethod.data();
  ECB.lpszQueryString = FQueryString.data();
  ECB.lpszPathInfo = FPathInfo.data();
  ECB.lpszPathTranslated = FPathTranslated.data();
  // The whole body is in memory before the module starts, so the total and the available size are
  // equal.
  ECB.cbTotalBytes = ECB.cbAvailable = DWORD(FBody.size());
  ECB.lpbData = FBody.empty() ? nullptr : reinterpret_cast<LPBYTE>(FBody.data());
  ECB.lpszContentType = FContentType.data();
  ECB.GetServerVariable = &QlIsapiGetServerVariable;
  ECB.WriteClient = &QlIsapiWriteClient;
  ECB.ReadClient = &QlIsapiReadClient;
  ECB.ServerSupportFunction = &QlIsapiServerSupportFunction;
}

TECB::TUse::TUse(HCONN conn) {
  auto* call = static_cast<TECB*>(conn);
  if (!call || call->FMagic != kMagic) return;
  FLock = std::unique_lock<TMutex>(call->FUseLock);
  if (!call->FAbandoned) FCall = call;
}

void TECB::Abandon() {
  {
    std::lock_guard lock(FUseLock);
    FAbandoned = true;
  }
  SetDone();
}

bool TECB::Abandoned() const {
  std::lock_guard lock(FUseLock);
  return FAbandoned;
}

void TECB::SetDone() {
  std::lock_guard lock(FDoneLock);
  FDone = true;
  FDoneSet.notify_all();
}

void TECB::WaitForDone() {
  std::unique_lock lock(FDoneLock);
  FDoneSet.wait(lock, [this]() REQUIRES(FDoneLock) { return FDone; });
  FDone = false;  // auto-reset
}

// The table is matched exactly, so the caller must pass the name in upper case. `known` reports a
// table entry only; it stays false even when a request header supplies the value.
std::string TECB::ServerVariable(const std::string& upperName, bool& known) const {
  const auto& table = VariableTable();
  if (auto it = table.find(upperName); it != table.end()) {
    known = true;
    return it->second(*this);
  }
  known = false;
  // HTTP_X_TOKEN is looked up first as X_TOKEN and, if that is missing or empty, as X-TOKEN.
  std::string name = upperName.rfind("HTTP_", 0) == 0 ? upperName.substr(5) : upperName;
  std::string value = RequestInfo.Headers.Get(name);
  if (value.empty()) {
    for (char& c : name)
      if (c == '_') c = '-';
    value = RequestInfo.Headers.Get(name);
  }
  return value;
}

bool TECB::ApplyHeaders(std::string block, bool keepAlive) {
  TResponse& r = ResponseInfo;
  std::vector<std::string> lines;
  // The block is checked before the response is touched, so a refused one changes nothing but the
  // HeaderRefused mark.
  if (!HeaderBlockLines(block, lines)) {
    HeaderRefused = true;
    return false;
  }
  // Zero means the module set no status, and the response keeps the one it has.
  if (ECB.dwHttpStatusCode != 0) r.ResponseNo = int(ECB.dwHttpStatusCode);
  if (keepAlive && Runner.ServerKeepAlive) r.CustomHeaders.Set("Connection", "Keep-Alive");
  TNameValueList values;
  for (const auto& line : lines) {
    // Cookies are added one by one, since a response may carry several and setting the header
    // would keep just the last.
    if (StartsText("Set-Cookie: ", line)) r.CustomHeaders.Add("Set-Cookie", line.substr(12));
    const std::size_t colon = line.find(':');
    // A status line such as "HTTP/1.1 302 Found" has no colon and is passed over.
    if (colon == std::string::npos) continue;
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    values.Add(line.substr(0, colon), line.substr(v));
  }
  if (values.Has("Content-Type")) r.ContentType = values.Get("Content-Type");
  if (values.Has("Location")) r.Location = values.Get("Location");
  if (values.Has("Pragma")) r.CustomHeaders.Set("Pragma", values.Get("Pragma"));
  // A date that cannot be parsed leaves the response's own value as it was.
  if (auto d = HttpDate(values.Get("Date")); d && values.Has("Date")) r.Date = d;
  if (auto d = HttpDate(values.Get("Last-Modified")); d && values.Has("Last-Modified")) r.LastModified = d;
  if (auto d = HttpDate(values.Get("Expires")); d && values.Has("Expires"))
    r.CustomHeaders.Set("Expires", Poco::DateTimeFormatter::format(
                                       Poco::Timestamp::fromEpochTime(std::chrono::system_clock::to_time_t(*d)),
                                       Poco::DateTimeFormat::HTTP_FORMAT));
  // The rest goes on as the module wrote it; the framing stays the engine's.
  static const char* const kTaken[] = {"Set-Cookie", "Content-Type", "Location", "Pragma", "Date",
                                       "Last-Modified", "Expires", "Content-Length", "Transfer-Encoding",
                                       "Connection", "Status"};
  for (const auto& [name, value] : values.Items()) {
    // The comparison ignores case, so "content-length" is held back too.
    const bool taken = std::any_of(std::begin(kTaken), std::end(kTaken),
                                   [&name = name](const char* t) { return SameText(name, t); });
    if (!taken && !name.empty()) r.CustomHeaders.Add(name, value);
  }
  return true;
}
