// The engine over a real loopback server. The fuzzer's bytes become a stream
// of requests (request lines, header fields, bodies framed by length or in
// chunks with extensions and trailers, several requests in one stream, kept or
// closed connections) with raw damage done to it, sent over one connection to
// a server started once. A reference decoder written here from the engine's
// framing rules (the README's) says what must happen, and the test checks it:
// every request it accepts before the first bad one reaches the handler with
// exactly its method, target, document and body, in order, and gets its own
// answer; a bad one gets its refusal (4xx, or 501/505 for what the server does
// not implement) and nothing after it runs; nothing else reaches the handler
// and nothing else comes back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "server/HTTPServerBase.h"

namespace {

using namespace std::chrono_literals;

// The longest stream sent. It stays below what a closing connection still
// reads and drops (256 KiB), so the server never resets a connection whose
// answers the client has not read yet.
constexpr std::size_t kMaxWire = 160 * 1024;
constexpr std::size_t kMaxRequests = 24;

// ---------------------------------------------------------------------------
// The server: every request reaches the handler, which reads the whole body
// and records what it saw. Targets beginning with "/q" are handed on at once
// from the I/O thread (a GET or HEAD without a body runs there) and finished
// later; those beginning with "/d" defer from a request thread.

struct TSeen {
  std::string Method, Target, Document, Body;
  bool Broken = false;  // reading the body failed
};

class TRecordingServer : public THTTPServerBase {
 public:
  using THTTPServerBase::THTTPServerBase;
  ~TRecordingServer() override { Stop(); }

  std::vector<TSeen> Take() {
    std::lock_guard lock(FLock);
    return std::move(FSeen);
  }
  void Clear() {
    std::lock_guard lock(FLock);
    FSeen.clear();
  }
  bool Busy() const { return FBusy.load() != 0; }

 protected:
  void HandleRequest(TConnectionContext&, TRequest& req, TResponse& resp) override { Answer(req, resp); }
  void HandleOtherCommand(TConnectionContext&, TRequest& req, TResponse& resp) override { Answer(req, resp); }
  bool HandsOnAtOnce(const std::string& document) const override { return document.rfind("/q", 0) == 0; }

 private:
  void Answer(TRequest& req, TResponse& resp) {
    ++FBusy;
    struct TDone {
      std::atomic<int>& Busy;
      ~TDone() { --Busy; }
    } done{FBusy};
    TSeen seen{req.Method, req.URI, req.Document, req.FormParams};
    try {
      // Read in blocks: clang 14 leaks libstdc++'s string built from an
      // istreambuf_iterator when the stream throws.
      char block[4096];
      while (*req.Body) {
        req.Body->read(block, sizeof block);
        seen.Body.append(block, std::size_t(req.Body->gcount()));
      }
    } catch (...) {
      seen.Broken = true;
      Record(std::move(seen));
      throw;
    }
    const std::string text = "seen " + std::to_string(Record(std::move(seen)));
    if (req.Document.rfind("/q", 0) == 0 || req.Document.rfind("/d", 0) == 0) {
      if (auto rest = resp.Defer()) {
        resp.RestIsSmall = true;
        rest([&resp, text] { resp.ContentText = text; });
        return;
      }
    }
    resp.ContentText = text;
  }

  std::size_t Record(TSeen seen) {
    std::lock_guard lock(FLock);
    FSeen.push_back(std::move(seen));
    return FSeen.size() - 1;
  }

