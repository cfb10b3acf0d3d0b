#include "server/HTTPServerBase.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>


#include "common/Convert.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/ServedPorts.h"
#include "runners/idCGIRunner.h"
#include "runners/idISAPIRunner.h"
#include "server/HTTPEngine.h"
#include "server/HTTPSessionBase.h"
#include "server/HttpTrafficLog.h"
#include "server/MimeTable.h"

namespace {
const char* const kSection = "HTTPSERVER";
const char* const kSoftware = "Quillora HTTP Local Server";

// True when a path relative to a root steps out of it through a ".." segment,
// whichever separator the client used.
bool HasParentSegment(const std::string& rest) {
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string ToSlashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string ReadAll(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ReadFileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + name + "\"");
  return ReadAll(in);
}

}  // namespace

std::string ListName(const std::string& line) { return line.substr(0, line.find('=')); }

std::string ListValue(const std::string& line) {
  std::size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

THTTPServerBase::THTTPServerBase(const std::string& mainRoot)
    : FMainRoot(NormalizeFolder(mainRoot)) {
  FPathLog = ResolveFolder(FMainRoot, "log");
  FFilesDir = ResolveFolder(FMainRoot, "files");
  FIsapiDir = ResolveFolder(FMainRoot, "isapi");
  const std::string mimeFile = FMainRoot + "mimetypes.txt";
  if (FileExists(mimeFile)) {
    std::ifstream in(mimeFile);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      FDefaultMIMETypes.push_back(line);
    }
  } else {
    FDefaultMIMETypes = TMimeTable::BuiltInList();
  }
}

THTTPServerBase::~THTTPServerBase() {
  try {
    SetActive(false);
  } catch (...) {
  }
}

void THTTPServerBase::operator delete(THTTPServerBase* server, std::destroying_delete_t) {
  try {
    server->SetActive(false);
  } catch (...) {
  }
  void* block = dynamic_cast<void*>(server);
  server->~THTTPServerBase();
  ::operator delete(block);
}

void THTTPServerBase::LoadConfig(const std::string& fileName) {
  FIniFile = ResolveFileName(FMainRoot, fileName);
  TIniFile ini(FIniFile);
  auto text = [&](const char* key, const char* def) { return ini.ReadString(kSection, key, def); };
  auto integer = [&](const char* key, int def) { return IniIntDef(text(key, ""), def); };
  auto flag = [&](const char* key, bool def) { return integer(key, def ? 1 : 0) != 0; };

  SetPathLog(text("PathLog", "log"));
  SetMaxThreads(integer("MaxThreads", 0));
  SetPoolSize(integer("PoolSize", 0));
  SetLogHttpActive(flag("LogHttpActive", false));
  SetLogRequestActive(flag("LogRequestActive", false));
  SetDefaultPort(integer("DefaultPort", 80));
  SetDefaultPortHTTP(integer("DefaultPortHTTP", 0));
  SetDefaultPortHTTPS(integer("DefaultPortHTTPS", 0));
  SetSessionTimeOut(integer("SessionTimeOut", 10000));
  SetKeepAlive(flag("KeepAlive", false));
  SetCacheActive(flag("CacheActive", true));
  SetFilesDir(text("FilesDir", "files"));
  SetFilesUrl(text("FilesUrl", "/files/"));
  SetIsapiDir(text("IsapiDir", "isapi"));
  SetIsapiUrl(text("IsapiUrl", "/isapi/"));
  SetSSLEnabled(flag("SSLEnabled", false));
  SetSSLCertFile(text("SSLCertFile", ""));
  SetSSLCertKeyFile(text("SSLCertKeyFile", ""));
  // Only an explicit "1" opens the listener beyond this machine.
  SetListenAllInterfaces(IsFlagOn(text("ListenAllInterfaces", "")));
  SetAllowOtherUsers(IsFlagOn(text("AllowOtherUsers", "")));
  SetExternalDNSName(text("ExternalDNSName", ""));

  auto lines = [&](const char* section) {
    TStringList out;
    for (const auto& [k, v] : ini.ReadSectionValues(section)) out.push_back(k + "=" + v);
    return out;
  };
  FCGIApplications = lines("CGI");
  FISAPIFilters = lines("ISAPI");
  FMIMETypes = lines("MIME");
}

std::string THTTPServerBase::GetConfig(const std::string& key) const {
  return TIniFile(FIniFile).ReadString(kSection, key, "");
}

void THTTPServerBase::SetConfig(const std::string& key, const std::string& value) {
  TIniFile(FIniFile).WriteString(kSection, key, value);
}

bool THTTPServerBase::Active() const { return FHTTPServer && FHTTPServer->IsOpen(); }

