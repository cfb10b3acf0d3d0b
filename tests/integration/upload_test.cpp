// The "/upload" endpoint of the bridge over real loopback sockets: the reply
// object, the files in FilesDir, bad bodies and refused names, cut-off
// transfers, chunked bodies, and uploads answered while a command waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "Imports/QLComManager.h"
#include "bridge/QlHTTPServer.h"
#include "common/UploadMark.h"
#include "support/FakeComponent.h"
#include "support/ProgramProcess.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {

const std::string kType = "multipart/form-data; boundary=----b0und";

std::string Field(const std::string& name, const std::string& value) {
  return "------b0und\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}
std::string FilePart(const std::string& file, const std::string& data) {
  return "------b0und\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + file +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
const std::string kEnd = "------b0und--\r\n";

// A bridge server on an ephemeral loopback port over a program folder.
struct TBridge {
  TTempDir Dir;
  std::shared_ptr<TFakeComponent> Fake = TFakeComponent::Create();
  std::unique_ptr<TQLComManager> Manager;
  std::unique_ptr<TQlHTTPServer> Server;
  int Port = 0;

  explicit TBridge(const std::string& sections = "") {
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nFilesDir=files\r\n" + sections);
    Manager = std::make_unique<TQLComManager>(Fake->Factory());
    Server = std::make_unique<TQlHTTPServer>(Dir.Path(), Dir.Path() + "sessions/");
    Server->LoadConfig("Setting.ini");
    Server->SetComManager(Manager.get());
    Server->SetActive(true);
    Port = Server->BoundPorts().at(0);
  }
  ~TBridge() { Server->SetActive(false); }

  std::string Files() const { return Server->FilesDir(); }

  THttpReply Post(const std::string& body, const std::string& type = kType) const {
    THttpCall c;
    c.Method = "POST";
    c.Target = "/upload";
    c.ContentType = type;
    c.Body = body;
    return HttpRequest(Port, c);
  }

  // Names in FilesDir, to see that nothing was left behind.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Files())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

nlohmann::json Parse(const THttpReply& r) { return nlohmann::json::parse(r.Body); }

// A file as an earlier upload left it: with the upload mark.
void WriteUpload(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::setxattr(path.c_str(), kUploadMarkName, "1", 1, 0), 0) << path;
}

bool Marked(const std::string& path) { return ::getxattr(path.c_str(), kUploadMarkName, nullptr, 0) >= 0; }

TEST(Upload, ReplyListsStoredFilesAtTheirPartPositions) {
  TBridge b;
  const std::string dir = b.Files();
  struct {
    const char* Label;
    std::string Body;
    nlohmann::json Files;
    std::vector<std::pair<std::string, std::string>> Stored;  // name, content
  } cases[] = {
      {"plain field before a file", Field("note", "x") + FilePart("a.txt", "AAA") + kEnd,
       {nullptr, {{"file", dir + "a.txt"}}}, {{"a.txt", "AAA"}}},
      {"file before a plain field", FilePart("b.txt", "BB") + Field("note", "x") + kEnd,
       {{{"file", dir + "b.txt"}}}, {{"b.txt", "BB"}}},
      {"plain fields only", Field("a", "1") + Field("b", "2") + kEnd, nlohmann::json::array(), {}},
      {"windows path and colon",
       FilePart("C:\\Users\\me\\r:1.pdf", "%PDF") + kEnd, {{{"file", dir + "r_1.pdf"}}},
       {{"r_1.pdf", "%PDF"}}},
      {"name not valid UTF-8", FilePart("caf\xE9 \xFF.txt", "L1") + kEnd,
       {{{"file", dir + "caf\xC3\xA9 \xC3\xBF.txt"}}}, {{"caf\xC3\xA9 \xC3\xBF.txt", "L1"}}},
      {"one file name twice", FilePart("same.txt", "one") + FilePart("same.txt", "two") + kEnd,
       {{{"file", dir + "same.txt"}}, {{"file", dir + "same.txt"}}}, {{"same.txt", "two"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const THttpReply r = b.Post(c.Body);
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(Parse(r), (nlohmann::json{{"files", c.Files}, {"success", true}}));
    EXPECT_EQ(r.Body.find("\"files\""), 1u) << "files comes first";
    for (const auto& [name, content] : c.Stored) {
      EXPECT_EQ(ReadFile(dir + name), content);
      EXPECT_EQ(fs::status(dir + name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
    }
    // Every file named in the reply is there under exactly that name.
    const auto reply = Parse(r);
    for (const auto& f : reply["files"]) {
      if (!f.is_null()) {
        EXPECT_TRUE(fs::exists(f["file"].get<std::string>())) << f.dump();
      }
    }
  }
  // The paths go out with the solidus escaped, in the engine's text/html.
  const THttpReply r = b.Post(FilePart("e.txt", "") + kEnd);
  EXPECT_NE(r.Body.find("e.txt"), std::string::npos);
  for (std::size_t i = r.Body.find('/'); i != std::string::npos; i = r.Body.find('/', i + 1))
    EXPECT_EQ(r.Body[i - 1], '\\') << r.Body;
  EXPECT_EQ(r.Headers.Get("Content-Type"), "text/html; charset=ISO-8859-1");
  EXPECT_EQ(r.Headers.Get("Access-Control-Allow-Origin"), "*");
}

TEST(Upload, WithoutBodyAnswersFailure) {
  TBridge b;
  EXPECT_EQ(HttpGet(b.Port, "/upload").Body, "{\"success\":false}");
  EXPECT_EQ(b.Post("").Body, "{\"success\":false}");
  EXPECT_EQ(HttpGet(b.Port, "/UPLOAD").Body, "{\"success\":false}");
}

TEST(Upload, BadBodiesAndRefusedNamesFailWithTheirReason) {
  TBridge b("[CGI]\r\n.php=/usr/bin/php-cgi\r\n[ISAPI]\r\n.qlx=mod.dll\r\n");
  fs::create_directory(b.Files() + "sub");
  struct {
    const char* Label;
    std::string Type, Body, Message;
  } cases[] = {
      {"not multipart", "text/plain", "hello", "not a multipart form"},
      {"boundary in other letter case", kType,
       "------B0UND\r\n\r\nx\r\n------B0UND--\r\n", "opening the multipart form"},
      {"part header without an end", kType, "------b0und\r\nContent-Disposition: form-data",
       "inside a part header"},
      {"file name of a folder", kType, FilePart("sub", "x") + kEnd, "Cannot create file"},
      {"CGI extension", kType, FilePart("run.PHP", "<?php") + kEnd, "\".PHP\" run as programs"},
      {"ISAPI extension", kType, FilePart("x.qlx", "MZ") + kEnd, "run as programs"},
      {"dot dot", kType, FilePart("..", "x") + kEnd, "Cannot create file"},
      {"client script", kType, FilePart("C:\\web\\QlSign.js", "alert(1)") + kEnd,
       "client script of this server cannot be replaced"},
      {"script", kType, FilePart("app.JS", "evil()") + kEnd, "would run as scripts of the pages"},
      {"module", kType, FilePart("a.mjs", "export{}") + kEnd, "would run as scripts of the pages"},
      {"name of an upload in progress", kType, FilePart("~~UPLOAD-1.part", "x") + kEnd,
       "kept for uploads in progress"},
      {"the server's own page", kType, FilePart("index.html", "<script>evil()</script>") + kEnd,
       "no upload stored has this name"},
      {"a link of the server's own", kType, FilePart("link.pdf", "x") + kEnd, "no upload stored"},
  };
  b.Dir.Write("files/index.html", "own page");
  fs::create_symlink(b.Files() + "index.html", b.Files() + "link.pdf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const THttpReply r = b.Post(c.Body, c.Type);
    EXPECT_EQ(r.Status, 500);
    EXPECT_NE(r.Body.find(c.Message), std::string::npos) << r.Body;
  }
  EXPECT_EQ(b.Listing(), (std::vector<std::string>{"index.html", "link.pdf", "sub"}));
  EXPECT_EQ(ReadFile(b.Files() + "index.html"), "own page");
  EXPECT_EQ(HttpGet(b.Port, "/upload").Status, 200) << "still serving";
}

TEST(Upload, FilesOfEarlierPartsStayWhenALaterOneFails) {
  TBridge b;
  fs::create_directory(b.Files() + "dir");
  const THttpReply r = b.Post(FilePart("first.bin", "1st") + FilePart("dir", "2nd") + kEnd);
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body.rfind("Cannot create file \"" + b.Files() + "dir\"", 0), 0u) << r.Body;
  EXPECT_EQ(ReadFile(b.Files() + "first.bin"), "1st");
  EXPECT_EQ(b.Listing(), (std::vector<std::string>{"dir", "first.bin"}));
}

// A file size limit on this process for as long as it lives, as a full disk.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) : FOldSignal(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &FSaved);
    rlimit small = FSaved;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FSaved);
    std::signal(SIGXFSZ, FOldSignal);
  }

 private:
  void (*FOldSignal)(int);
  rlimit FSaved{};
};

// The write that fails on the writer's thread (the part is larger than two of
// its buffers, the limit falls in the second) ends the upload with its
// reason; the earlier complete file is stored and nothing of the failed one.
TEST(Upload, WriteFailureOfALargePartIsReported) {
  TBridge b;
  THttpReply r;
  {
    TFileSizeLimit limit(300 << 10);
    r = b.Post(FilePart("first.bin", "1st") + FilePart("big.bin", std::string(600 << 10, 'b')) + kEnd);
  }
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body.rfind("Cannot write file \"" + b.Files() + "big.bin\". " + std::strerror(EFBIG), 0), 0u) << r.Body;
  EXPECT_EQ(b.Listing(), std::vector<std::string>{"first.bin"});
}

TEST(Upload, MissingFilesFolderIsAFileThatCannotBeCreated) {
  TBridge b;
  fs::remove_all(b.Files());
  const THttpReply r = b.Post(FilePart("a.txt", "x") + kEnd);
  EXPECT_EQ(r.Status, 500);
  EXPECT_NE(r.Body.find("Cannot create file"), std::string::npos) << r.Body;
}

// A connection to the server on 127.0.0.1.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Sends the request head and part of the body, then closes the sending side.
std::string SendCutOff(int port, const std::string& head, const std::string& body) {
  const int fd = ConnectLoopback(port);
  const std::string all = head + body;
  EXPECT_EQ(::send(fd, all.data(), all.size(), 0), ssize_t(all.size()));
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
  ::close(fd);
  return reply;
}

std::string Chunked(const std::string& data, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += piece) {
    const std::string chunk = data.substr(i, piece);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out += size + chunk + "\r\n";
  }
  return out;
}

std::string ManyFiles(int count) {
  std::string body;
  for (int i = 0; i < count; ++i)
    body.append("------b0und\r\nContent-Disposition: form-data; name=\"f\"; filename=\"p")
        .append(std::to_string(i))
        .append(".txt\"\r\n\r\nx\r\n");
  return body + kEnd;
}

// Each body is sent whole or in part, then the sending side closes. A body
// that is cut off, incomplete or refused stores nothing, not even the parts
// that arrived whole, and an older file of the same name stays as it was.
TEST(Upload, IncompleteOrRefusedFormsStoreNothing) {
  // The second part is larger than the writer's buffers, so its writes are
  // under way on their own thread when the body stops.
  const std::string form = FilePart("whole.txt", "done") + FilePart("keep.bin", std::string(9 << 20, 'c'));
  const std::string complete = form + kEnd;
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct {
    const char* Label;
    std::string Settings, Framing, Body, Status, Message;
  } cases[] = {
      {"shorter than its Content-Length", "", "Content-Length: " + std::to_string(form.size() + 100000) + "\r\n",
       form, "500", "ended after"},
      {"chunked, cut inside a chunk", "", chunked, Chunked(complete, 65536).substr(0, 7 << 20), "400",
       "ended early"},
      {"chunked, cut before the last chunk", "", chunked, Chunked(complete, 65536), "400", "ended early"},
      {"no closing delimiter", "", "Content-Length: " + std::to_string(form.size()) + "\r\n", form, "500",
       "closing delimiter"},
      {"chunked, no closing delimiter", "", chunked, Chunked(form, 65536) + "0\r\n\r\n", "500",
       "closing delimiter"},
      {"more file parts than the default allows", "", "Content-Length: " + std::to_string(ManyFiles(1001).size()) + "\r\n",
       ManyFiles(1001), "500", "more than 1000 files"},
      {"more file parts than the setting allows", "MaxUploadFiles=2\r\n",
       "Content-Length: " + std::to_string(ManyFiles(3).size()) + "\r\n", ManyFiles(3), "500",
       "more than 2 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TBridge b(c.Settings);
    WriteUpload(b.Files() + "keep.bin", "old");
    const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kType +
                             "\r\n" + c.Framing + "\r\n";
    const std::string reply = SendCutOff(b.Port, head, c.Body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.Status, 0), 0u) << reply;
    EXPECT_NE(reply.find(c.Message), std::string::npos) << reply;
    EXPECT_EQ(b.Listing(), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(ReadFile(b.Files() + "keep.bin"), "old");
  }
  // Up to the limit, every file is stored.
  TBridge b("MaxUploadFiles=2\r\n");
  const THttpReply r = b.Post(ManyFiles(2));
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(b.Listing(), (std::vector<std::string>{"p0.txt", "p1.txt"}));
  TBridge d;
  EXPECT_EQ(d.Post(ManyFiles(1000)).Status, 200);
  EXPECT_EQ(d.Listing().size(), 1000u);
}

// A files folder that is, or holds, the program folder would let a page
// replace the program's settings; real paths decide, so a link is no way round.
TEST(Upload, RefusedWhenTheFilesFolderHoldsTheProgramFolder) {
  TTempDir outer;
  const std::string program = outer.Path() + "prog/";
  fs::create_directories(program);
  fs::create_directory_symlink(program, outer.Path() + "link");
  struct {
    const char* Label;
    std::string FilesDir;
    bool Refused;
  } cases[] = {
      {"the program folder", ".", true},
      {"its parent", "..", true},
      {"a link to the program folder", outer.Path() + "link", true},
      {"a folder inside it", "files", false},
      {"a folder beside it", outer.Path() + "beside", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    std::ofstream(program + "Setting.ini")
        << "[HTTPSERVER]\r\nDefaultPort=0\r\nFilesDir=" << c.FilesDir << "\r\n";
    TQlHTTPServer server(program, program + "sessions/");
    server.LoadConfig("Setting.ini");
    server.SetActive(true);
    THttpCall call;
    call.Method = "POST";
    call.Target = "/upload";
    call.ContentType = kType;
    call.Body = FilePart("Setting.ini", "[HTTPSERVER]\r\nOriginCheck=0\r\n") + kEnd;
    const THttpReply r = HttpRequest(server.BoundPorts().at(0), call);
    server.SetActive(false);
    const std::string stored = server.FilesDir() + "Setting.ini";
    if (c.Refused) {
      EXPECT_EQ(r.Status, 500);
      EXPECT_NE(r.Body.find("is or contains the program folder"), std::string::npos) << r.Body;
      EXPECT_EQ(ReadFile(program + "Setting.ini").find("OriginCheck"), std::string::npos);
      EXPECT_FALSE(fs::exists(outer.Path() + "Setting.ini"));
    } else {
      EXPECT_EQ(r.Status, 200) << r.Body;
      EXPECT_NE(ReadFile(stored).find("OriginCheck"), std::string::npos);
      fs::remove(stored);
    }
  }
}

// Every stored file carries the mark, whatever its type, and is served as a
// page's content: in a sandbox, never sniffed, a download where a browser
// would run it; the server's own files are served as before, its HTML pages
// unframeable. The mark is the file's: a new server over the folder sees it.
TEST(Upload, StoredFilesAreServedInASandboxAcrossRestarts) {
  TBridge b;
  const std::string xhtml =
      "<?xml version=\"1.0\"?><x xmlns:h=\"http://www.w3.org/1999/xhtml\"><h:script>evil()</h:script></x>";
  const struct {
    const char* Name;
    std::string Content;
    const char* Disposition;
  } files[] = {
      {"invoice.xml", xhtml, "attachment"},
      // Not in the built-in table: application/octet-stream, which no browser shows.
      {"logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"evil()\"/>", "inline"},
      {"page.html", "<script>evil()</script>", "attachment"},
      {"style.xsl", "<xsl:stylesheet/>", "attachment"},
      {"signed.p7m", std::string("0\x82\x01\0", 4), "inline"},
      {"doc.pdf", "%PDF-1.7", "inline"},
      {"note.txt", "<script>evil()</script>", "inline"},
  };
  std::string body;
  for (const auto& f : files) body += FilePart(f.Name, f.Content);
  ASSERT_EQ(b.Post(body + kEnd).Status, 200);
  b.Dir.Write("files/own.html", "<p>own</p>");
  b.Dir.Write("files/own.xml", "<own/>");

  auto check = [&](int port) {
    for (const auto& f : files) {
      SCOPED_TRACE(f.Name);
      EXPECT_TRUE(Marked(b.Files() + f.Name));
      const THttpReply r = HttpGet(port, std::string("/files/") + f.Name);
      EXPECT_EQ(r.Status, 200);
      EXPECT_TRUE(r.Body == f.Content) << "served byte for byte";
      EXPECT_EQ(r.Headers.Get("Content-Security-Policy"), "sandbox; default-src 'none'");
      EXPECT_EQ(r.Headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.Headers.Get("Content-Disposition"), f.Disposition);
      EXPECT_EQ(r.Headers.Get("X-Frame-Options"), "");
    }
    const THttpReply page = HttpGet(port, "/files/own.html");
    EXPECT_EQ(page.Headers.Get("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(page.Headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.Headers.Get("Content-Disposition"), "inline");
    const THttpReply data = HttpGet(port, "/files/own.xml");
    EXPECT_EQ(data.Headers.Get("Content-Security-Policy"), "");
    EXPECT_EQ(data.Headers.Get("Content-Disposition"), "inline");
  };
  check(b.Port);
  b.Server->SetActive(false);
  TQlHTTPServer again(b.Dir.Path(), b.Dir.Path() + "sessions/");
  again.LoadConfig("Setting.ini");
  again.SetActive(true);
  check(again.BoundPorts().at(0));
  again.SetActive(false);
}

// The file an upload writes while its body arrives is never served, nor is
// any file of such a name.
TEST(Upload, PartFilesAreNeverServed) {
  TBridge b;
  b.Dir.Write("files/~~upload-planted.part", "planted");
  EXPECT_EQ(HttpGet(b.Port, "/files/~~upload-planted.part").Status, 404);

  const std::string head = FilePart("slow.txt", "");
  // Half of it is more than the parser reads at once.
  const std::string content(4 << 20, 's');
  const std::string body = head.substr(0, head.size() - 2) + content + "\r\n" + kEnd;
  const int fd = ConnectLoopback(b.Port);
  const std::string start = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kType +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body.substr(0, body.size() / 2);
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
  std::string part;
  for (int wait = 0; wait < 1000 && part.empty(); ++wait) {
    for (const auto& name : b.Listing())
      if (name.rfind("~~upload-", 0) == 0 && name != "~~upload-planted.part") part = name;
    if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(part.empty()) << "the upload writes its part file";
  for (const char* method : {"GET", "HEAD"}) {
    THttpCall c;
    c.Method = method;
    c.Target = "/files/" + part;
    EXPECT_EQ(HttpRequest(b.Port, c).Status, 404) << method;
  }
  const std::string rest = body.substr(body.size() / 2);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  std::string reply;
  char buf[4096];
  while (reply.find("\"success\":true") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, std::size_t(n));
  }
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_TRUE(HttpGet(b.Port, "/files/slow.txt").Body == content);
}

// Where the file system keeps no extended attributes (ramfs here), a stored
// file could not be told from the server's own: uploads are refused.
TEST(Upload, AFileSystemWithoutMarksStoresNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const int port = FreeLoopbackPort();
  TProgramFolder program("DefaultPort=" + std::to_string(port) + "\r\nFilesDir=files\r\n");
  TTempDir data;
  TProgramProcess server("/usr/bin/unshare",
                         {"-m", "sh", "-c", "mount -t ramfs none \"$0\" && exec \"$1\"",
                          program.Path() + "files", program.Program()},
                         {"DISPLAY=", "WAYLAND_DISPLAY=", "QUILLORA_DATA_DIR=" + data.Path(),
                          "XDG_CONFIG_HOME=" + data.Path() + "config", "XDG_DATA_HOME=" + data.Path() + "xdg"});
  if (!server.WaitForOutput("listening")) GTEST_SKIP() << "no private mount here: " << server.Output();
  THttpCall c;
  c.Method = "POST";
  c.Target = "/upload";
  c.ContentType = kType;
  c.Body = FilePart("a.txt", "x") + kEnd;
  const THttpReply r = HttpRequest(port, c);
  EXPECT_EQ(r.Status, 500);
  EXPECT_NE(r.Body.find("keeps no extended attributes"), std::string::npos) << r.Body;
  EXPECT_EQ(HttpGet(port, "/files/a.txt").Status, 404);
}

TEST(Upload, ChunkedLargeBinaryLandsByteForByte) {
  TBridge b;
  std::string data(12 * 1024 * 1024 + 7, '\0');
  std::mt19937 rng(3);
  for (char& c : data) c = char(rng());
  // Lines that look like the delimiter, inside the content.
  data.replace(1000, 16, "\r\n------b0und \r\n");
  Poco::Net::HTTPClientSession s("127.0.0.1", Poco::UInt16(b.Port));
  Poco::Net::HTTPRequest req("POST", "/upload", Poco::Net::HTTPMessage::HTTP_1_1);
  req.setContentType(kType);
  req.setChunkedTransferEncoding(true);
  std::ostream& out = s.sendRequest(req);
  out << Field("a", "1") << FilePart("big.bin", data) << kEnd;
  Poco::Net::HTTPResponse resp;
  std::ostringstream reply;
  Poco::StreamCopier::copyStream(s.receiveResponse(resp), reply);
  ASSERT_EQ(resp.getStatus(), 200) << reply.str();
  EXPECT_EQ(nlohmann::json::parse(reply.str())["files"][1]["file"], b.Files() + "big.bin");
  EXPECT_TRUE(ReadFile(b.Files() + "big.bin") == data);
}

// A large body is read in large pieces straight from the socket; a request
// that comes on the same connection only after the answer is still seen.
TEST(Upload, LaterRequestOnTheSameConnectionIsAnswered) {
  TBridge b("KeepAlive=1\r\n");
  const std::string body = FilePart("big.bin", std::string((3 << 20) + (200 << 10), 'z')) + kEnd;
  const int fd = ConnectLoopback(b.Port);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto send = [&](const std::string& bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  };
  std::string received;
  char buf[65536];
  send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kType +
       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The first answer is whole once its head and Content-Length bytes are in.
  auto whole = [&] {
    const std::size_t head = received.find("\r\n\r\n");
    const std::size_t length = received.find("Content-Length: ");
    return head != std::string::npos && length < head &&
           received.size() >= head + 4 + std::stoul(received.substr(length + 16, 20));
  };
  while (!whole()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, std::size_t(n));
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
  send("GET /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::size_t first = received.size();
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) received.append(buf, std::size_t(n));
  ::close(fd);
  EXPECT_EQ(received.find("HTTP/1.1 200", first), first) << received;
  EXPECT_NE(received.find("{\"success\":false}", first), std::string::npos) << received;
  EXPECT_TRUE(ReadFile(b.Files() + "big.bin") == std::string((3 << 20) + (200 << 10), 'z'));
}

TEST(Upload, AnsweredWhileACommandWaitsForTheSigner) {
  TBridge b;
  b.Fake->BlockOn("Core.Version");
  auto command = std::async(std::launch::async, [&] { return HttpGet(b.Port, "/version"); });
  ASSERT_TRUE(b.Fake->WaitUntilBlocked("Core.Version"));
  const THttpReply r = b.Post(FilePart("during.txt", "ok") + kEnd);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(ReadFile(b.Files() + "during.txt"), "ok");
  b.Fake->ReleaseAll();
  EXPECT_EQ(command.get().Status, 200);
}

}  // namespace

namespace {

// Descriptors of this process still open on a removed file in `folder`.
int OpenOnRemovedFiles(const std::string& folder) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind(folder, 0) == 0 && target.find(" (deleted)") != std::string::npos) ++n;
  }
  return n;
}

// A replaced file is let go of after the answer, not while the client waits;
// it must still be let go of, every time.
TEST(Upload, ReplacedFilesAreReleased) {
  TBridge b;
  for (int i = 0; i < 100; ++i) {
    const std::string content = "version " + std::to_string(i);
    const THttpReply r = b.Post(FilePart("same.txt", content) + FilePart("same.txt", content + "!") + kEnd);
    ASSERT_EQ(r.Status, 200) << r.Body;
    ASSERT_EQ(ReadFile(b.Files() + "same.txt"), content + "!");
  }
  EXPECT_EQ(b.Listing(), std::vector<std::string>{"same.txt"});
  int open = 0;
  for (int wait = 0; wait < 600 && (open = OpenOnRemovedFiles(b.Files())) > 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(open, 0);
}

}  // namespace