  std::mutex FLock;  // guards FSeen
  std::vector<TSeen> FSeen;
  std::atomic<int> FBusy{0};
};

// Two servers, each started once: one as the bridge runs by default, whose
// bodies a request thread reads straight from the socket; one with the
// traffic log and sessions, whose bodies come through the connection's loop
// and whose requests all take a request thread.
TRecordingServer& Server(bool logged) {
  auto start = [](const std::string& folder, bool logged) {
    std::filesystem::create_directories(folder + "log");
    std::ofstream(folder + "Setting.ini") << "[HTTPSERVER]\r\nDefaultPort=0\r\nKeepAlive=1\r\nMaxThreads=8\r\n"
                                          << (logged ? "LogHttpActive=1\r\nLogHttpMaxMB=1\r\n" : "");
    auto server = std::make_unique<TRecordingServer>(folder);
    server->LoadConfig("Setting.ini");
    // No static files and no modules: every request goes to the handler.
    server->SetFilesUrl("");
    server->SetIsapiUrl("");
    server->SetSessionState(logged);
    server->SetActive(true);
    FUZZ_CHECK(server->HttpLogEffective() == logged, "the traffic log is not as asked");
    return server;
  };
  static const std::unique_ptr<TRecordingServer> plain = start(FuzzFolder() + "plain/", false);
  static const std::unique_ptr<TRecordingServer> withLog = start(FuzzFolder() + "logged/", true);
  return logged ? *withLog : *plain;
}

int Port(bool logged = false) { return Server(logged).BoundPorts().at(0); }

// ---------------------------------------------------------------------------
// The reference: what the engine must make of the bytes of one connection,
// from its framing rules alone (none of the engine's code).

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
bool NoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The elements of a comma-separated list, trimmed and lower-cased.
std::vector<std::string> Elements(std::string_view list) {
  std::vector<std::string> out(1);
  for (char c : list) {
    if (c == ',') out.emplace_back();
    else out.back() += Lower(c);
  }
  for (auto& e : out) e = std::string(TrimBlanks(e));
  return out;
}

// A host the server answers to: its own names and addresses, any letter
// case, a fully qualified "localhost.", an optional port of up to 5 digits.
bool OurHost(std::string_view host) {
  std::string_view name = host, port;
  if (!name.empty() && name[0] == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty()) {
    if (port[0] != ':' || port.size() > 6) return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
  }
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  for (std::string_view own : {"localhost", "127.0.0.1", "[::1]", "[::ffff:127.0.0.1]"})
    if (NoCase(name, own)) return true;
  return false;
}

enum class TFate {
  Runs,     // reaches the handler and is answered
  Refused,  // answered with one of Statuses; nothing after it runs
  CutHead,  // the stream ends inside its head: perhaps refused, never run
  CutBody,  // the stream ends inside its body: perhaps run with a cut body
};

struct TExpected {
  TFate Fate = TFate::Runs;
  std::set<int> Statuses;
  std::string Method, Target, Document, Body;
  bool Head = false;    // a HEAD request: its answer has no body
  bool Expect = false;  // asks for 100 Continue
  // Refused or cut: the handler may have begun, reading a body that breaks.
  bool MayRun = false;
  bool Closes = false;  // the connection ends after its answer
};

std::string Describe(const TExpected& e) {
  static const char* fates[] = {"runs", "refused", "cut in its head", "cut in its body"};
  std::string s = fates[int(e.Fate)];
  for (int status : e.Statuses) s += " " + std::to_string(status);
  s += ": " + Shown(e.Method) + " " + Shown(e.Target.substr(0, 80)) + " body " + Shown(e.Body.substr(0, 80));
  if (e.MayRun) s += " (may run)";
  if (e.Closes) s += " (closes)";
  return s;
}

// The lines of a head without its empty line, split at CR LF.
std::vector<std::string_view> HeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 2;
  }
}

struct THeadFacts {
  TExpected Request;
  std::set<int> Faults;
  bool Chunked = false;
  uint64_t Length = 0;
  bool DocumentOk = true;
};

