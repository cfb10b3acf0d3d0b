#include "server/HTTPEngine.h"

#include <cerrno>
#include <sstream>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/ThreadPool.h>

#include "common/Convert.h"
#include "server/HTTPServerBase.h"
#include "server/HTTPSessionBase.h"
#include "server/Params.h"
#include "server/SessionList.h"
#include "server/TrafficConnection.h"

namespace {
using namespace Poco::Net;

// Largest url-encoded form body read into the parameters; larger bodies are
// refused rather than held in memory.
constexpr std::size_t kMaxFormBody = 16 * 1024 * 1024;

class EBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


// The path of the request target, percent-decoded. A malformed escape or a NUL
// byte is a bad request, not a file name.
std::string DecodePath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      const int value = HexAt(path, i + 1, 2);
      if (value < 0) throw EBadRequest("Invalid escape in URL");
      c = char(value);
      i += 2;
    }
    if (c == '\0') throw EBadRequest("Invalid character in URL");
    out += c;
  }
  return out;
}

bool ValidMethodToken(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (c <= 32 || c >= 127 || std::string("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string::npos)
      return false;
  return true;
}

// Sends a TResponse through POCO's response object.
class TPocoChannel : public TResponseChannel {
 public:
  TPocoChannel(HTTPServerRequest& req, HTTPServerResponse& resp) : FReq(req), FResp(resp) {}

  std::ostream& SendHeaders(TResponse& r) override {
    FResp.setStatusAndReason(HTTPResponse::HTTPStatus(r.ResponseNo),
                             r.ResponseText.empty() ? TResponse::StandardReason(r.ResponseNo)
                                                    : r.ResponseText);
    std::string type = r.WireContentType();
    if (!type.empty()) FResp.setContentType(type);
    if (r.ContentLength >= 0) {
      FResp.setContentLength64(r.ContentLength);
    } else if (FReq.getVersion() == HTTPMessage::HTTP_1_1) {
      FResp.setChunkedTransferEncoding(true);
    } else {
      FResp.setKeepAlive(false);
    }
    if (!r.ContentDisposition.empty()) FResp.set("Content-Disposition", r.ContentDisposition);
    if (!r.Location.empty()) FResp.set("Location", r.Location);
    if (r.Date) FResp.setDate(Poco::Timestamp::fromEpochTime(std::chrono::system_clock::to_time_t(*r.Date)));
    if (r.LastModified)
      FResp.set("Last-Modified",
                Poco::DateTimeFormatter::format(
                    Poco::Timestamp::fromEpochTime(std::chrono::system_clock::to_time_t(*r.LastModified)),
                    Poco::DateTimeFormat::HTTP_FORMAT));
    if (r.CloseConnection) FResp.setKeepAlive(false);
    for (const auto& [n, v] : r.CustomHeaders.Items()) {
      // The engine keeps one Connection header: a handler's value replaces its own.
      if (SameText(n, "Connection")) FResp.set(n, v);
      else FResp.add(n, v);
    }
    return FResp.send();
  }
  bool BodyWanted() const override { return FReq.getMethod() != HTTPRequest::HTTP_HEAD; }

 private:
  HTTPServerRequest& FReq;
  HTTPServerResponse& FResp;
};

// The ids a request's session cookies name, in the order sent.
std::vector<std::string> SessionCookieIds(const HTTPServerRequest& req) {
  Poco::Net::NameValueCollection cookies;
  req.getCookies(cookies);
  std::vector<std::string> ids;
  for (const auto& [name, value] : cookies)
    if (name == THTTPEngine::kSessionCookie) ids.push_back(value);
  return ids;
}

class TRequestHandler : public HTTPRequestHandler {
 public:
  TRequestHandler(THTTPServerBase& owner, TSessionList* sessions) : FOwner(owner), FSessions(sessions) {}

  void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
    TPocoChannel channel(req, resp);
    TResponse response(&channel);
    response.MimeTypeOf = [this](const std::string& f) { return FOwner.MimeTypeOf(f); };
    try {
      TRequest request;
      TConnectionContext context;
      Fill(req, request, context);
      // Held until the response is written, so the session cannot time out under it.
      TSessionList::TLease session;
      if (request.Method == "GET" || request.Method == "HEAD" || request.Method == "POST") {
        if (FSessions) {
          bool created = false;
          session = FSessions->Acquire(SessionCookieIds(req), context.Info.RemoteAddr, created);
          if (created) {
            HTTPCookie cookie(THTTPEngine::kSessionCookie, session.get()->SessionID());
            cookie.setPath("/");
            cookie.setHttpOnly(true);
            resp.addCookie(cookie);
          }
          request.Session = session.get();
        }
        FOwner.DoCommandGet(context, request, response);
      } else {
        FOwner.DoCommandOther(context, request, response);
      }
      if (!response.HasBeenWritten()) response.WriteContent();
      bool freeStream = true;
      FOwner.DoneWithPostStream(context, request, freeStream);
    } catch (const EBadRequest& e) {
      Fail(response, 400, e.what());
    } catch (const Poco::Exception& e) {
      Fail(response, 500, e.displayText());
    } catch (const std::exception& e) {
      // Whatever the exception type, the client gets a 500 with its text, as
      // long as nothing of the response has left yet.
      Fail(response, 500, e.what());
    }
  }

 private:
  static void Fail(TResponse& response, int status, const std::string& text) {
    if (response.HeaderHasBeenWritten()) throw std::runtime_error(text);  // drop the connection
    response.ResponseNo = status;
    response.ResponseText.clear();
    response.ContentType = "text/plain";
    response.ContentText = text;
    response.ContentStream.reset();
    response.ServeFileName.clear();
    response.ContentLength = -1;
    response.CustomHeaders.Clear();
    response.CloseConnection = true;
    response.WriteContent();
  }

  void Fill(HTTPServerRequest& req, TRequest& r, TConnectionContext& context) {
    r.Method = req.getMethod();
    if (!ValidMethodToken(r.Method)) throw EBadRequest("Invalid method");
    r.URI = req.getURI();
    r.Version = req.getVersion();
    std::string target = r.URI;
    // An absolute-form target carries scheme and host in front of the path.
    if (auto p = target.find("://"); p != std::string::npos && target[0] != '/') {
      auto slash = target.find('/', p + 3);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    std::size_t q = target.find('?');
    std::string path = target.substr(0, q);
    if (q != std::string::npos) r.QueryString = target.substr(q + 1);
    if (auto h = path.find('#'); h != std::string::npos) path.resize(h);
    r.Document = DecodePath(path);
    if (r.Document.empty() || r.Document[0] != '/') r.Document = "/" + r.Document;
    for (const auto& [n, v] : req) r.Headers.Add(n, v);
    r.ContentType = req.get("Content-Type", "");
    r.ContentLength = req.getContentLength64();
    r.Body = &req.stream();
    context.Info.RemoteAddr = req.clientAddress().host().toString();
    context.Info.RemotePort = req.clientAddress().port();
    context.Info.LocalAddr = req.serverAddress().host().toString();
    context.Info.LocalPort = req.serverAddress().port();
    context.Info.Secure = req.secure();
    r.Connection = context.Info;

    FOwner.CreatePostStream(context, r);
    const std::string charset = CharsetOf(r.ContentType);
    if (StartsText("application/x-www-form-urlencoded", r.ContentType)) {
      std::string body;
      char buf[8192];
      while (req.stream()) {
        req.stream().read(buf, sizeof buf);
        body.append(buf, std::size_t(req.stream().gcount()));
        if (body.size() > kMaxFormBody) throw EBadRequest("Form body too large");
      }
      r.FormParams = body;
      DecodeParams(r.FormParams, charset, r.Params);
    }
    DecodeParams(r.QueryString, charset, r.Params);
  }

  THTTPServerBase& FOwner;
  TSessionList* FSessions;  // null while sessions are off
};

class THandlerFactory : public HTTPRequestHandlerFactory {
 public:
  THandlerFactory(THTTPServerBase& owner, TSessionList* sessions) : FOwner(owner), FSessions(sessions) {}
  HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
    return new TRequestHandler(FOwner, FSessions);
  }
  // Every connection still open shuts its socket down once its current request,
  // if any, is answered.
  void StopConnections() {
    const bool abortCurrent = false;
    serverStopped(this, abortCurrent);
  }

 private:
  THTTPServerBase& FOwner;
  TSessionList* FSessions;
};

// Creates the connection objects; the one place to put something between the
// socket and the HTTP parser (the traffic log does).
class TConnectionFactory : public TCPServerConnectionFactory {
 public:
  TConnectionFactory(HTTPServerParams::Ptr params, HTTPRequestHandlerFactory::Ptr handlers,
                     THttpTrafficLog* log)
      : FParams(std::move(params)), FHandlers(std::move(handlers)), FLog(log) {}
  TCPServerConnection* createConnection(const StreamSocket& socket) override {
    if (FLog) return CreateLoggedConnection(socket, FParams, FHandlers, *FLog);
    return new HTTPServerConnection(socket, FParams, FHandlers);
  }

 private:
  HTTPServerParams::Ptr FParams;
  HTTPRequestHandlerFactory::Ptr FHandlers;
  THttpTrafficLog* FLog;  // the traffic log, or null
};

bool IsIpv6(const std::string& address) { return address.find(':') != std::string::npos; }
}  // namespace

