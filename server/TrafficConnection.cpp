/*
 * Puts a logging layer around an accepted connection. The factory function at the end wraps the
 * accepted socket in one that forwards each call to it, and builds an HTTP connection on that
 * wrapper. Received bytes go through a masker before they are logged, while sent bytes are logged
 * as they are. The connection adds status entries around its run, under the same peer text as the
 * socket's entries.
 */
#include "server/TrafficConnection.h"

#include <sys/socket.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/StreamSocketImpl.h>

#include "server/HttpTrafficLog.h"
#include "server/SecretMask.h"

namespace {
using namespace Poco::Net;

// A log that cannot be written ends the connection like a failing socket does.
template <class F>
void Logged(F&& write) {
  try {
    write();
  } catch (const std::exception& e) {
    // Log errors become a Poco exception, the kind the calling network code expects from a socket;
    // anything not derived from std::exception passes unchanged.
    throw Poco::IOException(e.what());
  }
}

// Shares the descriptor of the accepted socket so that option calls work,
// forwards every transfer to that socket's own implementation (plain or TLS)
// and reports the bytes to the log. The accepted socket keeps ownership of the
// descriptor.
class TLoggedSocketImpl : public StreamSocketImpl {
 public:
  TLoggedSocketImpl(const StreamSocket& inner, THttpTrafficLog& log, std::string peer)
      : StreamSocketImpl(inner.impl()->sockfd()), FInner(inner), FLog(log), FPeer(std::move(peer)) {}
  // Forgets the shared descriptor before the base destructor runs, which would otherwise close it
  // while FInner still owns it.
  ~TLoggedSocketImpl() override { reset(); }

  int receiveBytes(void* buffer, int length, int flags) override {
    const int n = Inner().receiveBytes(buffer, length, flags);
    // Peeked bytes are delivered again by the real read; feeding them here would log them twice
    // and put the masker out of step.
    if (flags & MSG_PEEK) return n;
    if (n > 0) {
      const std::string shown = FMasker.Feed(static_cast<const char*>(buffer), std::size_t(n));
      // The count is that of the bytes received, not of the text shown: a masked "p=a" is 3 bytes
      // but shows as 7 characters.
      Logged([&] { FLog.Recv(FPeer, std::size_t(n), shown); });
    } else if (n == 0 && !FPeerClosed) {
      // Set before logging, so repeated reads at the end of the stream give a single entry.
      FPeerClosed = true;
      Logged([&] { FLog.Stat(FPeer, "Closed by peer"); });
    }
    return n;
  }
  int sendBytes(const void* buffer, int length, int flags) override {
    const int n = Inner().sendBytes(buffer, length, flags);
    // Logs what the socket accepted, not what was asked: if 600 of 1000 bytes go out, 600 are
    // logged and the rest follow with a later call.
    if (n > 0) Logged([&] { FLog.Sent(FPeer, static_cast<const char*>(buffer), std::size_t(n)); });
    return n;
  }

  void close() override {
    // The inner socket closes the descriptor; this object then drops its copy, since the system
    // may give the same number to another socket.
    Inner().close();
    reset();
  }
  void shutdownReceive() override { Inner().shutdownReceive(); }
  void shutdownSend() override { Inner().shutdownSend(); }
  void shutdown() override { Inner().shutdown(); }
  int available() override { return Inner().available(); }
  bool poll(const Poco::Timespan& timeout, int mode) override { return Inner().poll(timeout, mode); }
  bool secure() const override { return FInner.impl()->secure(); }
  SocketAddress address() override { return Inner().address(); }
  SocketAddress peerAddress() override { return Inner().peerAddress(); }
  void setSendTimeout(const Poco::Timespan& t) override { Inner().setSendTimeout(t); }
  Poco::Timespan getSendTimeout() override { return Inner().getSendTimeout(); }
  void setReceiveTimeout(const Poco::Timespan& t) override { Inner().setReceiveTimeout(t); }
  Poco::Timespan getReceiveTimeout() override { return Inner().getReceiveTimeout(); }
  void setBlocking(bool flag) override { Inner().setBlocking(flag); }
  bool getBlocking() const override { return FInner.impl()->getBlocking(); }

 private:
  SocketImpl& Inner() { return *FInner.impl(); }

  StreamSocket FInner;
  THttpTrafficLog& FLog;
  const std::string FPeer;
  // Lives as long as the socket, because a request, or even one parameter value, may be spread
  // over several reads.
  TTrafficMasker FMasker;
  bool FPeerClosed = false;
};

class TLoggedConnection : public HTTPServerConnection {
 public:
  TLoggedConnection(const StreamSocket& socket, HTTPServerParams::Ptr params,
                    HTTPRequestHandlerFactory::Ptr handlers, THttpTrafficLog& log, std::string peer,
                    bool secure)
      : HTTPServerConnection(socket, std::move(params), std::move(handlers)),
        FLog(log),
        FPeer(std::move(peer)),
        FSecure(secure) {}

  void run() override {
    FLog.Stat(FPeer, FSecure ? "Connected (TLS)" : "Connected");
    try {
      HTTPServerConnection::run();
    } catch (...) {
      // Logged on this path too, so a run ended by an exception still gets its closing entry
      // before the exception travels on.
      FLog.Stat(FPeer, "Disconnected");
      throw;
    }
    FLog.Stat(FPeer, "Disconnected");
  }

 private:
  THttpTrafficLog& FLog;
  const std::string FPeer;
  const bool FSecure;
};
}  // namespace

TCPServerConnection* CreateLoggedConnection(const StreamSocket& socket, HTTPServerParams::Ptr params,
                                            HTTPRequestHandlerFactory::Ptr handlers, THttpTrafficLog& log) {
  std::string peer;
  try {
    peer = socket.peerAddress().toString();
  } catch (const Poco::Exception&) {
    peer = "?";  // the client is gone already; the connection ends at once
  }
  const bool secure = socket.secure();
  // The socket object takes ownership of the new implementation, and the copy held by the
  // connection keeps it alive after this function returns.
  StreamSocket logged(new TLoggedSocketImpl(socket, log, peer));
  return new TLoggedConnection(logged, std::move(params), std::move(handlers), log, peer, secure);
}
