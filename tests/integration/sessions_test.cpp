// HTTP sessions over real loopback sockets, switched on by a test server:
// the cookie, returning clients, the request log, time-out and end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>

#include "server/HTTPServerBase.h"
#include "server/HTTPSessionBase.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {

// What happened to the sessions of one server; Changed wakes waiters.
struct TSessionEvents {
  // Guards the fields below, which the server's callbacks write and the test reads. Update and
  // WaitDestroyed take it themselves, so a caller must not hold it already: std::mutex is not
  // recursive.
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Started, Ended, Destroyed;
  // The pointers are kept to compare identity, not owned; once a session has ended its entry must
  // not be dereferenced. A request without a session adds a null entry.
  std::vector<THTTPSessionBase*> Done;  // RequestDone's argument, request by request
  int ModulesMade = 0, ModulesFreed = 0;

  template <class F>
  void Update(F&& f) {
    // Notifying under the lock is fine: a waiter rechecks its condition under the same lock, so no
    // change is missed.
    std::lock_guard l(Lock);
    f();
    Changed.notify_all();
  }
  // Waits until the session is destroyed and its data module, if any, freed.
  bool WaitDestroyed(const std::string& id, int modules) {
    std::unique_lock l(Lock);
    // Returns at once when the condition already holds, and false after 30 seconds, so a hung
    // server fails the test instead of blocking it.
    return Changed.wait_for(l, std::chrono::seconds(30), [&] {
      // ~TTestSession records the id before its base part is torn down, so the id alone does not
      // prove the module is gone. With modules at 0 the second half is true from the start.
      return std::find(Destroyed.begin(), Destroyed.end(), id) != Destroyed.end() &&
             ModulesFreed >= modules;
    });
  }
};

class TModule : public TSessionDataModule {
 public:
  explicit TModule(TSessionEvents& e) : FEvents(e) {}
  ~TModule() override { FEvents.Update([&] { ++FEvents.ModulesFreed; }); }

 private:
  TSessionEvents& FEvents;
};

class TTestSession : public THTTPSessionBase {
 public:
  TTestSession(const std::string& id, TSessionEvents& e) : THTTPSessionBase(id), FEvents(e) {}
  ~TTestSession() override {
    // Read while the base part still exists: a derived destructor's body runs before the base's.
    const std::string id = SessionID();
    FEvents.Update([&] { FEvents.Destroyed.push_back(id); });
  }

 protected:
  std::unique_ptr<TSessionDataModule> CreateDataModule() override {
    // Called by the base class, not by the tests. Counting here shows whether a module is made at
    // all when no request reads it.
    FEvents.Update([&] { ++FEvents.ModulesMade; });
    return std::make_unique<TModule>(FEvents);
  }

 private:
  TSessionEvents& FEvents;
};

class TSessionServer : public THTTPServerBase {
 public:
  TSessionServer(const std::string& root, TSessionEvents& e) : THTTPServerBase(root), FEvents(e) {
    // Switched on before any settings are loaded; a test that wants the default has to switch it
    // off again.
    SetSessionState(true);
  }
  // Ends the sessions while the overrides below still exist.
  ~TSessionServer() override { SetActive(false); }

  void SessionStart(THTTPSessionBase* s) override {
    FEvents.Update([&] { FEvents.Started.push_back(s->SessionID()); });
  }
  void SessionEnd(THTTPSessionBase* s) override {
    FEvents.Update([&] { FEvents.Ended.push_back(s->SessionID()); });
  }
  // Hands the server the test's own session type, which is what makes destruction and data modules
  // visible in TSessionEvents.
  std::unique_ptr<THTTPSessionBase> SessionClass(const std::string& id) override {
    return std::make_unique<TTestSession>(id, FEvents);
  }

 protected:
  // Answers the session's id (and its client address); "dm" asks for its data module.
  void HandleRequest(TConnectionContext&, TRequest& req, TResponse& resp) override {
    if (!req.Session) {
      resp.ContentText = "none";
      return;
    }
    // The only place that reads the data module, so a session whose requests lack dm=1 should end
    // with no module made.
    if (req.Params.Get("dm") == "1") req.Session->DM();
    resp.ContentText = req.Session->SessionID() + " " + req.Session->RemoteHost();
  }
  void RequestDone(THTTPSessionBase* s) override { FEvents.Update([&] { FEvents.Done.push_back(s); }); }