THTTPEngine::THTTPEngine(THTTPServerBase& owner, TEngineSettings settings, Context::Ptr tls)
    : FOwner(owner), FSettings(std::move(settings)), FTls(std::move(tls)) {
  const int capacity = FSettings.MaxThreads > 0 ? FSettings.MaxThreads : kUnlimitedThreads;
  const int minimum = std::min(capacity, std::max(2, FSettings.PoolSize));
  FPool = std::make_unique<Poco::ThreadPool>(minimum, capacity, 60);
  FParams = new HTTPServerParams;
  FParams->setMaxThreads(capacity);
  FParams->setMaxQueued(kUnlimitedThreads);
  FParams->setKeepAlive(FSettings.KeepAlive);
  if (!FSettings.SoftwareVersion.empty()) FParams->setSoftwareVersion(FSettings.SoftwareVersion);
}

THTTPEngine::~THTTPEngine() { Close(); }

void THTTPEngine::Open(const std::vector<TListenerSpec>& listeners) {
  std::unique_ptr<TSessionList> sessions;
  if (FSettings.SessionState && FSettings.SessionTimeOut > 0) {
    TSessionList::THandlers h;
    h.Create = [this](const std::string& remoteHost) { return FOwner.CreateSession(remoteHost); };
    h.Start = [this](THTTPSessionBase& s) { FOwner.SessionStart(&s); };
    h.End = [this](THTTPSessionBase& s) { FOwner.DoSessionEnd(s); };
    sessions = std::make_unique<TSessionList>(std::chrono::milliseconds(FSettings.SessionTimeOut),
                                              std::move(h));
  }
  HTTPRequestHandlerFactory::Ptr handlers = new THandlerFactory(FOwner, sessions.get());
  std::vector<std::unique_ptr<TCPServer>> servers;
  std::vector<int> ports;
  std::vector<int> boundBySpec(listeners.size(), -1);
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    TListenerSpec listener = listeners[i];
    if (listener.Port == 0 && listener.SamePortAs >= 0 && boundBySpec[listener.SamePortAs] > 0)
      listener.Port = boundBySpec[listener.SamePortAs];
    std::unique_ptr<ServerSocket> socket;
    if (listener.Secure) socket = std::make_unique<SecureServerSocket>(FTls);
    else socket = std::make_unique<ServerSocket>();
    // Reuse-port stays off: a port another process holds must fail to bind.
    try {
      SocketAddress address(listener.Address, Poco::UInt16(listener.Port));
      if (IsIpv6(listener.Address)) socket->bind6(address, true, false, true);
      else socket->bind(address, true, false);
      socket->listen(kListenBacklog);
    } catch (const Poco::Exception& e) {
      // A machine without IPv6 simply has no ::1 listener.
      const int err = e.code();
      if (IsIpv6(listener.Address) && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) continue;
      throw EIdCouldNotBindSocket("Could not bind socket. " + listener.Address + ":" +
                                  std::to_string(listener.Port) + ": " + e.displayText());
    }
    boundBySpec[i] = socket->address().port();
    ports.push_back(boundBySpec[i]);
    servers.push_back(std::make_unique<TCPServer>(new TConnectionFactory(FParams, handlers, FSettings.Log),
                                                  *FPool, *socket, FParams));
  }
  FSessions = std::move(sessions);
  FHandlers = handlers;
  for (auto& s : servers) s->start();
  FServers = std::move(servers);
  FPorts = std::move(ports);
}

void THTTPEngine::Close() {
  if (FServers.empty()) return;
  for (auto& s : FServers) s->stop();
  // A connection waiting for its next request (an idle keep-alive one, or a
  // client that has sent nothing yet) would otherwise hold its thread until
  // its time-out: shutting its socket down ends it now.
  static_cast<THandlerFactory&>(*FHandlers).StopConnections();
  for (auto& s : FServers) s.reset();
  FPool->joinAll();
  FServers.clear();
  FPorts.clear();
  FHandlers = nullptr;
  // No request holds a session any more: the remaining ones end now.
  FSessions.reset();
}
