// What a page can make the built-in component read or send: only regular
// files of a bounded size, fetches that end and hold what they declare, never
// the server's own port, and no line breaks in outgoing header values.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "component/BuiltinComponent.h"
#include "component/HttpClient.h"
#include "component/HttpTransport.h"
#include "server/HTTPServerBase.h"
#include "support/TestHttp.h"

namespace {

// Builds a core over `dir` and hands back just its memory object; the factory and core are
// temporaries, so the returned pointer has to be usable without them. Leaving out `limits` gives
// the default bounds.
std::shared_ptr<IqlxMemory> Memory(const TTempDir& dir, const TDocumentLimits& limits = {}) {
  TBuiltinOptions o;
  o.ProgramFolder = dir.Path();
  o.DataFolder = dir.Path() + "data/";
  o.Limits = limits;
  return CreateBuiltinComponentFactory(o)->CreateCore()->Memory();
}

// One connection on 127.0.0.1 answered with `reply` as it is, then closed.
class TOneShot {
 public:
  // Binds to port 0, so the system picks a free port, and reads the number back with getsockname.
  // The socket is already listening before the thread starts, so a client may connect as soon as
  // the constructor returns.
  explicit TOneShot(std::string reply) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 1);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // `reply` is captured by copy because the parameter is gone once the constructor returns,
    // while the thread may still be waiting in accept.
    FThread = std::thread([this, reply] {
      const int c = ::accept(FListen, nullptr, nullptr);
      if (c < 0) return;
      // One read takes in the request; its content does not influence the reply.
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, which then returns without answering.
  // Without it, join would hang in a test where no client ever connects.
  ~TOneShot() {
    ::shutdown(FListen, SHUT_RDWR);
    ::close(FListen);
    FThread.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/doc.pdf"; }

 private:
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
};

TEST(ComponentBounds, LocalDocumentsAreRegularFilesOfBoundedSize) {
  TTempDir dir;
  auto memory = Memory(dir);
  const std::string fifo = dir.Path() + "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.Path() + "big.pdf";
  {
    // One byte past the limit, so the size alone has to cause the refusal.
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(fd, off_t(kMaxDocumentBytes) + 1), 0);  // sparse: no disk used
    ::close(fd);
  }
  const struct {
    std::string Source;
    bool Ok;
    const char* InMessage;
  } cases[] = {
      {dir.Write("doc.pdf", "%PDF-1.4 local"), true, ""},
      {"file://" + dir.Path() + "doc.pdf", true, ""},
      {fifo, false, "Not a regular file"},
      {"/dev/zero", false, "Not a regular file"},
      {"/proc/self/environ", false, "Not a regular file"},
      {"file:///proc/self/status", false, "Not a regular file"},
      {dir.Path(), false, "Not a regular file"},
      {big, false, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source);
    // Fresh for each case, so text left by an earlier refusal cannot satisfy the search below.
    std::string message;
    // A FIFO without a writer would block a reader that opened it blocking.
    EXPECT_EQ(memory->LoadDocumentFromFile(c.Source, -1, message), c.Ok);
    EXPECT_NE(message.find(c.InMessage), std::string::npos) << message;
  }
}

TEST(ComponentBounds, FetchesHoldWhatTheyDeclareAndNeverCallTheOwnServer) {
  TTempDir dir;
  auto memory = Memory(dir);
  std::string message;
  {
    // Declares 100 bytes but sends 10 and closes; the missing 90 must turn the load into a failure
    // instead of a truncated document.
    TOneShot shortBody("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n%PDF-short");
    EXPECT_FALSE(memory->LoadDocumentFromFile(shortBody.Url(), -1, message));
    EXPECT_NE(message.find("ended before its length"), std::string::npos) << message;
  }
  {
    // Only four body bytes follow. Getting "too large" and not "ended before its length" shows
    // that the declared length is judged first.
    TOneShot huge("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxDocumentBytes + 1) + "\r\n\r\n%PDF");
    EXPECT_FALSE(memory->LoadDocumentFromFile(huge.Url(), -1, message));
    EXPECT_NE(message.find("too large"), std::string::npos) << message;
  }
  // The process's own server: its commands refused at once instead of waiting
  // for themselves, its static files fetched as any other.
  TTempDir root;
  // Port 0 lets the system choose, so the real number is known only from BoundPorts once the
  // server is active. The configuration must be loaded before SetActive.
  root.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n");
  root.Write("files/doc.pdf", "%PDF own");
  THTTPServerBase server(root.Path());
  server.LoadConfig("Setting.ini");
  server.SetActive(true);
  const std::string port = std::to_string(server.BoundPorts().at(0));
  // Three spellings of the loopback host with the same port. The path decides the outcome:
  // /version is refused, a file below /files/ is fetched. The IPv6 address needs its brackets to
  // keep its colons apart from the port.
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(memory->LoadDocumentFromFile("http://" + host + ":" + port + "/version", -1, message));
    EXPECT_NE(message.find("this server itself"), std::string::npos) << message;
    EXPECT_TRUE(memory->LoadDocumentFromFile("http://" + host + ":" + port + "/files/doc.pdf", -1, message))
        << message;
  }
  server.SetActive(false);
}

TEST(ComponentBounds, LimitsAreReadFromTheSettings) {
  // 64 bits wide, so that 4096 * kMiB (4294967296) does not overflow.
  constexpr uint64_t kMiB = 1024 * 1024;
  // Each setting falls back on its own: with only MaxDocumentMB=4096 the fetch limit stays at 512
  // MiB and the timeout at 60000 ms. Numbers may be hexadecimal, so 0x10 gives 16 MiB, and a
  // setting may raise a limit above its default.
  const struct {
    const char* Lines;
    uint64_t Local, Fetch;
    long long TimeOutMs;
  } cases[] = {
      {"", 512 * kMiB, 512 * kMiB, 60000},
      {"MaxDocumentMB=8\r\nMaxFetchMB=0x10\r\nFetchTimeOut=2500\r\n", 8 * kMiB, 16 * kMiB, 2500},
      {"MaxDocumentMB=4096\r\n", 4096 * kMiB, 512 * kMiB, 60000},
      // Nothing that would switch a bound off or make it nonsense.
      {"MaxDocumentMB=0\r\nMaxFetchMB=-1\r\nFetchTimeOut=soon\r\n", 512 * kMiB, 512 * kMiB, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    TTempDir dir;
    const TDocumentLimits limits =
        ReadDocumentLimits(dir.Write("Setting.ini", std::string("[HTTPSERVER]\r\n") + c.Lines));
    EXPECT_EQ(limits.MaxLocalBytes, c.Local);
    EXPECT_EQ(limits.MaxFetchBytes, c.Fetch);
    EXPECT_EQ(limits.FetchTimeOut.count(), c.TimeOutMs);
  }
}

TEST(ComponentBounds, SmallerLimitsFromTheSettingsApply) {
  TTempDir dir;
  TDocumentLimits limits;
  limits.MaxLocalBytes = 1024 * 1024;
  limits.MaxFetchBytes = 1024 * 1024;
  // Keeps the wait for the silent server below to about a second instead of the default minute.
  limits.FetchTimeOut = std::chrono::milliseconds(1000);
  auto memory = Memory(dir, limits);
  std::string message;
  // The limit is inclusive: 1048576 bytes load, 1048577 do not.
  EXPECT_TRUE(memory->LoadDocumentFromFile(dir.Write("fits.pdf", std::string(1024 * 1024, 'x')), -1, message));
  EXPECT_FALSE(memory->LoadDocumentFromFile(dir.Write("big.pdf", std::string(1024 * 1024 + 1, 'x')), -1, message));
  EXPECT_NE(message.find("too large"), std::string::npos) << message;
  {
    // Without a Content-Length the size is unknown up front, so the limit has to be applied to the
    // bytes as they arrive.
    TOneShot big("HTTP/1.1 200 OK\r\n\r\n" + std::string(1024 * 1024 + 1, 'x'));
    EXPECT_FALSE(memory->LoadDocumentFromFile(big.Url(), -1, message));
    EXPECT_NE(message.find("too large"), std::string::npos) << message;
  }
  // A server that takes the connection and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes the handshake for queued connections even though accept is not called, so
  // the client connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_FALSE(memory->LoadDocumentFromFile("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/doc.pdf", -1,
                                            message));
  EXPECT_NE(message.find("Timed out"), std::string::npos) << message;
  ::close(silent);
}

TEST(ComponentBounds, UploadHeaderValuesWithLineBreaksAreRefused) {
  TBuiltinHttpClient client;
  // Would answer 200 to a request that got through, in which case no exception would be thrown and
  // the test would fail.
  TOneShot never("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const TqlxBytes doc{'%', 'P', 'D', 'F'};
  // The break sits in turn in the file name, the form field, the SOAP action and the content type.
  // The field case uses a bare LF, which must be refused just like CR LF.
  const struct {
    const char *File, *Field, *Action, *Type;
  } cases[] = {
      {"a.pdf\r\nX-Evil: 1", "", "", ""},
      {"a.pdf", "f\nX-Evil: 1", "", ""},
      {"a.pdf", "", "urn:a\r\nX-Evil: 1", "<x/>"},
      {"a.pdf", "", "urn:a", "text/xml\r\nX-Evil: 1"},
  };
  for (const auto& c : cases) {
    // A non-empty Type also supplies a request template, which makes the upload a SOAP request,
    // where the action and type are sent as headers. The first two cases stay multipart forms.
    EXPECT_THROW(client.UploadBuffer(doc, never.Url(), c.File, c.Field, *c.Type ? "<%FILE%>" : "", c.Action,
                                     c.Type, umPost),
                 EOleException);
    EXPECT_NE(client.LastMessage().find("line break"), std::string::npos);
  }
}

}  // namespace
