// HTTP framing over raw sockets: a body the handler leaves unread never
// becomes a request, every head that could be framed two ways (or names no
// host, or two, or a method the server does not implement) is refused with
// its status and the connection closed, and a badly chunked body is refused
// before any handler runs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/HTTPServerBase.h"
#include "support/TestHttp.h"

namespace {

// Answers every request with its document; "/read" reads the body first and
// answers with it, "/nocontent" answers 204.
class TEchoServer : public THTTPServerBase {
 public:
  using THTTPServerBase::THTTPServerBase;
  std::atomic<int> Handled{0};

 protected:
  void HandleRequest(TConnectionContext&, TRequest& req, TResponse& resp) override { Answer(req, resp); }
  void HandleOtherCommand(TConnectionContext&, TRequest& req, TResponse& resp) override { Answer(req, resp); }

 private:
  void Answer(TRequest& req, TResponse& resp) {
    ++Handled;
    if (req.Document == "/nocontent") {
      resp.ResponseNo = 204;
      return;
    }
    if (req.Document == "/read") {
      std::string body(std::istreambuf_iterator<char>(*req.Body), {});
      resp.ContentText = "read:" + body;
      return;
    }
    resp.ContentText = "doc:" + req.Document;
  }
};

struct TFramingFixture {
  TTempDir Dir;
  std::unique_ptr<TEchoServer> Server;
  int Port = 0;
  TFramingFixture() {
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nKeepAlive=1\r\n");
    Server = std::make_unique<TEchoServer>(Dir.Path());
    Server->LoadConfig("Setting.ini");
    Server->SetActive(true);
    Port = Server->BoundPorts().at(0);
  }
};

struct TAnswer {
  int Status = 0;
  TNameValueList Headers;
  std::string Body;
};

// The responses in what a connection received, in order.
std::vector<TAnswer> Answers(const std::string& bytes) {
  std::vector<TAnswer> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t headEnd = bytes.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos || bytes.compare(pos, 5, "HTTP/") != 0) break;
    TAnswer a;
    a.Status = std::stoi(bytes.substr(pos + 9, 3));
    std::size_t line = bytes.find("\r\n", pos) + 2;
    while (line < headEnd + 2) {
      const std::size_t end = bytes.find("\r\n", line);
      const std::string field = bytes.substr(line, end - line);
      const std::size_t colon = field.find(':');
      a.Headers.Add(field.substr(0, colon), field.substr(colon + 2));
      line = end + 2;
    }
    pos = headEnd + 4;
    if (a.Headers.Has("Content-Length")) {
      const std::size_t n = std::stoul(a.Headers.Get("Content-Length"));
      a.Body = bytes.substr(pos, n);
      pos += n;
    } else if (SameText(a.Headers.Get("Transfer-Encoding"), "chunked")) {
      for (;;) {
        const std::size_t end = bytes.find("\r\n", pos);
        const std::size_t n = std::stoul(bytes.substr(pos, end - pos), nullptr, 16);
        pos = end + 2;
        a.Body += bytes.substr(pos, n);
        pos += n + 2;
        if (n == 0) break;
      }
    } else if (a.Status != 204 && a.Status != 304) {
      a.Body = bytes.substr(pos);
      pos = bytes.size();
    }
    out.push_back(std::move(a));
  }
  return out;
}

const std::string kSecond = "GET /second HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
const std::string kSmuggled = "GET /smuggled?p=1234 HTTP/1.1\r\nHost: localhost\r\n\r\n";

