// The server core over real loopback sockets: routing, static files, MIME
// types, methods, the error guard, restarts, listener layouts, TLS and bad input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <set>
#include <sstream>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/resource.h>
#include <filesystem>

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include "server/HTTPServerBase.h"
#include "support/PrivateNetwork.h"
#include "support/TestHttp.h"

// GCC 12 takes the server's destroying delete for a mismatch of the global
// new when it inlines make_unique of a subclass (a false positive).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

class TTestServer : public THTTPServerBase {
 public:
  using THTTPServerBase::THTTPServerBase;
  std::function<void(TRequest&, TResponse&)> OnHandle;

 protected:
  void HandleRequest(TConnectionContext&, TRequest& req, TResponse& resp) override {
    if (OnHandle) OnHandle(req, resp);
    else resp.ContentText = "handled:" + req.Document;
  }
  void HandleMissingFile(TConnectionContext&, TRequest&, bool& handled, const std::string& fileName,
                         TResponse& resp) override {
    if (fileName.size() >= 9 && fileName.substr(fileName.size() - 9) == "magic.txt") {
      handled = true;
      resp.ContentText = "missing:" + fileName;
    }
  }
};

// A program folder with settings and a few files.
struct TServerFixture {
  TTempDir Dir;
  std::unique_ptr<TTestServer> Server;

  explicit TServerFixture(const std::string& extraSettings = "", const std::string& sections = "") {
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n" + extraSettings + sections);
    Dir.Write("files/Doc.PDF", "%PDF-1.4 test");
    Dir.Write("files/a/b.txt", "bee");
    Dir.Write("files/data.json", "{}");
    Dir.Write("files/x.JS", "var x;");
    Dir.Write("Setting.txt", "secret outside");
    Server = std::make_unique<TTestServer>(Dir.Path());
    Server->LoadConfig("Setting.ini");
  }
  int Start() {
    Server->SetActive(true);
    return Server->BoundPorts().at(0);
  }
};

bool Connects(int port) {
  try {
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port)));
    return true;
  } catch (...) {
    return false;
  }
}

TEST(ServerRouting, DocumentsReachTheirRoute) {
  TServerFixture f;
  const int port = f.Start();
  struct Case {
    std::string target;
    int status;
    std::string body;  // expected body, or prefix when it ends with "*"
  } cases[] = {
      {"/version", 200, "handled:/version"},
      {"/", 200, "handled:/"},
      {"/FILES/Doc.PDF", 200, "%PDF-1.4 test"},
      {"/files/a/b.txt", 200, "bee"},
      {"/files/a%2Fb.txt", 200, "bee"},
      {"/files/nothing.txt", 404, "<HTML><BODY><B>404 Not Found</B></BODY></HTML>"},
      {"/files/magic.txt", 200, "missing:" + f.Dir.Path() + "files/magic.txt"},
      {"/files/", 404, "*"},
      {"/isapi/readme.txt", 200, "handled:/isapi/readme.txt"},
      {"/filesx/a/b.txt", 200, "handled:/filesx/a/b.txt"},
      {"/version?f=1", 200, "handled:/version"},
  };
  for (const auto& c : cases) {
    THttpReply r = HttpGet(port, c.target);
    EXPECT_EQ(r.Status, c.status) << c.target;
    if (c.body == "*") continue;
    EXPECT_EQ(r.Body, c.body) << c.target;
  }
}

