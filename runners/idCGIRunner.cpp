#include "runners/idCGIRunner.h"

#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/Paths.h"
#include "runners/ProcessPipes.h"
#include "runners/RunnerUtils.h"

using namespace qlrun;

namespace {

// Raises AfterExecute however Execute ends.
class TAfterGuard {
 public:
  explicit TAfterGuard(TidCGIRunner* runner) : FRunner(runner) {}
  ~TAfterGuard() {
    try {
      if (FRunner->AfterExecute) FRunner->AfterExecute(FRunner);
    } catch (...) {
    }
  }

 private:
  TidCGIRunner* FRunner;
};

int Fail(TResponse& response, const std::string& body) {
  response.ResponseNo = 500;
  response.ContentType = "text/html";
  response.ContentText = body;
  response.ContentLength = int64_t(body.size());
  return int(body.size());
}

// Single quotes for /bin/sh, so that the file name is one word and nothing in
// it is expanded or run.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string EnvOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A body other than an url-encoded form reaches the program as it arrives.
bool HasRawBody(const TRequest& request) {
  if (!request.Body || !request.FormParams.empty()) return false;
  if (StartsText("application/x-www-form-urlencoded", request.ContentType)) return false;
  if (request.ContentLength > 0) return true;
  return request.ContentLength < 0 &&
         LowerCase(request.Headers.Get("Transfer-Encoding")).find("chunked") != std::string::npos;
}

// Feeds the program's standard input until done, until the program stops
// reading, or until the deadline. False only when the deadline passed.
bool FeedInput(int fd, TRequest& request, const TDeadline& deadline) {
  TSigpipeBlock sigpipe;
  TPipeWriter writer(fd, deadline);
  if (!HasRawBody(request)) return writer.Write(UnparsedParams(request)) != TPipeWriter::TimedOut;
  std::string block(64 * 1024, '\0');
  int64_t left = request.ContentLength;  // -1: until the stream ends
  while (left != 0 && *request.Body) {
    const auto want = left < 0 ? block.size() : std::min<std::size_t>(block.size(), std::size_t(left));
    request.Body->read(block.data(), std::streamsize(want));
    const auto got = std::size_t(request.Body->gcount());
    if (got == 0) break;
    if (left > 0) left -= int64_t(got);
    const auto r = writer.Write(std::string_view(block.data(), got));
    if (r == TPipeWriter::TimedOut) return false;
    if (r == TPipeWriter::Closed) break;
  }
  return true;
}

void Complain(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
}

// Takes the program's standard output as it arrives: holds it until the
// header block is complete and the request has been read, then sends the
// header and passes the body on as it comes, so that no output is held whole.
// Threads: Take runs on the output reader's thread, Open on the call's; the
// rest is read by the call's thread once the reader has been joined.
class TOutputForwarder {
 public:
  enum TState { Holding, Sending, Refused, Lost };
  // Output beyond this without an empty line has no header block.
  static constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

  explicit TOutputForwarder(TResponse& response) : FResponse(response) {}

  void Take(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FState == Sending) return Send(bytes);
    if (FState != Holding) return;  // drained, so that the program can finish
    FHeld.append(bytes);
    Advance();
  }
  // The connection is free for the answer.
  void Open() {
    std::lock_guard<std::mutex> lock(FLock);
    FOpen = true;
    if (FState == Holding) Advance();
  }
  TState State() const { return FState; }
  std::string TakeHeld() { return std::move(FHeld); }

 private:
  void Advance() {
    if (!FOpen) return;
    std::size_t bodyStart = 0;
    const std::size_t end = TidCGIRunner::HeaderBlockEnd(FHeld, bodyStart);
    if (end != std::string::npos) {
      if (!TidCGIRunner::ApplyHeaderBlock(FHeld.substr(0, end), FResponse)) {
        FState = Refused;
        FHeld.clear();
        return;
      }
    } else if (FHeld.size() > kMaxHeaderBlock) {
      FResponse.ContentType = "text/html";
      FResponse.TypeAsGiven = true;
      bodyStart = 0;
    } else {
      return;
    }
    FResponse.ContentLength = -1;  // the length is known only at the end
    FState = Sending;
    const std::string body = FHeld.substr(bodyStart);
    FHeld.clear();
    Send(body);
  }