std::string Chunked(const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST(Framing, UnreadBodiesNeverBecomeRequests) {
  TFramingFixture f;
  const std::string cl = "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n";
  struct Case {
    const char* label;
    std::string bytes;
    std::vector<std::string> bodies;  // of the answers, in order
  } cases[] = {
      {"length-framed body", "PUT /first HTTP/1.1\r\nHost: localhost\r\n" + cl + "\r\n" + kSmuggled + kSecond,
       {"doc:/first", "doc:/second"}},
      {"chunked body", "POST /first HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           Chunked(kSmuggled) + kSecond,
       {"doc:/first", "doc:/second"}},
      {"body of a GET", "GET /first HTTP/1.1\r\nHost: localhost\r\n" + cl + "\r\n" + kSmuggled + kSecond,
       {"doc:/first", "doc:/second"}},
      {"the same length twice", "PUT /first HTTP/1.1\r\nHost: localhost\r\n" + cl + cl + "\r\n" + kSmuggled + kSecond,
       {"doc:/first", "doc:/second"}},
      {"chunked body the handler reads, with an extension and a trailer",
       "POST /read HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n" + kSecond,
       {"read:hello world", "doc:/second"}},
      // Beyond what is dropped to keep the connection: it closes after the answer.
      {"rest longer than the bound", "PUT /first HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000000\r\n\r\n" +
                                         kSmuggled + kSecond,
       {"doc:/first"}},
      // A client waiting to be told to go on was not told: its body cannot follow.
      {"unread body the client waits to send",
       "PUT /first HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n" + cl + "\r\n" + kSmuggled + kSecond,
       {"doc:/first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string received = RawExchange(f.Port, c.bytes, 20000);
    const auto answers = Answers(received);
    std::vector<std::string> bodies;
    for (const auto& a : answers) bodies.push_back(a.Body);
    EXPECT_EQ(bodies, c.bodies) << received;
    EXPECT_EQ(received.find("smuggled"), std::string::npos);
  }
}

TEST(Framing, AmbiguousHeadsAreRefusedAndTheConnectionCloses) {
  TFramingFixture f;
  const std::string post = "POST /read HTTP/1.1\r\nHost: localhost\r\n";
  const std::string chunkedPost = post + "Transfer-Encoding: chunked\r\n\r\n";
  std::string manyFields = "GET /x HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) manyFields += "X-F" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* label;
    std::string head;
    int status;
  } cases[] = {
      {"Transfer-Encoding with Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"differing lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"a list as length", post + "Content-Length: 1,0\r\n\r\n", 400},
      {"a signed length", post + "Content-Length: +5\r\n\r\nhello", 400},
      {"a negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"folded header line", post + "X-A: 1\r\n  folded\r\nContent-Length: 0\r\n\r\n", 400},
      {"blank in a header name", post + "Content-Length : 5\r\n\r\nhello", 400},
      {"line without a name", post + "not a header\r\n\r\n", 400},
      {"coding after chunked", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"negative chunk size", chunkedPost + "-5\r\nhello\r\n0\r\n\r\n", 400},
      {"huge chunk size", chunkedPost + "fffffffffffffffff1\r\nhello\r\n0\r\n\r\n", 400},
      {"blank before a chunk size", chunkedPost + " 5\r\nhello\r\n0\r\n\r\n", 400},
      {"blank after a chunk size", chunkedPost + "5 \r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size that is no number", chunkedPost + "zz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size line without CR", chunkedPost + "5\nhello\r\n0\r\n\r\n", 400},
      {"chunk longer than its size", chunkedPost + "3\r\nhello\r\n0\r\n\r\n", 400},
      {"unknown version", "GET /x HTTP/9.9\r\nHost: localhost\r\n\r\n", 505},
      {"version 2", "GET /x HTTP/2.0\r\nHost: localhost\r\n\r\n", 505},
      {"malformed version", "GET /x HTTP/1.x\r\nHost: localhost\r\n\r\n", 400},
      {"16 KiB target", "GET /" + std::string(16 * 1024, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"the same Host twice", "GET /x HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n", 400},
      {"no Host", "GET /x HTTP/1.1\r\nX-A: 1\r\n\r\n", 400},
      {"a target naming another host", "GET http://evil.example/x HTTP/1.1\r\nHost: localhost\r\n\r\n", 421},
      {"a target naming another port's host", "GET http://localhost.evil:80/x HTTP/1.1\r\nHost: localhost\r\n\r\n",
       421},
      {"TRACE", "TRACE /x HTTP/1.1\r\nHost: localhost\r\n\r\n", 501},
      {"CONNECT", "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost\r\n\r\n", 501},
      {"PATCH", "PATCH /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nx", 501},
      {"a method in other letters", "get /x HTTP/1.1\r\nHost: localhost\r\n\r\n", 501},
      {"101 header fields", manyFields + "\r\n", 431},
      {"oversized header value", "GET /x HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string received = RawExchange(f.Port, c.head + kSecond, 20000);
    const auto answers = Answers(received);
    ASSERT_EQ(answers.size(), 1u) << received;
    EXPECT_EQ(answers[0].Status, c.status) << received;
    EXPECT_TRUE(SameText(answers[0].Headers.Get("Connection"), "close")) << received;
  }
}

TEST(Framing, OwnHostsInEveryFormAreServed) {
  TFramingFixture f;
  const std::string heads[] = {
      "GET http://localhost:1/x HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET HTTP://127.0.0.1/x?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /x HTTP/1.0\r\n\r\n",
  };
  for (const auto& head : heads) {
    const auto answers = Answers(RawExchange(f.Port, head + kSecond, 20000));
    ASSERT_FALSE(answers.empty()) << head;
    EXPECT_EQ(answers[0].Body, "doc:/x") << head;
  }
}

// A handler may act on a request without reading its body: the framing of a
// chunked body is checked before the handler is called.
TEST(Framing, ABadChunkSizeIsRefusedBeforeAnyHandlerRuns) {
  TFramingFixture f;
  const std::string head = "POST /first HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* label;
    std::string body;
  } cases[] = {
      {"first size", "zz\r\nhello\r\n0\r\n\r\n"},
      {"second size", "5\r\nhello\r\n-1\r\nx\r\n0\r\n\r\n"},
      {"a chunk longer than its size", "3\r\nhello\r\n0\r\n\r\n"},
      {"a size line without CR", "5\nhello\r\n0\r\n\r\n"},
      {"a trailer too large", "0\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int before = f.Server->Handled;
    const auto answers = Answers(RawExchange(f.Port, head + c.body + kSecond, 20000));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Status, 400);
    EXPECT_EQ(f.Server->Handled, before) << "the handler ran";
  }
  // A body that comes in pieces is waited for: nothing runs until its end.
  const int fd = ConnectLoopback(f.Port);
  const std::string first = head + "5\r\nhello\r\n";
  ASSERT_EQ(send(fd, first.data(), first.size(), 0), ssize_t(first.size()));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "answered before the body was there";
  const std::string rest = "6\r\n world\r\n0\r\n\r\n" + kSecond;
  ASSERT_EQ(send(fd, rest.data(), rest.size(), 0), ssize_t(rest.size()));
  std::string received;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) received.append(buf, std::size_t(n));
  close(fd);
  const auto answers = Answers(received);
  ASSERT_EQ(answers.size(), 2u) << received;
  EXPECT_EQ(answers[0].Body, "doc:/first");
  EXPECT_EQ(answers[1].Body, "doc:/second");
}

TEST(Framing, NoContentCarriesNoLengthAndKeepsTheConnection) {
  TFramingFixture f;
  const std::string received =
      RawExchange(f.Port, "GET /nocontent HTTP/1.1\r\nHost: localhost\r\n\r\n" + kSecond, 20000);
  const auto answers = Answers(received);
  ASSERT_EQ(answers.size(), 2u) << received;
  EXPECT_EQ(answers[0].Status, 204);
  EXPECT_FALSE(answers[0].Headers.Has("Content-Length")) << received;
  EXPECT_FALSE(answers[0].Headers.Has("Transfer-Encoding")) << received;
  EXPECT_EQ(answers[1].Body, "doc:/second");
}

}  // namespace