// The request line and fields of one head (without its closing empty line).
THeadFacts ReadHead(std::string_view head) {
  THeadFacts f;
  TExpected& r = f.Request;
  const auto lines = HeadLines(head);
  for (std::string_view line : lines)
    for (char c : line)
      if (c == '\r' || c == '\n' || c == '\0') f.Faults.insert(400);

  // The request line: method, target and version between single spaces.
  const std::string_view line = lines[0];
  if (line.size() > 32 + 16384 + 16) f.Faults.insert(414);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t sp = line.find(' ', start);
    parts.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  int minor = 1;
  if (parts.size() != 3) {
    f.Faults.insert(400);
  } else {
    const std::string_view method = parts[0], target = parts[1], version = parts[2];
    if (!IsToken(method) || method.size() > 32) f.Faults.insert(400);
    else if (method != "GET" && method != "HEAD" && method != "POST" && method != "PUT" && method != "DELETE" &&
             method != "OPTIONS")
      f.Faults.insert(501);
    if (target.empty()) f.Faults.insert(400);
    if (target.size() > 16384) f.Faults.insert(414);
    for (unsigned char c : target)
      if (c <= ' ' || c == 127) f.Faults.insert(400);
    const bool shaped = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
                        version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
    if (!shaped) f.Faults.insert(400);
    else if (version != "HTTP/1.0" && version != "HTTP/1.1") f.Faults.insert(505);
    else minor = version[7] - '0';
    r.Method = method;
    r.Target = target;
  }

  // The fields.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    // A field line is bounded as it arrives, blanks and all.
    if (l.size() > 256 + 8192 + 2) f.Faults.insert(431);
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
      f.Faults.insert(400);  // a folded line
      continue;
    }
    const std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) {
      f.Faults.insert(400);
      continue;
    }
    const std::string_view name = l.substr(0, colon), value = TrimBlanks(l.substr(colon + 1));
    if (!IsToken(name)) f.Faults.insert(400);
    if (name.size() > 256 || value.size() > 8192) f.Faults.insert(431);
    for (unsigned char c : value)
      if (c < ' ' && c != '\t') f.Faults.insert(400);
    fields.emplace_back(name, value);
  }
  if (fields.size() > 100) f.Faults.insert(431);

  // The framing: one length, or chunks as the only coding, never both.
  std::optional<uint64_t> length;
  std::string codings;
  bool coded = false;
  int hosts = 0;
  std::string_view host, expect;
  bool expectSeen = false, close = false, keep = false;
  for (const auto& [name, value] : fields) {
    if (NoCase(name, "Content-Length")) {
      bool digits = !value.empty() && value.size() <= 18;
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') digits = false;
        else n = n * 10 + uint64_t(c - '0');
      }
      if (!digits) f.Faults.insert(400);
      else if (length && *length != n) f.Faults.insert(400);
      else length = n;
    } else if (NoCase(name, "Transfer-Encoding")) {
      codings += std::string(coded ? "," : "") + std::string(value);
      coded = true;
    } else if (NoCase(name, "Host")) {
      if (hosts++ == 0) host = value;
    } else if (NoCase(name, "Expect") && !expectSeen) {
      expectSeen = true;
      expect = value;
    } else if (NoCase(name, "Connection")) {
      for (const auto& token : Elements(value)) {
        close = close || token == "close";
        keep = keep || token == "keep-alive";
      }
    }
  }
  if (coded) {
    const auto list = Elements(codings);
    if (length || minor == 0 || list.back() != "chunked") f.Faults.insert(400);
    else if (list.size() > 1) f.Faults.insert(501);
    f.Chunked = true;
  }
  f.Length = length.value_or(0);
  if (hosts > 1 || (hosts == 0 && minor == 1)) f.Faults.insert(400);
  if (hosts == 1 && !OurHost(host)) f.Faults.insert(421);

  // An absolute-form target names its host too; its path begins at the
  // first "/" after the scheme's "://".
  std::string_view path = r.Target;
  if (!path.empty() && path[0] != '/' && path.find("://") != std::string_view::npos) {
    const std::size_t at = path.find("://") + 3;
    std::string_view authority = path.substr(at);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (!OurHost(authority)) f.Faults.insert(421);
    const std::size_t slash = path.find('/', at);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      r.Document += path[i];
      continue;
    }
    const int hi = i + 1 < path.size() ? HexValue(path[i + 1]) : -1;
    const int lo = i + 2 < path.size() ? HexValue(path[i + 2]) : -1;
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
      f.DocumentOk = false;
      break;
    }
    r.Document += char(hi * 16 + lo);
    i += 2;
  }
  if (r.Document.empty() || r.Document[0] != '/') r.Document.insert(0, "/");

  r.Head = r.Method == "HEAD";
  r.Expect = minor == 1 && expectSeen && NoCase(expect, "100-continue");
  r.Closes = close || (minor == 0 && !keep);
  return f;
}

enum class TChunks { Whole, Bad, Cut };

