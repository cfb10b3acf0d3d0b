// The virtual files below the files URL over real loopback sockets: the client
// script with its substitutions and session-id lines, and the memory files the
// component holds, with their 404s.
#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Imports/QLComManager.h"
#include "bridge/MemoryFiles.h"
#include "bridge/QlHTTPServer.h"
#include "common/Paths.h"
#include "platform/SessionFiles.h"
#include "resources/Embedded.h"
#include "support/FakeComponent.h"
#include "support/OtherAccount.h"
#include "support/TestHttp.h"

namespace {

// The line that follows the script when the sessionid in the query is @NULL or the server's own
// id. A plain request for the script must come back without it.
const char kOnline[] = "if (qlHttpServerOnlineCallback) qlHttpServerOnlineCallback();";

std::string Reload(int port = 0) {
  return "if (reloadScript) reloadScript(" + (port > 0 ? std::to_string(port) : "") + ");";
}

// A listening socket of this account on 127.0.0.1, held while the object lives.
class TListener {
 public:
  TListener() : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(FFd, 4) == 0 &&
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      FPort = ntohs(a.sin_port);
  }
  ~TListener() { ::close(FFd); }
  int Port() const { return FPort; }

 private:
  int FFd;
  int FPort = 0;
};

// Members are destroyed in reverse order, so the server goes first and then the manager it points
// to. Moving Server above Manager would leave the server with a dangling pointer during teardown.
struct TBridge {
  TTempDir Dir;
  std::shared_ptr<TFakeComponent> Fake = TFakeComponent::Create();
  std::unique_ptr<TQLComManager> Manager;
  std::unique_ptr<TQlHTTPServer> Server;
  int Port = 0;

  // The settings are appended right behind DefaultPort=0 and so land in [HTTPSERVER]. Port 0 lets
  // the system pick a free port, which is known once the server is active. With start false no
  // socket is opened and Port stays 0, so Get is of no use then.
  explicit TBridge(const std::string& settings = "", bool start = true) {
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n" + settings);
    Manager = std::make_unique<TQLComManager>(Fake->Factory());
    Server = std::make_unique<TQlHTTPServer>(Dir.Path(), Dir.Path() + "sessions/");
    Server->LoadConfig("Setting.ini");
    Server->SetComManager(Manager.get());
    Server->SetSessionId("S-1");
    if (!start) return;
    Server->SetActive(true);
    Port = Server->BoundPorts().at(0);
  }
  // Tests that pass start = false leave the server inactive, hence the check.
  ~TBridge() {
    if (Server->Active()) Server->SetActive(false);
  }
  // The script's URLs are built from the Host header, so a test that looks for them passes its own
  // host. Otherwise the loopback address with the bound port is sent.
  THttpReply Get(const std::string& target, const std::string& host = "") const {
    THttpCall c;
    c.Target = target;
    c.Headers.Add("Host", host.empty() ? "127.0.0.1:" + std::to_string(Port) : host);
    return HttpRequest(Port, c);
  }
};

TEST(ClientScript, ServedWithProtocolAndHostFilledIn) {
  TBridge b;
  // This differs from the default Host of Get, so finding it in the script shows that the text
  // came from the request and not from the bound address.
  const std::string host = "localhost:" + std::to_string(b.Port);
  for (const char* path : {"/files/QLSIGN.JS", "/files/qlsign.js", "/files/sub/QlSign.js"}) {
    SCOPED_TRACE(path);
    const THttpReply r = b.Get(path, host);
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers.Get("Content-Type"), "application/x-javascript");
    EXPECT_EQ(r.Headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Body.find("<%"), std::string::npos);
    EXPECT_NE(r.Body.find("\"http://" + host + "/version\""), std::string::npos);
    // The length must be that of the text after substitution, which varies with the host, and not
    // that of the template.
    EXPECT_EQ(r.Body.size(), std::size_t(std::stoll(r.Headers.Get("Content-Length"))));
    EXPECT_EQ(r.Body.find(kOnline), std::string::npos);
  }
}

// A real file is sent byte for byte, so its placeholder survives. File names on disk are case
// sensitive here: QLSIGN.JS misses the file qlsign.js and falls through to the virtual script.
TEST(ClientScript, RealFileInTheFilesFolderWins) {
  TBridge b;
  b.Dir.Write("files/qlsign.js", "// mine <%HOST%>");
  EXPECT_EQ(b.Get("/files/qlsign.js").Body, "// mine <%HOST%>");
  EXPECT_EQ(b.Get("/files/QLSIGN.JS").Status, 200) << "another name, the virtual script";
}

