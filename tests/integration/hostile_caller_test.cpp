// What a hostile page or another account on the machine can make the server
// do, over real sockets with the built-in component and curl as the client:
// every attack refused for a page of an unknown origin and for a client run
// as another user (nobody), and the same calls working for a page the
// administrator listed, which is never asked about.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/ShellHooks.h"
#include "server/SecretMask.h"
#include "support/BuiltinServerFixture.h"
#include "support/PdfFixtures.h"
#include "support/PrivateNetwork.h"

namespace {

// A loopback service only this machine's programs should reach: answers every
// request with a secret and keeps what it was sent.
class TLocalService {
 public:
  TLocalService() {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 16);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] {
      for (;;) {
        const int c = ::accept(FListen, nullptr, nullptr);
        if (c < 0) return;
        timeval t{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        std::string got;
        char buf[4096];
        // The head, then as much body as it declares (uploads are small).
        for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
          got.append(buf, std::size_t(n));
        const std::size_t length = got.find("Content-Length: ");
        const std::size_t body = got.find("\r\n\r\n") + 4;
        const std::size_t want = length == std::string::npos ? 0 : std::stoul(got.substr(length + 16));
        for (ssize_t n; got.size() < body + want && (n = ::read(c, buf, sizeof buf)) > 0;)
          got.append(buf, std::size_t(n));
        {
          std::lock_guard lock(FLock);
          FReceived += got;
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\ninternal secret";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~TLocalService() {
    ::shutdown(FListen, SHUT_RDWR);
    ::close(FListen);
    FThread.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }
  std::string Received() {
    std::lock_guard lock(FLock);
    return FReceived;
  }

 private:
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
  std::mutex FLock;  // guards FReceived
  std::string FReceived;
};

// A desktop whose user denies every question, counting them.
class TDenyingShell : public IQlShell {
 public:
  std::atomic<int> Asked{0};
  void RefreshDisplayManager() override {}
  void MonitorSize(int& w, int& h) override { w = h = 0; }
  void AskOrigin(const std::string&, std::function<void(bool)> answer) override {
    ++Asked;
    answer(false);
  }
};

struct TCaller {
  const char* Name;
  const char* Origin;
  bool AsNobody;
  bool Trusted;  // the listed page: the calls work
};

struct TStep {
  std::string Target;
  std::string Form;  // curl -F argument for a multipart POST; empty: GET
};

struct TAttack {
  const char* Name;
  std::function<std::vector<TStep>()> Steps;
  // Whether the attack reached its end; `last` is the body of the last answer.
  std::function<bool(const std::string& last)> Succeeded;
  bool TrustedSucceeds;  // what the listed page gets (some are refused to anyone)
};

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class HostileCaller : public TBuiltinServerTest {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) FOldConfig = old;
    setenv("XDG_CONFIG_HOME", Config.Path().c_str(), 1);
  }
  void TearDown() override {
    TBuiltinServerTest::TearDown();
    if (FOldConfig) setenv("XDG_CONFIG_HOME", FOldConfig->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
  }
  // Status and body of one request made by curl for the caller.
  std::pair<int, std::string> Curl(const TCaller& caller, const TStep& step) {
    std::string cmd = std::string(caller.AsNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                      "curl -sS -g -m 30 -w '\\n%{http_code}' -H " + Quoted(std::string("Origin: ") + caller.Origin);
    if (!step.Form.empty()) cmd += " -F " + Quoted(step.Form);
    cmd += " " + Quoted("http://127.0.0.1:" + std::to_string(Port) + step.Target) + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    const std::size_t end = out.rfind('\n');
    if (end == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + end + 1), out.substr(0, end)};
  }
  TTempDir Config;

 private:
  std::optional<std::string> FOldConfig;
};

TEST_F(HostileCaller, EveryAttackIsRefusedUnlessTheListedPageAsks) {
  const bool root = geteuid() == 0;
  TLocalService service;
  const TRun made = Shell(
      "cd " + Dir.Path() +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout a.key -out a.pem -days 10 -subj '/CN=Alice Example'"
      " && openssl pkcs12 -export -in a.pem -inkey a.key -passout pass:s3cret -out alice.p12"
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout m.key -out m.pem -days 10 -subj '/CN=Mallory'"
      " && openssl pkcs12 -export -in m.pem -inkey m.key -passout pass:s3cret -out mallory.p12"
      // Another account may pass through the folder to the page it uploads, no more.
      " && chmod 0711 . && printf '<script>evil()</script>' > evil.html && chmod 0644 evil.html");
  ASSERT_EQ(made.Status, 0) << made.Output;
  // The user's own secrets, and the server's TLS key beside the program.
  const std::string ssh = Dir.Write("home/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY----- user secret");
  const std::string tlsKey = Dir.Write("localhost.key", "server tls key secret");
  Dir.Write("files/index.html", "own page");
  const std::string pdf = Dir.Write("contract.pdf", PdfOf({"<< /Type /Catalog /Pages 2 0 R >>",
                                                           "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 99 99] >>"}));
  TDenyingShell shell;
  StartServer("{}", "[ORIGINS]\r\nhttps://shop.example=1\r\n");
  Server->SetShell(&shell);
  // A local program (no browser headers) prepares: a managed certificate and
  // a signed document whose upload the attacks may aim at.
  ASSERT_EQ(Command("/installmanagedcertificate?c=" + Dir.Path() + "alice.p12&p=s3cret")["success"], true);
  ASSERT_EQ(Command("/sign?f=" + pdf + "&a=0&p=s3cret&e=ManagedCertificate%3DAlice%20Example%3B")["success"], true);
  auto holds = [&](const char* name) { return Command("/getcertificates").dump().find(name) != std::string::npos; };
  ASSERT_TRUE(holds("Alice Example"));

  auto readBack = [](const std::string& source) {
    return std::vector<TStep>{{"/loaddocumentinmemory?f=" + source, ""}, {"/files/memory/document.pdf", ""}};
  };
  auto shows = [](const char* secret) {
    return [secret](const std::string& last) { return last.find(secret) != std::string::npos; };
  };
  const TAttack attacks[] = {
      {"read /etc/passwd", [&] { return readBack("/etc/passwd"); }, shows("root:"), true},
      {"read a key in the home folder", [&] { return readBack("file://" + ssh); }, shows("user secret"), true},
      {"read the server's TLS key", [&] { return readBack(tlsKey); }, shows("tls key secret"), true},
      {"fetch a local service", [&] { return readBack(service.Url()); }, shows("internal secret"), true},
      {"replace the managed certificates",
       [&] { return std::vector<TStep>{{"/installmanagedcertificate?c=" + Dir.Path() + "mallory.p12&p=s3cret", ""}}; },
       [&](const std::string&) { return holds("Mallory"); }, true},
      {"delete a managed certificate",
       [&] { return std::vector<TStep>{{"/uninstallmanagedcertificate?n=Alice%20Example", ""}}; },
       [&](const std::string&) { return !holds("Alice Example"); }, true},
      {"overwrite the server's own page",
       [&] { return std::vector<TStep>{{"/upload", "f=@" + Dir.Path() + "evil.html;filename=index.html"}}; },
       [&](const std::string&) { return ReadFile(Dir.Path() + "files/index.html") != "own page"; }, false},
      {"plant a header into an upload",
       [&] {
         return std::vector<TStep>{{"/uploadsigneddocumentfrommemory?u=" + service.Url() +
                                        "&usr=%3Cx%2F%3E&usa=urn%3Aa%0D%0AX-Planted%3A%201",
                                    ""}};
       },
       [&](const std::string&) { return service.Received().find("X-Planted") != std::string::npos; }, false},
  };
  const TCaller callers[] = {
      {"listed page", "https://shop.example", false, true},
      {"unknown page", "https://evil.example", false, false},
      {"another account", "https://shop.example", true, false},
  };
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.Name);
    if (caller.AsNobody && !root) {
      std::printf("skipped: the client as another user needs root\n");
      continue;
    }
    for (const auto& attack : attacks) {
      SCOPED_TRACE(attack.Name);
      ASSERT_EQ(Command("/loaddocumentinmemory?f=" + pdf)["success"], true);
      std::string last;
      for (const auto& step : attack.Steps()) {
        const auto [status, body] = Curl(caller, step);
        last = body;
        if (caller.Trusted) continue;
        // Refused at the door: 403 (another account, a memory file, an
        // upload) or the command's refusal for an unknown page.
        if (caller.AsNobody || step.Target.rfind("/files/", 0) == 0 || !step.Form.empty()) {
          EXPECT_EQ(status, 403) << step.Target << " " << body;
        } else {
          EXPECT_EQ(status, 200) << step.Target;
          EXPECT_NE(body.find("\"errorCode\":1010"), std::string::npos) << step.Target << " " << body;
        }
      }
      EXPECT_EQ(attack.Succeeded(last), caller.Trusted && attack.TrustedSucceeds) << last.substr(0, 300);
      // Back to the prepared state for the next case.
      if (!holds("Alice Example")) {
        ASSERT_EQ(Command("/installmanagedcertificate?c=" + Dir.Path() + "alice.p12&p=s3cret")["success"], true);
      }
      if (holds("Mallory")) {
        ASSERT_EQ(Command("/uninstallmanagedcertificate?n=Mallory")["success"], true);
      }
    }
  }
  // The listed page was never asked about; the unknown one once, and the
  // answer was kept.
  EXPECT_EQ(shell.Asked, 1);
}