// A chunked body from `pos`: size lines of hexadecimal digits (15 at most),
// perhaps ";" and an extension, 256 bytes in all, each ended by CR LF; the
// data and CR LF; after the last chunk (size 0) trailer lines of 8192 bytes
// in all, each ended by CR LF, and an empty line.
TChunks Dechunk(std::string_view w, std::size_t& pos, std::string& body) {
  // One framing line from `pos`: too long is bad as soon as its bytes are
  // there (`limit` bytes and its CR at most), ended or not.
  auto line = [&](std::size_t limit, std::string_view& out) {
    const std::size_t lf = w.find('\n', pos);
    const std::size_t k = (lf == std::string_view::npos ? w.size() : lf) - pos;
    if (k > limit + 1) return TChunks::Bad;
    if (lf == std::string_view::npos) return TChunks::Cut;
    if (k == 0 || w[lf - 1] != '\r') return TChunks::Bad;
    out = w.substr(pos, k - 1);
    pos = lf + 1;
    return TChunks::Whole;
  };
  std::string_view text;
  for (;;) {
    if (auto r = line(256, text); r != TChunks::Whole) return r;
    std::size_t digits = 0;
    uint64_t n = 0;
    while (digits < text.size() && HexValue(text[digits]) >= 0) {
      if (digits == 15) return TChunks::Bad;
      n = n * 16 + uint64_t(HexValue(text[digits++]));
    }
    if (digits == 0 || (digits < text.size() && text[digits] != ';')) return TChunks::Bad;
    if (n == 0) break;
    if (w.size() - pos < n) return TChunks::Cut;
    body.append(w.substr(pos, n));
    pos += n;
    // Nothing but CR LF after the data.
    if (auto r = line(0, text); r != TChunks::Whole) return r;
  }
  for (std::size_t trailer = 0;;) {
    if (auto r = line(8192, text); r != TChunks::Whole) return r;
    if (text.empty()) return TChunks::Whole;
    if ((trailer += text.size()) > 8192) return TChunks::Bad;
  }
}