TEST(ServerRouting, IsapiDocumentsNameTheirModule) {
  TServerFixture f;
  struct Case {
    std::string document;
    bool isapi;
    std::string module, pathInfo;
  } cases[] = {
      {"/isapi/app.dll/run", true, "app.dll", "/run"},
      {"/ISAPI/sub/app.DLL", true, "sub/app.DLL", ""},
      {"/isapi/readme.txt", false, "", ""},
      {"/version", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string module, info;
    EXPECT_EQ(f.Server->IsIsapiRequest(c.document, module, info), c.isapi) << c.document;
    if (!c.isapi) continue;
    EXPECT_EQ(module, c.module) << c.document;
    EXPECT_EQ(info, c.pathInfo) << c.document;
  }
  f.Server->SetIsapiUrl("");
  std::string module, info;
  EXPECT_FALSE(f.Server->IsIsapiRequest("/isapi/app.dll", module, info));
}

TEST(ServerRouting, TraversalNeverLeavesTheFilesFolder) {
  TServerFixture f;
  const int port = f.Start();
  const char* attempts[] = {
      "/files/../Setting.txt",     "/files/%2e%2e/Setting.txt", "/files/%2E%2E%2FSetting.txt",
      "/files/a/../../Setting.txt", "/files/..%5cSetting.txt",   "/files/..\\Setting.txt",
      "/isapi/../Setting.dll",      "/isapi/..%2fx.dll",
  };
  for (const char* a : attempts) {
    const std::string reply = RawExchange(port, std::string("GET ") + a + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 404") << a;
    EXPECT_EQ(reply.find("secret outside"), std::string::npos) << a;
  }
}

TEST(ServerMime, TypesFromTheBuiltInListAndTheSettings) {
  TServerFixture f("", "[MIME]\r\npdf=text/plain\r\n.json=application/json\r\n");
  const int port = f.Start();
  struct Case {
    std::string target, type;
  } cases[] = {
      {"/FILES/Doc.PDF", "application/pdf"},  // a line without its dot does not replace
      {"/files/x.JS", "application/x-javascript"},
      {"/files/data.json", "application/json"},
      {"/files/a/b.txt", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpGet(port, c.target).Headers.Get("Content-Type"), c.type) << c.target;
  EXPECT_EQ(f.Server->MimeTypeOf("file.bin.unknown"), "application/octet-stream");
}

TEST(ServerSettings, FoldersAndUrlsChangeSafelyWhileServing) {
  TServerFixture f;
  f.Dir.Write("other/c.txt", "sea");
  f.Server->SetDefaultPort(FreeLoopbackPort());
  const int port = f.Start();
  // Requests keep coming while the mapping changes under them; some find the
  // server between its stop and its start.
  std::atomic<bool> done{false};
  std::thread client([&] {
    while (!done) {
      try {
        RawExchange(port, "GET /files/a/b.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 2000);
      } catch (const std::exception&) {
      }
    }
  });
  for (int i = 0; i < 3; ++i) {
    f.Server->SetFilesDir(i % 2 ? "files" : "other");
    f.Server->SetFilesUrl(i % 2 ? "/files/" : "/more/");
    f.Server->SetIsapiDir(i % 2 ? "isapi" : "modules");
    f.Server->SetIsapiUrl(i % 2 ? "/isapi/" : "/ext/");
  }
  done = true;
  client.join();
  ASSERT_TRUE(f.Server->Active());
  EXPECT_EQ(HttpGet(port, "/more/c.txt").Body, "sea");
  EXPECT_EQ(HttpGet(port, "/more/a/b.txt").Status, 404);
  EXPECT_EQ(f.Server->IsapiUrl(), "/ext/");

  // Folders whose names differ in case only are different folders here.
  const std::string before = f.Server->PathLog();
  f.Server->SetPathLog("LOG");
  EXPECT_NE(f.Server->PathLog(), before);
  EXPECT_EQ(f.Server->PathLog(), f.Dir.Path() + "LOG/");
}

TEST(ServerMime, SectionReplacesAnEntryAndMimetypesTxtReplacesTheList) {
  TServerFixture f("", "[MIME]\r\n.PDF=application/x-pdf\r\n");
  EXPECT_EQ(f.Server->MimeTypeOf("a.pdf"), "application/x-pdf");
  EXPECT_EQ(f.Server->MimeTypeOf("a.json"), "application/octet-stream");

  TTempDir dir;
  dir.Write("mimetypes.txt", ".json=application/json\r\n");
  THTTPServerBase own(dir.Path());
  EXPECT_EQ(own.MimeTypeOf("a.json"), "application/json");
  EXPECT_EQ(own.MimeTypeOf("a.pdf"), "application/octet-stream");
}

TEST(ServerStatic, CacheHeadersFollowCacheActive) {
  for (int cache : {0, 1}) {
    TServerFixture f("CacheActive=" + std::to_string(cache) + "\r\n");
    const THttpReply r = HttpGet(f.Start(), "/files/a/b.txt");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers.Get("Pragma"), cache ? "" : "no-cache") << cache;
    EXPECT_EQ(r.Headers.Get("Cache-Control"), cache ? "" : "no-cache") << cache;
    EXPECT_FALSE(r.Headers.Get("Date").empty());
    EXPECT_FALSE(r.Headers.Get("Last-Modified").empty());
    EXPECT_EQ(r.Headers.Get("Content-Disposition"), "inline");
  }
}

// A file is opened once and everything is taken from that: a named pipe or a
// folder under a file's name is no file (and a pipe is not waited on), and
// the time a file carries is the one it was opened with.
TEST(ServerStatic, WhatIsOpenedDecidesTheAnswer) {
  TServerFixture f;
  const std::string dated = f.Dir.Write("files/dated.txt", "dated");
  const timespec times[2] = {{1767225603, 0}, {1767225603, 0}};  // 2026-01-01 00:00:03 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, dated.c_str(), times, 0), 0);
  ASSERT_EQ(::mkfifo((f.Dir.Path() + "files/pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_directories(f.Dir.Path() + "files/folder.txt");
  const int port = f.Start();
  for (const char* target : {"/files/pipe.txt", "/files/folder.txt"}) EXPECT_EQ(HttpGet(port, target).Status, 404) << target;
  const THttpReply r = HttpGet(port, "/files/dated.txt");
  EXPECT_EQ(r.Body, "dated");
  // Whole even seconds, as FileTime gives them.
  EXPECT_EQ(r.Headers.Get("Last-Modified"), "Thu, 01 Jan 2026 00:00:02 GMT");
}

// Files stay open between requests, yet every answer shows the file as it is
// at that moment; a file that went away is let go of soon after.
TEST(ServerStatic, EachAnswerShowsTheFileAsItIsNow) {
  TServerFixture f;
  const std::string files = f.Dir.Path() + "files/";
  const std::string path = files + "live.txt";
  const int port = f.Start();
  auto write = [](const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    int status;
    std::string body;
  } cases[] = {
      {"rewritten in place, longer", [&] { write(path, "the second version"); }, 200, "the second version"},
      {"rewritten in place, shorter", [&] { write(path, "3rd"); }, 200, "3rd"},
      {"replaced by a rename",
       [&] {
         write(path + ".new", "renamed over");
         std::filesystem::rename(path + ".new", path);
       },
       200, "renamed over"},
      {"removed", [&] { std::filesystem::remove(path); }, 404, ""},
      {"replaced by a folder",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       404, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path);
    write(path, "first");
    // Enough requests for every I/O thread to have it open.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(HttpGet(port, "/files/live.txt").Body, "first") << c.what;
    c.change();
    for (int i = 0; i < 16; ++i) {
      const THttpReply r = HttpGet(port, "/files/live.txt");
      EXPECT_EQ(r.Status, c.status) << c.what;
      if (c.status == 200) {
        EXPECT_EQ(r.Body, c.body) << c.what;
      }
    }
  }
  auto openOnRemoved = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.rfind(files, 0) == 0 && target.find(" (deleted)") != std::string::npos) ++n;
    }
    return n;
  };
  // Removed while open, and not asked for again.
  std::filesystem::remove_all(path);
  write(path, "held");
  for (int i = 0; i < 16; ++i) ASSERT_EQ(HttpGet(port, "/files/live.txt").Body, "held");
  std::filesystem::remove(path);
  int open = 0;
  for (int wait = 0; wait < 300 && (open = openOnRemoved()) > 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(open, 0);
}

TEST(ServerStatic, HeadSendsTheHeadersOnly) {
  TServerFixture f;
  const int port = f.Start();
  const std::string reply = RawExchange(port, "HEAD /files/a/b.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 200");
  EXPECT_NE(reply.find("Content-Length: 3"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
}

TEST(ServerMethods, OtherMethodsGetTheEngineDefault) {
  TServerFixture f;
  const int port = f.Start();
  for (const char* m : {"OPTIONS", "PUT", "DELETE", "TRACE", "FOO"}) {
    THttpCall c;
    c.Method = m;
    c.Target = "/version";
    const THttpReply r = HttpRequest(port, c);
    // Only the methods of HTTP/1.1 the server implements reach it.
    const bool implemented = std::string(m) != "TRACE" && std::string(m) != "FOO";
    EXPECT_EQ(r.Status, implemented ? 200 : 501) << m;
    if (implemented) EXPECT_EQ(r.Body, "") << m;
  }
}

TEST(ServerGuard, AnyExceptionBecomesA500WithItsMessage) {
  TServerFixture f;
  f.Server->OnHandle = [](TRequest& req, TResponse&) {
    if (req.Document == "/poco") throw Poco::IOException("poco failure");
    throw std::runtime_error("plain failure");
  };
  const int port = f.Start();
  const THttpReply a = HttpGet(port, "/poco");
  EXPECT_EQ(a.Status, 500);
  EXPECT_NE(a.Body.find("poco failure"), std::string::npos) << a.Body;
  const THttpReply b = HttpGet(port, "/std");
  EXPECT_EQ(b.Status, 500);
  EXPECT_EQ(b.Body, "plain failure");
  EXPECT_EQ(HttpGet(port, "/files/a/b.txt").Body, "bee");
}

TEST(ServerLifecycle, PortChangeRestartsOnlyARunningServer) {
  TServerFixture f;
  const int first = f.Start();
  const int second = FreeLoopbackPort();
  f.Server->SetDefaultPort(second);
  EXPECT_TRUE(f.Server->Active());
  EXPECT_EQ(f.Server->BoundPorts().at(0), second);
  EXPECT_FALSE(Connects(first));
  EXPECT_EQ(HttpGet(second, "/x").Body, "handled:/x");

  f.Server->SetActive(false);
  f.Server->SetDefaultPort(FreeLoopbackPort());
  EXPECT_FALSE(f.Server->Active());
  f.Server->SetActive(false);  // writing false twice does nothing
  EXPECT_FALSE(f.Server->Active());

  // InitDefaultPort only stores the port for the next activation.
  const int third = FreeLoopbackPort();
  f.Server->SetActive(true);
  const int running = f.Server->BoundPorts().at(0);
  f.Server->InitDefaultPort(third);
  EXPECT_EQ(f.Server->BoundPorts().at(0), running);
  f.Server->SetActive(true);  // already active: nothing
  EXPECT_EQ(f.Server->BoundPorts().at(0), running);
}

TEST(ServerLifecycle, ATakenPortRaisesTheBindError) {
  const int port = FreeLoopbackPort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Poco::UInt16(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  TServerFixture f("DefaultPort=" + std::to_string(port) + "\r\n");
  f.Server->InitDefaultPort(port);
  EXPECT_THROW(f.Server->SetActive(true), EIdCouldNotBindSocket);
  EXPECT_FALSE(f.Server->Active());
  EXPECT_TRUE(f.Server->OldActive());
  ::close(fd);
  f.Server->SetActive(true);
  EXPECT_TRUE(f.Server->Active());
}

// Stopping ends connections that wait for a request: one that never sent
// anything and an idle keep-alive one. The engine's own time-outs for them
// (60 s and 15 s) are longer than the client waits here.
TEST(ServerLifecycle, StoppingEndsIdleConnections) {
  for (const char* keepAlive : {"0", "1"}) {
    TServerFixture f(std::string("KeepAlive=") + keepAlive + "\r\n");
    const int port = f.Start();
    Poco::Net::StreamSocket silent(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port)));
    Poco::Net::StreamSocket idle(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port)));
    const std::string req = "GET /files/a/b.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    idle.sendBytes(req.data(), int(req.size()));
    std::string answer;
    char buf[4096];
    idle.setReceiveTimeout(Poco::Timespan(10, 0));
    while (answer.find("bee") == std::string::npos) {
      const int n = idle.receiveBytes(buf, sizeof buf);
      ASSERT_GT(n, 0) << keepAlive;
      answer.append(buf, std::size_t(n));
    }

    std::thread stopper([&] { f.Server->SetActive(false); });
    for (Poco::Net::StreamSocket* s : {&silent, &idle}) {
      s->setReceiveTimeout(Poco::Timespan(10, 0));
      int n = -1;
      EXPECT_NO_THROW(n = s->receiveBytes(buf, sizeof buf)) << keepAlive;
      EXPECT_EQ(n, 0) << keepAlive;
    }
    stopper.join();
    EXPECT_FALSE(f.Server->Active());
  }
}

// The idle time-out (15 s) still ends a keep-alive connection whose deadline
// each request has moved on, counted from the last answer and not before.
TEST(ServerLifecycle, AnIdleKeepAliveConnectionEndsAfterItsTimeOut) {
  TServerFixture f("KeepAlive=1\r\nKeepAliveTimeOut=1500\r\n");
  const int port = f.Start();
  Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port)));
  s.setReceiveTimeout(Poco::Timespan(10, 0));
  const std::string req = "GET /files/a/b.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  char buf[4096];
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    s.sendBytes(req.data(), int(req.size()));
    std::string answer;
    while (answer.find("bee") == std::string::npos) {
      const int n = s.receiveBytes(buf, sizeof buf);
      ASSERT_GT(n, 0) << i;
      answer.append(buf, std::size_t(n));
    }
    last = std::chrono::steady_clock::now();
  }
  s.setReceiveTimeout(Poco::Timespan(90, 0));
  int n = -1;
  EXPECT_NO_THROW(n = s.receiveBytes(buf, sizeof buf));
  EXPECT_EQ(n, 0);
  const auto idle = std::chrono::steady_clock::now() - last;
  // Counted from the last answer (the three requests took longer than the
  // time-out), and well before the 60 s a request head may take.
  EXPECT_GE(idle, std::chrono::milliseconds(1200));
  EXPECT_LT(idle, std::chrono::seconds(45));
}

