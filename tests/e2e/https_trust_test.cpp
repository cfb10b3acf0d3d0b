// The bridge server's HTTPS listener and its certificate set, seen by openssl
// s_client: which certificate is served for which settings, which protocol
// versions are accepted, that no client certificate is asked for, and the
// client script of each port of the split layout.
#include <memory>

#include <gtest/gtest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "bridge/QlHTTPServer.h"
#include "certs/ServerCertificates.h"
#include "platform/RunProgram.h"
#include "server/HTTPServerBase.h"
#include "support/TestCertificates.h"
#include "support/TestHttp.h"

namespace {
// One handshake; stdin is closed at once, so s_client ends after it.
TProgramResult Handshake(int port, std::vector<std::string> extra = {}) {
  // The timeout ends a handshake that hangs after 60 seconds, and the caller's extra options go
  // last.
  std::vector<std::string> argv = {"timeout", "60", "openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProgram(argv);
}

// What `openssl x509` says about the certificate's subject and names.
std::string Describe(const std::string& der) {
  // With no input file named, openssl reads the PEM text from its standard input. If it fails, the
  // text comes back without the names and the callers' searches fail.
  return RunProgram({"openssl", "x509", "-noout", "-subject", "-ext", "subjectAltName"}, PemOf(der)).Out;
}

// Holds a program folder with an external certificate pair and a server that is configured but not
// started. Tests rewrite the settings and call Restart, then compare what a real handshake
// delivers with the server's own certificate set.
class HttpsListener : public ::testing::Test {
 protected:
  TTempDir Root;
  std::unique_ptr<TQlHTTPServer> Server;
  const TTestCertificate External = MakeSelfSigned("ext.example.test", "DNS:ext.example.test");

  void SetUp() override {
    // The external pair is present for every test, so whether it is served depends on the settings
    // alone.
    Root.Write("certs/external.cer", External.Cert);
    Root.Write("certs/external.key", External.Key);
    Settings("");
    Server = std::make_unique<TQlHTTPServer>(Root.Path(), Root.Path() + "sessions/");
    Server->LoadConfig("Setting.ini");
  }
  // Replaces the whole file, so nothing from an earlier case remains. The added lines belong to
  // the HTTPSERVER section.
  void Settings(const std::string& lines) {
    Root.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nSSLEnabled=1\r\n" + lines);
  }
  // Starts the server afresh and returns the port of its IPv4 listener.
  int Restart() {
    // Settings are read at a start, so a running server is stopped first. Port 0 lets the system
    // choose, and the number may differ after each restart.
    Server->SetActive(false);
    Server->SetActive(true);
    return Server->BoundPorts().at(0);
  }
  std::string Served(int port) {
    const TProgramResult r = Handshake(port);
    // By default s_client reports a chain it can't verify without failing, so exit code 0 means a
    // completed handshake and not a trusted certificate.
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    return FirstCertificateOfPem(r.Out);
  }
};

TEST_F(HttpsListener, ServesTheCertificateTheSettingsChoose) {
  struct Case {
    const char* externalDNS;
    const char* noLocalhost;
    TCertItem item;
    const char* subject;
    const char* altName;
  } cases[] = {
      {"", "", TCertItem::Cert, "CN = localhost", "DNS:localhost"},
      {"", "1", TCertItem::CertNoLocalhost, "CN = 127.0.0.1", "IP Address:127.0.0.1"},
      {"1", "", TCertItem::CertORV, "CN = ext.example.test", "DNS:ext.example.test"},
      {"1", "1", TCertItem::CertORV, "CN = ext.example.test", "DNS:ext.example.test"},
      {"yes", "1", TCertItem::CertNoLocalhost, "CN = 127.0.0.1", "IP Address:127.0.0.1"},
      {"01", "true", TCertItem::Cert, "CN = localhost", "DNS:localhost"},
      {"", "", TCertItem::Cert, "CN = localhost", "DNS:localhost"},
  };
  // One server, changed settings between activations: each start reads them afresh.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ExternalDNS=") + c.externalDNS + " NoLocalhost=" + c.noLocalhost);
    Settings(std::string("ExternalDNS=") + c.externalDNS + "\r\nNoLocalhost=" + c.noLocalhost + "\r\n");
    const std::string served = Served(Restart());
    // The bytes tie the served certificate to the chosen item; the text checks below show that
    // this item really carries the expected names.
    EXPECT_EQ(served, Server->Certificates().Bytes(c.item));
    const std::string text = Describe(served);
    EXPECT_NE(text.find(c.subject), std::string::npos) << text;
    EXPECT_NE(text.find(c.altName), std::string::npos) << text;
  }
}

TEST_F(HttpsListener, ASecondProgramStartServesTheSameBytes) {
  const std::string first = Served(Restart());
  // The first server is gone before the second starts, so the second can take its set only from
  // the files in the folder.
  Server.reset();
  auto second = std::make_unique<TQlHTTPServer>(Root.Path(), Root.Path() + "sessions/");
  second->LoadConfig("Setting.ini");
  second->SetActive(true);
  EXPECT_EQ(Served(second->BoundPorts().at(0)), first);
  // Equal bytes and no new generation together show that the stored set was loaded; a regenerated
  // one would break trust already given to the old CA.
  EXPECT_FALSE(second->Certificates().GeneratedLocalSet());
  EXPECT_EQ(first, ReadFile(Root.Path() + "certs/localhost.cer"));
}

TEST_F(HttpsListener, AcceptsTls12AndLaterOnlyAndAsksNoClientCertificate) {
  const int port = Restart();
  struct Case {
    const char* flag;
    bool accepted;
    const char* version;
  } cases[] = {{"-tls1", false, "TLSv1"},
               {"-tls1_1", false, "TLSv1.1"},
               {"-tls1_2", true, "TLSv1.2"},
               {"-tls1_3", true, "TLSv1.3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // Security level 0 lets the client offer the old versions at all, so a
    // refusal comes from the server.
    const TProgramResult r = Handshake(port, {c.flag, "-cipher", "DEFAULT@SECLEVEL=0", "-msg"});
    const std::string all = r.Out + r.Err;
    if (c.accepted) {
      EXPECT_EQ(r.ExitCode, 0) << all;
      // The trailing comma makes the version match in full.
      EXPECT_NE(all.find(std::string("New, ") + c.version + ","), std::string::npos) << all;
      // Shows that -msg did list the handshake messages, without which the missing
      // CertificateRequest below would prove nothing.
      EXPECT_NE(all.find("Handshake"), std::string::npos);
      EXPECT_EQ(all.find("CertificateRequest"), std::string::npos) << all;
    } else {
      EXPECT_NE(r.ExitCode, 0);
      // The alert is the server's answer, which tells a refused version from a client that failed
      // for reasons of its own.
      EXPECT_NE(all.find("alert protocol version"), std::string::npos) << all;
    }
  }
}

TEST_F(HttpsListener, ExternalDNSWithoutItsFilesKeepsTheServerStopped) {
  // The external certificate exists and only its key is missing, so half a pair must also prevent
  // the start.
  Settings("ExternalDNS=1\r\nCertExternalKeyFile=missing.key\r\n");
  try {
    Server->SetActive(true);
    ADD_FAILURE() << "started";
  } catch (const std::exception& e) {
    // The error has to give the full path, so that a user can see which file is absent.
    EXPECT_NE(std::string(e.what()).find(Root.Path() + "certs/missing.key"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(Server->Active());
}
}  // namespace

namespace {
TEST(HttpsSplitLayout, EachPortsScriptNamesItsOwnProtocol) {
  TTempDir root;
  // The second call is given the first port because the two listeners need different ones.
  const int http = FreeLoopbackPort(), https = FreeLoopbackPort(http);
  root.Write("Setting.ini", "[HTTPSERVER]\r\nSSLEnabled=1\r\nDefaultPortHTTP=" + std::to_string(http) +
                                "\r\nDefaultPortHTTPS=" + std::to_string(https) + "\r\n");
  TQlHTTPServer server(root.Path(), root.Path() + "sessions/");
  server.LoadConfig("Setting.ini");
  server.SetActive(true);
  ASSERT_TRUE(server.HTTPTunnelingMode());
  // curl expects PEM for its CA file, while the set holds the certificate in DER.
  const std::string caFile = root.Write("ca.pem", PemOf(server.Certificates().Bytes(TCertItem::CACert)));

  struct Case {
    const char* scheme;
    int port;
    const char* other;
  } cases[] = {{"http", http, "https"}, {"https", https, "http"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const std::string hostPort = "localhost:" + std::to_string(c.port);
    // curl checks the chain against our CA and the name localhost.
    const TProgramResult r = RunProgram({"curl", "-sS", "--fail", "--cacert", caFile,
                                         std::string(c.scheme) + "://" + hostPort + "/files/QLSIGN.JS"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find(std::string(c.scheme) + "://" + hostPort + "/"), std::string::npos);
    EXPECT_EQ(r.Out.find(std::string(c.other) + "://"), std::string::npos);
  }
}
}  // namespace
