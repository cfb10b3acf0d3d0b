// The ISAPI runner with real modules (shared objects built from isapi.h alone):
// loading and its events, the control block, every callback, pending
// requests, failures; then the same modules behind the server over HTTP.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include "integration/RunnerFixtures.h"
#include "runners/idISAPIRunner.h"
#include "server/HTTPServerBase.h"
#include "support/TestHttp.h"

using runnertest::ModulesDir;
using runnertest::TExchange;

namespace {

// Joins by plain concatenation, so it relies on ModulesDir() ending in a slash.
std::string Module(const std::string& name) { return ModulesDir() + name; }

// A symbol of a test module, reached through a handle of our own (the module
// is the same one the runner loaded).
template <typename F>
F ModuleFunction(const std::string& module, const char* symbol) {
  // The handle is not closed, so the module stays mapped and the returned pointer stays valid for
  // the rest of the process. The module's counters and flags therefore outlive the runner's own
  // unloads and carry over from one test to the next, which is why callers compare differences and
  // not absolute counts.
  void* h = ::dlopen(Module(module).c_str(), RTLD_NOW | RTLD_LOCAL);
  // A module that does not load ends the test here with the loader's own message, not later
  // through a call on a null pointer.
  if (!h) throw std::runtime_error(::dlerror());
  return reinterpret_cast<F>(::dlsym(h, symbol));
}

// Drives one runner directly, without a server. A test builds a TExchange, passes its Request and
// Response to Execute, then calls Send(), which returns the body; status, reason and headers are
// read from x.Channel after that. Loaded, Before and After record which events the runner raised
// on the way.
class IsapiRunner : public ::testing::Test {
 protected:
  TidISAPIRunner Runner;
  std::vector<void*> Loaded;
  // Atomic because CallsRunSideBySide executes modules from eight threads on this one runner.
  std::atomic<int> Before{0}, After{0};  // raised on every calling thread