std::vector<TExpected> Reference(std::string_view w) {
  std::vector<TExpected> out;
  std::size_t pos = 0;
  for (;;) {
    // Blank lines between requests are passed over.
    while (w.substr(pos, 2) == "\r\n") pos += 2;
    if (pos >= w.size()) break;
    const std::size_t end = w.find("\r\n\r\n", pos);
    if (end == std::string_view::npos) {
      TExpected cut;
      cut.Fate = TFate::CutHead;
      cut.Statuses = {400, 414, 431};
      out.push_back(cut);
      break;
    }
    THeadFacts f = ReadHead(w.substr(pos, end - pos));
    TExpected& r = f.Request;
    pos = end + 4;
    if (!f.Faults.empty()) {
      r.Fate = TFate::Refused;
      r.Statuses = f.Faults;
      out.push_back(r);
      break;
    }
    // Chunks are checked before the request runs, unless the client waits
    // for 100 Continue; a target that cannot be decoded is refused before
    // the handler.
    TChunks chunks = TChunks::Whole;
    if (f.Chunked && !r.Expect) {
      chunks = Dechunk(w, pos, r.Body);
      if (chunks == TChunks::Cut) {
        r.Fate = TFate::CutBody;
        out.push_back(r);
        break;
      }
    }
    if (chunks == TChunks::Bad || !f.DocumentOk) {
      r.Fate = TFate::Refused;
      r.Statuses = {400};
      out.push_back(r);
      break;
    }
    if (f.Chunked && r.Expect) chunks = Dechunk(w, pos, r.Body);
    if (chunks == TChunks::Bad || chunks == TChunks::Cut) {
      r.Fate = chunks == TChunks::Bad ? TFate::Refused : TFate::CutBody;
      if (chunks == TChunks::Bad) r.Statuses = {400};
      r.MayRun = true;
      out.push_back(r);
      break;
    }
    if (!f.Chunked && f.Length > 0) {
      if (w.size() - pos < f.Length) {
        r.Fate = TFate::CutBody;
        r.Body = w.substr(pos);
        r.MayRun = true;
        out.push_back(r);
        break;
      }
      r.Body = w.substr(pos, f.Length);
      pos += f.Length;
    }
    out.push_back(r);
    if (r.Closes) break;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The stream of requests, made from the fuzzer's bytes. A zero byte always
// picks the ordinary choice, so an input that runs out leaves a well-formed
// rest. Each draw is a statement of its own, so that every compiler reads
// an input alike.

class TGenerator {
 public:
  TGenerator(TFuzzInput& in, int port) : In(in), FPort(std::to_string(port)) {}

  std::string Wire;
  std::vector<std::size_t> Pauses;  // the client pauses after sending this far

  void Run() {
    std::size_t requests = 0;
    while (!In.Empty() && requests < kMaxRequests && Wire.size() < kMaxWire) {
      switch (In.Byte() % 16) {
        case 10: Wire += Pick({"\r\n", "\r\n\r\n", "\n", "\r"}); break;
        case 11: Wire += In.Text(48); break;
        case 12: Damage(); break;
        case 13: Pauses.push_back(Wire.size()); break;
        case 14: {
          const std::size_t n = 1 + In.Below(2000);
          Wire.append(n, Pick({' ', 'a', '\t', '\r', '\n', '0', ':'}));
          break;
        }
        default:
          Request();
          ++requests;
      }
    }
    if (Wire.size() > kMaxWire) Wire.resize(kMaxWire);
    // Damage may have cut the stream short of a pause.
    std::sort(Pauses.begin(), Pauses.end());
    Pauses.erase(std::unique(Pauses.begin(), Pauses.end()), Pauses.end());
    while (!Pauses.empty() && Pauses.back() >= Wire.size()) Pauses.pop_back();
  }

 private:
  TFuzzInput& In;
  std::string FPort;

  std::string Pick(std::initializer_list<const char*> options) { return options.begin()[In.Byte() % options.size()]; }
  char Pick(std::initializer_list<char> options) { return options.begin()[In.Byte() % options.size()]; }
  // Mostly the first one: for choices whose others are rare faults.
  std::string Rarely(std::initializer_list<const char*> options) {
    const uint8_t b = In.Byte();
    return b < 192 ? options.begin()[0] : options.begin()[b % options.size()];
  }

  std::string Path() { return In.TextOf(16, "abcz09/._-~%2eAF?#&=+;:@!$'()*,\\"); }

  std::string Host() {
    return Pick({"localhost", "127.0.0.1:PORT", "[::1]:PORT", "LocalHost.", "example.com", "localhost:123456",
                 "127.0.0.1:", "[::1", ""});
  }
  std::string WithPort(std::string s) {
    if (const auto at = s.find("PORT"); at != std::string::npos) s.replace(at, 4, FPort);
    return s;
  }

  void Request() {
    std::string method = Pick({"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "GET", "POST", "get", "PATCH",
                               "CONNECT", "BREW"});
    if (In.Byte() == 255) method = In.Text(40);
    std::string target;
    switch (In.Byte() % 12) {
      case 1: target = "/q" + Path(); break;
      case 2: target = "/d" + Path(); break;
      case 3:
        target = "/" + Path();
        target += "?" + In.TextOf(16, "ab=&%20+;?#");
        break;
      case 4:
        target = "http://" + WithPort(Host());
        target += "/" + Path();
        break;
      case 5: target = "*"; break;
      case 6: target = In.Text(24); break;
      case 7: target = "/" + std::string(16370 + In.Below(30), 'a'); break;
      case 8: target = "/%" + In.TextOf(2, "0123456789abcdefABCDEFgz"); break;
      case 9: target = "/x#" + Path(); break;
      default: target = "/" + Path();
    }
    const std::string version = Rarely({"HTTP/1.1", "HTTP/1.0", "HTTP/1.2", "HTTP/2.0", "HTTP/0.9", "http/1.1",
                                        "HTTP/1.1 ", "HTTP/1.", "HTTP/1.10"});
    const std::string sp = Rarely({" ", "  ", "\t", " \t"});
    std::string head = method + sp + target + " " + version + "\r\n";

    std::vector<std::string> fields;
    const std::string host = Host();
    switch (In.Byte() % 8) {
      case 6: break;  // none
      case 7: fields.push_back("Host: localhost"), fields.push_back("Host: " + WithPort(host)); break;
      default: fields.push_back("Host: " + WithPort(host));
    }
    std::string body = In.Text(64);
    if (In.Byte() == 1) body.append(1000 + In.Below(6000), 'b');
    std::string encoded;
    const std::string length = std::to_string(body.size());
    switch (In.Byte() % 8) {
      case 0: body.clear(); break;
      case 1:
      case 2:
        fields.push_back("Content-Length: " + LengthText(body.size()));
        encoded = body;
        break;
      case 3:
      case 4:
        fields.push_back("Transfer-Encoding: " +
                         Rarely({"chunked", "Chunked", "gzip, chunked", "chunked, gzip", "chunked,", ", chunked",
                                 "identity", " chunked "}));
        encoded = Chunked(body);
        break;
      case 5:
        fields.push_back("Transfer-Encoding: gzip");
        fields.push_back("Transfer-Encoding: chunked");
        encoded = Chunked(body);
        break;
      case 6:
        fields.push_back("Content-Length: " + length);
        fields.push_back("Transfer-Encoding: chunked");
        encoded = Chunked(body);
        break;
      default:
        fields.push_back("Content-Length: " + length);
        fields.push_back("Content-Length: " + LengthText(body.size()));
        encoded = body;
    }
    const std::string connection = Rarely({"", "keep-alive", "close", "Keep-Alive", "upgrade, close", "x"});
    if (!connection.empty()) fields.push_back("Connection: " + connection);
    if (In.Byte() % 8 == 1) fields.push_back("Expect: " + Pick({"100-continue", "100-Continue", "nothing"}));
    if (const uint8_t t = In.Byte() % 8; t >= 5)
      fields.push_back("Content-Type: " + Pick({"application/x-www-form-urlencoded", "text/plain",
                                                "application/x-www-form-urlencoded; charset=utf-8"}));
    for (int extra = In.Byte() % 4; extra > 0; --extra) {
      const std::string name = Pick({"X-A", "x-b", "Accept", "Bad Name", "", "X\x01", "X-Long"});
      std::string value = In.Text(40);
      if (name == "X-Long") value.append(8180 + In.Below(30), 'v');
      fields.push_back(name + Pick({": ", ":", ":  ", ":\t", " : "}) + value);
    }
    switch (In.Byte() % 32) {
      case 1: fields.push_back(" folded"); break;
      case 2:
        for (int i = 0; i < 99; ++i) fields.push_back("X-N: " + std::to_string(i));
        break;
      default: break;
    }
    // The fields in an order the input chooses.
    for (std::size_t i = fields.size(); i > 1; --i) std::swap(fields[i - 1], fields[In.Below(i)]);
    for (const auto& field : fields) head += field + Rarely({"\r\n", "\n", "\r\r\n", " \r\n"});
    Wire += head + "\r\n" + encoded;
  }

  std::string LengthText(std::size_t n) {
    switch (In.Byte() % 16) {
      case 1: return std::to_string(n + 1);
      case 2: return std::to_string(n > 0 ? n - 1 : 0);
      case 3: return "+" + std::to_string(n);
      case 4: return "00" + std::to_string(n);
      case 5: return std::to_string(n) + ", " + std::to_string(n);
      case 6: return "99999999999999999999";
      case 7: return std::to_string(n) + "x";
      case 8: return "";
      default: return std::to_string(n);
    }
  }

  std::string Chunked(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
      const std::size_t n = In.Empty() ? body.size() - at : 1 + In.Below(body.size() - at);
      char size[24];
      std::snprintf(size, sizeof size, In.Byte() % 4 == 1 ? "%zX" : "%zx", n);
      out += Rarely({"", "00", "0000000000000000"}) + size;
      out += Extension();
      out += Rarely({"\r\n", "\n", " \r\n", "\r\r\n"});
      out += body.substr(at, n) + Rarely({"\r\n", "\n", "", "x\r\n", "\r"});
      at += n;
    }
    if (In.Byte() % 16 == 1) return out;  // no last chunk
    out += "0" + Extension() + "\r\n";
    for (int trailer = In.Byte() % 3; trailer > 0; --trailer) {
      out += Pick({"X-Trailer: yes", "Content-Length: 5", "", "bad trailer"});
      out += In.Text(20) + "\r\n";
    }
    return out + Rarely({"\r\n", "\n", ""});
  }

  std::string Extension() {
    switch (In.Byte() % 8) {
      case 1: return ";name=value";
      case 2: return ";";
      case 3: return "; q=\"a b\"";
      case 4: return ";" + In.Text(12);
      case 5: return ";" + std::string(250 + In.Below(10), 'e');
      default: return "";
    }
  }

  void Damage() {
    const std::size_t at = In.Below(Wire.size() + 1);
    switch (In.Byte() % 6) {
      case 0: Wire.erase(at, 1 + In.Below(8)); break;
      case 1: Wire.insert(at, In.Text(8)); break;
      case 2:
        if (at < Wire.size()) Wire[at] = char(Wire[at] ^ (1 + In.Below(255)));
        break;
      case 3:
        if (const auto crlf = Wire.find("\r\n", at); crlf != std::string::npos) Wire.erase(crlf, 1);
        break;
      case 4: Wire.insert(at, Wire.substr(at, In.Below(64))); break;
      default: Wire.resize(at);
    }
  }
};

// ---------------------------------------------------------------------------
// The client: one connection, the stream written while the answers are read,
// then its end of the connection shut; everything the server sent until it
// closed.

std::string Exchange(int port, const std::string& wire, const std::vector<std::size_t>& pauses) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Without blocking: libFuzzer's signals would interrupt a blocking connect.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    FUZZ_CHECK(errno == EINPROGRESS || errno == EINTR, std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    FUZZ_CHECK((p.revents & POLLOUT) && error == 0, std::strerror(error));
  }

  std::string got;
  std::size_t sent = 0, pause = 0;  // pauses[pause] is the next one ahead
  bool shut = false, pausing = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (!shut && sent == wire.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    // At a pause the server takes what came so far on its own, until it
    // has been quiet for 2 ms.
    if (!pausing && pause < pauses.size() && pauses[pause] == sent) pausing = true;
    pollfd p{fd, short(POLLIN | (shut || pausing ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, pausing ? 2 : 100) == 0 && pausing) {
      pausing = false;
      ++pause;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) got.append(buf, std::size_t(n));
    }
    if (p.revents & POLLOUT) {
      const std::size_t upTo = pause < pauses.size() ? pauses[pause] : wire.size();
      const ssize_t n = ::send(fd, wire.data() + sent, upTo - sent, MSG_NOSIGNAL);
      if (n > 0) sent += std::size_t(n);
      // The server has stopped reading: the rest is not wanted.
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = wire.size(), pause = pauses.size();
    }
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
               "the server kept the connection open; it sent " + Shown(got.substr(0, 400)));
  }
  ::close(fd);
  return got;
}

