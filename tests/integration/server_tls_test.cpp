// TLS of the server core: protocol versions, the split layout, certificate
// files, large replies, with a certificate the test makes with the openssl
// program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "platform/RunProgram.h"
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
  std::function<void(TRequest&, TResponse&)> OnHandle;

 protected:
  void HandleRequest(TConnectionContext&, TRequest& req, TResponse& resp) override {
    if (OnHandle) return OnHandle(req, resp);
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

// A TLS client on a loopback socket that trusts any certificate. A small
// receive buffer makes the server meet a full socket soon.
class TTlsClient {
 public:
  explicit TTlsClient(int port, int receiveBuffer = 0) {
    FFd = ConnectLoopback(port, receiveBuffer);
    FCtx = SSL_CTX_new(TLS_client_method());
    FSsl = SSL_new(FCtx);
    SSL_set_fd(FSsl, FFd);
    if (SSL_connect(FSsl) != 1) throw std::runtime_error("TLS handshake");
  }
  ~TTlsClient() {
    SSL_free(FSsl);
    SSL_CTX_free(FCtx);
    ::close(FFd);
  }
  void Send(const std::string& bytes) {
    if (SSL_write(FSsl, bytes.data(), int(bytes.size())) != int(bytes.size())) throw std::runtime_error("send");
  }
  // Everything until the server closes the connection or the stream fails.
  std::string ReadAll() {
    std::string all;
    std::vector<char> buf(1 << 16);
    for (int n; (n = SSL_read(FSsl, buf.data(), int(buf.size()))) > 0;) all.append(buf.data(), std::size_t(n));
    return all;
  }
  std::string Address() const {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &size);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

 private:
  int FFd = -1;
  SSL_CTX* FCtx = nullptr;
  SSL* FSsl = nullptr;
};

// A TLS client that seals its records in memory and sends their bytes in
// pieces of its own choosing: records straddle the server's reads, and the
// stream can stop inside one. Replies are read from the socket as usual.
class TRecordClient {
 public:
  explicit TRecordClient(int port) {
    FFd = ConnectLoopback(port);
    FCtx = SSL_CTX_new(TLS_client_method());
    FSsl = SSL_new(FCtx);
    SSL_set_fd(FSsl, FFd);
    if (SSL_connect(FSsl) != 1) throw std::runtime_error("TLS handshake");
    FSealed = BIO_new(BIO_s_mem());
    SSL_set0_wbio(FSsl, FSealed);
  }
  ~TRecordClient() {
    SSL_free(FSsl);
    SSL_CTX_free(FCtx);
    ::close(FFd);
  }
  // The records of `bytes`, at most `record` bytes of them in each.
  std::string Seal(const std::string& bytes, std::size_t record = 16384) {
    for (std::size_t at = 0; at < bytes.size(); at += record) {
      const int n = int(std::min(record, bytes.size() - at));
      if (SSL_write(FSsl, bytes.data() + at, n) != n) throw std::runtime_error("seal");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(FSealed, &data);
    std::string records(data, std::size_t(size));
    (void)BIO_reset(FSealed);
    return records;
  }
  void SendRaw(std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += std::size_t(n);
    }
  }
  // Ends the TCP stream without a close_notify.
  void EndSending() { ::shutdown(FFd, SHUT_WR); }
  std::string ReadAll() {
    std::string all;
    std::vector<char> buf(1 << 16);
    for (int n; (n = SSL_read(FSsl, buf.data(), int(buf.size()))) > 0;) all.append(buf.data(), std::size_t(n));
    return all;
  }

 private:
  int FFd = -1;
  SSL_CTX* FCtx = nullptr;
  SSL* FSsl = nullptr;
  BIO* FSealed = nullptr;  // SSL's
};

std::string Post(const std::string& target, const std::string& framing, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" + framing +
         "\r\n" + body;
}

std::string Bytes(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = char((i * 131 + seed) % 251);
  return s;
}

// Whether the traffic log says the server gave up on the client at `address`.
bool LoggedDisconnect(const std::string& logFile, const std::string& address) {
  std::istringstream log(ReadFile(logFile));
  for (std::string line; std::getline(log, line);)
    if (line.rfind(address + " Stat ", 0) == 0 && line.find(" Disconnected") != std::string::npos) return true;
  return false;
}

std::string Get(const std::string& target, bool close = false, const char* method = "GET") {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " +
         (close ? "close" : "keep-alive") + "\r\n\r\n";
}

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
  const auto ports = f.Server->BoundPorts();
  ASSERT_GE(ports.size(), 2u);
  EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 2), (std::vector<int>{https, http}));

  EXPECT_EQ(HttpGet(http, "/x").Body, "plain");
  THttpCall tls;
  tls.Secure = true;
  EXPECT_EQ(HttpRequest(https, tls).Body, "secure");
  EXPECT_FALSE(Handshakes(http, "-tls1_2"));
  EXPECT_THROW(HttpGet(https, "/x"), std::exception);

  // The same two ports on the IPv6 loopback, where the machine has one.
  if (ports.size() == 2) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(ports, (std::vector<int>{https, http, https, http}));
  const std::string v6 = "[::1]:";
  EXPECT_EQ(RunProgram({"curl", "-sg", "http://" + v6 + std::to_string(http) + "/x"}).Out, "plain");
  EXPECT_EQ(RunProgram({"curl", "-sgk", "https://" + v6 + std::to_string(https) + "/x"}).Out, "secure");
  EXPECT_NE(RunProgram({"curl", "-sg", "http://" + v6 + std::to_string(https) + "/x"}).Out, "plain");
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