TEST(ServerLifecycle, SingleLayoutListensOnBothLoopbacks) {
  TServerFixture f;
  const int port = f.Start();
  const auto ports = f.Server->BoundPorts();
  for (int p : ports) EXPECT_EQ(p, port);
  // ::1 answers too where the machine has IPv6.
  if (ports.size() > 1) {
    THttpCall c;
    c.Host = "::1";
    c.Target = "/v6";
    EXPECT_EQ(HttpRequest(port, c).Body, "handled:/v6");
  }
}

TEST(ServerBadInput, MalformedRequestsGetAClearAnswer) {
  TServerFixture f;
  const int port = f.Start();
  struct Case {
    std::string bytes;
    std::string statusPrefix;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1."},
      {"GET /files/%zz HTTP/1.0\r\n\r\n", "HTTP/1.0 400"},
      {"GET /files/a%2 HTTP/1.0\r\n\r\n", "HTTP/1.0 400"},
      {"GET /x%00y HTTP/1.0\r\n\r\n", "HTTP/1.0 400"},
      {"G(T /x HTTP/1.0\r\n\r\n", "HTTP/1."},
      {"GET /x HTTP/1.0\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", "HTTP/1."},
  };
  for (const auto& c : cases) {
    const std::string reply = RawExchange(port, c.bytes);
    EXPECT_EQ(reply.substr(0, c.statusPrefix.size()), c.statusPrefix) << c.bytes.substr(0, 40);
    if (c.statusPrefix == "HTTP/1.") {
      EXPECT_EQ(reply[9], '4') << reply.substr(0, 40);
    }
  }
  EXPECT_EQ(HttpGet(port, "/files/a/b.txt").Body, "bee");
}

