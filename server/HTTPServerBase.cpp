// THTTPServerBase: construction, activation and deactivation. The settings,
// TLS credentials, router and static files live in HTTPServer*.cpp.
#include "server/HTTPServerBase.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/Paths.h"
#include "common/ServedPorts.h"
#include "runners/idCGIRunner.h"
#include "runners/idISAPIRunner.h"
#include "server/HTTPEngine.h"
#include "server/HTTPSessionBase.h"
#include "server/HttpTrafficLog.h"
#include "server/MimeTable.h"

namespace {
// Switches the configured server on and off. Activation builds the traffic log, the runners, the
// MIME table and the credentials first, then an engine that borrows several of them by raw
// pointer, and opens the listeners last. Deactivation goes the other way: the engine is closed
// before anything it borrows is freed, and the same path cleans up an activation that failed
// halfway. Every start and stop passes through SetActive, which does nothing when the state is
// already the one asked for.
const char* const kSoftware = "Quillora HTTP Local Server";
}  // namespace

THTTPServerBase::THTTPServerBase(const std::string& mainRoot)
    : FMainRoot(NormalizeFolder(mainRoot)) {
  // Names are later joined to these folders by plain concatenation, as in FPathLog + "http.log",
  // so each value has to end with a separator.
  FPathLog = ResolveFolder(FMainRoot, "log");
  FFilesDir = ResolveFolder(FMainRoot, "files");
  FIsapiDir = ResolveFolder(FMainRoot, "isapi");
  FDefaultMIMETypes = LoadDefaultMimeTypes(FMainRoot);
}

THTTPServerBase::~THTTPServerBase() {
  // The level is named outright because nothing more derived is left here: a server activated as a
  // subclass and still active ends the program, while one activated as this class is stopped
  // below.
  CheckStoppedBeyond(typeid(THTTPServerBase));
  try {
    SetActive(false);
  } catch (...) {
  }
}

void THTTPServerBase::Stop() {
  // Called from a destructor, the dynamic type is that destructor's class.
  CheckStoppedBeyond(typeid(*this));
  SetActive(false);
}

// Passes when the server is inactive or when the destructor's class is the activated one. If a
// subclass was activated, Stop in that subclass's destructor matches and returns, but reaching the
// base destructor while still active does not match and aborts.
void THTTPServerBase::CheckStoppedBeyond(const std::type_info& level) const {
  if (!Active() || !FActivatedAs || *FActivatedAs == level) return;
  int status = 0;
  char* name = abi::__cxa_demangle(FActivatedAs->name(), nullptr, nullptr, &status);
  std::fprintf(stderr,
               "A server of class %s was destroyed while active: its destructor must call Stop() "
               "before its overrides go\n",
               name ? name : FActivatedAs->name());
  std::abort();
}

void THTTPServerBase::operator delete(THTTPServerBase* server, std::destroying_delete_t) {
  try {
    server->SetActive(false);
  } catch (...) {
  }
  // Finds the start of the most derived object, which can differ from `server` under multiple
  // inheritance. It must be taken before the destructor runs, since the cast needs a living
  // object.
  void* block = dynamic_cast<void*>(server);
  server->~THTTPServerBase();
  ::operator delete(block);
}

bool THTTPServerBase::Active() const { return FHTTPServer && FHTTPServer->IsOpen(); }

void THTTPServerBase::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    Activate();
    // Recorded only after Activate has returned, so a failed activation leaves the previous value,
    // which CheckStoppedBeyond ignores while the server is inactive.
    FActivatedAs = &typeid(*this);
  } else {
    Deactivate();
  }
}

bool THTTPServerBase::HTTPTunnelingMode() const {
  // Two different positive ports are needed: 443 and 80 give the split layout, while 443 and 443,
  // or a 0 in either, fall back to FDefaultPort.
  return FSSLEnabled && FDefaultPortHTTP > 0 && FDefaultPortHTTPS > 0 &&
         FDefaultPortHTTP != FDefaultPortHTTPS;
}

bool THTTPServerBase::HttpLogEffective() const { return FHttpLogEffective; }
bool THTTPServerBase::RequestLogEffective() const {
  return FLogRequestActive && DirectoryExists(FPathLog);
}

std::vector<int> THTTPServerBase::BoundPorts() const {
  return FHTTPServer ? FHTTPServer->Ports() : std::vector<int>{};
}