// Replies of every kind on one keep-alive connection, asked for at once: a
// large file, a text built by the handler, bytes held by their owner, files
// small enough to be answered by the I/O thread itself; each
// arrives whole and in order, the connection goes on reading requests after
// them, and a HEAD of the large file gets its length and no body. With the
// traffic log on, the log sees every byte of them.
TEST(ServerTls, LargeRepliesArriveWholeAndInOrder) {
  const std::string file = Bytes(5 * 1024 * 1024 + 17, 1), text = Bytes(700 * 1024, 2), medium = Bytes(250 * 1024, 5);
  auto held = std::make_shared<const std::string>(Bytes(3 * 1024 * 1024 + 5, 3));
  for (bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "traffic log on" : "traffic log off");
    TTlsFixture f(std::string("DefaultPort=0\r\nKeepAlive=1\r\nPathLog=log\r\n") + (logged ? "LogHttpActive=1\r\n" : ""));
    std::filesystem::create_directories(f.Dir.Path() + "log");
    f.Dir.Write("files/large.bin", file);
    f.Dir.Write("files/small.txt", "small");
    f.Dir.Write("files/medium.bin", medium);
    f.Server->OnHandle = [&](TRequest& req, TResponse& resp) {
      if (req.Document == "/text") resp.ContentText = text;
      else resp.ContentHeld = THeldBytes{held, held->data(), held->size()};
    };
    f.Server->SetActive(true);
    TTlsClient client(f.Server->BoundPorts().at(0), 8192);
    std::string asks;
    for (const char* target : {"/files/large.bin", "/text", "/files/medium.bin", "/held", "/files/small.txt",
                               "/files/medium.bin", "/files/large.bin", "/held"})
      asks += Get(target);
    asks += Get("/files/large.bin", true, "HEAD");
    client.Send(asks);
    const std::string bytes = client.ReadAll();

    const std::vector<std::string> bodies = SplitReplies(bytes);
    const std::vector<std::string> expected{file, text, medium, *held, "small", medium, file, *held};
    ASSERT_GE(bodies.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(bodies[i] == expected[i]) << "reply " << i;
    const std::size_t head = bytes.rfind("HTTP/1.1 200");
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(bytes.find("Content-Length: " + std::to_string(file.size()) + "\r\n", head), std::string::npos);
    EXPECT_EQ(bytes.find("\r\n\r\n", head) + 4, bytes.size()) << "a HEAD reply carries no body";
    if (logged) {
      f.Server->SetActive(false);
      const std::string log = ReadFile(f.Dir.Path() + "log/http.log");
      std::size_t sent = 0;
      for (std::size_t p = log.find(" Sent "); p != std::string::npos; p = log.find(" Sent ", p + 1))
        sent += std::stoul(log.substr(log.find('(', p) + 1));
      EXPECT_EQ(sent, bytes.size());
    }
  }
}