  void SetUp() override {
    // Set here so that ServerVariablesFollowTheTable can find the same text as SERVER_SOFTWARE.
    Runner.ServerSoftware = "Test Server";
    Runner.OnISAPILoaded = [this](void* sender, void* handle) {
      EXPECT_EQ(sender, &Runner);
      Loaded.push_back(handle);
    };
    Runner.BeforeExecute = [this](TidISAPIRunner*) { ++Before; };
    Runner.AfterExecute = [this](TidISAPIRunner*) { ++After; };
  }
  // Runs probe.dll with the path info, as the router does for /isapi/ URLs.
  std::string Probe(TExchange& x, const std::string& pathInfo, const std::string& fullPath = "") {
    // The true asks for a load of this call's own: the module is not kept afterwards, so a second
    // call loads it again. KeptModuleIsReusedAndUnloadedOnRequest passes false to get the other
    // behaviour.
    Runner.Execute(Module("probe.dll"), x.Request, x.Response, "/srv/isapi/", true, pathInfo, fullPath);
    return x.Send();
  }
};

// With nothing kept, two calls mean two loads, two version calls and two pairs of Before and After
// events.
TEST_F(IsapiRunner, HelloIsLoadedAndInitialisedOnEveryCall) {
  auto versionCalls = ModuleFunction<int (*)()>("hello.dll", "HelloVersionCalls");
  // Taken before the first Execute, because the count belongs to the module and may already be
  // above zero from earlier calls in this process.
  const int before = versionCalls();
  for (int i = 0; i < 2; ++i) {
    TExchange x("GET", "/isapi/hello.dll");
    Runner.Execute(Module("hello.dll"), x.Request, x.Response, "/srv/isapi/", true, "", "");
    EXPECT_EQ(x.Send(), "hello");
    EXPECT_EQ(x.Channel.Status, 200);
  }
  EXPECT_EQ(Loaded.size(), 2u);
  EXPECT_NE(Loaded[0], nullptr);
  EXPECT_EQ(versionCalls() - before, 2);
  EXPECT_EQ(Before, 2);
  EXPECT_EQ(After, 2);
  // Two loads and still no kept module: what Execute loaded for a call does not stay on the
  // runner's list.
  EXPECT_TRUE(Runner.KeptModules().empty());
}

// A missing entry point raises OnISAPIStructureError, while a module that refuses in its version
// call raises OnVersionInfoError. Either way the answer is 500, and exactly one of the two events
// comes.
TEST_F(IsapiRunner, BrokenModulesAnswer500WithTheirText) {
  struct Case {
    const char* module;
    const char* body;
    bool structureError;
  } cases[] = {
      {"noproc.dll", "Internal server error. HttpExtensionProc procedure not assigned", true},
      {"noversion.dll", "Internal server error. GetExtensionVersion procedure not assigned", true},
      {"refuse.dll", "", false},
  };
  for (const auto& c : cases) {
    int structure = 0, version = 0;
    // Both handlers capture counters that live for this pass only, so they are set anew before
    // each Execute.
    Runner.OnISAPIStructureError = [&](TidISAPIRunner*, TRequest&, TResponse&) { ++structure; };
    Runner.OnVersionInfoError = [&](TidISAPIRunner*, TRequest&, TResponse&) { ++version; };
    TExchange x("GET", "/isapi/x.dll");
    Runner.Execute(Module(c.module), x.Request, x.Response, "/srv/isapi/", true, "", "");
    const std::string body = x.Send();
    EXPECT_EQ(x.Channel.Status, 500) << c.module;
    // An empty expected text means the body is not compared; for refuse.dll the status and the
    // events decide.
    if (*c.body) {
      EXPECT_EQ(body, c.body) << c.module;
    }
    EXPECT_EQ(body.find("ran"), std::string::npos) << c.module;
    EXPECT_EQ(structure, c.structureError ? 1 : 0) << c.module;
    EXPECT_EQ(version, c.structureError ? 0 : 1) << c.module;
  }
}

TEST_F(IsapiRunner, ModuleThatCannotBeLoadedGives404WithItsName) {
  // Two ways to fail: a file that exists but is no shared object, and a path with no file at all.
  // Both must give the same 404, so a caller cannot tell them apart by status.
  TTempDir dir;
  const std::string notModule = dir.Write("fake.dll", "not a shared object");
  for (const std::string& file : {notModule, dir.Path() + "absent.dll"}) {
    int notFound = 0;
    Runner.OnModuleNotFound = [&](TidISAPIRunner*, TRequest&, TResponse&) { ++notFound; };
    TExchange x("GET", "/isapi/fake.dll");
    // Set back so that the check below speaks for this pass alone. AfterExecute is not raised when
    // the module never got loaded.
    After = 0;
    Runner.Execute(file, x.Request, x.Response, dir.Path(), true, "", "");
    x.Send();
    EXPECT_EQ(x.Channel.Status, 404) << file;
    // The reason carries the HTML text with the full path as it was passed to Execute, not just
    // the file name.
    EXPECT_EQ(x.Channel.Reason, "<H1>" + file + " not found</H1>");
    EXPECT_EQ(notFound, 1);
    EXPECT_EQ(After, 0);
  }
  EXPECT_TRUE(Loaded.empty());
}

// Pages upload into the files folder: a module whose real path lies there is
// never loaded, however the path reaches it (a copy, a link to it from the
// module folder, the files folder named through a link).
TEST_F(IsapiRunner, ModulesInsideTheUploadFolderAreNeverLoaded) {
  namespace fs = std::filesystem;
  // One real file, files/sub/up.dll, is made reachable in several ways: directly, through
  // isapi/link.dll, and through isapi/viafiles, which leads to the whole files folder. The name
  // alias stands for the files folder itself, so that FilesDir too can be given through a link.
  // The check has to resolve both sides before it compares them.
  TTempDir dir;
  fs::create_directories(dir.Path() + "files/sub");
  fs::create_directories(dir.Path() + "isapi");
  fs::copy_file(Module("hello.dll"), dir.Path() + "files/sub/up.dll");
  fs::create_symlink(dir.Path() + "files/sub/up.dll", dir.Path() + "isapi/link.dll");
  fs::create_directory_symlink(dir.Path() + "files", dir.Path() + "alias");
  fs::create_directory_symlink(dir.Path() + "files", dir.Path() + "isapi/viafiles");
  // A link inside files/ to a module elsewhere: the module itself is outside.
  fs::create_symlink(Module("hello.dll"), dir.Path() + "files/out.dll");
  // The 403 rows differ in how the folder or the module is spelled, with and without a trailing
  // slash, but resolve to the same place. The 200 rows guard against refusing too much: in the
  // last one ".../fil" is a textual prefix of ".../files/sub/up.dll", so a comparison that ignores
  // the folder boundary would refuse it.
  const struct {
    std::string FilesDir, Module;
    int Status;
  } cases[] = {
      {dir.Path() + "files/", dir.Path() + "files/sub/up.dll", 403},
      {dir.Path() + "files/", dir.Path() + "isapi/link.dll", 403},
      {dir.Path() + "files/", dir.Path() + "isapi/viafiles/sub/up.dll", 403},
      {dir.Path() + "alias/", dir.Path() + "files/sub/up.dll", 403},
      {dir.Path() + "alias", dir.Path() + "isapi/link.dll", 403},
      {dir.Path() + "files/", dir.Path() + "files/out.dll", 200},
      {dir.Path() + "files/", Module("hello.dll"), 200},
      // A folder sharing the name's beginning is another folder.
      {dir.Path() + "fil", dir.Path() + "files/sub/up.dll", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FilesDir + " " + c.Module);
    Runner.FilesDir = c.FilesDir;
    // The rows answered 200 do load a module, so the list is emptied before each row; otherwise
    // the emptiness check of a 403 row could see an earlier load.
    Loaded.clear();
    TExchange x("GET", "/isapi/up.dll");
    Runner.Execute(c.Module, x.Request, x.Response, dir.Path(), true, "", "");
    const std::string body = x.Send();
    EXPECT_EQ(x.Channel.Status, c.Status);
    if (c.Status == 403) {
      EXPECT_NE(x.Channel.Reason.find("lies in the folder of uploaded files"), std::string::npos) << x.Channel.Reason;
      EXPECT_TRUE(Loaded.empty());
    } else {
      EXPECT_EQ(body, "hello");
    }
  }
}

// Without a full path the translated path is the document root followed by the URL path:
// "/srv/isapi/" and "isapi/probe.dll/ecb". With one, that path is used after its dots are
// resolved, so "/srv/files/./sub/../doc.probe" becomes "/srv/files/doc.probe". The second row
// changes the method and the full path together, and there the query arrives empty although the
// URL has one.
TEST_F(IsapiRunner, ControlBlockDescribesTheRequest) {
  struct Case {
    const char* method;
    const char* fullPath;
    const char* expected;
  } cases[] = {
      {"GET", "", "size=1 version=20000 status=0 log=DEFAULT LOG DATA method=GET query=a=1&b=2 "
                  "info=/ecb translated=/srv/isapi/isapi/probe.dll/ecb type="},
      {"HEAD", "/srv/files/./sub/../doc.probe",
       "size=1 version=20000 status=0 log=DEFAULT LOG DATA method=HEAD query= info=/ecb "
       "translated=/srv/files/doc.probe type="},
  };
  for (const auto& c : cases) {
    TExchange x(c.method, "/isapi/probe.dll/ecb?a=1&b=2");
    EXPECT_EQ(Probe(x, "/ecb", c.fullPath), c.expected) << c.method;
  }
}

// The module is given a comma-separated list of names and answers one "name=value" line for each,
// in the order asked. Names and expected text are built from the same table, so a new variable
// needs just one new row.
TEST_F(IsapiRunner, ServerVariablesFollowTheTable) {
  // The mixed case in the URL is deliberate input: SCRIPT_NAME and URL must return it unchanged,
  // although the file executed is probe.dll.
  TExchange x("GET", "/isapi/Sub/Probe.DLL/more");
  auto& h = x.Request.Headers;
  h.Add("User-Agent", "probe-agent");
  h.Add("Cookie", "c=1");
  h.Add("Cache-Control", "no-cache");
  h.Add("Accept-Language", "de");
  h.Add("X-Custom-Thing", "custom");
  h.Add("Authorization", "Basic " + std::string("YW9lGmZvP0WlyE=="));  // ann:secret
  const std::pair<const char*, const char*> expected[] = {
      {"server_port", "8080"},
      {"SERVER_NAME", "127.0.0.1:8080"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_SOFTWARE", "Test Server"},
      {"SERVER_ADDR", "127.0.0.1"},
      {"GATEWAY_INTERFACE", "ISAPI"},
      {"REQUEST_METHOD", "GET"},
      {"SCRIPT_NAME", "/isapi/Sub/Probe.DLL"},
      {"URL", "/isapi/Sub/Probe.DLL"},
      {"PATH_INFO", "/srv/isapi/isapi/Sub/Probe.DLL/more"},
      {"PATH_TRANSLATED", "/isapi/Sub/Probe.DLL/more"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"HTTP_CLIENT_IP", "127.0.0.1"},
      {"AUTH_TYPE", "Basic"},
      {"AUTH_NAME", "ann"},
      {"AUTH_PASS", "secret"},
      {"REMOTE_USER", "ann"},
      {"HTTP_USER_AGENT", "probe-agent"},
      {"HTTP_COOKIE", "c=1"},
      {"HTTP_CACHE_CONTROL", "no-cache"},
      {"HTTP_ACCEPT_LANGUAGE", "de"},
      {"HTTP_REFERER", ""},
      {"DOCUMENT_ROOT", "/srv/isapi/"},
      {"SERVER_ADMIN", TidISAPIRunner::kDefaultServerAdmin},
      {"REDIRECT_STATUS", "200"},
      {"REDIRECT_URL", "/isapi/Sub/Probe.DLL/more"},
      {"HTTP_X_CUSTOM_THING", "custom"},  // not in the table: the header, "_" read as "-"
      {"HTTP_IDSESSION", ""},
  };
  std::string names, want;
  for (const auto& [n, v] : expected) {
    names += (names.empty() ? "" : ",") + std::string(n);
    want += std::string(n) + "=" + v + "\n";
  }
  // Written straight into the request, replacing whatever the URL gave; the URL of this exchange
  // has no query.
  x.Request.QueryString = names;  // the names the module asks for
  EXPECT_EQ(Probe(x, "/vars"), want);

  // The unparsed parameters: form body, then the query.
  TExchange form("POST", "/isapi/probe.dll/vars?QUERY_STRING");
  // Here the query text is both the name asked for and part of the answer: the body "f=1", an
  // ampersand, then the query "QUERY_STRING".
  form.SetForm("f=1");
  EXPECT_EQ(Probe(form, "/vars"), "QUERY_STRING=f=1&QUERY_STRING\n");

  // An unknown name fails with error 1413 and size 0, and so does an HTTP_ name without a matching
  // header. That differs from HTTP_REFERER above, which is known and simply empty when the header
  // is absent.
  TExchange y("GET", "/isapi/probe.dll/vars?NO_SUCH_THING,HTTP_NOR_THIS");
  EXPECT_EQ(Probe(y, "/vars"), "NO_SUCH_THING!1413/0\nHTTP_NOR_THIS!1413/0\n");
}

// Each row asks for one variable with a buffer of the given size. A buffer that is too small fails
// with error 122 and reports the size needed, including the closing zero; an unknown name fails
// with 1413 and size 0 whatever the buffer. The guard has to stay intact in every row, also when
// the call succeeds.
TEST_F(IsapiRunner, SmallBufferIsNeverOverrun) {
  struct Case {
    const char* query;
    const char* expected;
  } cases[] = {
      // "127.0.0.1:8080" is 14 characters: 15 bytes with its zero.
      {"SERVER_NAME,0", "ok=0 size=15 error=122 guard=intact"},
      {"SERVER_NAME,5", "ok=0 size=15 error=122 guard=intact"},
      {"SERVER_NAME,14", "ok=0 size=15 error=122 guard=intact"},
      {"SERVER_NAME,15", "ok=1 size=15 error=0 guard=intact"},
      {"AUTH_TYPE,6", "ok=1 size=6 error=0 guard=intact"},
      {"AUTH_NAME,4", "ok=1 size=3 error=0 guard=intact"},  // its length alone
      {"AUTH_NAME,3", "ok=0 size=4 error=122 guard=intact"},
      {"UNKNOWN_ONE,8", "ok=0 size=0 error=1413 guard=intact"},
  };
  for (const auto& c : cases) {
    TExchange x("GET", std::string("/isapi/probe.dll/small?") + c.query);
    // Gives AUTH_TYPE "Basic", five characters and so six bytes with the zero, and AUTH_NAME
    // "ann", three characters and four bytes. That is why sizes 6 and 4 are just enough in the
    // table and 3 is not.
    x.Request.Headers.Add("Authorization", "Basic YW9lGmZvP0WlyE==");
    EXPECT_EQ(Probe(x, "/small"), c.expected) << c.query;
  }
}

// The module's request to keep the connection shows up as a Connection header. Compare the rows of
// the next test, which pass 0 for it and expect no such header.
TEST_F(IsapiRunner, HeaderExSetsStatusReasonAndHeaders) {
  TExchange x("GET", "/isapi/probe.dll/header-ex");
  EXPECT_EQ(Probe(x, "/header-ex"), "no such thing");
  EXPECT_EQ(x.Channel.Status, 404);
  EXPECT_EQ(x.Channel.Reason, "Not Found");
  EXPECT_EQ(x.Channel.ContentType, "text/plain");
  EXPECT_EQ(x.Channel.Headers.Get("Set-Cookie"), "probe=1");
  EXPECT_EQ(x.Channel.Headers.Get("Connection"), "Keep-Alive");
}

// The four query fields reach the callback as code, status text, header block and keep flag. With
// code 0 the status comes from the text: "403 Forbidden" gives 403 and the reason "Forbidden". In
// the last row a lone carriage return inside a value turns the whole answer into a 500, and
// neither X-A nor the cookie behind it is passed on.
TEST_F(IsapiRunner, HeaderExPassesHeadersOnTakesTheStatusTextAndRefusesSplitting) {
  struct Case {
    const char* name;
    const char* query;  // code&status&header block&keep, as the probe reads it
    int status;
    const char* reason;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
  } cases[] = {
      {"extra headers", "401&&Content-Disposition:%20attachment;%20filename=a.txt%0D%0ACache-Control:%20no-store%0D%0A"
                        "WWW-Authenticate:%20Basic%20realm=%22x%22%0D%0AX-Probe:%201%0D%0AContent-Length:%203%0D%0A%0D%0A&0",
       401, "", {{"Content-Disposition", "attachment; filename=a.txt"}, {"Cache-Control", "no-store"},
                 {"WWW-Authenticate", "Basic realm=\"x\""}, {"X-Probe", "1"}}, "sent"},
      {"status text alone", "0&403%20Forbidden&%0D%0A&0", 403, "Forbidden", {}, "sent"},
      {"reason of its own", "0&299%20Fine%20Here&%0D%0A&0", 299, "Fine Here", {}, "sent"},
      {"split header", "0&200%20OK&X-A:%20a%0DSet-Cookie:%20injected=1%0D%0A%0D%0A&0", 500, "", {},
       "Internal server error. The module sent a header value with a line break"},
  };
  for (const auto& c : cases) {
    TExchange x("GET", std::string("/isapi/probe.dll/header-query?") + c.query);
    EXPECT_EQ(Probe(x, "/header-query"), c.body) << c.name;
    EXPECT_EQ(x.Channel.Status, c.status) << c.name;
    // An empty reason in the table means it is not compared.
    if (*c.reason) {
      EXPECT_EQ(x.Channel.Reason, c.reason) << c.name;
    }
    // Compares the complete list, order included, so a header that should have been held back
    // fails the test as well. The first row sends a Content-Length of 3 that is absent from the
    // expected list, although the body "sent" has four characters.
    EXPECT_EQ(x.Channel.Headers.Items(), c.headers) << c.name;
  }
}

TEST_F(IsapiRunner, ResponseHeaderTakesStatusCookiesAndDates) {
  TExchange x("GET", "/isapi/probe.dll/header");
  EXPECT_EQ(Probe(x, "/header"), "made");
  EXPECT_EQ(x.Channel.Status, 201);
  EXPECT_EQ(x.Channel.ContentType, "text/plain");
  EXPECT_EQ(x.Channel.Location, "/made/1");
  std::vector<std::string> cookies;
  // Two cookies share one header name, so the list is walked; a lookup by name could not show that
  // both arrived and in which order.
  for (const auto& [n, v] : x.Channel.Headers.Items())
    if (n == "Set-Cookie") cookies.push_back(v);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(x.Channel.Headers.Get("Pragma"), "no-cache");
  EXPECT_EQ(x.Channel.Headers.Get("Expires"), "Wed, 16 Nov 1994 08:12:31 GMT");
  // Last-Modified ends up as a point in time in the response, unlike Expires, which stays a header
  // with its text.
  ASSERT_TRUE(x.Response.LastModified.has_value());
  // In seconds since 1970 this is 15 Nov 1994 08:12:31 GMT, exactly one day before the Expires
  // value above.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*x.Response.LastModified), 784887151);
  // No Connection header appears unless the module asks to keep the connection.
  EXPECT_FALSE(x.Channel.Headers.Has("Connection"));
}

// Execute has to wait until the module reports the request done. If it returned earlier, Send()
// would find the text missing or incomplete; as it is, the full body is there and AfterExecute has
// come exactly once.
TEST_F(IsapiRunner, PendingRequestEndsWhenTheModuleSaysDone) {
  TExchange x("GET", "/isapi/probe.dll/pending");
  EXPECT_EQ(Probe(x, "/pending"), "finished later");
  EXPECT_EQ(After, 1);
}

TEST_F(IsapiRunner, PostBodyReachesTheControlBlock) {
  const std::string boundary = "----qlb";
  // The file part holds a zero byte, a byte above 127 and a line break. The explicit length 5
  // keeps the zero from ending the string, and the echo then shows whether the body travels by
  // length and unparsed.
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
                     std::string("\x00\x01\xff\r\n", 5) + "\r\n--" + boundary + "--\r\n";
  TExchange x("POST", "/isapi/probe.dll/post");
  x.SetBody(body, "multipart/form-data; boundary=" + boundary);
  const std::string n = std::to_string(body.size());
  EXPECT_EQ(Probe(x, "/post"),
            "total=" + n + " avail=" + n + " type=multipart/form-data; boundary=----qlb\n" + body);

  // Seven is the length of "a=1&b=2" alone: the query "q=1" does not count towards the body.
  TExchange form("POST", "/isapi/probe.dll/post?q=1");
  form.SetForm("a=1&b=2");
  EXPECT_EQ(Probe(form, "/post"), "total=7 avail=7 type=application/x-www-form-urlencoded\na=1&b=2");

  // Without a body both counts are 0 and the type is empty.
  TExchange get("GET", "/isapi/probe.dll/post");
  EXPECT_EQ(Probe(get, "/post"), "total=0 avail=0 type=\n");
}

// The body has six bytes. Asking for 4 gives the first four; asking for 10 fails with size 0 and
// does not hand out the six that are there; asking for 0 succeeds with nothing.
TEST_F(IsapiRunner, ReadClientReadsExactlyOrFails) {
  struct Case {
    const char* count;
    const char* expected;
  } cases[] = {{"4", "ok=1 size=4 data=abcd"}, {"10", "ok=0 size=0 data="}, {"0", "ok=1 size=0 data="}};
  for (const auto& c : cases) {
    TExchange x("GET", std::string("/isapi/probe.dll/read?") + c.count);
    x.SetBody("abcdef", "application/octet-stream");
    EXPECT_EQ(Probe(x, "/read"), c.expected) << c.count;
  }
}

// The reported size is the length without the closing zero, so a path of 21 characters needs a
// buffer of 22. With 21 the call fails with error 122 and no path, but still reports 21. The "ex"
// answer carries the full path in all three rows, whatever size the query names.
TEST_F(IsapiRunner, MapUrlToPathHonoursTheBufferSize) {
  const std::string path = "/srv/isapi/docs/a.txt";  // 21 characters
  struct Case {
    const char* query;
    std::string expected;
  } cases[] = {
      {"/docs/./x/../a.txt,64", "ok=1 size=21 error=0 path=" + path + " ex=1:" + path},
      {"/docs/a.txt,22", "ok=1 size=21 error=0 path=" + path + " ex=1:" + path},
      {"/docs/a.txt,21", "ok=0 size=21 error=122 path= ex=1:" + path},
  };
  for (const auto& c : cases) {
    TExchange x("GET", std::string("/isapi/probe.dll/map?") + c.query);
    EXPECT_EQ(Probe(x, "/map"), c.expected) << c.query;
  }
}

TEST_F(IsapiRunner, SupportRequestsAnswerAsListed) {
  std::vector<std::string> logged;
  // Collects what the module logs, so that the text can be compared as well as the success flag in
  // the answer.
  Runner.OnLogServerMessage = [&](TidISAPIRunner*, TRequest&, TResponse&, const std::string& m) {
    logged.push_back(m);
  };
  TExchange keep("GET", "/isapi/probe.dll/requests");
  EXPECT_EQ(Probe(keep, "/requests"), "logged=1 asked=1 keep=1 unknown=0 badconn=0");
  EXPECT_EQ(logged, std::vector<std::string>{"probe says hi"});

  // The same request with "Connection: close" turns keep from 1 to 0, and the other answers stay
  // as they were.
  TExchange close("GET", "/isapi/probe.dll/requests");
  close.Request.Headers.Add("Connection", "close");
  EXPECT_EQ(Probe(close, "/requests"), "logged=1 asked=1 keep=0 unknown=0 badconn=0");

  TExchange redirect("GET", "/isapi/probe.dll/redirect");
  Probe(redirect, "/redirect");
  EXPECT_EQ(redirect.Channel.Status, 302);
  EXPECT_EQ(redirect.Channel.Location, "http://127.0.0.1/elsewhere");

  // An abort is seen in the response's CloseConnection flag; no status or body is checked.
  TExchange abort("GET", "/isapi/probe.dll/abort");
  Probe(abort, "/abort");
  EXPECT_TRUE(abort.Response.CloseConnection);

  TTempDir dir;
  // The path of the file travels as the query. Of its ten bytes the first five are expected,
  // between brackets.
  TExchange transmit("GET", "/isapi/probe.dll/transmit?" + dir.Write("f.txt", "0123456789"));
  EXPECT_EQ(Probe(transmit, "/transmit"), "[01234]1");
}

TEST_F(IsapiRunner, SessionValuesAreReadAndReplaced) {
  TNameValueList session;
  session.Add("id", "7");
  session.Add("lang", "de");
  // The handler gives the runner a pointer, so what the module stores lands directly in the local
  // list and can be checked after the call.
  Runner.SessionValues = [&](TRequest&) { return TidISAPIRunner::TSessionValues{&session, {}}; };
  TExchange x("GET", "/isapi/probe.dll/session");
  EXPECT_EQ(Probe(x, "/session"), "before=id=7\r\nlang=de\r\n|");
  // The module's values replace the list as a whole: two entries went in and two are there, but id
  // and lang are gone. Merging would have left four.
  ASSERT_EQ(session.Items().size(), 2u);
  EXPECT_EQ(session.Get("user"), "ann");
  EXPECT_EQ(session.Get("role"), "signer");
  EXPECT_FALSE(session.Has("id"));
}

// Each failing call is followed by an ordinary one on the same runner, to show that a failure
// leaves nothing behind that disturbs the next call.
TEST_F(IsapiRunner, FailingModuleGives500AndTheNextCallWorks) {
  for (const char* what : {"/throw", "/error"}) {
    TExchange x("GET", "/isapi/probe.dll");
    const std::string body = Probe(x, what);
    EXPECT_EQ(x.Channel.Status, 500) << what;
    EXPECT_EQ(body.find("half an answer"), std::string::npos) << what;
    TExchange next("GET", "/isapi/probe.dll/next");
    EXPECT_EQ(Probe(next, "/next"), "probe:/next") << what;
  }
  // Two failing and two ordinary calls: AfterExecute is raised after a failure too.
  EXPECT_EQ(After, 4);
}

// Passing false to Execute keeps the module, so two calls need one load. Unloading then depends on
// the module's consent: a refusal leaves it on the list, consent removes it, and asking once more
// for a module no longer kept returns false.
TEST_F(IsapiRunner, KeptModuleIsReusedAndUnloadedOnRequest) {
  std::vector<std::string> events;
  Runner.OnModuleLoad = [&](TidISAPIRunner*, const std::string& m) { events.push_back("load " + m); };
  Runner.OnModuleUnload = [&](TidISAPIRunner*, const std::string& m) { events.push_back("unload " + m); };
  // These pointers come from a handle of the test's own and therefore stay usable after UnloadDLL
  // has let the module go.
  auto allow = ModuleFunction<void (*)(int)>("probe.dll", "ProbeAllowUnload");
  auto terminateCalls = ModuleFunction<int (*)()>("probe.dll", "ProbeTerminateCalls");
  for (int i = 0; i < 2; ++i) {
    TExchange x("GET", "/isapi/probe.dll/kept");
    Runner.Execute(Module("probe.dll"), x.Request, x.Response, "/srv/isapi/", false, "/kept", "");
    EXPECT_EQ(x.Send(), "probe:/kept");
  }
  EXPECT_EQ(Loaded.size(), 1u);
  EXPECT_EQ(Runner.KeptModules(), std::vector<std::string>{"probe.dll"});

  const int terminated = terminateCalls();
  allow(0);
  // The name matches whatever its case: the module is asked even as "PROBE.DLL", which the count
  // of terminate calls below confirms.
  EXPECT_FALSE(Runner.UnloadDLL("PROBE.DLL", true));
  EXPECT_EQ(Runner.KeptModules().size(), 1u);
  // Consent has to be given again before the test ends, as the flag lives in the module, which
  // stays mapped for later tests.
  allow(1);
  EXPECT_TRUE(Runner.UnloadDLL("probe.dll", true));
  // One call for the refused unload and one for the accepted one.
  EXPECT_EQ(terminateCalls() - terminated, 2);
  EXPECT_TRUE(Runner.KeptModules().empty());
  EXPECT_FALSE(Runner.UnloadDLL("probe.dll", false));
  // The unload event comes on each request, with the name as the caller spelled it, also for the
  // refused one and for the one that found nothing to unload.
  EXPECT_EQ(events, (std::vector<std::string>{"load probe.dll", "unload PROBE.DLL", "unload probe.dll",
                                              "unload probe.dll"}));
}

// The threads share just the runner; each has its own exchange and its own path info, so an answer
// that reached the wrong call would not match and would lower the count.
TEST_F(IsapiRunner, CallsRunSideBySide) {
  constexpr int kThreads = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      TExchange x("GET", "/isapi/probe.dll/t" + std::to_string(i));
      Runner.Execute(Module("probe.dll"), x.Request, x.Response, "/srv/isapi/", true,
                     "/t" + std::to_string(i), "");
      if (x.Send() == "probe:/t" + std::to_string(i)) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads);
}

// The same modules behind the server: /isapi/ URLs and a filter under /files/.
class IsapiOverHttp : public ::testing::Test {
 protected:
  // Declared before Server: members are destroyed in reverse order, so the server is gone before
  // its folder is.
  TTempDir Dir;
  std::unique_ptr<THTTPServerBase> Server;
  std::atomic<int> Loaded{0};
  int Port = 0;