// One answer from `pos` of what came back: its status and body (none for a
// HEAD request and for the statuses without one).
struct TReply {
  int Status = 0;
  std::string Body;
  int64_t Length = -1;  // as declared
};
std::optional<TReply> NextReply(const std::string& got, std::size_t& pos, bool head) {
  if (pos >= got.size()) return std::nullopt;
  const std::size_t end = got.find("\r\n\r\n", pos);
  FUZZ_CHECK(end != std::string::npos && (got.compare(pos, 9, "HTTP/1.1 ") == 0 || got.compare(pos, 9, "HTTP/1.0 ") == 0),
             "not an answer: " + Shown(got.substr(pos, 200)));
  TReply reply;
  reply.Status = std::atoi(got.c_str() + pos + 9);
  int64_t length = -1;
  bool chunked = false;
  for (std::size_t line = got.find("\r\n", pos) + 2; line < end + 2;) {
    const std::size_t next = got.find("\r\n", line);
    const std::string field = got.substr(line, next - line);
    if (field.size() > 16 && NoCase(field.substr(0, 16), "Content-Length: ")) length = std::stoll(field.substr(16));
    if (NoCase(field, "Transfer-Encoding: chunked")) chunked = true;
    line = next + 2;
  }
  pos = end + 4;
  reply.Length = length;
  if (head || reply.Status < 200 || reply.Status == 204 || reply.Status == 304) return reply;
  if (chunked) {
    for (;;) {
      const std::size_t lineEnd = got.find("\r\n", pos);
      FUZZ_CHECK(lineEnd != std::string::npos, "a chunked answer ends early");
      const std::size_t n = std::stoul(got.substr(pos, lineEnd - pos), nullptr, 16);
      pos = lineEnd + 2;
      FUZZ_CHECK(got.size() >= pos + n + 2, "a chunked answer ends early");
      reply.Body += got.substr(pos, n);
      pos += n + 2;
      if (n == 0) break;
    }
  } else {
    FUZZ_CHECK(length >= 0 && got.size() - pos >= uint64_t(length), "an answer without its body: " + Shown(got.substr(pos - 200)));
    reply.Body = got.substr(pos, std::size_t(length));
    pos += std::size_t(length);
  }
  return reply;
}

}  // namespace