// A client that stops reading a large file: without progress for the send
// time-out the server gives the connection up; a stop ends such a download
// at once, whatever the time-out.
TEST(ServerTls, AStalledDownloadEndsAtTheSendTimeOutOrAStop) {
  const std::string file = Bytes(48 * 1024 * 1024, 4);
  for (bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop" : "send time-out");
    TTlsFixture f(std::string("DefaultPort=0\r\nLogHttpActive=1\r\nPathLog=log\r\nSendTimeOut=") +
                  (byStop ? "600000" : "1000") + "\r\n");
    std::filesystem::create_directories(f.Dir.Path() + "log");
    f.Dir.Write("files/large.bin", file);
    f.Server->SetActive(true);
    TTlsClient stalled(f.Server->BoundPorts().at(0), 8192);
    stalled.Send(Get("/files/large.bin", true));

    auto disconnected = [&] { return LoggedDisconnect(f.Dir.Path() + "log/http.log", stalled.Address()); };
    if (byStop) {
      // The reply is under way before the stop.
      const auto begun = [&] { return ReadFile(f.Dir.Path() + "log/http.log").find(" Sent ") != std::string::npos; };
      for (int i = 0; i < 600 && !begun(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(begun());
      f.Server->SetActive(false);
    }
    for (int i = 0; i < 1200 && !disconnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(disconnected());
    const std::string got = stalled.ReadAll();
    EXPECT_LT(got.size(), file.size());
  }
}

// Request bodies over TLS on one keep-alive connection: one by its length,
// one in chunks, one the handler leaves unread (dropped after the answer);
// each body the handler reads comes back whole as its answer, and the
// connection goes on reading the next request after each.
TEST(ServerTls, RequestBodiesArriveWholeAndInOrder) {
  TTlsFixture f("DefaultPort=0\r\nKeepAlive=1\r\n");
  f.Server->OnHandle = [](TRequest& req, TResponse& resp) {
    if (req.Document == "/unread") resp.ContentText = "unread";
    else resp.ContentText.assign(std::istreambuf_iterator<char>(*req.Body), {});
  };
  f.Server->SetActive(true);
  const std::string sized = Bytes(3 * 1024 * 1024 + 3, 6), chunked = Bytes(200 * 1024, 7), unread = Bytes(100 * 1024, 8);
  const auto post = Post;
  std::string inChunks;
  for (std::size_t at = 0; at < chunked.size(); at += 5000) {
    const std::string piece = chunked.substr(at, 5000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    inChunks += size + piece + "\r\n";
  }
  inChunks += "0\r\n\r\n";
  TTlsClient client(f.Server->BoundPorts().at(0));
  client.Send(post("/sized", "Content-Length: " + std::to_string(sized.size()) + "\r\n", sized) +
              post("/chunked", "Transfer-Encoding: chunked\r\n", inChunks) +
              post("/unread", "Content-Length: " + std::to_string(unread.size()) + "\r\n", unread) +
              post("/last", "Content-Length: 4\r\nConnection: close\r\n", "last"));
  const std::vector<std::string> bodies = SplitReplies(client.ReadAll());
  const std::vector<std::string> expected{sized, chunked, "unread", "last"};
  ASSERT_EQ(bodies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(bodies[i] == expected[i]) << "reply " << i;
}

// Records of every size, from one byte to a full one, sent in pieces that
// cut them anywhere and with pauses: the server meets part of a record at
// the end of its large reads, waits for the rest, and the end of the body
// comes alone after a pause. The request after it is read from the same
// large reads.
TEST(ServerTls, BodiesArriveWholeHoweverTheirRecordsAreCutAndSpread) {
  TTlsFixture f("DefaultPort=0\r\nKeepAlive=1\r\n");
  f.Server->OnHandle = [](TRequest& req, TResponse& resp) {
    resp.ContentText.assign(std::istreambuf_iterator<char>(*req.Body), {});
  };
  f.Server->SetActive(true);
  const std::string body = Bytes(1536 * 1024 + 7, 9);
  TRecordClient client(f.Server->BoundPorts().at(0));
  std::string records = client.Seal(Post("/sized", "Content-Length: " + std::to_string(body.size()) + "\r\n", ""));
  const std::size_t recordSizes[] = {1, 300, 16384, 5000, 16383, 2};
  const std::size_t lastRecord = body.size() - 16384;
  for (std::size_t at = 0, i = 0; at < lastRecord; ++i) {
    const std::size_t n = std::min(recordSizes[i % std::size(recordSizes)], lastRecord - at);
    records += client.Seal(body.substr(at, n), n);
    at += n;
  }
  records += client.Seal(body.substr(lastRecord));
  const std::size_t bodyEnd = records.size();
  records += client.Seal(Post("/last", "Content-Length: 4\r\nConnection: close\r\n", "last"));
  const std::size_t pieceSizes[] = {1, 7000, 300000, 17, 65536, 3};
  std::size_t at = 0;
  for (std::size_t i = 0; at < bodyEnd - 3; ++i) {
    const std::size_t n = std::min(pieceSizes[i % std::size(pieceSizes)], bodyEnd - 3 - at);
    client.SendRaw(std::string_view(records).substr(at, n));
    at += n;
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.SendRaw(std::string_view(records).substr(at));
  const std::vector<std::string> bodies = SplitReplies(client.ReadAll());
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0] == body);
  EXPECT_EQ(bodies[1], "last");
}

// A client whose TCP stream ends inside a record, without close_notify: the
// handler gets every byte of the records that came whole and then the end
// of the body, not an error; the server serves on.
TEST(ServerTls, APeerThatStopsInsideARecordEndsTheBody) {
  TTlsFixture f("DefaultPort=0\r\nKeepAlive=1\r\n");
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::string> received;
  f.Server->OnHandle = [&](TRequest& req, TResponse& resp) {
    if (req.Document == "/other") return void(resp.ContentText = "served");
    std::string got(std::istreambuf_iterator<char>(*req.Body), {});
    std::lock_guard hold(lock);
    received = std::move(got);
    changed.notify_all();
  };
  f.Server->SetActive(true);
  const int port = f.Server->BoundPorts().at(0);
  const std::string whole = Bytes(50000, 10);
  TRecordClient client(port);
  std::string records = client.Seal(Post("/cut", "Content-Length: 100000\r\n", ""));
  records += client.Seal(whole, 10000);  // sealed in order: records carry sequence numbers
  const std::string cut = client.Seal(Bytes(10000, 11));
  client.SendRaw(records + cut.substr(0, cut.size() / 2));
  client.EndSending();
  {
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return received.has_value(); }));
    EXPECT_TRUE(*received == whole) << received->size() << " bytes";
  }
  client.ReadAll();
  TTlsClient other(port);
  other.Send(Get("/other", true));
  EXPECT_NE(other.ReadAll().find("served"), std::string::npos);
}

// A stop ends a TLS upload whose client stopped sending, at once.
TEST(ServerTls, StopEndsAStalledUpload) {
  TTlsFixture f("DefaultPort=0\r\nLogHttpActive=1\r\nPathLog=log\r\n");
  std::filesystem::create_directories(f.Dir.Path() + "log");
  std::atomic<bool> reading{false};
  f.Server->OnHandle = [&](TRequest& req, TResponse& resp) {
    reading = true;
    resp.ContentText.assign(std::istreambuf_iterator<char>(*req.Body), {});
  };
  f.Server->SetActive(true);
  TTlsClient stalled(f.Server->BoundPorts().at(0));
  stalled.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nfirst bytes");
  for (int i = 0; i < 1000 && !reading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reading);
  f.Server->SetActive(false);
  EXPECT_EQ(stalled.ReadAll(), "");
  EXPECT_TRUE(LoggedDisconnect(f.Dir.Path() + "log/http.log", stalled.Address()));
}

}  // namespace