// While 200 requests wait inside a blocking handler, files are still served.
TEST(ServerThreads, StaticFilesAnswerWhileCommandsBlock) {
  TServerFixture f;
  std::mutex lock;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  f.Server->OnHandle = [&](TRequest&, TResponse& resp) {
    std::unique_lock l(lock);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    resp.ContentText = "released";
  };
  const int port = f.Start();
  constexpr int kBlocked = 200;
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> sockets;
  for (int i = 0; i < kBlocked; ++i) {
    auto s = std::make_unique<Poco::Net::StreamSocket>(
        Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port)));
    const std::string req = "GET /block HTTP/1.1\r\nHost: localhost\r\n\r\n";
    s->sendBytes(req.data(), int(req.size()));
    sockets.push_back(std::move(s));
  }
  {
    std::unique_lock l(lock);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return waiting == kBlocked; }));
  }
  EXPECT_EQ(HttpGet(port, "/files/a/b.txt").Body, "bee");
  {
    std::lock_guard l(lock);
    release = true;
  }
  cv.notify_all();
  char buf[512];
  sockets[0]->setReceiveTimeout(Poco::Timespan(30, 0));
  const int n = sockets[0]->receiveBytes(buf, sizeof buf);
  EXPECT_NE(std::string(buf, std::size_t(std::max(n, 0))).find("released"), std::string::npos);
}