void THTTPServerBase::Activate() {
  FOldActive = true;
  try {
    FHttpLogEffective = FLogHttpActive && DirectoryExists(FPathLog);
    if (FHttpLogEffective)
      FLog = std::make_unique<THttpTrafficLog>(FPathLog + "http.log", uint64_t(FLogHttpMaxMB) * 1024 * 1024);

    FISAPIRunner = std::make_unique<TidISAPIRunner>();
    FISAPIRunner->OnISAPILoaded = OnISAPILoaded;
    FISAPIRunner->ServerSoftware = kSoftware;
    FISAPIRunner->ServerKeepAlive = FKeepAlive;
    FISAPIRunner->FilesDir = FFilesDir;
    FISAPIRunner->SessionValues = [](TRequest& r) {
      if (!r.Session) return TidISAPIRunner::TSessionValues{};
      return TidISAPIRunner::TSessionValues{&r.Session->Content(), std::unique_lock(r.Session->ContentLock())};
    };
    FCGIRunner = std::make_unique<TidCGIRunner>();
    FCGIRunner->ServerSoftware = kSoftware;
    for (const auto& line : FCGIApplications) FCGIRunner->AddApplication(ListName(line), ListValue(line));

    FMimeTable = std::make_unique<TMimeTable>(GetMimeTypes());

    std::optional<TTlsCredentials> tls;
    if (FSSLEnabled) tls = LoadTlsCredentials();

    TEngineSettings settings;
    settings.MaxThreads = FMaxThreads;
    settings.PoolSize = FPoolSize;
    settings.KeepAlive = FKeepAlive;
    settings.SoftwareVersion = kSoftware;
    settings.Log = FLog.get();
    settings.SessionState = FSessionState;
    settings.SessionTimeOut = FSessionTimeOut;
    settings.PeerUserCheck = !FAllowOtherUsers;
    settings.OtherUserConnections = FOtherUserConnections;
    if (!FExternalDNSName.empty()) settings.HostNames.push_back(FExternalDNSName);
    settings.SendTimeOut = std::chrono::milliseconds(FSendTimeOut);
    settings.KeepAliveTimeOut = std::chrono::milliseconds(FKeepAliveTimeOut);
    settings.OnStopping = [isapi = FISAPIRunner.get(), cgi = FCGIRunner.get()] {
      isapi->AbortPending();
      cgi->AbortRunning();
    };
    FHTTPServer = std::make_unique<THTTPEngine>(*this, settings, tls ? &*tls : nullptr);

    // Loopback only unless the owner asked for every interface; IPv4 and
    // IPv6 on each port (the IPv4 sockets first, so the first ports listed
    // stay those of the single or the HTTPS and HTTP listeners).
    const std::string v4 = FListenAllInterfaces ? "0.0.0.0" : "127.0.0.1";
    const std::string v6 = FListenAllInterfaces ? "::" : "::1";
    std::vector<TListenerSpec> listeners;
    if (HTTPTunnelingMode()) {
      listeners.push_back({v4, FDefaultPortHTTPS, true, -1});
      listeners.push_back({v4, FDefaultPortHTTP, false, -1});
      listeners.push_back({v6, FDefaultPortHTTPS, true, 0});
      listeners.push_back({v6, FDefaultPortHTTP, false, 1});
    } else {
      listeners.push_back({v4, FDefaultPort, FSSLEnabled, -1});
      listeners.push_back({v6, FDefaultPort, FSSLEnabled, 0});
    }
    FHTTPServer->Open(listeners);
    for (int port : FHTTPServer->Ports()) AddServedPort(port, FFilesUrl, tls ? tls->CertificateDer : "");
  } catch (...) {
    Deactivate();
    FOldActive = true;  // the state asked for, also when it failed
    throw;
  }
}

void THTTPServerBase::Deactivate() {
  FOldActive = false;
  // Closing the engine ends its connections and waits for their threads, so
  // nothing below is in use any more.
  if (auto engine = std::move(FHTTPServer)) {
    // The engine has already left FHTTPServer, so Active() is false and HTTPServer() null while
    // Close waits for the handlers.
    for (int port : engine->Ports()) RemoveServedPort(port);
    engine->Close();
  }
  FLog.reset();
  FISAPIRunner.reset();
  FCGIRunner.reset();
  FMimeTable.reset();
  FHttpLogEffective = false;
}

void THTTPServerBase::Restart(const std::function<void()>& change) {
  // Read before SetActive(false), which clears FOldActive on a running server. After a failed
  // activation it is still true, so a restart with changed settings tries to activate again.
  const bool wanted = FOldActive;
  SetActive(false);
  change();
  SetActive(wanted);
}
