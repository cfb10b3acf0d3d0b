// The server's logs over real loopback sockets: the traffic log with its
// entries and masked secrets (plain and TLS), the switches that keep logs off,
// and the application log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <Poco/Net/StreamSocket.h>

#include "server/HTTPServerBase.h"
#include "server/HTTPSessionBase.h"
#include "server/HttpTrafficLog.h"
#include "server/SecretMask.h"
#include "support/TestCertificates.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {

// Other literals depend on this value: the split cases spell out its halves 4815 and 1623, and the
// hand-written requests below count on its eight digits for their Content-Length and chunk sizes.
const std::string kPin = "48151623";

class TLogServer : public THTTPServerBase {
 public:
  explicit TLogServer(const std::string& root) : THTTPServerBase(root) {}
  // Stops the server while this object is still whole. Later, in the base destructor, a virtual
  // call would no longer reach the overrides here, and Certificate would already be gone.
  ~TLogServer() override { SetActive(false); }
  // Stays as constructed unless a test fills it, which has to happen before the server is started
  // with TLS.
  TTestCertificate Certificate;

 protected:
  // Tells the client whether the PIN arrived intact.
  void HandleRequest(TConnectionContext&, TRequest& req, TResponse& resp) override {
    // A request without the parameter gets "pin-missing", so tests that send no PIN use that text
    // as the sign of a normal answer.
    resp.ContentText = req.Params.Get("p") == kPin ? "pin-ok" : "pin-missing";
  }
  bool GetServerCertificate(std::ostream& cert, std::ostream& key) override {
    cert << Certificate.Cert;
    key << Certificate.Key;
    return true;
  }
};

// A server rooted in its own temporary folder, configured but not yet active. Server is declared
// after Dir and is therefore destroyed first, so it stops before its folder goes.
struct TLogFixture {
  TTempDir Dir;
  std::unique_ptr<TLogServer> Server;
  std::string LogDir;

