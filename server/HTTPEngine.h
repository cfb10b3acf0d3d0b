#pragma once
// THTTPEngine: the HTTP engine behind THTTPServerBase, built at each activation
// and destroyed at deactivation. Event-driven on Boost.Asio: a few I/O threads
// accept, run TLS, read and check each request head and write what the
// handlers produce; a connection waiting for its next request holds no thread.
// Each I/O thread runs an event loop of its own, and an accepted connection
// stays on one loop, so its work never wakes another thread.
// Each request's handler (the server's router, which may read the body and
// block on a module or a child process) runs on the bounded request pool, or
// right on the I/O thread when the server says the request cannot block
// (a small file, a memory item, a quick command: THTTPServerBase::AnswersAtOnce),
// and talks to its connection through our TRequest and TResponse.
//
// Threads: constructed, opened and closed on the controlling thread; handlers
// run on the request pool or the I/O threads, socket work on the I/O threads.
// The files behind it: EngineCommon.h names them in the order a request
// meets them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certs/TlsContext.h"

class THTTPServerBase;
class THttpTrafficLog;

struct TListenerSpec {
  std::string Address;  // "127.0.0.1", "::1", "0.0.0.0" or "::"
  int Port = 0;         // 0 picks a free port (tests)
  bool Secure = false;  // TLS on every connection of this socket
  // Index of an earlier listener whose bound port this one takes when Port is
  // 0, so that 127.0.0.1 and ::1 of one listener share a port.
  int SamePortAs = -1;
};

struct TEngineSettings {
  int MaxThreads = 0;  // request threads; 0: kUnlimitedThreads
  int PoolSize = 0;    // request threads started at once
  bool KeepAlive = false;
  std::string SoftwareVersion;
  THttpTrafficLog* Log = nullptr;  // traffic log of this activation, or none
  bool SessionState = false;  // sessions on; a time-out of 0 or less keeps them off
  int SessionTimeOut = 0;     // idle time in milliseconds after which a session ends
  // Called by Close once the connections are shut down, before it waits for
  // the handlers: ends what would keep a handler waiting (pending modules).
  std::function<void()> OnStopping;
  // The peer check (off: "AllowOtherUsers"). Every connection on a loopback
  // address, and every one whose peer address is this machine's own, is
  // looked up by its exact socket. Its owner's uid goes to the request
  // (TConnectionInfo::PeerUid). A peer of another account is held while it
  // sends one head, at most OtherUserConnections at once per account; only a
  // GET or HEAD of a document the owner opens to other accounts
  // (THTTPServerBase::OpenToOtherAccounts) reaches the router, marked
  // OtherAccount, and anything else is answered 403; its connection closes
  // after the reply. A local peer whose socket is not found or has no owner,
  // and one more of an account whose places are taken, is answered 403 at
  // once and closed without reading what it sent.
  bool PeerUserCheck = true;
  int OtherUserConnections = 4;
  // Host names served besides localhost, 127.0.0.1 and [::1]; any other Host
  // is answered 421, so a page whose name was rebound to us gets nothing.
  std::vector<std::string> HostNames;
  // A reply that makes no progress this long (a client that stopped reading)
  // closes its connection, so it holds no request thread for longer.
  std::chrono::milliseconds SendTimeOut{60000};
  // A kept connection idle this long between requests is closed.
  std::chrono::milliseconds KeepAliveTimeOut{15000};
};

class THTTPEngine {
 public:
  // Request threads when no limit is set: far more than any browser opens, so
  // handlers blocked in a module cannot starve the others.
  static constexpr int kUnlimitedThreads = 4096;
  // Room for a burst of connections before the system drops their SYNs (it
  // caps the figure at net.core.somaxconn).
  static constexpr int kListenBacklog = 4096;
  // At most this many I/O threads, however many cores there are.
  static constexpr int kMaxIoThreads = 8;
  // The cookie that names a client's session.
  static constexpr const char* kSessionCookie = "IDHTTPSESSIONID";

  // `tls` is null when no listener speaks TLS. Throws when the credentials are
  // not a DER certificate and key.
  THTTPEngine(THTTPServerBase& owner, TEngineSettings settings, const TTlsCredentials* tls);
  ~THTTPEngine();
  THTTPEngine(const THTTPEngine&) = delete;
  THTTPEngine& operator=(const THTTPEngine&) = delete;

  // Binds every listener, then starts accepting. Throws EIdCouldNotBindSocket
  // when a socket cannot be bound; nothing stays open then.
  void Open(const std::vector<TListenerSpec>& listeners);
  // Closes the listeners, shuts every connection down (a request in the middle
  // of its body or its reply ends with an error), waits for the handlers to
  // return and the threads to end, then ends the sessions.
  void Close();
  bool IsOpen() const;
  std::vector<int> Ports() const;

  struct TImpl;

 private:
  std::unique_ptr<TImpl> F;
};