void THTTPServerBase::SetActive(bool value) {
  if (value == Active()) return;
  if (value) Activate();
  else Deactivate();
}

bool THTTPServerBase::HTTPTunnelingMode() const {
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
    if (FHttpLogEffective) FLog = std::make_unique<THttpTrafficLog>(FPathLog + "http.log");

    FISAPIRunner = std::make_unique<TidISAPIRunner>();
    FISAPIRunner->OnISAPILoaded = OnISAPILoaded;
    FISAPIRunner->ServerSoftware = kSoftware;
    FISAPIRunner->ServerKeepAlive = FKeepAlive;
    FISAPIRunner->SessionValues = [](TRequest& r) -> TNameValueList* {
      return r.Session ? &r.Session->Content() : nullptr;
    };
    FCGIRunner = std::make_unique<TidCGIRunner>();
    FCGIRunner->ServerSoftware = kSoftware;
    for (const auto& line : FCGIApplications) FCGIRunner->AddApplication(ListName(line), ListValue(line));

    FMimeTable = std::make_unique<TMimeTable>(GetMimeTypes());

    std::optional<TTlsCredentials> tls;
    if (FSSLEnabled) {
      std::ostringstream cert, key;
      tls.emplace();
      if (GetServerCertificate(cert, key)) {
        tls->CertificateDer = cert.str();
        tls->KeyDer = key.str();
      } else {
        tls->CertificateDer = ReadFileBytes(FSSLCertFile.empty() ? "localhost.cer" : FSSLCertFile);
        tls->KeyDer = ReadFileBytes(FSSLCertKeyFile.empty() ? "localhost.key" : FSSLCertKeyFile);
      }
    }

    TEngineSettings settings;
    settings.MaxThreads = FMaxThreads;
    settings.PoolSize = FPoolSize;
    settings.KeepAlive = FKeepAlive;
    settings.SoftwareVersion = kSoftware;
    settings.Log = FLog.get();
    settings.SessionState = FSessionState;
    settings.SessionTimeOut = FSessionTimeOut;
    settings.PeerUserCheck = !FAllowOtherUsers;
    if (!FExternalDNSName.empty()) settings.HostNames.push_back(FExternalDNSName);
    settings.OnStopping = [runner = FISAPIRunner.get()] { runner->AbortPending(); };
    FHTTPServer = std::make_unique<THTTPEngine>(*this, settings, tls ? &*tls : nullptr);

    // Loopback only unless the owner asked for every interface; the split
    // layout listens on IPv4 only.
    const std::string v4 = FListenAllInterfaces ? "0.0.0.0" : "127.0.0.1";
    const std::string v6 = FListenAllInterfaces ? "::" : "::1";
    std::vector<TListenerSpec> listeners;
    if (HTTPTunnelingMode()) {
      listeners.push_back({v4, FDefaultPortHTTPS, true, -1});
      listeners.push_back({v4, FDefaultPortHTTP, false, -1});
    } else {
      listeners.push_back({v4, FDefaultPort, FSSLEnabled, -1});
      listeners.push_back({v6, FDefaultPort, FSSLEnabled, 0});
    }
    FHTTPServer->Open(listeners);
    for (int port : FHTTPServer->Ports()) AddServedPort(port, FFilesUrl);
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
  const bool wanted = FOldActive;
  SetActive(false);
  change();
  SetActive(wanted);
}

#define QL_RESTARTING_SETTER(Name, Type, Field)            \
  void THTTPServerBase::Set##Name(Type v) {                \
    if (Field == v) return;                                \
    Restart([&] { Field = v; });                           \
  }
QL_RESTARTING_SETTER(MaxThreads, int, FMaxThreads)
QL_RESTARTING_SETTER(PoolSize, int, FPoolSize)
QL_RESTARTING_SETTER(LogHttpActive, bool, FLogHttpActive)
QL_RESTARTING_SETTER(LogRequestActive, bool, FLogRequestActive)
QL_RESTARTING_SETTER(DefaultPort, int, FDefaultPort)
QL_RESTARTING_SETTER(DefaultPortHTTP, int, FDefaultPortHTTP)
QL_RESTARTING_SETTER(DefaultPortHTTPS, int, FDefaultPortHTTPS)
QL_RESTARTING_SETTER(SessionTimeOut, int, FSessionTimeOut)
QL_RESTARTING_SETTER(KeepAlive, bool, FKeepAlive)
QL_RESTARTING_SETTER(CacheActive, bool, FCacheActive)
QL_RESTARTING_SETTER(SessionState, bool, FSessionState)
QL_RESTARTING_SETTER(SSLEnabled, bool, FSSLEnabled)
QL_RESTARTING_SETTER(ListenAllInterfaces, bool, FListenAllInterfaces)
QL_RESTARTING_SETTER(AllowOtherUsers, bool, FAllowOtherUsers)
QL_RESTARTING_SETTER(ExternalDNSName, const std::string&, FExternalDNSName)
QL_RESTARTING_SETTER(SSLCertFile, const std::string&, FSSLCertFile)
QL_RESTARTING_SETTER(SSLCertKeyFile, const std::string&, FSSLCertKeyFile)
#undef QL_RESTARTING_SETTER