  void Send(std::string_view bytes) {
    try {
      std::ostream& out = FResponse.Stream();
      out.write(bytes.data(), std::streamsize(bytes.size()));
      out.flush();
      if (!out) FState = Lost;
    } catch (const std::exception&) {
      FState = Lost;
    }
  }

  TResponse& FResponse;
  std::mutex FLock;
  std::string FHeld;
  bool FOpen = false;
  std::atomic<TState> FState{Holding};
};

}  // namespace

TidCGIRunner::TidCGIRunner() = default;
TidCGIRunner::~TidCGIRunner() = default;

void TidCGIRunner::AddApplication(const std::string& extension, const std::string& application) {
  ApplicationsMapping.push_back({extension, application});
}

const TMapApplication* TidCGIRunner::FindApplicationByExt(const std::string& extension) const {
  for (const auto& a : ApplicationsMapping)
    if (a.Extension == extension) return &a;
  return nullptr;
}

std::vector<std::string> TidCGIRunner::BuildEnvironment(const std::string& scriptFile,
                                                        const TRequest& request,
                                                        const std::string& documentRoot,
                                                        const std::string& action) const {
  std::vector<std::string> env;
  auto add = [&](const char* name, const std::string& value) { env.push_back(std::string(name) + "=" + value); };
  auto header = [&](const char* name) { return HeaderValue(request, name); };
  const std::string& doc = request.Document;
  const std::string url = UpToExtension(doc, ".EXE");

  if (!ServerSoftware.empty()) add("SERVER_SOFTWARE", ServerSoftware);
  add("HTTP_CONTENT_TYPE", header("Content-Type"));
  add("CONTENT_TYPE", header("Content-Type"));
  add("URL", url);
  if (PHPSupport) {
    add("PHPRC", PHPIniPath);
    add("REDIRECT_STATUS", "200");
    add("HTTP_REDIRECT_STATUS", "200");
    add("REDIRECT_URL", doc);
  }
  add("CONTENT_LENGTH", header("Content-Length"));
  add("HTTP_CONTENT_LENGTH", header("Content-Length"));
  add("SERVER_NAME", header("Host"));
  add("SERVER_PROTOCOL", request.Version);
  add("SERVER_PORT", std::to_string(request.Connection.LocalPort));
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("REQUEST_METHOD", request.Method);
  add("SCRIPT_NAME", url);
  if (request.Method != "POST") add("QUERY_STRING", UnparsedParams(request));
  add("REMOTE_ADDR", request.Connection.RemoteAddr);
  add("REMOTE_HOST", ReverseLookup(request.Connection.RemoteAddr));
  for (const char* name : {"SystemRoot", "COMSPEC", "WINDIR"})
    if (std::getenv(name)) add(name, EnvOf(name));
  add("PATH", EnvOf("PATH"));
  add("PATH_INFO", action.empty() ? doc : action);
  add("REQUEST_URI", doc);
  // The physical file of the request. The document still carries the URL
  // prefix that documentRoot stands for, so root + document names no file,
  // and php-cgi (which trusts PATH_TRANSLATED beside REDIRECT_URL) would fail.
  add("PATH_TRANSLATED", ExpandFileName(action.empty() ? scriptFile : documentRoot + action));
  add("SCRIPT_FILENAME", scriptFile);
  add("HTTP_DATE", header("Date"));
  add("HTTP_CACHE_CONTROL", header("CACHE_CONTROL"));
  static const char* const kHeaders[][2] = {
      {"HTTP_ACCEPT", "Accept"},
      {"HTTP_FROM", "From"},
      {"HTTP_HOST", "Host"},
      {"HTTP_IF_MODIFIED_SINCE", "If-Modified-Since"},
      {"HTTP_REFERER", "Referer"},
      {"HTTP_CONTENT_ENCODING", "Content-Encoding"},
      {"HTTP_CONTENT_VERSION", "Content-Version"},
      {"HTTP_DERIVED_FROM", "Derived-From"},
      {"HTTP_EXPIRES", "Expires"},
      {"HTTP_TITLE", "Title"},
      {"HTTP_CONNECTION", "Connection"},
      {"HTTP_AUTHORIZATION", "Authorization"},
      {"HTTP_ACCEPT_LANGUAGE", "Accept-Language"},
      {"HTTP_ACCEPT_ENCODING", "Accept-Encoding"},
      {"HTTP_USER_AGENT", "User-Agent"},
      {"HTTP_COOKIE", "Cookie"},
  };
  for (const auto& [var, name] : kHeaders) add(var, header(name));
  add("SERVER_ADDR", request.Connection.LocalAddr);
  add("DOCUMENT_ROOT", documentRoot);
  add("SERVER_ADMIN", ServerAdmin);
  return env;
}

