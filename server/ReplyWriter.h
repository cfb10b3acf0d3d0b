#pragma once
// Replies on the wire: the head a TResponse gives (built in one buffer;
// TResponse::WriteHeader has checked it), its body framed by length or in
// chunks and gathered into large writes, files and held bytes passed on for
// sendfile, and the discarding stream of a HEAD request. Fail is the error
// guard's answer.
//
// Threads: the thread that writes the reply (a request thread, or the I/O
// thread for a request answered at once).
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/HttpTypes.h"
#include "server/Connection.h"
#include "server/EngineCommon.h"
#include "server/Listeners.h"
#include "server/RequestHead.h"

namespace qlengine {

// The reply as the handler writes it: the header text first, then the body,
// framed by Content-Length or in chunks, gathered into large writes.
class TReplyBuffer : public std::streambuf {
 public:
  explicit TReplyBuffer(TConnection& c) : FConn(c) { Reset(); }

  // Header text that goes out before the body, with the body's framing.
  void Start(std::string header, int64_t length, bool chunked);
  bool Started() const { return FStarted || !FHeader.empty(); }
  // Sends what is buffered and the end of a chunked body.
  void End() {
    Flush(nullptr, 0);
    if (FChunked) Send("0\r\n\r\n");
  }
  // Whether the body had the length it declared, so the connection stays in step.
  bool Framed() const { return FDeclared < 0 || FSent == uint64_t(FDeclared); }
  // Sends header text on its own (an interim answer).
  void SendRaw(const std::string& text) { Send(text); }
  // Sends what is buffered, then `length` bytes of the file with sendfile;
  // false when the connection cannot.
  bool SendFile(int fd, int64_t length);
  // Sends what is buffered, then the held bytes from where they are.
  bool SendHeld(const THeldBytes& bytes);

 protected:
  int_type overflow(int_type c) override;  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override {
    Flush(nullptr, 0);
    return 0;
  }

 private:
  // Sends the header text still waiting, the buffered body and `extra`.
  void Flush(const char* extra, std::size_t extraSize);

  void Reset() {
    if (FLarge.empty()) setp(FSmall, FSmall + sizeof FSmall);
    else setp(FLarge.data(), FLarge.data() + FLarge.size());
  }

  void Body(const char* a, std::size_t aSize, const char* b, std::size_t bSize);

  void Send(const std::string& text);

  TConnection& FConn;
  char FSmall[kSmallReply];  // most replies fit; no allocation for them
  std::vector<char> FLarge;
  std::string FHeader;
  int64_t FDeclared = -1;
  bool FChunked = false;
  bool FStarted = false;
  uint64_t FSent = 0;
};

// A stream that drops what is written: the body of a HEAD request.
class TNullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends a TResponse on its connection.
class TEngineChannel : public TResponseChannel {
 public:
  TEngineChannel(TConnection& c, TReplyBuffer& reply, THTTPEngine::TImpl& engine,
                 std::function<std::function<void(std::function<void()>)>()> defer)
      : FHead(c.Head()), FReply(reply), FReplyStream(&reply), FEngine(engine),
        FLoop(c.Loop()), FDefer(std::move(defer)) {
    FKeepAlive = engine.Settings.KeepAlive && FHead.KeepAliveAsked;
  }

  std::ostream& SendHeaders(TResponse& r) override;
  bool BodyWanted() const override { return FHead.Method != "HEAD"; }
  bool SendFile(int fd, int64_t length) override { return FReply.SendFile(fd, length); }
  bool SendHeld(const THeldBytes& bytes) override { return FReply.SendHeld(bytes); }
  std::function<void(std::function<void()>)> Defer() override { return FDefer(); }
  boost::asio::io_context* EventLoop() override { return &FLoop; }
  bool RunBlocking(std::function<void()> job) override {
    FEngine.Pool->Post(std::move(job));
    return true;
  }
  bool KeepAlive() const { return FKeepAlive; }

  std::vector<std::string> Cookies;  // Set-Cookie values of this reply

 private:
  const TRequestHead& FHead;
  TReplyBuffer& FReply;
  std::ostream FReplyStream;
  TNullBuffer FNullBuffer;
  std::optional<std::ostream> FNull;  // made for a HEAD request only: a stream costs its locale set-up
  THTTPEngine::TImpl& FEngine;
  asio::io_context& FLoop;
  std::function<std::function<void(std::function<void()>)>()> FDefer;
  bool FKeepAlive = false;
};


// The error guard's answer when nothing of the reply has left yet: `status`
// with `text` as a plain body, on a connection that closes. Throws
// EConnectionLost when something has left (the connection is dropped).
void Fail(TResponse& response, int status, const std::string& text);

}  // namespace qlengine