// A stop ends a request whose client stalls in the middle of its body; the
// engine's own time-out for it (60 s) is far beyond the bound.
TEST(ServerLifecycle, StopEndsAStalledUpload) {
  TServerFixture f;
  std::atomic<bool> reading{false};
  f.Server->OnHandle = [&](TRequest& req, TResponse& resp) {
    reading = true;
    std::string body(std::istreambuf_iterator<char>(*req.Body), {});
    resp.ContentText = "read " + std::to_string(body.size());
  };
  const int port = f.Start();
  Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port)));
  const std::string head = "POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\nfirst bytes";
  client.sendBytes(head.data(), int(head.size()));
  for (int i = 0; i < 1000 && !reading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reading);

  const auto start = std::chrono::steady_clock::now();
  f.Server->SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(Connects(port));
}

// A subclass whose handler still runs when the server is deleted: its
// overrides and members stay intact until every request has returned. Kept
// as a member or on the stack, it stops in its destructor when asked to.
class TMortalServer : public THTTPServerBase {
 public:
  TMortalServer(const std::string& root, std::atomic<int>& entered, std::atomic<int>& sawDestroyed,
                bool stopsInDestructor = false)
      : THTTPServerBase(root), FEntered(entered), FSawDestroyed(sawDestroyed), FStops(stopsInDestructor) {}
  ~TMortalServer() override {
    if (FStops) Stop();
    FAlive = false;
  }