std::vector<std::string> TidCGIRunner::BuildCommandLine(const std::string& scriptFile) const {
  const TMapApplication* app = FindApplicationByExt(ExtractFileExt(scriptFile));
  if (!app) return {"/bin/sh", "-c", ShellQuote(scriptFile)};
  std::vector<std::string> args = SplitCommandLine(app->Application);
  args.push_back(scriptFile);
  return args;
}

int TidCGIRunner::Execute(const std::string& scriptFile, TRequest& request, TResponse& response,
                          const std::string& documentRoot, const std::string& action) {
  if (BeforeExecute) BeforeExecute(this);
  TAfterGuard after(this);

  const std::vector<std::string> env = BuildEnvironment(scriptFile, request, documentRoot, action);
  const std::vector<std::string> args = BuildCommandLine(scriptFile);

  TPipe output = TPipe::Create("output");  // the program's stdout
  TPipe errors = TPipe::Create("error");   // its stderr
  TPipe input = TPipe::Create("input");    // its stdin

  TOutputForwarder forwarder(response);
  TOutputReader reader(output.Read.Get(), kReadBlock, [&forwarder](std::string_view b) { forwarder.Take(b); });
  // The program's complaints are the operator's, never the client's.
  TOutputReader complaints(errors.Read.Get(), kReadBlock, [](std::string_view b) {
    for (std::size_t done = 0; done < b.size();) {
      const ssize_t n = ::write(2, b.data() + done, b.size() - done);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) done += std::size_t(n);
    }
  });
  try {
    reader.Start();
    complaints.Start();
  } catch (const std::system_error&) {
    return Fail(response, TimeOutMsg);
  }

  TDeadline deadline;
  if (TimeOut >= 0) deadline = TClock::now() + std::chrono::milliseconds(TimeOut);
  TChildProcess child;
  if (!child.Spawn(args, env, input.Read.Get(), output.Write.Get(), errors.Write.Get())) return Fail(response, TimeOutMsg);
  // Only the program holds these ends now, so the readers see the end of its
  // output when it exits and the program sees the end of its input below.
  output.Write.Reset();
  errors.Write.Reset();
  input.Read.Reset();

  bool inTime = FeedInput(input.Write.Get(), request, deadline);
  input.Write.Reset();
  // The request has been read: from now on its output goes on to the client.
  forwarder.Open();
  int status = 0;
  if (inTime) inTime = child.WaitForExit(deadline, status);
  if (!inTime) child.Kill();
  // A child the program left behind may still hold the pipes open.
  for (TOutputReader* r : {&reader, &complaints}) {
    if (!inTime || !r->WaitDone(deadline)) r->Stop();
    r->Join();
  }

  const bool ended = inTime && !WIFSIGNALED(status);
  if (forwarder.State() == TOutputForwarder::Sending || forwarder.State() == TOutputForwarder::Lost) {
    // Part of the answer has left: only a cut connection can tell the client
    // that the rest is missing.
    if (!ended) throw std::runtime_error("The program \"" + scriptFile + "\" was ended before its output was complete");
    return int(response.ContentLength);
  }
  if (!ended) return Fail(response, TimeOutMsg);
  if (forwarder.State() == TOutputForwarder::Refused) {
    Complain("The program \"" + scriptFile + "\" sent a header value with a line break; its answer was refused\n");
    return Fail(response, ErrorMsg);
  }
  // Ended without a header block: a failure shows its text, a success is a page.
  std::string text = forwarder.TakeHeld();
  if (WEXITSTATUS(status) != 0) {
    if (text.empty()) return Fail(response, ErrorMsg);
    response.TypeAsGiven = true;
    return Fail(response, text);
  }
  response.TypeAsGiven = true;
  response.ContentType = "text/html";
  response.ContentLength = int64_t(text.size());
  response.ContentText = std::move(text);
  return int(response.ContentLength);
}