void THTTPServerBase::SetPathLog(const std::string& v) {
  const std::string resolved = ResolveFolder(FMainRoot, v);
  if (resolved == FPathLog) return;  // folders differing in case are different folders
  Restart([&] { FPathLog = resolved; });
}

// The router reads these on every request: a running server stops for the change.
void THTTPServerBase::SetFilesDir(const std::string& v) {
  const std::string resolved = ResolveFolder(FMainRoot, v);
  if (!DirectoryExists(resolved)) ForceFolders(resolved);
  if (resolved != FFilesDir) Restart([&] { FFilesDir = resolved; });
}

void THTTPServerBase::SetIsapiDir(const std::string& v) {
  const std::string resolved = ResolveFolder(FMainRoot, v);
  if (resolved != FIsapiDir) Restart([&] { FIsapiDir = resolved; });
}

void THTTPServerBase::SetFilesUrl(const std::string& v) {
  const std::string url = (!v.empty() && v.back() != '/') ? v + "/" : v;
  if (url != FFilesUrl) Restart([&] { FFilesUrl = url; });
}

void THTTPServerBase::SetIsapiUrl(const std::string& v) {
  const std::string url = (!v.empty() && v.back() != '/') ? v + "/" : v;
  if (url != FIsapiUrl) Restart([&] { FIsapiUrl = url; });
}

TStringList THTTPServerBase::GetMimeTypes() const {
  TStringList merged = FDefaultMIMETypes;
  for (const auto& line : FMIMETypes) {
    const std::string ext = ListName(line);
    for (auto it = merged.begin(); it != merged.end(); ++it)
      if (SameText(ListName(*it), ext)) {
        merged.erase(it);
        break;
      }
  }
  merged.insert(merged.end(), FMIMETypes.begin(), FMIMETypes.end());
  return merged;
}

std::string THTTPServerBase::MimeTypeOf(const std::string& fileName) const {
  if (FMimeTable) return FMimeTable->TypeOf(fileName);
  return TMimeTable(GetMimeTypes()).TypeOf(fileName);
}

bool THTTPServerBase::IsIsapiRequest(const std::string& document, std::string& modulePath,
                                     std::string& pathInfo) const {
  modulePath.clear();
  pathInfo.clear();
  if (FIsapiUrl.empty() || !StartsText(FIsapiUrl, document)) return false;
  const std::string rest = document.substr(FIsapiUrl.size());
  const std::size_t dll = LowerCase(rest).find(".dll");
  if (dll == std::string::npos) return false;
  modulePath = rest.substr(0, dll + 4);
  pathInfo = rest.substr(dll + 4);
  return SameText(ExtractFileExt(modulePath), ".dll");
}

bool THTTPServerBase::FindIsapiFilter(const std::string& ext, std::string& moduleFile) const {
  for (const auto& line : FISAPIFilters)
    if (SameText(ListName(line), ext)) {
      moduleFile = ListValue(line);
      return true;
    }
  return false;
}

void THTTPServerBase::ContentFile(TResponse& response, const std::string& fileName,
                                  std::unique_ptr<std::istream> stream) {
  if (!stream && FileExists(fileName)) {
    auto file = std::make_unique<std::ifstream>(fileName, std::ios::binary);
    if (*file) stream = std::move(file);
  }
  if (!stream) return;
  stream->seekg(0, std::ios::end);
  response.ContentLength = int64_t(stream->tellg());
  stream->seekg(0);
  response.ContentStream = std::move(stream);
  if (response.MimeTypeOf) response.ContentType = response.MimeTypeOf(fileName);
  response.TypeAsGiven = true;
}

std::unique_ptr<THTTPSessionBase> THTTPServerBase::SessionClass(const std::string& id) {
  return std::make_unique<THTTPSessionBase>(id);
}

void THTTPServerBase::DoCommandGet(TConnectionContext& context, TRequest& request,
                                   TResponse& response) {
  try {
    RouteRequest(context, request, response);
  } catch (const std::exception& e) {
    // The engine answers 500 with the message, or cuts a reply already begun.
    if (!OnError || response.HeaderHasBeenWritten()) throw;
    OnError(this, e);
    return;
  }
  RequestDone(request.Session);
}