 protected:
  void HandleRequest(TConnectionContext&, TRequest&, TResponse& resp) override {
    ++FEntered;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!FAlive) ++FSawDestroyed;
    resp.ContentText = "done";
  }

 private:
  std::atomic<int>& FEntered;
  std::atomic<int>& FSawDestroyed;
  const bool FStops;
  std::atomic<bool> FAlive{true};
};

// Activates the server and sends it four requests that are still running
// when this returns.
std::vector<std::unique_ptr<Poco::Net::StreamSocket>> StartSlowRequests(TMortalServer& server,
                                                                        std::atomic<int>& entered, int& port) {
  server.LoadConfig("Setting.ini");
  server.SetActive(true);
  port = server.BoundPorts().at(0);
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
  const std::string request = "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Poco::Net::StreamSocket>(
        Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port))));
    clients.back()->sendBytes(request.data(), int(request.size()));
  }
  for (int i = 0; i < 1000 && entered < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(entered, 4);
  return clients;
}

TEST(ServerLifecycle, DeletingAServerWhileRequestsRunIsSafe) {
  TTempDir dir;
  dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n");
  std::atomic<int> entered{0}, sawDestroyed{0};
  auto server = std::make_unique<TMortalServer>(dir.Path(), entered, sawDestroyed);
  int port = 0;
  const auto clients = StartSlowRequests(*server, entered, port);
  server.reset();
  EXPECT_EQ(sawDestroyed, 0);
  EXPECT_FALSE(Connects(port));
}

TEST(ServerLifecycle, AServerOnTheStackStopsInItsOwnDestructorWhileRequestsRun) {
  TTempDir dir;
  dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n");
  std::atomic<int> entered{0}, sawDestroyed{0};
  int port = 0;
  {
    TMortalServer server(dir.Path(), entered, sawDestroyed, true);
    const auto clients = StartSlowRequests(server, entered, port);
  }
  EXPECT_EQ(sawDestroyed, 0);
  EXPECT_FALSE(Connects(port));
}

// A subclass that forgets to stop would let requests call into its destroyed
// overrides: the program ends with a message that names the rule instead.
class TForgetfulServer : public THTTPServerBase {
 public:
  using THTTPServerBase::THTTPServerBase;

 protected:
  void HandleRequest(TConnectionContext&, TRequest&, TResponse& resp) override { resp.ContentText = "x"; }
};

TEST(ServerLifecycleDeathTest, AnActiveSubclassThatDoesNotStopEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TTempDir dir;
  dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n");
  EXPECT_DEATH(
      {
        TForgetfulServer server(dir.Path());
        server.LoadConfig("Setting.ini");
        server.SetActive(true);
      },
      "TForgetfulServer was destroyed while active: its destructor must call Stop\\(\\)");
  // Stopped in time, the same class goes quietly.
  TForgetfulServer server(dir.Path());
  server.LoadConfig("Setting.ini");
  server.SetActive(true);
  server.Stop();
}

// Connections waiting for their next request hold no thread.
TEST(ServerThreads, IdleKeepAliveConnectionsHoldNoThread) {
  constexpr int kIdle = 2000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 3 * kIdle));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < rlim_t(2 * kIdle + 100)) GTEST_SKIP() << "too few file descriptors allowed";

  TServerFixture f("KeepAlive=1\r\n");
  const int port = f.Start();
  EXPECT_EQ(HttpGet(port, "/files/a/b.txt").Body, "bee");
  const int before = ThreadCount();
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> idle;
  const std::string request = "GET /files/a/b.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int i = 0; i < kIdle; ++i) {
    auto s = std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port)));
    s->sendBytes(request.data(), int(request.size()));
    s->setReceiveTimeout(Poco::Timespan(30, 0));
    std::string answer;
    char buf[1024];
    while (answer.find("bee") == std::string::npos) {
      const int n = s->receiveBytes(buf, sizeof buf);
      ASSERT_GT(n, 0) << i;
      answer.append(buf, std::size_t(n));
    }
    ASSERT_NE(answer.find("Keep-Alive"), std::string::npos) << answer;
    idle.push_back(std::move(s));
  }
  // The pool may start up to twice the usable cores at once when a request
  // comes before the last one's thread is idle again; thousands of
  // connections add nothing beyond that.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 16;
  EXPECT_LE(ThreadCount(), before + 2 * usable + 4);
  EXPECT_EQ(HttpGet(port, "/files/a/b.txt").Body, "bee");
}

}  // namespace