  // The settings and the load handler are in place before the server starts. Port 0 lets the
  // system choose, so Port can be read only after SetActive(true). The [ISAPI] line ties the
  // extension .probe to probe.dll, which makes files/doc.probe a filtered file.
  void SetUp() override {
    Dir.Write("files/doc.probe", "filtered file");
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nIsapiDir=" + ModulesDir() +
                                 "\r\n[ISAPI]\r\n.probe=" + Module("probe.dll") + "\r\n");
    Server = std::make_unique<THTTPServerBase>(Dir.Path());
    Server->LoadConfig("Setting.ini");
    Server->OnISAPILoaded = [this](void*, void*) { ++Loaded; };
    Server->SetDefaultPort(0);
    Server->SetActive(true);
    Port = Server->BoundPorts().at(0);
  }
};

// Covers a module called by its URL, a missing one, a variable that depends on the port in use,
// and a filter. For doc.probe the module's answer must come back with the URL path as its path
// info, not the file's own text.
TEST_F(IsapiOverHttp, ModulesAnswerThroughTheServer) {
  for (int i = 0; i < 2; ++i) {
    THttpReply hello = HttpGet(Port, "/isapi/hello.dll");
    EXPECT_EQ(hello.Status, 200);
    EXPECT_EQ(hello.Body, "hello");
  }
  // Checked before probe.dll is requested, since its loads would count as well. Two requests, two
  // loads: the server does not keep the module either.
  EXPECT_EQ(Loaded, 2);

  EXPECT_EQ(HttpGet(Port, "/isapi/missing.dll").Status, 404);
  EXPECT_EQ(HttpGet(Port, "/isapi/probe.dll/vars?server_port").Body,
            "server_port=" + std::to_string(Port) + "\n");
  EXPECT_EQ(HttpGet(Port, "/files/doc.probe").Body, "probe:/files/doc.probe");

  // Read raw because the status line itself matters: a request in HTTP/1.0 is answered in
  // HTTP/1.0, with the module's status and reason.
  const std::string raw = RawExchange(Port, "GET /isapi/probe.dll/header-ex HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 404 Not Found");
}