void THTTPServerBase::DoCommandOther(TConnectionContext& context, TRequest& request,
                                     TResponse& response) {
  HandleOtherCommand(context, request, response);
}

bool THTTPServerBase::AnswersAtOnce(const std::string& document) const {
  if (FFilesUrl.empty() || !StartsText(FFilesUrl, document)) return false;
  std::string modulePath, pathInfo;
  if (IsIsapiRequest(document, modulePath, pathInfo)) return false;
  const std::string rest = document.substr(FFilesUrl.size());
  if (HasParentSegment(rest)) return true;
  const std::string fileName = FFilesDir + ToSlashes(rest);
  const std::string ext = ExtractFileExt(fileName);
  std::string filterModule;
  if (FindIsapiFilter(ext, filterModule) || (FCGIRunner && FCGIRunner->FindApplicationByExt(ext))) return false;
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) return MissingFileAtOnce(fileName);
  return S_ISREG(st.st_mode) && st.st_size <= kAtOnceFileLimit;
}

void THTTPServerBase::RouteRequest(TConnectionContext& context, TRequest& request,
                                   TResponse& response) {
  if (request.Session && RequestLogEffective() && CanLogRequest(request)) WriteRequestLog(request);

  std::string modulePath, pathInfo;
  const bool isapi = IsIsapiRequest(request.Document, modulePath, pathInfo);
  if (!isapi) {
    std::string fileName;
    bool inlineFile = false;
    std::unique_ptr<std::istream> stream;
    bool routed = false;
    std::string filterModule;
    bool cgi = false;
    if (!FFilesUrl.empty() && StartsText(FFilesUrl, request.Document)) {
      const std::string rest = request.Document.substr(FFilesUrl.size());
      if (HasParentSegment(rest)) {
        // Never outside FilesDir, and no file-system access to find that out.
        response.ResponseNo = 404;
        response.WriteContent();
        return;
      }
      fileName = FFilesDir + ToSlashes(rest);
      inlineFile = IsInlineFile(fileName);
      routed = true;
      const std::string ext = ExtractFileExt(fileName);
      if (!FindIsapiFilter(ext, filterModule)) {
        filterModule.clear();
        cgi = FCGIRunner && FCGIRunner->FindApplicationByExt(ext) != nullptr;
      }
    } else {
      routed = MapDocument(request, fileName, inlineFile, stream);
    }

    if (routed) {
      if (stream) {
        response.ContentStream = std::move(stream);
        response.ContentType = MimeTypeOf(fileName);
        response.TypeAsGiven = true;
        response.WriteContent();
      } else if (!FileExists(fileName)) {
        bool handled = false;
        HandleMissingFile(context, request, handled, fileName, response);
        if (!handled) {
          response.ResponseNo = 404;
          response.WriteContent();
        }
      } else if (!filterModule.empty()) {
        const std::string module = ResolveFileName(FMainRoot, filterModule);
        if (FileExists(module)) {
          FISAPIRunner->Execute(module, request, response, ExtractFilePath(fileName), true,
                                request.Document, fileName);
        } else {
          response.ResponseNo = 404;
        }
      } else if (cgi) {
        FCGIRunner->Execute(fileName, request, response, FFilesDir, "");
      } else {
        ServeStaticFile(fileName, inlineFile, request, response);
      }
      return;
    }
  }

  if (isapi) {
    const std::string module = FIsapiDir + ToSlashes(modulePath);
    if (HasParentSegment(modulePath)) {
      response.ResponseNo = 404;
    } else if (FileExists(module)) {
      FISAPIRunner->Execute(module, request, response, FIsapiDir, true, pathInfo, "");
    } else {
      response.ResponseNo = 404;
    }
    return;
  }

  HandleRequest(context, request, response);
}

void THTTPServerBase::ServeStaticFile(const std::string& fileName, bool inlineFile,
                                      TRequest& request, TResponse& response) {
  response.Date = std::chrono::system_clock::now();
  response.LastModified = FileTime(fileName);
  // A file is shown as its type says, never guessed into a page.
  response.CustomHeaders.Add("X-Content-Type-Options", "nosniff");
  response.TypeAsGiven = true;
  if (!FCacheActive) {
    response.CustomHeaders.Add("Pragma", "no-cache");
    response.CustomHeaders.Add("Cache-Control", "no-cache");
  }
  if (inlineFile) {
    response.ContentType.clear();
    response.ContentDisposition = "inline";
  } else {
    response.ContentType = MimeTypeOf(fileName);
  }
  // Sent by the engine straight from the file (sendfile where it can).
  response.ServeFileName = fileName;
  response.WriteContent();
}