namespace {
// Reads from `fd` until the peer closes, slowly at first so that the server
// meets a full socket and has to keep the rest of its reply.
std::string ReadUntilClosed(int fd) {
  std::string all;
  char buf[65536];
  for (int reads = 0;; ++reads) {
    if (reads < 20) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ssize_t n = ::recv(fd, buf, reads < 20 ? 2048 : sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, std::size_t(n));
  }
  return all;
}

// The byte counts of the traffic log's "Sent" entries, summed.
std::size_t LoggedSentBytes(const std::string& log) {
  std::size_t total = 0;
  for (std::size_t p = log.find(" Sent "); p != std::string::npos; p = log.find(" Sent ", p + 1)) {
    const std::size_t open = log.find('(', p);
    total += std::stoul(log.substr(open + 1));
  }
  return total;
}
}  // namespace

// Files of every size on one keep-alive connection, asked for at once: a
// small one answered on the I/O thread, one larger than the socket takes at
// once, and a large one sent straight from the file; each arrives whole and in
// order, and with the traffic log on the log sees every byte sent.
TEST(ServerStatic, FilesOfEverySizeArriveWholeAndInOrder) {
  std::string medium(200 * 1024, '\0'), large(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < medium.size(); ++i) medium[i] = char('a' + i % 23);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = char(i * 7 % 251);
  for (bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "traffic log on" : "traffic log off");
    TServerFixture f(std::string("KeepAlive=1\r\nPathLog=log\r\n") + (logged ? "LogHttpActive=1\r\n" : ""));
    std::filesystem::create_directories(f.Dir.Path() + "log");
    f.Dir.Write("files/medium.bin", medium);
    f.Dir.Write("files/large.bin", large);
    const int port = f.Start();

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string asks;
    for (const char* name : {"medium.bin", "a/b.txt", "large.bin", "medium.bin", "large.bin", "a/b.txt"})
      asks += std::string("GET /files/") + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    asks += "GET /files/a/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, asks.data(), asks.size(), 0), ssize_t(asks.size()));
    const std::string bytes = ReadUntilClosed(fd);
    ::close(fd);

    const std::vector<std::string> bodies = SplitReplies(bytes);
    const std::vector<std::string> expected{medium, "bee", large, medium, large, "bee", "bee"};
    ASSERT_EQ(bodies.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(bodies[i] == expected[i]) << "reply " << i;
    if (logged) {
      f.Server->SetActive(false);
      EXPECT_EQ(LoggedSentBytes(ReadFile(f.Dir.Path() + "log/http.log")), bytes.size());
    }
  }
}

// One keep-alive connection carries a long run of requests whose heads have
// every size around the room a waiting connection keeps for the next head,
// and far beyond it, sent whole, in two pieces, and several at once: every
// request is answered, in order.
TEST(ServerKeepAlive, HeadsOfEverySizeOnOneConnection) {
  TServerFixture f("KeepAlive=1\r\n");
  const int port = f.Start();
  const int fd = ConnectLoopback(port);
  std::string pending;
  // The body of the next reply; "" when the connection ends first.
  auto nextBody = [&]() -> std::string {
    char buf[65536];
    for (;;) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = pending.find("Content-Length: ");
        const std::size_t length = std::stoul(pending.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          std::string body = pending.substr(end + 4, length);
          pending.erase(0, end + 4 + length);
          return body;
        }
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      pending.append(buf, std::size_t(n));
    }
  };
  auto request = [](std::size_t padding) {
    std::string head = "GET /files/a/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Header values of at most 4000 bytes each, well inside the field limit.
    for (std::size_t left = padding; left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, 4000);
      head += "X-Pad: " + std::string(n, 'p') + "\r\n";
      left -= n;
    }
    return head + "\r\n";
  };
  auto send = [&](const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  };
  std::vector<std::size_t> paddings;
  for (std::size_t p = 150; p <= 620; ++p) paddings.push_back(p);
  for (std::size_t p : {0, 1000, 4000, 16000, 30000}) paddings.push_back(p);
  for (std::size_t p : paddings) {
    SCOPED_TRACE("padding " + std::to_string(p));
    send(request(p));
    ASSERT_EQ(nextBody(), "bee");
  }
  // In two pieces, the second after the server has read the first.
  for (std::size_t p : {0, 500, 9000}) {
    SCOPED_TRACE("in pieces, padding " + std::to_string(p));
    const std::string r = request(p);
    send(r.substr(0, r.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send(r.substr(r.size() / 2));
    ASSERT_EQ(nextBody(), "bee");
  }
  // Several at once, then a long run of plain ones.
  send(request(0) + request(700) + request(5000) + request(10));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(nextBody(), "bee") << i;
  for (int i = 0; i < 2000; ++i) {
    send(request(0));
    ASSERT_EQ(nextBody(), "bee") << i;
  }
  ::close(fd);
}

namespace {

// A kernel counter of this network namespace from /proc/net/netstat.
long TcpExtCounter(const std::string& name) {
  std::istringstream in(ReadFile("/proc/net/netstat"));
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value)
      if (key == name) return std::stol(value);
  }
  return -1;
}