 private:
  TSessionEvents& FEvents;
};

struct TSessionFixture {
  // Dir and Events are declared before Server and so outlive it: the server's destructor still
  // ends sessions, which report to Events and have logs in Dir.
  TTempDir Dir;
  TSessionEvents Events;
  std::unique_ptr<TSessionServer> Server;
  int Port = 0;

  explicit TSessionFixture(int timeOutMs) {
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nPathLog=log\r\nLogRequestActive=1\r\n"
                             "SessionTimeOut=" + std::to_string(timeOutMs) + "\r\n");
    fs::create_directories(Dir.Path() + "log");
    Server = std::make_unique<TSessionServer>(Dir.Path(), Events);
    // The order matters: settings first, then activation, and only then are there bound ports to
    // read back, since the configured port is 0.
    Server->LoadConfig("Setting.ini");
    Server->SetActive(true);
    Port = Server->BoundPorts().at(0);
  }
  std::string LogOf(const std::string& id) const { return Dir.Path() + "log/" + id + ".log"; }
  THttpReply Get(const std::string& target, const std::string& cookie = "",
                 const std::string& host = "127.0.0.1") {
    THttpCall call;
    call.Target = target;
    call.Host = host;
    // The session cookie comes second, after an unrelated one, so the server has to pick it out of
    // a list.
    if (!cookie.empty()) call.Headers.Add("Cookie", "other=1; IDHTTPSESSIONID=" + cookie);
    return HttpRequest(Port, call);
  }
};

// The id of the session cookie a reply sets; "" when it sets none.
std::string CookieId(const THttpReply& reply) {
  std::smatch m;
  const std::string header = reply.Headers.Get("Set-Cookie");
  static const std::regex cookie("IDHTTPSESSIONID=([^;]*)(;.*)?");
  // The whole header must match. For "IDHTTPSESSIONID=abc; path=/" group 1 is "abc"; a missing
  // header reads as an empty string, does not match and gives "".
  return std::regex_match(header, m, cookie) ? m[1].str() : "";
}

TEST(Sessions, ReturningClientReachesItsSessionAndItsRequestLog) {
  TSessionFixture f(60000);
  const THttpReply first = f.Get("/first?a=1&p=2");
  const std::string id = CookieId(first);
  ASSERT_EQ(id.size(), 15u) << first.Headers.Get("Set-Cookie");
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]{15}")));
  EXPECT_NE(first.Headers.Get("Set-Cookie").find("path=/"), std::string::npos);
  EXPECT_EQ(first.Body, id + " 127.0.0.1");

  const THttpReply second = f.Get("/second", id);
  EXPECT_EQ(second.Body, id + " 127.0.0.1");
  EXPECT_FALSE(second.Headers.Has("Set-Cookie"));
  THttpCall post;
  post.Method = "POST";
  post.Target = "/verifydevice?r=x";
  post.ContentType = "application/x-www-form-urlencoded";
  post.Body = "p=4711&q=2";
  post.Headers.Add("Cookie", "IDHTTPSESSIONID=" + id);
  EXPECT_EQ(HttpRequest(f.Port, post).Body, id + " 127.0.0.1");

  // An unknown id is not adopted: the client gets a freshly made one.
  const std::string other = CookieId(f.Get("/", "not-a-session"));
  EXPECT_EQ(other.size(), 15u);
  EXPECT_NE(other, id);
  {
    std::lock_guard l(f.Events.Lock);
    // Four requests but two starts: the first three share one session, which the pointers in Done
    // confirm.
    EXPECT_EQ(f.Events.Started, (std::vector<std::string>{id, other}));
    ASSERT_EQ(f.Events.Done.size(), 4u);
    EXPECT_NE(f.Events.Done[0], nullptr);
    EXPECT_EQ(f.Events.Done[1], f.Events.Done[0]);
    EXPECT_EQ(f.Events.Done[2], f.Events.Done[0]);
    EXPECT_NE(f.Events.Done[3], f.Events.Done[0]);
  }

  const std::string stamp = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\r\n)";
  // The match covers the whole file, so an extra line would fail it. Values of p become five
  // asterisks whatever their length, both for "2" in the query and "4711" in the form body, while
  // a, q and r stay readable.
  EXPECT_TRUE(std::regex_match(ReadFile(f.LogOf(id)),
                               std::regex(stamp + "ACTION : /first\r\nGET    : a=1&p=\\*\\*\\*\\*\\*\r\nPOST   : \r\n" +
                                          stamp + "ACTION : /second\r\nGET    : \r\nPOST   : \r\n" +
                                          stamp + "ACTION : /verifydevice\r\nGET    : r=x\r\n" +
                                          "POST   : p=\\*\\*\\*\\*\\*&q=2\r\n")))
      << ReadFile(f.LogOf(id));

  f.Server->SessionLog(f.Events.Done[0], "own line", false);
  f.Server->SessionLog(nullptr, "no session", false);
  const std::string log = ReadFile(f.LogOf(id));
  // 10 is the length of "own line" plus CR LF. The line logged without a session must not have
  // landed in this log.
  EXPECT_EQ(log.substr(log.size() - 10), "own line\r\n");
}

