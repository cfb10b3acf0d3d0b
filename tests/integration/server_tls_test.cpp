// TLS of the server core: protocol versions, the split layout, certificate
// files, with a certificate the test makes with the openssl program.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "server/HTTPServerBase.h"
#include "support/TestHttp.h"

namespace {

// Runs a shell command line built only from the test's own values.
std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class TTlsServer : public THTTPServerBase {
 public:
  TTlsServer(const std::string& root, std::string cert, std::string key)
      : THTTPServerBase(root), FCert(std::move(cert)), FKey(std::move(key)) {}
  bool UseHook = true;

 protected:
  void HandleRequest(TConnectionContext&, TRequest& req, TResponse& resp) override {
    resp.ContentText = req.Connection.Secure ? "secure" : "plain";
  }
  bool GetServerCertificate(std::ostream& cert, std::ostream& key) override {
    if (!UseHook) return false;
    cert << FCert;
    key << FKey;
    return true;
  }

 private:
  std::string FCert, FKey;
};

struct TTlsFixture {
  TTempDir Dir;
  std::string CertFile, KeyFile;
  std::unique_ptr<TTlsServer> Server;

  explicit TTlsFixture(const std::string& settings) {
    const std::string d = Dir.Path();
    RunShell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + d +
        "k.pem -out " + d + "c.pem");
    RunShell("openssl x509 -in " + d + "c.pem -outform der -out " + d + "c.der");
    RunShell("openssl pkey -in " + d + "k.pem -outform der -out " + d + "k.der");
    CertFile = d + "c.der";
    KeyFile = d + "k.der";
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nSSLEnabled=1\r\n" + settings);
    Server = std::make_unique<TTlsServer>(d, ReadFile(CertFile), ReadFile(KeyFile));
    Server->LoadConfig("Setting.ini");
  }
};

// What openssl s_client reports for one handshake with a forced version.
bool Handshakes(int port, const std::string& version) {
  const std::string out = RunShell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(port) + " " + version +
                              " -cipher DEFAULT@SECLEVEL=0");
  return out.find("Cipher is (NONE)") == std::string::npos &&
         out.find("Cipher    : 0000") == std::string::npos &&
         out.find("BEGIN CERTIFICATE") != std::string::npos;
}

TEST(ServerTls, OnlyTls12AndLaterAreAccepted) {
  TTlsFixture f("DefaultPort=0\r\n");
  f.Server->SetActive(true);
  const int port = f.Server->BoundPorts().at(0);
  struct Case {
    const char* flag;
    bool accepted;
  } cases[] = {{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  for (const auto& c : cases) EXPECT_EQ(Handshakes(port, c.flag), c.accepted) << c.flag;

  THttpCall call;
  call.Secure = true;
  call.Target = "/x";
  EXPECT_EQ(HttpRequest(port, call).Body, "secure");
  const std::string noClientCert = RunShell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                       std::to_string(port));
  EXPECT_NE(noClientCert.find("No client certificate CA names sent"), std::string::npos);
}

// TLS 1.2 offers forward-secret AEAD suites only.
TEST(ServerTls, Tls12SuitesAreForwardSecretAead) {
  TTlsFixture f("DefaultPort=0\r\n");
  f.Server->SetActive(true);
  const int port = f.Server->BoundPorts().at(0);
  struct Case {
    const char* ciphers;
    bool accepted;
  } cases[] = {{"AES128-SHA256:AES256-SHA", false},             // RSA key exchange, CBC
               {"AES128-GCM-SHA256:AES256-GCM-SHA384", false},  // RSA key exchange
               {"ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256", false},  // CBC
               {"ECDHE+AESGCM:ECDHE+CHACHA20", true}};
  for (const auto& c : cases) {
    const std::string out = RunShell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                     std::to_string(port) + " -tls1_2 -cipher '" + c.ciphers + "@SECLEVEL=0'");
    const bool accepted = out.find("BEGIN CERTIFICATE") != std::string::npos &&
                          out.find("Cipher is (NONE)") == std::string::npos;
    EXPECT_EQ(accepted, c.accepted) << c.ciphers << "\n" << out.substr(0, 400);
  }
}

TEST(ServerTls, CertificateFilesServeWhenTheHookGivesNothing) {
  TTlsFixture f("DefaultPort=0\r\n");
  f.Server->UseHook = false;
  f.Server->SetSSLCertFile(f.CertFile);
  f.Server->SetSSLCertKeyFile(f.KeyFile);
  f.Server->SetActive(true);
  THttpCall call;
  call.Secure = true;
  EXPECT_EQ(HttpRequest(f.Server->BoundPorts().at(0), call).Body, "secure");

  // The restart fails with the file error; the server stays down but wanted.
  EXPECT_THROW(f.Server->SetSSLCertFile(f.Dir.Path() + "missing.der"), std::exception);
  EXPECT_FALSE(f.Server->Active());
  EXPECT_TRUE(f.Server->OldActive());
}

TEST(ServerTls, SplitLayoutKeepsPlainAndTlsPortsApart) {
  const auto pick = [] {
    TTempDir d;
    THTTPServerBase probe(d.Path());
    probe.SetDefaultPort(0);
    probe.SetActive(true);
    return probe.BoundPorts().at(0);
  };
  const int http = pick(), https = pick();
  TTlsFixture f("DefaultPortHTTP=" + std::to_string(http) + "\r\nDefaultPortHTTPS=" +
                std::to_string(https) + "\r\nDefaultPort=0\r\n");
  ASSERT_TRUE(f.Server->HTTPTunnelingMode());
  f.Server->SetActive(true);
  EXPECT_EQ(f.Server->BoundPorts(), (std::vector<int>{https, http}));

  EXPECT_EQ(HttpGet(http, "/x").Body, "plain");
  THttpCall tls;
  tls.Secure = true;
  EXPECT_EQ(HttpRequest(https, tls).Body, "secure");
  EXPECT_FALSE(Handshakes(http, "-tls1_2"));
  EXPECT_THROW(HttpGet(https, "/x"), std::exception);
}

TEST(ServerTls, EqualOrMissingSplitPortsGiveOneTlsListener) {
  for (const char* ports : {"DefaultPortHTTP=0\r\nDefaultPortHTTPS=9999\r\n",
                            "DefaultPortHTTP=9998\r\nDefaultPortHTTPS=9998\r\n"}) {
    TTlsFixture f(std::string("DefaultPort=0\r\n") + ports);
    EXPECT_FALSE(f.Server->HTTPTunnelingMode()) << ports;
    f.Server->SetActive(true);
    THttpCall tls;
    tls.Secure = true;
    EXPECT_EQ(HttpRequest(f.Server->BoundPorts().at(0), tls).Body, "secure") << ports;
  }
}

}  // namespace