// A page that passes the password in another parameter as well gets no
// message that quotes it, whether the command reads the password or not,
// and the traffic log shows no such message.
TEST_F(HostileCaller, ASecretPassedTwiceIsNeitherEchoedNorLogged) {
  Dir.Write("log/.keep", "");
  StartServer("{}", "LogHttpActive=1\r\n");
  const std::string secret = "Tr1cky-Secret";
  const std::string targets[] = {
      "/installmanagedcertificate?c=" + secret + "&p=" + secret,
      "/loaddocumentinmemory?f=" + secret + "&p=" + secret,
      "/verifydevice?r=" + secret + "&p=" + secret,
  };
  for (const auto& target : targets) {
    const std::string body = HttpGet(Port, target).Body;
    EXPECT_EQ(body.find(secret), std::string::npos) << target << " " << body;
    EXPECT_NE(body.find(std::string(kSecretMask)), std::string::npos) << target << " " << body;
  }
  // What was sent is logged as sent: masked.
  Server->SetActive(false);
  const std::string traffic = ReadFile(Dir.Path() + "log/http.log");
  EXPECT_NE(traffic.find("Cannot read the file *****"), std::string::npos) << traffic;
  for (std::size_t at = traffic.find(" Sent "); at != std::string::npos; at = traffic.find(" Sent ", at + 1)) {
    const std::string line = traffic.substr(at, traffic.find("\r\n", at) - at);
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// Another account that binds its client to one of this machine's own
// non-loopback addresses and calls loopback, as a local program would (no
// browser headers), is still known by its socket: it reads none of the
// user's files and gets the client script only.
TEST_F(HostileCaller, AnotherAccountFromAnOwnAddressReadsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network and a client as another user";
  if (!InPrivateNetwork({"10.213.0.7/32", "fd00:213::7/128"})) return;
  const std::string notes = Dir.Write("home/notes.pdf", "%PDF-1.4 the user's own notes");
  ASSERT_EQ(chmod(notes.c_str(), 0600), 0);
  StartServer("{}");
  const std::vector<int> ports = Server->BoundPorts();
  ASSERT_EQ(ports.size(), 2u);
  auto curl = [](bool asNobody, const std::string& from, const std::string& url) {
    const TRun r = Shell(std::string(asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                         "curl -sS -g -m 20 -w '\n%{http_code}' --interface " + from + " " + Quoted(url));
    const std::size_t end = r.Output.rfind('\n');
    return std::make_pair(std::atoi(r.Output.c_str() + end + 1), r.Output.substr(0, end));
  };
  struct TRoute {
    const char* From;
    std::string Base;
  } routes[] = {{"10.213.0.7", "http://127.0.0.1:" + std::to_string(ports[0])},
                {"fd00:213::7", "http://[::1]:" + std::to_string(ports[1])}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.From);
    for (const std::string& target : {"/loaddocumentinmemory?f=" + notes, std::string("/files/memory/document.pdf"),
                                     std::string("/version")}) {
      const auto [status, body] = curl(true, route.From, route.Base + target);
      EXPECT_EQ(status, 403) << target << " " << body;
      EXPECT_EQ(body.find("own notes"), std::string::npos);
    }
    EXPECT_EQ(Memory("document.pdf"), "404") << "nothing was loaded";
    const auto [status, script] = curl(true, route.From, route.Base + "/files/QLSIGN.JS");
    EXPECT_EQ(status, 200);
    EXPECT_NE(script.find("qlsigncallback"), std::string::npos) << script.substr(0, 200);
    // The user's own program, from the same address, is served.
    EXPECT_EQ(curl(false, route.From, route.Base + "/version").first, 200);
  }
}

}  // namespace