// A server whose "/thread" is answered on the I/O thread that reads it, with
// that thread's id, and whose "/hold" keeps its I/O thread until Release.
class TThreadServer : public THTTPServerBase {
 public:
  using THTTPServerBase::THTTPServerBase;
  ~TThreadServer() override {
    Release();
    Stop();
  }
  // Waits until `n` I/O threads are held.
  void WaitHeld(int n) {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [&] { return FHeld >= n; });
  }
  void Release() {
    std::lock_guard lock(FLock);
    FReleased = true;
    FChanged.notify_all();
  }

 protected:
  bool HandsOnAtOnce(const std::string& document) const override { return document == "/thread" || document == "/hold"; }
  void HandleRequest(TConnectionContext&, TRequest& req, TResponse& resp) override {
    if (req.Document == "/hold") {
      std::unique_lock lock(FLock);
      ++FHeld;
      FChanged.notify_all();
      FChanged.wait(lock, [&] { return FReleased; });
    }
    std::ostringstream id;
    id << std::this_thread::get_id();
    resp.ContentText = id.str();
  }

 private:
  std::mutex FLock;  // guards FHeld, FReleased
  std::condition_variable FChanged;
  int FHeld = 0;
  bool FReleased = false;
};

// The I/O threads a server of this process runs.
std::size_t IoThreadCount() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 2;
  return std::size_t(std::clamp(usable, 2, 8));
}

}  // namespace

// Thousands of connections opened while the accepting thread is busy: the
// listener's backlog holds them all until they are accepted, and every one is
// answered; none of their SYNs is dropped for a full accept queue (counted by
// the kernel in a network namespace of the test's own).
TEST(ServerBurst, ThousandsOfConnectionsAtOnceAreAllTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network";
  if (!InPrivateNetwork({})) return;
  constexpr int kBurst = 3000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < rlim_t(2 * kBurst + 100)) GTEST_SKIP() << "too few file descriptors allowed";
  TTempDir dir;
  dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nKeepAlive=1\r\n");
  dir.Write("files/a/b.txt", "bee");
  TThreadServer server(dir.Path());
  server.LoadConfig("Setting.ini");
  server.SetActive(true);
  const int port = server.BoundPorts().at(0);
  // A fresh server deals its first connection to the loop that accepts for
  // the IPv4 listener: holding it there, nothing is accepted meanwhile.
  std::thread holder([port] { HttpGet(port, "/hold"); });
  server.WaitHeld(1);
  const long overflowsBefore = TcpExtCounter("ListenOverflows");
  ASSERT_GE(overflowsBefore, 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS);
    fds.push_back(fd);
  }
  const long overflows = TcpExtCounter("ListenOverflows") - overflowsBefore;
  server.Release();
  holder.join();
  const std::string request = "GET /files/a/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  int answered = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
    if (reply.rfind("HTTP/1.1 200", 0) == 0 && reply.size() > 3 && reply.substr(reply.size() - 3) == "bee") ++answered;
    ::close(fd);
  }
  EXPECT_EQ(overflows, 0);
  EXPECT_EQ(answered, kBurst);
}

// Connections are dealt to every I/O thread, not served by the one that
// accepts them.
TEST(ServerBurst, ConnectionsAreServedOnEveryIoThread) {
  TTempDir dir;
  dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nKeepAlive=1\r\n");
  TThreadServer server(dir.Path());
  server.LoadConfig("Setting.ini");
  server.SetActive(true);
  const int port = server.BoundPorts().at(0);
  const std::size_t loops = IoThreadCount();
  std::set<std::string> threads;
  for (std::size_t i = 0; i < 4 * loops; ++i) threads.insert(HttpGet(port, "/thread").Body);
  EXPECT_EQ(threads.size(), loops);
}