// Whatever a module puts into the head, only a well-formed head reaches the
// wire; anything else is answered 500 and the module's header is not sent.
TEST_F(IsapiOverHttp, AHeadTheModuleBrokeIsAnswered500) {
  // Each target has the module send a header or URL containing "injected" together with one
  // defect: a line break inside the redirect URL, a status outside the valid range, or a space in
  // a header name.
  const struct {
    const char* Name;
    const char* Target;
  } cases[] = {
      {"redirect URL with a header of its own", "/isapi/probe.dll/redirect?http://x/%0D%0ASet-Cookie:%20injected=1"},
      {"redirect URL with a bare line feed", "/isapi/probe.dll/redirect?http://x/%0ASet-Cookie:%20injected=1"},
      {"status 7", "/isapi/probe.dll/header-query?7&7%20Odd&Set-Cookie:%20injected=1%0D%0A%0D%0A&0"},
      {"status 600", "/isapi/probe.dll/header-query?600&600%20Odd&Set-Cookie:%20injected=1%0D%0A%0D%0A&0"},
      {"header name that is no token", "/isapi/probe.dll/header-query?200&200%20OK&Set%20Cookie:%20injected=1%0D%0A%0D%0A&0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string raw =
        RawExchange(Port, std::string("GET ") + c.Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 500 Internal Server Error") << raw;
    // Searches the whole answer, body included, so the module's text may not come back in an error
    // message either.
    EXPECT_EQ(raw.find("injected"), std::string::npos) << raw;
  }
  // A plain redirect still goes out.
  const std::string fine = RawExchange(Port, "GET /isapi/probe.dll/redirect?http://x/ok HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                             "Connection: close\r\n\r\n");
  EXPECT_NE(fine.find("\r\nLocation: http://x/ok\r\n"), std::string::npos) << fine;
}

// Many requests a module keeps pending and answers from its own threads, side
// by side: each ends with its own answer once the module says it is done
// (ThreadSanitizer and AddressSanitizer see the module's threads leave the
// call before it is freed).
TEST_F(IsapiOverHttp, SlowPendingRequestsUnderLoadEachEndWithTheirAnswer) {
  constexpr int kClients = 16, kEach = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // The delay asked for is 0, 20 or 40: client 1 in its round 1 sends (1 + 1) % 3 * 20 = 40.
        // Mixed delays make requests finish in another order than they began.
        const THttpReply r = HttpGet(Port, "/isapi/probe.dll/pending?" + std::to_string((i + j) % 3 * 20));
        if (r.Status == 200 && r.Body == "finished later") ++good;
      }
    });
  for (auto& t : clients) t.join();
  // 16 clients with 4 requests each, so 64 complete answers; a single lost or mixed-up one fails
  // the test.
  EXPECT_EQ(good, kClients * kEach);
}