// A cookie is only good from the address it was given to.
TEST(Sessions, CookieFromAnotherAddressStartsANewSession) {
  TSessionFixture f(60000);
  if (f.Server->BoundPorts().size() < 2) GTEST_SKIP() << "no IPv6 loopback";
  const std::string id = CookieId(f.Get("/"));
  const THttpReply fromV6 = f.Get("/", id, "::1");
  const std::string other = CookieId(fromV6);
  EXPECT_EQ(other.size(), 15u);
  EXPECT_NE(other, id);
  EXPECT_EQ(fromV6.Body, other + " ::1");
}

TEST(Sessions, IdleSessionEndsAfterTheTimeOut) {
  struct Case {
    const char* label;
    const char* target;
    int modules;
  } cases[] = {{"data module never read", "/", 0}, {"data module read", "/?dm=1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TSessionFixture f(100);
    const std::string id = CookieId(f.Get(c.target));
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(fs::exists(f.LogOf(id)));
    // Waits for the event rather than sleeping for a guessed time.
    ASSERT_TRUE(f.Events.WaitDestroyed(id, c.modules));
    {
      // The lock is held in this block only: the request further down starts a session, whose
      // callback needs the same lock and would otherwise block.
      std::lock_guard l(f.Events.Lock);
      EXPECT_EQ(f.Events.Ended, std::vector<std::string>{id});
      EXPECT_EQ(f.Events.ModulesMade, c.modules);
      EXPECT_EQ(f.Events.ModulesFreed, c.modules);
    }
    EXPECT_FALSE(fs::exists(f.LogOf(id)));
    // The old cookie finds nothing any more.
    const std::string next = CookieId(f.Get("/", id));
    EXPECT_EQ(next.size(), 15u);
    EXPECT_NE(next, id);
  }
}

TEST(Sessions, DeactivationEndsTheLiveSessions) {
  // Ten minutes, so the time-out cannot be what ends the session here.
  TSessionFixture f(600000);
  const std::string id = CookieId(f.Get("/"));
  ASSERT_TRUE(fs::exists(f.LogOf(id)));
  f.Server->SetActive(false);
  // Taken only after SetActive has returned, as its callbacks need the lock. There is no wait: the
  // session must be gone by the time deactivation returns. The lock is released before f is
  // destroyed.
  std::lock_guard l(f.Events.Lock);
  EXPECT_EQ(f.Events.Ended, std::vector<std::string>{id});
  EXPECT_EQ(f.Events.Destroyed, std::vector<std::string>{id});
  EXPECT_FALSE(fs::exists(f.LogOf(id)));
}

TEST(Sessions, OffByDefault) {
  TTempDir dir;
  dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n");
  TSessionEvents events;
  TSessionServer server(dir.Path(), events);
  // Undoes what the TSessionServer constructor switched on.
  server.SetSessionState(false);
  server.LoadConfig("Setting.ini");
  server.SetActive(true);
  const THttpReply reply = HttpGet(server.BoundPorts().at(0), "/");
  EXPECT_EQ(reply.Body, "none");
  EXPECT_FALSE(reply.Headers.Has("Set-Cookie"));
  std::lock_guard l(events.Lock);
  // The one request still reports its end, with null for the session.
  EXPECT_EQ(events.Done, std::vector<THTTPSessionBase*>{nullptr});
  EXPECT_TRUE(events.Started.empty());
}

}  // namespace