std::size_t TidCGIRunner::HeaderBlockEnd(const std::string& output, std::size_t& bodyStart) {
  // The block ends at the first empty line, whether lines end in CR LF or LF.
  for (std::size_t pos = 0;;) {
    const std::size_t eol = output.find('\n', pos);
    if (eol == std::string::npos) return std::string::npos;
    if (eol == pos || (eol == pos + 1 && output[pos] == '\r')) {
      bodyStart = eol + 1;
      return pos;
    }
    pos = eol + 1;
  }
}

bool TidCGIRunner::ApplyHeaderBlock(const std::string& block, TResponse& response) {
  struct TLine {
    std::string Name, Value;
  };
  std::vector<TLine> lines;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t eol = block.find('\n', start);
    if (eol == std::string::npos) eol = block.size();
    std::string line = block.substr(start, eol - start);
    start = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A lone CR would end the header line on the wire and start one of the
    // program's choosing there.
    if (line.find('\r') != std::string::npos) return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    lines.push_back({line.substr(0, colon), line.substr(v)});
  }
  response.TypeAsGiven = true;
  bool haveType = false, haveStatus = false;
  for (const auto& [name, value] : lines) {
    // These travel in the response's own fields; everything else is passed on.
    if (SameText(name, "Content-Type")) {
      if (!haveType) response.ContentType = value;
      haveType = true;
    } else if (SameText(name, "Status")) {
      if (!haveStatus) {
        const std::string code = value.substr(0, 3);
        const bool numeric = code.size() == 3 && code.find_first_not_of("0123456789") == std::string::npos &&
                             code[0] >= '1' && code[0] <= '5';
        response.ResponseNo = numeric ? std::stoi(code) : 200;
      }
      haveStatus = true;
    } else if (SameText(name, "Location")) {
      if (!value.empty() && response.Location.empty()) response.Location = value;
    } else if (!SameText(name, "Content-Length")) {
      response.CustomHeaders.Add(name, value);
    }
  }
  if (!response.Location.empty()) response.ResponseNo = 302;
  return true;
}

bool TidCGIRunner::ParseOutput(const std::string& output, TResponse& response) {
  response.TypeAsGiven = true;
  std::size_t bodyStart = 0;
  const std::size_t end = HeaderBlockEnd(output, bodyStart);
  if (end == std::string::npos) {
    response.ContentType = "text/html";
    response.ContentText = output;
  } else {
    if (!ApplyHeaderBlock(output.substr(0, end), response)) return false;
    response.ContentText = output.substr(bodyStart);
  }
  response.ContentLength = int64_t(response.ContentText.size());
  return true;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) throw std::invalid_argument("Unclosed quote in \"" + line + "\"");
      word += line.substr(i + 1, close - i - 1);
      i = close;
      inWord = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string("\"\\$`").find(line[j + 1]) != std::string::npos)
          ++j;
        word += line[j];
      }
      if (j >= line.size()) throw std::invalid_argument("Unclosed quote in \"" + line + "\"");
      i = j;
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}