// Requests of one session read and replace its values side by side, each
// under the session's lock (ThreadSanitizer sees any that is not).
TEST_F(IsapiOverHttp, RequestsOfOneSessionShareItsValuesSafely) {
  // The server is stopped for the change of the setting. Starting it again binds a new port, so
  // Port has to be read again.
  Server->SetActive(false);
  Server->SetSessionState(true);
  Server->SetActive(true);
  Port = Server->BoundPorts().at(0);
  // Opens the session and lets the module store its values, so that all later requests find user
  // and role already there.
  const THttpReply first = HttpGet(Port, "/isapi/probe.dll/session");
  const std::string cookie = first.Headers.Get("Set-Cookie");
  // Keeps "name=value" and drops the attributes after the first semicolon, which a client does not
  // send back.
  const std::string id = cookie.substr(0, cookie.find(';'));
  ASSERT_EQ(id.rfind("IDHTTPSESSIONID=", 0), 0u) << cookie;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        THttpCall call;
        call.Target = "/isapi/probe.dll/session";
        call.Headers.Add("Cookie", id);
        // Each request replaces the values with the same two, so each one must read exactly these.
        // A request that saw the list half replaced would answer something else.
        if (HttpRequest(Port, call).Body == "before=user=ann\r\nrole=signer\r\n|") ++good;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, 6 * 20);
}