namespace {

// Sends the stream to one of the servers and holds what happened against
// what the reference expects.
void CheckExchange(bool logged, const TGenerator& gen, const std::vector<TExpected>& want) {
  TRecordingServer& server = Server(logged);
  server.Clear();
  const std::string got = Exchange(Port(logged), gen.Wire, gen.Pauses);
  // The connection is closed; a handler still busy would be a request that
  // ran after its connection was done with.
  for (int i = 0; i < 5000 && server.Busy(); ++i) std::this_thread::sleep_for(1ms);
  FUZZ_CHECK(!server.Busy(), "a handler still runs after its connection closed");
  const std::vector<TSeen> seen = server.Take();

  std::string story = std::string(logged ? "(traffic log and sessions) " : "") + "sent " + Shown(gen.Wire.substr(0, 3000)) + "\n  expected:";
  for (const auto& e : want) story += "\n    " + Describe(e);
  story += "\n  the handler saw:";
  for (const auto& s : seen)
    story += "\n    " + Shown(s.Method) + " " + Shown(s.Target.substr(0, 80)) + " " + Shown(s.Document.substr(0, 80)) +
             " body " + Shown(s.Body.substr(0, 80)) + (s.Broken ? " (broken)" : "");
  story += "\n  answers: " + Shown(got.substr(0, 3000));

  std::size_t next = 0, pos = 0;
  auto sameRequest = [&](const TExpected& e) {
    return next < seen.size() && seen[next].Method == e.Method && seen[next].Target == e.Target &&
           seen[next].Document == e.Document;
  };
  // The final answer for `e`, past any 100 Continue it asked for.
  auto reply = [&](const TExpected& e) {
    std::optional<TReply> r = NextReply(got, pos, e.Head);
    while (r && r->Status == 100) {
      FUZZ_CHECK(e.Expect, "100 Continue for a request that did not ask for it\n  " + story);
      r = NextReply(got, pos, e.Head);
    }
    FUZZ_CHECK(!r || (r->Status >= 200 && r->Status <= 599), "an interim answer\n  " + story);
    // A refusal of a head carries its text even for HEAD: the connection
    // ends with it.
    if (r && e.Fate != TFate::Runs && e.Head && r->Length >= 0 && got.size() - pos == uint64_t(r->Length))
      pos = got.size();
    return r;
  };
  for (const TExpected& e : want) {
    switch (e.Fate) {
      case TFate::Runs: {
        FUZZ_CHECK(sameRequest(e) && seen[next].Body == e.Body && !seen[next].Broken,
                   "request " + std::to_string(next) + " did not reach the handler as sent\n  " + story);
        const auto r = reply(e);
        FUZZ_CHECK(r && r->Status == 200 && (e.Head || r->Body == "seen " + std::to_string(next)),
                   "request " + std::to_string(next) + " did not get its answer\n  " + story);
        ++next;
        break;
      }
      case TFate::Refused: {
        if (e.MayRun && sameRequest(e)) {
          FUZZ_CHECK(seen[next].Broken, "a badly framed body was read to its end\n  " + story);
          ++next;
        }
        const auto r = reply(e);
        FUZZ_CHECK(r && e.Statuses.count(r->Status), "a bad request was not refused as it should\n  " + story);
        break;
      }
      case TFate::CutHead: {
        const auto r = reply(e);
        FUZZ_CHECK(!r || e.Statuses.count(r->Status), "a cut head got an answer\n  " + story);
        break;
      }
      case TFate::CutBody: {
        if (e.MayRun && sameRequest(e)) {
          FUZZ_CHECK(seen[next].Broken || (seen[next].Body.size() <= e.Body.size() &&
                                           e.Body.compare(0, seen[next].Body.size(), seen[next].Body) == 0),
                     "a cut body reached the handler with other bytes\n  " + story);
          ++next;
        }
        reply(e);
        break;
      }
    }
  }
  FUZZ_CHECK(next == seen.size(), "the handler saw more requests than the reference runs\n  " + story);
  FUZZ_CHECK(pos == got.size(), "more answers than requests\n  " + story);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TFuzzInput in(data, size);
  TGenerator gen(in, Port());
  gen.Run();
  const std::vector<TExpected> want = Reference(gen.Wire);
  // What an input stands for, to read a finding or to write a seed.
  if (std::getenv("QL_FUZZ_SHOW")) {
    std::fprintf(stderr, "%s\n", Shown(gen.Wire).c_str());
    for (const auto& e : want) std::fprintf(stderr, "  %s\n", Describe(e).c_str());
  }
  for (const bool logged : {false, true}) CheckExchange(logged, gen, want);
  return 0;
}
