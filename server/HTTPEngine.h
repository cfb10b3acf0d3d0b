#pragma once
// THTTPEngine: the HTTP engine behind THTTPServerBase, built at each activation
// and destroyed at deactivation. It owns the listening sockets, the connection
// threads and the TLS context, turns each POCO request into our TRequest and
// TResponse, and hands them to the server's router inside the error guard.
//
// Threads: constructed, opened and closed on the controlling thread; requests
// run on its pool's connection threads.
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>

class THTTPServerBase;
class THttpTrafficLog;
class TSessionList;
namespace Poco { class ThreadPool; }
namespace Poco::Net { class TCPServer; }

struct TListenerSpec {
  std::string Address;  // "127.0.0.1", "::1", "0.0.0.0" or "::"
  int Port = 0;         // 0 picks a free port (tests)
  bool Secure = false;  // TLS on every connection of this socket
  // Index of an earlier listener whose bound port this one takes when Port is
  // 0, so that 127.0.0.1 and ::1 of one listener share a port.
  int SamePortAs = -1;
};

struct TEngineSettings {
  int MaxThreads = 0;  // 0: no limit
  int PoolSize = 0;    // threads kept ready; 0: the pool's minimum
  bool KeepAlive = false;
  std::string SoftwareVersion;
  THttpTrafficLog* Log = nullptr;  // traffic log of this activation, or none
  bool SessionState = false;  // sessions on; a time-out of 0 or less keeps them off
  int SessionTimeOut = 0;     // idle time in milliseconds after which a session ends
};

class THTTPEngine {
 public:
  // A connection thread for every connection when no limit is set; far more
  // than any browser opens, so a waiting command cannot starve the others.
  static constexpr int kUnlimitedThreads = 4096;
  static constexpr int kListenBacklog = 1024;
  // The cookie that names a client's session.
  static constexpr const char* kSessionCookie = "IDHTTPSESSIONID";

  THTTPEngine(THTTPServerBase& owner, TEngineSettings settings, Poco::Net::Context::Ptr tls);
  ~THTTPEngine();

  // Binds every listener, then starts accepting. Throws EIdCouldNotBindSocket
  // when a socket cannot be bound; nothing stays open then.
  void Open(const std::vector<TListenerSpec>& listeners);
  // Stops accepting, ends the open connections (one in the middle of a request
  // first finishes it) and waits for their threads, then ends the sessions.
  void Close();
  bool IsOpen() const { return !FServers.empty(); }
  std::vector<int> Ports() const { return FPorts; }
  const std::string& SoftwareVersion() const { return FSettings.SoftwareVersion; }

 private:
  THTTPServerBase& FOwner;
  TEngineSettings FSettings;
  Poco::Net::Context::Ptr FTls;
  std::unique_ptr<Poco::ThreadPool> FPool;
  Poco::Net::HTTPServerParams::Ptr FParams;
  Poco::Net::HTTPRequestHandlerFactory::Ptr FHandlers;  // tells the connections to stop
  std::vector<std::unique_ptr<Poco::Net::TCPServer>> FServers;
  std::vector<int> FPorts;
  std::unique_ptr<TSessionList> FSessions;  // while open with sessions on
};