// The server's setting outranks the module: with keep-alive off, the module is told keep=0, and
// its own wish to keep the connection goes out as Close.
TEST_F(IsapiOverHttp, WithoutKeepAliveNoAnswerClaimsAKeptConnection) {
  for (const bool keepAlive : {false, true}) {
    Server->SetActive(false);
    Server->SetKeepAlive(keepAlive);
    Server->SetActive(true);
    Port = Server->BoundPorts().at(0);
    // Both open the connection for keeps; RawExchange reads until the server closes or 2 s pass.
    const std::string asked =
        RawExchange(Port, "GET /isapi/probe.dll/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2000);
    EXPECT_NE(asked.find(keepAlive ? "keep=1" : "keep=0"), std::string::npos) << asked;
    // The last field of the query is 1, so here the module itself asks to keep the connection.
    const std::string kept = RawExchange(
        Port, "GET /isapi/probe.dll/header-query?200&200%20OK&%0D%0A&1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2000);
    EXPECT_EQ(kept.find("Connection: Keep-Alive") != std::string::npos, keepAlive) << kept;
    EXPECT_EQ(kept.find("Connection: Close") != std::string::npos, !keepAlive) << kept;
  }
  // A client that asked to close is never told its connection stays.
  EXPECT_NE(RawExchange(Port, "GET /isapi/probe.dll/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n").find("keep=0"), std::string::npos);
}

TEST_F(IsapiOverHttp, MultipartPostReachesTheModule) {
  THttpCall call;
  call.Method = "POST";
  call.Target = "/isapi/probe.dll/post";
  call.ContentType = "multipart/form-data; boundary=xyz";
  // The three file bytes start with a zero, so they are given with their length; written as a
  // plain literal they would be lost.
  call.Body = "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n" +
              std::string("\0\1\2", 3) + "\r\n--xyz--\r\n";
  THttpReply reply = HttpRequest(Port, call);
  const std::string n = std::to_string(call.Body.size());
  EXPECT_EQ(reply.Body, "total=" + n + " avail=" + n + " type=" + call.ContentType + "\n" + call.Body);
}

// With the module folder inside the files folder, a module a page uploaded
// would run in the server: the server refuses it, by its URL and as a filter.
TEST(IsapiUploadFolder, ModulesInTheFilesFolderAreRefusedOverHttp) {
  // FilesDir is "files" and IsapiDir "./files": two spellings of one folder. The module is
  // reachable by its URL and, through the .hi entry, as a filter for doc.hi.
  TTempDir dir;
  std::filesystem::create_directories(dir.Path() + "files");
  std::filesystem::copy_file(Module("hello.dll"), dir.Path() + "files/hello.dll");
  dir.Write("files/doc.hi", "filtered file");
  dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nFilesDir=files\r\nIsapiDir=./files\r\n"
                           "[ISAPI]\r\n.hi=files/hello.dll\r\n");
  THTTPServerBase server(dir.Path());
  server.LoadConfig("Setting.ini");
  server.SetActive(true);
  const int port = server.BoundPorts().at(0);
  for (const char* target : {"/isapi/hello.dll", "/files/doc.hi"}) {
    SCOPED_TRACE(target);
    const std::string raw = RawExchange(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                            "Connection: close\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 403 ", 0), 0u) << raw;
    EXPECT_NE(raw.find("hello.dll lies in the folder of uploaded files"), std::string::npos) << raw;
    // The refusal itself names hello.dll, so the search looks for "hello" right behind the blank
    // line, where the module's own answer would begin.
    EXPECT_EQ(raw.find("\r\n\r\nhello"), std::string::npos) << raw;
  }
  server.SetActive(false);
}