// A port in Host that equals a configured one decides, even against SSLEnabled: with SSLEnabled=0,
// port 5001 still gives https because it is DefaultPortHTTPS, while port 7 matches nothing and
// gives http. Without a port, SSLEnabled=1 gives https. In [::1]:5000 the port is what follows the
// bracket, not what follows the first colon.
TEST(ClientScript, ProtocolFollowsTheHostPort) {
  struct {
    const char* Settings;
    const char* Host;
    const char* Protocol;
  } cases[] = {
      {"SSLEnabled=1\r\nDefaultPortHTTP=5000\r\nDefaultPortHTTPS=5001\r\n", "localhost:5000", "http"},
      {"SSLEnabled=1\r\nDefaultPortHTTP=5000\r\nDefaultPortHTTPS=5001\r\n", "localhost:5001", "https"},
      {"SSLEnabled=1\r\nDefaultPortHTTP=5000\r\nDefaultPortHTTPS=5001\r\n", "localhost", "https"},
      {"SSLEnabled=1\r\nDefaultPortHTTP=5000\r\n", "[::1]:5000", "http"},
      {"SSLEnabled=0\r\nDefaultPortHTTPS=5001\r\n", "127.0.0.1:5001", "https"},
      {"SSLEnabled=0\r\nDefaultPortHTTPS=5001\r\n", "127.0.0.1:7", "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Settings) + c.Host);
    // The ports in the table are never bound, so the script text is built directly instead of
    // being fetched.
    TBridge b(c.Settings, false);
    EXPECT_EQ(ScriptProtocol(*b.Server, c.Host), c.Protocol);
    TRequest r;
    r.Headers.Add("Host", c.Host);
    const TMissingFileSource source{*b.Server, "S-1", b.Server->INISessionPath(), nullptr};
    EXPECT_NE(ClientScriptText(source, r).find(std::string("\"") + c.Protocol + "://" + c.Host +
                                               "/sign?f="),
              std::string::npos);
  }
}

TEST(ClientScript, SessionIdLines) {
  TBridge b;
  const std::string folder = b.Server->INISessionPath();
  ASSERT_TRUE(ForceFolders(folder));
  TListener other;
  auto held = CreateSessionFile(folder + SessionFileName("other"), SessionFileText(other.Port(), 5003));
  ASSERT_TRUE(held);
  b.Dir.Write("sessions/" + SessionFileName("stale"), "http=5004\r\n");  // nobody holds it
  // Held, but its port is served by nobody (the instance's listener is gone).
  const int closed = FreeLoopbackPort();
  auto deaf = CreateSessionFile(folder + SessionFileName("deaf"), SessionFileText(closed, closed));
  ASSERT_TRUE(deaf);
  const std::string script = b.Get("/files/QLSIGN.JS").Body;
  const struct {
    const char* Id;
    std::string Expected;
  } cases[] = {
      {"@NULL", script + kOnline},
      {"S-1", script + kOnline},
      {"s-1", Reload()},
      {"other", Reload(other.Port())},
      {"stale", Reload()},
      {"deaf", Reload()},
      {"nobody", Reload()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Id);
    EXPECT_EQ(b.Get(std::string("/files/QLSIGN.JS?sessionid=") + c.Id).Body, c.Expected);
  }
}

// A page of another account (a client run as nobody) gets one thing from the
// user's instance: the way to an instance of its own account, named by a
// session file of that account and served by a listener of that account.
TEST(ClientScript, AnotherAccountsPageIsSentOnlyToItsOwnInstance) {
  if (!CanActAsNobody()) GTEST_SKIP() << "needs root to act as another account";
  TBridge b;
  const std::string folder = b.Server->INISessionPath();
  ASSERT_TRUE(ForceFolders(folder));
  ::chmod(folder.c_str(), 01777);
  ::chmod(b.Dir.Path().c_str(), 0755);
  TNobodyHolder theirs({"listen", "claim:" + folder + "bob.ini"});
  ASSERT_TRUE(theirs.Ready()) << theirs.Output();
  // Files of nobody that name a port of ours, and the other way round.
  TListener ours;
  const std::string toOurs = folder + "lure.ini";
  b.Dir.Write("sessions/lure.ini", SessionFileText(ours.Port(), ours.Port()));
  ::chown(toOurs.c_str(), kNobody, kNobody);
  TNobodyHolder lure({"hold:" + toOurs});
  ASSERT_TRUE(lure.Ready()) << lure.Output();
  auto mine = CreateSessionFile(folder + "alice.ini", SessionFileText(ours.Port(), ours.Port()));
  ASSERT_TRUE(mine);
  auto theirsInOurs = CreateSessionFile(folder + "mixed.ini", SessionFileText(theirs.Port(), theirs.Port()));
  ASSERT_TRUE(theirsInOurs);

  const struct {
    const char* Target;
    std::string Nobody;  // what nobody's page gets
    std::string Own;     // what the user's own page gets
  } cases[] = {
      {"?sessionid=bob", Reload(theirs.Port()), Reload()},
      {"?sessionid=lure", Reload(), Reload()},
      {"?sessionid=alice", Reload(), Reload(ours.Port())},
      {"?sessionid=mixed", Reload(), Reload()},
      // Never "online" for another account, whatever its page names.
      {"?sessionid=S-1", Reload(), ""},
      {"?sessionid=@NULL", Reload(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    const THttpReply r = GetAsNobody(b.Port, std::string("/files/QLSIGN.JS") + c.Target);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, c.Nobody);
    if (!c.Own.empty()) EXPECT_EQ(b.Get(std::string("/files/QLSIGN.JS") + c.Target).Body, c.Own);
  }
  // Without a session id, the plain script, as any page gets it; its
  // commands are then refused.
  const THttpReply plain = GetAsNobody(b.Port, "/files/QLSIGN.JS");
  EXPECT_EQ(plain.Status, 200);
  EXPECT_NE(plain.Body.find("function Qlsign"), std::string::npos);
  EXPECT_EQ(plain.Body.find(kOnline), std::string::npos);
  // Nothing else of the server opens to it.
  EXPECT_EQ(GetAsNobody(b.Port, "/version").Status, 403);
  EXPECT_EQ(GetAsNobody(b.Port, "/files/memory/document.pdf").Status, 403);
}

TqlxBytes Bytes(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }

TEST(MemoryFiles, ServedWhenHeldAndNotFoundOtherwise) {
  TBridge b;
  b.Fake->Document = Bytes(std::string("%PDF-doc\0\xff", 10));
  b.Fake->SignedDocument = Bytes("%PDF-signed");
  b.Fake->SpecimensFile = Bytes("PK-zip");
  b.Fake->Specimens = {{Bytes("BM-one"), Bytes("JPG-one"), true},
                       {Bytes("BM-two"), Bytes("JPG-two"), true}};
  const struct {
    const char* Path;
    int Status;
    std::string Body, Type;
  } cases[] = {
      {"/files/memory/document.pdf", 200, std::string("%PDF-doc\0\xff", 10), "application/pdf"},
      {"/files/MEMORY/SignedDocument.PDF", 200, "%PDF-signed", "application/pdf"},
      {"/files/memory/signeddocumentflat.pdf", 404, "", ""},
      {"/files/memory/specimens.zip", 200, "PK-zip", "application/zip"},
      {"/files/memory/Signature1.bmp", 200, "BM-one", "image/x-ms-bmp"},
      {"/files/memory/signature2.BMP", 200, "BM-two", "image/x-ms-bmp"},
      {"/files/memory/Signature0.bmp", 404, "", ""},
      {"/files/memory/Signature3.bmp", 404, "", ""},
      {"/files/memory/Photo2.jpg", 200, "JPG-two", "image/jpeg"},
      {"/files/memory/Photo99999999999.jpg", 404, "", ""},
      {"/files/memory/other.pdf", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const THttpReply r = b.Get(c.Path);
    EXPECT_EQ(r.Status, c.Status);
    if (c.Status != 200) continue;
    EXPECT_TRUE(r.Body == c.Body);
    EXPECT_EQ(r.Headers.Get("Content-Length"), std::to_string(c.Body.size()));
    EXPECT_EQ(r.Headers.Get("Content-Type"), c.Type);
    EXPECT_EQ(r.Headers.Get("Access-Control-Allow-Origin"), "*");
    // Whatever bytes a page loaded, they never run as a page of ours.
    EXPECT_EQ(r.Headers.Get("Content-Security-Policy"), "sandbox; default-src 'none'");
    EXPECT_EQ(r.Headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Headers.Get("Content-Disposition"), "");
  }
}

// A name that only contains an item's name, in whatever folder or with
// whatever ending, is no item: its type would be the ending's.
TEST(MemoryFiles, OnlyTheExactNamesAreItems) {
  TBridge b;
  b.Fake->Document = Bytes("<html><script>alert(1)</script>");
  b.Fake->Specimens = {{Bytes("BM-one"), Bytes("JPG-one"), true}};
  for (const char* path : {"/files/memory/document.pdf.html", "/files/memory/document.pdf.svg",
                           "/files/memory/document.pdf.txt", "/files/memory/document.pdf/x.js",
                           "/files/memory/xdocument.pdf", "/files/sub/memory/document.pdf",
                           "/files/memory/Signature1.bmp.html", "/files/memory/Signature1x.bmp",
                           "/files/memory/memory/Photo1.jpg", "/files/memorydocument.pdf",
                           "/files/QLSIGN.JS.html", "/files/QLSIGN.JSX", "/files/xQLSIGN.JS"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(b.Get(path).Status, 404);
  }
  EXPECT_TRUE(b.Fake->Calls().empty()) << "no name above reached the component";
  // The item itself goes out as what it is: a document to show or download.
  const THttpReply r = b.Get("/files/memory/document.pdf");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "application/pdf");
}

// A specimen number of any length is read in one pass and names no specimen
// beyond the count (a pattern matcher had run out of stack on such a name;
// over the wire the engine refuses so long a target first).
TEST(MemoryFiles, ASpecimenNumberOfThirtyThousandDigitsIsNoItem) {
  TBridge b("", false);
  b.Fake->Specimens = {{Bytes("BM-one"), Bytes("JPG-one"), true}};
  const std::string digits(30000, '7');
  for (const std::string& name : {"Signature" + digits + ".bmp", "Photo" + digits + ".jpg"}) {
    TRequest request;
    request.Headers.Add("Host", "127.0.0.1:1");
    TResponse response;
    bool handled = false;
    const TMissingFileSource source{*b.Server, "S-1", b.Dir.Path() + "sessions/", b.Manager.get()};
    ServeMissingFile(source, request, handled, b.Server->FilesDir() + "memory/" + name, response);
    EXPECT_FALSE(handled) << name.substr(0, 12);
  }
}

// An administrator's table that gives an item's extension a type a browser
// runs makes it a download, still in the sandbox.
TEST(MemoryFiles, AnItemOfAScriptableTypeIsADownload) {
  TBridge b("[MIME]\r\n.pdf=text/html\r\n");
  b.Fake->Document = Bytes("<html><script>alert(1)</script>");
  const THttpReply r = b.Get("/files/memory/document.pdf");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "text/html");
  EXPECT_EQ(r.Headers.Get("Content-Disposition"), "attachment");
  EXPECT_EQ(r.Headers.Get("Content-Security-Policy"), "sandbox; default-src 'none'");
}

TEST(MemoryFiles, OtherNamesAskNothingOfTheComponent) {
  TBridge b;
  EXPECT_EQ(b.Get("/files/nothing.pdf").Status, 404);
  EXPECT_EQ(b.Get("/files/QLSIGN.JS").Status, 200);
  // The fake records its calls, so an empty list shows that both the 404 and the script were
  // settled without the component.
  EXPECT_TRUE(b.Fake->Calls().empty());
}

// The same path turns from 200 to 404, so the server may not keep a copy of a document it has
// served.
TEST(MemoryFiles, EmptiedMemoryGivesNotFound) {
  TBridge b;
  b.Fake->Document = Bytes("%PDF");
  ASSERT_EQ(b.Get("/files/memory/document.pdf").Status, 200);
  EXPECT_EQ(HttpGet(b.Port, "/clearmemory").Status, 200);
  EXPECT_EQ(b.Get("/files/memory/document.pdf").Status, 404);
}

// A failing component must be told apart from empty memory: status 500 with its message, not 404.
TEST(MemoryFiles, ComponentFailureIsAnError) {
  TBridge b;
  b.Fake->Document = Bytes("%PDF");
  b.Fake->FailOn("Memory.GetDocumentBuffer", "memory unreadable");
  const THttpReply r = b.Get("/files/memory/document.pdf");
  EXPECT_EQ(r.Status, 500);
  EXPECT_NE(r.Body.find("memory unreadable"), std::string::npos);
}

TEST(MemoryFiles, ReadWhileACommandWaitsForTheSigner) {
  TBridge b;
  b.Fake->Document = Bytes("%PDF-now");
  b.Fake->BlockOn("Core.Version");
  // The request needs its own thread, since it gets no reply until the component is released.
  auto command = std::async(std::launch::async, [&] { return HttpGet(b.Port, "/version"); });
  // Without this wait the reads below could run before the command reaches the component and would
  // prove nothing.
  ASSERT_TRUE(b.Fake->WaitUntilBlocked("Core.Version"));
  EXPECT_EQ(b.Get("/files/memory/document.pdf").Body, "%PDF-now");
  EXPECT_EQ(b.Get("/files/QLSIGN.JS").Status, 200);
  // Must come before command.get(), which would otherwise wait forever.
  b.Fake->ReleaseAll();
  EXPECT_EQ(command.get().Status, 200);
}

TEST(ClientScript, EmbeddedTemplateIsEightBitTextWithThePlaceholders) {
  const std::string_view js = qlres::Find("QLSIGN.JS");
  ASSERT_FALSE(js.empty());
  // Read as unsigned char so that bytes from 128 up compare as large numbers and fail, whatever
  // the sign of char. Tabs fail too.
  for (unsigned char c : js) ASSERT_TRUE(c == '\n' || c == '\r' || (c >= 32 && c < 127));
  EXPECT_NE(js.find("\"<%PROTOCOL%>://<%HOST%>/version\""), std::string_view::npos);
}

}  // namespace