  explicit TLogFixture(const std::string& settings, bool makeLogDir = true,
                       const std::string& pathLog = "log") {
    // The caller's settings land at the end of the [HTTPSERVER] section, so they must be whole
    // key=value lines ending in CRLF. Port 0 lets the system choose a free port, which Start()
    // then reports.
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nPathLog=" + pathLog + "\r\n" + settings);
    // Plain concatenation: Dir.Path() has to end with a slash, and LogDir gets one too, so file
    // names can be appended directly.
    LogDir = Dir.Path() + pathLog + "/";
    if (makeLogDir) fs::create_directories(LogDir);
    Server = std::make_unique<TLogServer>(Dir.Path());
    Server->LoadConfig("Setting.ini");
  }
  int Start() {
    Server->SetActive(true);
    // Valid until the next activation, which may bind another port. at() throws if nothing was
    // bound, instead of handing out a bad port.
    return Server->BoundPorts().at(0);
  }
  std::string TrafficLog() const { return ReadFile(LogDir + "http.log"); }
  // Every file of the log folder with its bytes.
  std::vector<std::pair<std::string, std::string>> LogFiles() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Iterating over a missing folder would throw. A missing folder and an empty one therefore
    // look the same to the caller, and tests that care also check exists().
    if (!fs::exists(LogDir)) return out;
    for (const auto& e : fs::directory_iterator(LogDir)) out.emplace_back(e.path().string(), ReadFile(e.path()));
    return out;
  }
  // Waits until the traffic log holds `text` (the server has read a block).
  bool WaitForLog(const std::string& text) const {
    // 2000 tries with 5 ms pauses give the server about ten seconds before the wait fails.
    for (int i = 0; i < 2000; ++i) {
      if (TrafficLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Content-Length comes from the full body, so cutting the end off the returned string leaves a
// head that still announces the missing bytes. The split form case relies on this.
std::string FormPost(const std::string& body) {
  return "POST /verifydevice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
// Starts with the space that ends the request target, so it is appended right after the query. Its
// Connection: close is what lets SendInParts see the end of the answer.
const std::string kGetEnd = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Sends the parts one by one, each only after the server has logged the one
// before as a block of its own, and returns the answer.
std::string SendInParts(const TLogFixture& f, int port, const std::vector<std::string>& parts) {
  Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port)));
  // A server that neither answers nor closes makes receiveBytes throw after ten seconds instead of
  // hanging the test.
  s.setReceiveTimeout(Poco::Timespan(10, 0));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    s.sendBytes(parts[i].data(), int(parts[i].size()));
    // Without the wait the server could read two quick writes as one block, and the split would go
    // untested. The last part has nothing after it to keep apart.
    if (i + 1 < parts.size()) {
      EXPECT_TRUE(f.WaitForLog("Recv ")) << "part " << i << " never arrived on its own";
    }
  }
  std::string answer;
  char buf[4096];
  // receiveBytes returns 0 once the server closes the connection, so the request sent last must
  // ask for that with Connection: close.
  for (int n; (n = s.receiveBytes(buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
  return answer;
}

TEST(TrafficLog, PinNeverReachesAnyLog) {
  // The split cases cut the PIN after 4815, so neither block holds it whole and the mask has to
  // carry over from one block to the next. In the form case the head announces 20 body bytes, 16
  // come with it and "1623" follows.
  struct Case {
    const char* label;
    std::vector<std::string> parts;
    const char* shown;  // what the traffic log shows of the parameters
  } cases[] = {
      {"query", {"GET /verifydevice?r=reader1&p=" + kPin + kGetEnd}, "r=reader1&p=*****"},
      {"form body", {FormPost("r=reader1&p=" + kPin)}, "r=reader1&p=*****"},
      {"query in two writes", {"GET /verifydevice?r=reader1&p=4815", "1623" + kGetEnd}, "r=reader1&p=*****"},
      {"form body in two writes",
       {FormPost("r=reader1&p=" + kPin).substr(0, FormPost("r=reader1&p=" + kPin).size() - 4), "1623"},
       "r=reader1&p=*****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TLogFixture f("LogHttpActive=1\r\nLogRequestActive=1\r\n");
    // The request log gets a file only when there are sessions, as
    // RequestLog.NoFileWithoutSessions shows, so both are needed here.
    f.Server->SetSessionState(true);
    const int port = f.Start();
    const std::string answer = SendInParts(f, port, c.parts);
    // The handler must still see the real PIN: masking may change what is logged, not the request
    // itself.
    EXPECT_NE(answer.find("pin-ok"), std::string::npos) << answer;

    // While the session lives its request log is there too.
    auto noPin = [](const std::string& name, const std::string& bytes) {
      EXPECT_EQ(bytes.find(kPin), std::string::npos) << name << ":\n" << bytes;
      // Each half is searched for as well, since a PIN split over two blocks could leak in part
      // without ever appearing whole.
      EXPECT_EQ(bytes.find("4815"), std::string::npos) << name;
      EXPECT_EQ(bytes.find("1623"), std::string::npos) << name;
    };
    const auto files = f.LogFiles();
    // One file is http.log, the other the session's request log. The loop below takes whatever is
    // not http.log for the latter.
    EXPECT_EQ(files.size(), 2u);
    bool requestLog = false;
    for (const auto& [name, bytes] : files) {
      noPin(name, bytes);
      if (name.find("http.log") != std::string::npos) continue;
      requestLog = true;
      // The parameters must close the line, as in " : r=reader1&p=*****" followed by CRLF, so
      // nothing of the PIN can trail the mask.
      EXPECT_NE(bytes.find(std::string(" : ") + c.shown + "\r\n"), std::string::npos) << bytes;
    }
    EXPECT_TRUE(requestLog);

    // Reading again after the stop brings in the entries written up to deactivation, such as the
    // end of the connection.
    f.Server->SetActive(false);
    const std::string traffic = f.TrafficLog();
    noPin("http.log", traffic);
    EXPECT_NE(traffic.find(c.shown), std::string::npos) << traffic;
    EXPECT_NE(traffic.find("/verifydevice"), std::string::npos);
    if (c.parts.size() > 1) {
      // The first and last match differ only when there are at least two Recv entries, which
      // proves the parts really arrived as separate blocks.
      EXPECT_NE(traffic.find(" Recv "), traffic.rfind(" Recv ")) << "one block only:\n" << traffic;
    }
  }
}

// The received bytes the traffic log counts, summed over its Recv entries.
std::size_t RecvCount(const std::string& traffic) {
  // Skips the time stamp up to the first parenthesis and captures the number in "(85 bytes) ".
  static const std::regex entry(R"( Recv [^(]*\((\d+) bytes\) )");
  std::size_t total = 0;
  for (auto it = std::sregex_iterator(traffic.begin(), traffic.end(), entry); it != std::sregex_iterator(); ++it)
    total += std::stoul((*it)[1]);
  return total;
}

std::string Post(const std::string& path, const std::string& type, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whatever the path and whatever form the body has, the secret stays out of
// the log, and so does its length: the log counts the bytes it shows, and a
// masked body's length and chunk sizes are masked too. Requests that differ
// only in the secret's length are logged alike.
TEST(TrafficLog, NoPathOrBodyFormShowsThePinOrItsLength) {
  // Here the PIN is the content of a part named p, with no "p=" in front of it for a mask to look
  // for.
  auto multipart = [](const std::string& pin) {
    return Post("/upload", "multipart/form-data; boundary=XyZ",
                "--XyZ\r\nContent-Disposition: form-data; name=\"r\"\r\n\r\nreader1\r\n"
                "--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n" + pin + "\r\n--XyZ--\r\n");
  };
  auto chunked = [](const std::string& pin) {
    const std::string body = "r=reader1&p=" + pin;
    char size[16];
    // Chunk sizes are hexadecimal: the body is 12 characters plus the PIN, so 8 digits give 20
    // bytes, written 14, and 24 digits give 36, written 24. An unmasked size would thus reveal the
    // length.
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "POST /verifydevice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  // Each case builds its request from a given PIN, so the same shape can be sent with secrets of
  // two lengths. The "any path" case spells the parameter as a capital P, which must be masked
  // too.
  const struct {
    const char* label;
    std::function<std::string(const std::string&)> request;
  } cases[] = {
      {"chunked form", chunked},
      {"double slash", [](const std::string& pin) { return "GET //installmanagedcertificate?c=a&p=" + pin + kGetEnd; }},
      {"trailing slash", [](const std::string& pin) { return "GET /installmanagedcertificate/?p=" + pin + kGetEnd; }},
      {"any path", [](const std::string& pin) { return "GET /files/a.txt?P=" + pin + kGetEnd; }},
      {"form on any path",
       [](const std::string& pin) { return Post("/x", "application/x-www-form-urlencoded", "p=" + pin); }},
      {"multipart", multipart},
      {"json", [](const std::string& pin) {
         return Post("/verifydevice", "application/json", "{\"r\":\"reader1\",\"p\":\"" + pin + "\"}");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t counted[2] = {};
    std::string logged[2];
    // The same digits once and three times, 8 and 24 long. The longer one contains kPin, so one
    // search below covers both.
    const std::string pins[2] = {kPin, kPin + kPin + kPin};
    for (int i = 0; i < 2; ++i) {
      // A new server and folder for each round keep the two logs apart, one request in each.
      TLogFixture f("LogHttpActive=1\r\n");
      const int port = f.Start();
      SendInParts(f, port, {c.request(pins[i])});
      f.Server->SetActive(false);
      const std::string traffic = f.TrafficLog();
      EXPECT_EQ(traffic.find(kPin), std::string::npos) << traffic;
      EXPECT_NE(traffic.find(kSecretMask), std::string::npos) << traffic;
      counted[i] = RecvCount(traffic);
      // What was received, but for the times and the ports.
      static const std::regex received(R"(\S+ Recv \S+ \S+ (.*)\r\n)");
      for (auto it = std::sregex_iterator(traffic.begin(), traffic.end(), received); it != std::sregex_iterator(); ++it)
        logged[i] += (*it)[1].str() + "\n";
    }
    // Guards the comparison below, since two logs without any Recv entry would also agree, at 0
    // and 0. The check for empty text further down does the same for the logged lines.
    EXPECT_GT(counted[0], 0u);
    EXPECT_EQ(counted[0], counted[1]) << "the count tells the secret's length";
    EXPECT_FALSE(logged[0].empty());
    EXPECT_EQ(logged[0], logged[1]);
  }
}

// Heads the engine refuses still reach the traffic log, and still masked.
TEST(TrafficLog, RefusedHeadsKeepThePinMasked) {
  // Both are near misses of a valid form post. The first has a header line without a colon. The
  // second writes its length as +2,0, where a reader that kept just the digits would get 20, the
  // true size of the body: 12 characters and 8 of PIN.
  const std::string lenient[] = {
      "POST /verifydevice HTTP/1.1\r\nHost: 127.0.0.1\r\nnot a header\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\nr=reader1&p=" + kPin,
      "POST /verifydevice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: +2,0\r\n\r\nr=reader1&p=" + kPin,
  };
  for (const auto& bytes : lenient) {
    TLogFixture f("LogHttpActive=1\r\n");
    const int port = f.Start();
    const std::string answer = SendInParts(f, port, {bytes});
    // rfind with position 0 can match only at the very start, so this tests that the answer begins
    // with the 400 status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    f.Server->SetActive(false);
    const std::string traffic = f.TrafficLog();
    // The body is logged although its request was refused, so the masking cannot depend on the
    // engine accepting the head.
    EXPECT_NE(traffic.find("r=reader1&p=*****"), std::string::npos) << traffic;
    EXPECT_EQ(traffic.find(kPin), std::string::npos) << traffic;
  }
}

// Requests the engine frames in ways a looser reader would not: the log
// follows the engine, and the pin of the request it serves stays masked.
TEST(TrafficLog, BodiesFramedAsTheEngineFramesThem) {
  // Two chunks of hexadecimal a, ten bytes each: "r=reader1&" and "p=" with the eight digits. The
  // secret parameter sits in the second chunk, and the padded sizes must still be read as 10.
  const std::string chunkedForm =
      "POST /verifydevice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
      "00000000000a\r\nr=reader1&\r\n00000000000a\r\np=" + kPin + "\r\n0\r\n\r\n";
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      // No length: no body, so the next request on the connection follows at once.
      {"post without length, then a query",
       "POST /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /verifydevice?r=reader1&p=" + kPin + kGetEnd},
      {"chunk sizes with leading zeros", chunkedForm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // KeepAlive lets the second request of the first case be served on the same connection. Its
    // Connection: close then ends the exchange.
    TLogFixture f("LogHttpActive=1\r\nKeepAlive=1\r\n");
    const int port = f.Start();
    const std::string answer = SendInParts(f, port, {c.bytes});
    // The search covers everything received, because in the first case the reply with the PIN
    // comes after the one to the POST.
    EXPECT_NE(answer.find("pin-ok"), std::string::npos) << answer;
    f.Server->SetActive(false);
    const std::string traffic = f.TrafficLog();
    EXPECT_NE(traffic.find("p=*****"), std::string::npos) << traffic;
    EXPECT_EQ(traffic.find(kPin), std::string::npos) << traffic;
  }
}

TEST(TrafficLog, TlsConnectionsLogTheDecryptedBytes) {
  TLogFixture f("LogHttpActive=1\r\nSSLEnabled=1\r\n");
  // Set before Start(), so that GetServerCertificate has something to hand over once the server
  // asks for it.
  f.Server->Certificate = MakeSelfSigned("localhost", "IP:127.0.0.1");
  const int port = f.Start();
  THttpCall call;
  call.Secure = true;
  call.Target = "/verifydevice?r=x&p=" + kPin;
  EXPECT_EQ(HttpRequest(port, call).Body, "pin-ok");
  f.Server->SetActive(false);
  const std::string traffic = f.TrafficLog();
  EXPECT_NE(traffic.find("Stat "), std::string::npos);
  EXPECT_NE(traffic.find("Connected (TLS)"), std::string::npos) << traffic;
  // A readable request line shows that the entry was taken after decryption, and that the mask
  // works there as it does on plain connections.
  EXPECT_NE(traffic.find("GET /verifydevice?r=x&p=***** HTTP/1.1"), std::string::npos) << traffic;
  EXPECT_NE(traffic.find("HTTP/1.1 200 OK"), std::string::npos) << traffic;
  EXPECT_EQ(traffic.find(kPin), std::string::npos);
}

// How many of this process's descriptors are open on the file.
int OpenDescriptors(const std::string& file) {
  int n = 0;
  // On Linux this folder holds one symbolic link per open descriptor, pointing at the opened file.
  // The link text is compared as it stands, so the file must be given by its absolute, resolved
  // path.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor closed between listing and reading yields an empty path,
    // which does not match, instead of an exception.
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == fs::path(file)) ++n;
  }
  return n;
}

TEST(TrafficLog, EntriesPerConnectionAndFileClosedAtDeactivation) {
  TLogFixture f("LogHttpActive=1\r\n");
  const int port = f.Start();
  const std::string file = f.LogDir + "http.log";
  EXPECT_FALSE(fs::exists(file)) << "opened before the first entry";
  EXPECT_EQ(HttpGet(port, "/version?a=1").Body, "pin-missing");
  // Log() writes the text as a bare line without address, kind or time, so the loop below has to
  // step over it.
  f.Server->Log("a line of our own");
  f.Server->LocalLog("an application line");
  // What pages sent is for this user's eyes only.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(f.Server->LocalLogFileName()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // One descriptor after several entries: the file is kept open between writes and not opened
  // again for each.
  EXPECT_EQ(OpenDescriptors(file), 1);
  f.Server->SetActive(false);
  EXPECT_EQ(OpenDescriptors(file), 0);
  // Must be dropped rather than reopen the file; the search for its text near the end checks that.
  f.Server->Log("after deactivation");

  const std::string traffic = f.TrafficLog();
  ASSERT_GE(traffic.size(), 2u);
  EXPECT_EQ(traffic.substr(traffic.size() - 2), "\r\n");
  // The groups are the peer with its port, the kind of entry, and the text after the date and the
  // time with milliseconds.
  const std::regex entry(R"(^(127\.0\.0\.1:\d+) (Stat|Recv|Sent) \d\d/\d\d/\d{4} \d\d:\d\d:\d\d:\d{3} (.*)$)");
  std::vector<std::string> kinds;
  std::string peer;
  std::size_t start = 0;
  // Takes the text apart at each CRLF. The check after the loop that start equals the size proves
  // that no unfinished line is left over.
  for (std::size_t end; (end = traffic.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = traffic.substr(start, end - start);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (line == "a line of our own") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    const std::string kind = m[2];
    if (peer.empty()) peer = m[1];
    EXPECT_EQ(m[1].str(), peer) << "one connection only";
    // Repeated Recv or Sent entries count once, while each Stat is kept. Stat, Recv, Sent, Sent,
    // Stat becomes Stat, Recv, Sent, Stat, so the order can be checked however many blocks the
    // traffic took.
    if (kinds.empty() || kinds.back() != kind || kind == "Stat") kinds.push_back(kind);
    if (kind == "Stat" && kinds.size() == 1) {
      EXPECT_EQ(m[3].str(), "Connected");
    }
    if (kind == "Recv") {
      // The doubled backslashes look for the visible characters \r\n: line ends inside the traffic
      // are escaped, which keeps an entry on one line.
      EXPECT_NE(m[3].str().find("GET /version?a=1 HTTP/1.1\\r\\n"), std::string::npos);
    }
  }
  EXPECT_EQ(start, traffic.size());
  EXPECT_NE(traffic.find("a line of our own\r\n"), std::string::npos);
  EXPECT_EQ(traffic.find("after deactivation"), std::string::npos);
  // An assertion that stops the test, because kinds is indexed below.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "Stat");
  EXPECT_EQ(kinds[1], "Recv");
  EXPECT_EQ(kinds[2], "Sent");
  EXPECT_EQ(kinds.back(), "Stat");
  EXPECT_NE(traffic.find(" Disconnected\r\n"), std::string::npos);
}

// With a cap, the log moves to http.log.1 when the next line would not fit;
// both files stay within the cap and readable by this user only, and the two
// together hold the latest lines in order.
TEST(TrafficLog, ACappedLogKeepsOneOlderFile) {
  TTempDir dir;
  const std::string file = dir.Path() + "http.log";
  // Left over from an earlier run; the first move has to replace it.
  dir.Write("http.log.1", "an old rotation\r\n");
  {
    // The block ends the log's life before the files are read.
    THttpTrafficLog log(file, 1000);
    for (int i = 0; i < 100; ++i) log.Write("line " + std::to_string(i) + std::string(40, '.'));
  }
  const std::string older = ReadFile(file + ".1"), newer = ReadFile(file);
  for (const std::string& f : {file, file + ".1"}) {
    SCOPED_TRACE(f);
    EXPECT_LE(fs::file_size(f), 1000u);
    EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(older.find("an old rotation"), std::string::npos);
  EXPECT_EQ(older.find("line 0."), std::string::npos);
  EXPECT_NE(newer.find("line 99."), std::string::npos);
  // No line was lost at the last move, and none is split between the files.
  const std::string both = older + newer;
  const std::size_t first = both.find("line ");
  // stoi stops at the first dot, so this is the number of the oldest line kept. From there on the
  // lines must follow without a gap up to 99.
  const int from = std::stoi(both.substr(first + 5));
  std::size_t at = first;
  for (int i = from; i < 100; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(40, '.') + "\r\n";
    ASSERT_EQ(both.compare(at, line.size(), line), 0) << i;
    at += line.size();
  }
  EXPECT_EQ(at, both.size());
  // A log reopened later continues the file it finds and still honours the cap.
  THttpTrafficLog again(file, 1000);
  // These 902 bytes fit under the cap alone but not behind what the file already holds, so the
  // reopened log must count the existing size.
  again.Write(std::string(900, 'x'));
  EXPECT_LE(fs::file_size(file), 1000u);
}

TEST(TrafficLog, TheSettingCapsTheServersLog) {
  TLogFixture f("LogHttpActive=1\r\nLogHttpMaxMB=1\r\n");
  // Three downloads of 700 KiB make 2100 KiB, more than two files of 1024 KiB can hold. The log
  // therefore has to move, and older entries have to go.
  f.Dir.Write("files/big.txt", std::string(700 * 1024, 'a'));
  const int port = f.Start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpGet(port, "/files/big.txt").Body.size(), 700u * 1024);
  f.Server->SetActive(false);
  for (const std::string name : {"http.log", "http.log.1"}) {
    SCOPED_TRACE(name);
    // file_size and the permissions below need the file to exist, so the test stops here if it
    // does not.
    ASSERT_TRUE(fs::exists(f.LogDir + name));
    EXPECT_LE(fs::file_size(f.LogDir + name), 1024u * 1024);
    EXPECT_EQ(fs::status(f.LogDir + name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(f.LogDir + "http.log.2"));
}

// A traffic log that cannot be written costs its entries, never an answer.
TEST(TrafficLog, AnUnwritableLogNeverStopsServing) {
  TLogFixture f("LogHttpActive=1\r\n");
  const int port = f.Start();
  // The log must count as on before its folder is taken away; otherwise the requests below would
  // test a log that was off. As the file is opened with the first entry, that opening is what
  // fails.
  ASSERT_TRUE(f.Server->HttpLogEffective());
  fs::remove_all(f.LogDir);
  // The second request shows that the failed write of the first left the server working.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(HttpGet(port, "/version?a=1").Body, "pin-missing");
  EXPECT_FALSE(fs::exists(f.LogDir));
}

// The folder is looked for at activation only.
TEST(TrafficLog, MissingFolderKeepsTheLogOffUntilTheNextActivation) {
  TLogFixture f("LogHttpActive=1\r\n", false);
  int port = f.Start();
  EXPECT_FALSE(f.Server->HttpLogEffective());
  HttpGet(port, "/a");
  EXPECT_FALSE(fs::exists(f.LogDir));
  // The folder now exists, but the running server must not notice: neither the request nor the
  // direct Log() call may create a file.
  fs::create_directories(f.LogDir);
  HttpGet(port, "/b");
  f.Server->Log("not written");
  EXPECT_TRUE(f.LogFiles().empty());

  f.Server->SetActive(false);
  // Activating again looks for the folder once more. The port is taken anew because it may have
  // changed.
  port = f.Start();
  HttpGet(port, "/c");
  f.Server->SetActive(false);
  // The space after the path ends the request target, so this finds exactly the request for /c.
  EXPECT_NE(f.TrafficLog().find("GET /c "), std::string::npos);
  EXPECT_EQ(f.TrafficLog().find("GET /b "), std::string::npos);
}

TEST(RequestLog, NoFileWithoutSessions) {
  // Two ways to have no sessions: the state switched off, or switched on with a time-out of 0.
  struct Case {
    const char* label;
    bool sessionState;
    const char* timeOut;
  } cases[] = {{"sessions off", false, "10000"}, {"time-out 0", true, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TLogFixture f(std::string("LogRequestActive=1\r\nSessionTimeOut=") + c.timeOut + "\r\n");
    f.Server->SetSessionState(c.sessionState);
    const int port = f.Start();
    // The switch still reads as on, so it is the missing session that keeps the file from being
    // written.
    EXPECT_TRUE(f.Server->RequestLogEffective());
    const THttpReply reply = HttpGet(port, "/verifydevice?p=1");
    // No cookie means that no session was opened for this client.
    EXPECT_FALSE(reply.Headers.Has("Set-Cookie"));
    THttpCall post;
    post.Method = "POST";
    post.Target = "/x";
    post.ContentType = "application/x-www-form-urlencoded";
    post.Body = "a=1";
    HttpRequest(port, post);
    f.Server->SetActive(false);
    // The traffic log is not switched on here, so an empty folder rules out both kinds of log, for
    // parameters in a query as well as in a form.
    EXPECT_TRUE(f.LogFiles().empty());
  }
}

TEST(ApplicationLog, CreatesTheFolderAndAppendsLines) {
  // Two levels deep and not created beforehand, so the parent folder has to be made as well. The
  // server is never activated: the application log works without that.
  TLogFixture f("", false, "logs/app");
  const std::string folder = f.LogDir;
  ASSERT_FALSE(fs::exists(folder));
  // The name is known before the file or its folder exists.
  EXPECT_EQ(f.Server->LocalLogFileName(), folder + "Application.log");
  f.Server->LocalLog("first", false);
  // True puts the time in brackets before the text, false writes the text alone.
  f.Server->LocalLog("second", true);
  // regex_match has to cover the whole file, so it also proves that the second line was appended
  // and nothing else was written.
  EXPECT_TRUE(std::regex_match(ReadFile(folder + "Application.log"),
                               std::regex("first\r\n\\[\\d\\d:\\d\\d:\\d\\d:\\d{3}\\] second\r\n")))
      << ReadFile(folder + "Application.log");
}

// Lines from many threads arrive whole: writes to one file are serialised.
TEST(ApplicationLog, ConcurrentLinesStayWhole) {
  TLogFixture f("");
  constexpr int kThreads = 8, kLines = 50;
  // Each line is one digit for the thread and 200 characters, 201 in all. The length check below
  // needs kThreads to stay at ten or less, so that the number keeps to one digit.
  const std::string text(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) f.Server->LocalLog(std::to_string(t) + text, false);
    });
  for (auto& t : threads) t.join();
  const std::string log = ReadFile(f.Server->LocalLogFileName());
  std::size_t lines = 0, start = 0;
  // Mixed or torn writes would show up as a line of another length.
  for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines)
    EXPECT_EQ(end - start, text.size() + 1);
  EXPECT_EQ(start, log.size());
  // 8 threads with 50 lines each must give 400, so no line was lost or overwritten.
  EXPECT_EQ(lines, std::size_t(kThreads * kLines));
}

}  // namespace