TEST_F(IsapiOverHttp, FailingModuleDoesNotTakeTheServerDown) {
  // The exception has to end as a 500 for this request; the next line shows the same server still
  // answering.
  EXPECT_EQ(HttpGet(Port, "/isapi/probe.dll/throw").Status, 500);
  EXPECT_EQ(HttpGet(Port, "/isapi/hello.dll").Body, "hello");
}

}  // namespace

namespace {
// A stop ends a request the module keeps pending for good, and the port
// stops listening. The engine's own time-outs (60 s) are far beyond the bound.
TEST_F(IsapiOverHttp, StopEndsARequestTheModuleNeverFinishes) {
  // The count belongs to the module and may already include earlier requests, so the test waits
  // for one more than this value.
  const std::string before = HttpGet(Port, "/isapi/probe.dll/neverdonecount").Body;
  // A bare socket, because a call that waits for its answer would not return while the request is
  // pending.
  Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(Port)));
  const std::string request = "GET /isapi/probe.dll/neverdone HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  client.sendBytes(request.data(), int(request.size()));
  const std::string expected = std::to_string(std::stoi(before) + 1);
  // Stopping before the module has the request would prove nothing, so its count is polled up to
  // 1000 times, 10 ms apart. The check after the loop tells a success from running out of tries.
  for (int i = 0; i < 1000 && HttpGet(Port, "/isapi/probe.dll/neverdonecount").Body != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(HttpGet(Port, "/isapi/probe.dll/neverdonecount").Body, expected);

  const auto start = std::chrono::steady_clock::now();
  Server->SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The connection ends, with the request's 500 when it was still writable.
  client.setReceiveTimeout(Poco::Timespan(10, 0));
  std::string answer;
  char buf[256];
  // The connection may end in order or with a reset, depending on how far the server got; both are
  // accepted, and what arrived before a reset is kept.
  try {
    for (int n; (n = client.receiveBytes(buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
  } catch (const Poco::Net::ConnectionResetException&) {
  }
  // Either nothing was sent or the answer begins with the 500 status line; a success for the
  // unfinished request would fail here.
  EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 500", 0) == 0) << answer;
  // With the port closed the client cannot connect, which it reports by an exception.
  EXPECT_THROW(HttpGet(Port, "/isapi/hello.dll"), std::exception);
}
}  // namespace
