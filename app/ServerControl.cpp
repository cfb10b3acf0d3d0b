/*
 * Builds the server and the component around it and carries every start and stop of the server.
 * The constructor loads the settings and then lays the command line's values over them.
 * StartWithPortSearch calls SetStart until a port can be bound, and SetStart ties the session file
 * to the running server. Both end a session instance that cannot go on through RequestTerminate.
 * The Cmd... values are shared with the rest of the program and must be set before an object is
 * made.
 */
#include "app/ServerControl.h"

#include <dlfcn.h>
#include <unistd.h>

#include <iostream>

#include "Imports/QLComManager.h"
#include "app/StartupOptions.h"
#include "bridge/QlHTTPServer.h"
#include "common/Paths.h"
#include "component/SignaturePad.h"
#include "platform/SessionFiles.h"
#include "common/Text.h"

namespace {

// What an extension exports to receive the component.
using TQlHttpServerIsapiInit = void (*)(const char* iniFile, IqlxCore* core);

// Each line of `notes` on standard error, after the program's name.
void TellNotes(const std::string& notes) {
  for (const std::string_view note : SplitLines(notes)) std::cerr << "QuilloraHttp: " << note << std::endl;
}

}  // namespace

// In the split layout the configured pair is returned as it stands; otherwise one port stands for
// both protocols, and the configured one is used while nothing is bound.
TServedPorts ServedPorts(const THTTPServerBase& s) {
  if (s.HTTPTunnelingMode()) return {s.DefaultPortHTTP(), s.DefaultPortHTTPS()};
  // One listener (IPv4 first): a port 0 setting has been given its port.
  const std::vector<int> bound = s.BoundPorts();
  const int port = bound.empty() ? s.DefaultPort() : bound[0];
  return {port, port};
}

void PrintListening(TQlHTTPServer& server) {
  const bool split = server.HTTPTunnelingMode();
  const char* scheme = server.SSLEnabled() && !split ? "https" : "http";
  const TServedPorts ports = ServedPorts(server);
  std::cout << "Quillora HTTP Local Server listening on " << scheme << "://localhost:" << ports.Http << "/";
  if (split) std::cout << " and https://localhost:" << ports.Https << "/";
  if (!CmdSessionId.empty()) std::cout << " (SessionId=" << CmdSessionId << ")";
  std::cout << std::endl;
}

// The shared path is returned even when it cannot be used. The choice of another folder is made
// again in SetStart, which tries the SessionFolders list; here it is worked out only for the
// message.
std::string PrepareSessionFolder() {
  const std::string data = GetCommonAppDataFolder();
  const std::string shared = data + "Quillora/qlhttp/";
  if (const std::string why = PrepareSharedSessionFolder(shared); !why.empty()) {
    // The account's own folder lies in the data folder too; the private
    // one is left when even that cannot be trusted.
    const std::vector<std::string> folders = SessionFolders(shared, ::geteuid());
    const bool ownUsable = folders.size() > 1 && OpenTrustedFolder(data, ::geteuid());
    const std::string instead = ownUsable ? folders[1] : folders.size() > 2 ? folders[2] : "";
    std::cerr << "QuilloraHttp: the shared session folder " << shared << " is not used: " << why
              << "; session files of this account go to "
              << (instead.empty() ? "no folder (none is this account's own)" : instead) << " instead"
              << std::endl;
  }
  return shared;
}

TServerControl::TServerControl(const std::string& appDir, std::unique_ptr<IqlxFactory> factory,
                               IQlMessages& messages)
    : TServerControl(PortableLayout(appDir), std::move(factory), messages) {}

TServerControl::TServerControl(const TProgramLayout& layout, std::unique_ptr<IqlxFactory> factory,
                               IQlMessages& messages)
    : FMessages(messages), FQLComManager(std::make_unique<TQLComManager>(std::move(factory))) {
  FQLComManager->QlxGlobalSetting()->SetTerminalServerUseEmbeddedBroker(true);
  PrepareUserFolders(layout);
  FHTTPServer = std::make_unique<TQlHTTPServer>(layout.MainRoot, PrepareSessionFolder());
  // The user's settings file and certificate folder are given before LoadConfig reads the
  // settings. FilesDir and PathLog are asked for only after it.
  FHTTPServer->SetUserIniFile(layout.UserSettingsFile);
  FHTTPServer->Certificates().SetPersonalFolder(layout.PersonalCertFolder);
  FHTTPServer->LoadConfig(layout.SettingsFile);
  if (FHTTPServer->SettingsFileMissing()) {
    FSettingsNote = " (no settings file \"" + FHTTPServer->IniFile() + "\": every setting has its default)";
    std::cerr << "QuilloraHttp: no settings file \"" << FHTTPServer->IniFile()
              << "\": every setting has its default" << std::endl;
  }
  TellNotes(PrepareUserPages(layout, FHTTPServer->FilesDir()));
  // The user's log folder, unless the settings name one.
  if (!layout.LogFolder.empty() && FHTTPServer->GetConfig("PathLog").empty())
    FHTTPServer->SetPathLog(layout.LogFolder);
  // The server gets a plain pointer. It stays valid because FHTTPServer is declared after
  // FQLComManager and so is destroyed first.
  FHTTPServer->SetComManager(FQLComManager.get());
  FHTTPServer->SetSessionId(CmdSessionId);
  FHTTPServer->OnISAPILoaded = [this](void*, void* handle) { ServerISAPILoaded(handle); };
  FQLComManager->QlxCore()->LogWrite("HTTPServer - FileDir=" + FHTTPServer->FilesDir());
  // Comes after LoadConfig so that the command line wins over the settings; 0 leaves the
  // configured port.
  if (CmdPort > 0) FHTTPServer->InitDefaultPort(CmdPort);
  if (CmdPortHTTP > 0) FHTTPServer->InitDefaultPortHTTP(CmdPortHTTP);
  if (CmdPortHTTPS > 0) FHTTPServer->InitDefaultPortHTTPS(CmdPortHTTPS);
}

// Stops the server directly, not through SetStart, so OnStatusChange does not run during
// destruction. Exceptions are swallowed because one leaving a destructor would end the process.
// The session file is released after the stop, so it does not vanish while the server still
// answers.
TServerControl::~TServerControl() {
  try {
    CloseSignaturePads();  // a signer at the pad must not hold up the stop
    FHTTPServer->SetActive(false);
  } catch (...) {
  }
  FFileHandle.reset();
}

bool TServerControl::Start() const { return FHTTPServer->Active(); }

void TServerControl::SetStart(bool value) {
  if (value == FHTTPServer->Active()) return;
  if (!value) CloseSignaturePads();
  // When this throws, no session file is made and OnStatusChange does not run. The file can only
  // be written afterwards, since a port 0 setting has no real port before the server listens.
  FHTTPServer->SetActive(value);
  if (IsSessionInstance()) {
    if (value) {
      const TServedPorts ports = ServedPorts(*FHTTPServer);
      std::string notes;
      FFileHandle = CreateSessionFile(SessionFolders(FHTTPServer->INISessionPath(), ::geteuid()),
                                      SessionFileName(CmdSessionId), SessionFileText(ports.Http, ports.Https),
                                      &notes);
      // Folders or names passed over (another account's, a link) are told,
      // whether or not a later folder took the file.
      TellNotes(notes);
      if (!FFileHandle) {
        // The instance ends: it serves nothing meanwhile, and says nothing
        // of listening.
        FHTTPServer->SetActive(false);
        FMessages.ShowStartFailure("SessionID " + CmdSessionId + " already in use");
        RequestTerminate();
      }
    } else {
      FFileHandle.reset();
    }
  }
  // Also runs when the session file was refused and the server stopped again, so a listener should
  // ask Start() and not assume that `value` was reached.
  if (OnStatusChange) OnStatusChange();
}

bool TServerControl::StartWithPortSearch() {
  for (;;) {
    FSocketError = false;
    try {
      SetStart(true);
    } catch (const EIdCouldNotBindSocket& e) {
      FSocketError = true;
      FSocketErrorText = e.what() + FSettingsNote;
    }
    // An ordinary instance gets one attempt, as its users expect the configured port; only a
    // session instance moves on.
    if (!FSocketError || CmdSessionId.empty()) return !FSocketError;
    TQlHTTPServer& s = *FHTTPServer;
    const bool split = s.HTTPTunnelingMode();
    // Both ports of a split pair move together, so the larger one meets the limit first: 8080 and
    // 8443 become 8081 and 8444. The value grows by one with each failure, which bounds the loop:
    // from 65534 the search tries 65534 and 65535, then gives up.
    const int last = split ? std::max(s.DefaultPortHTTP(), s.DefaultPortHTTPS()) : s.DefaultPort();
    if (last >= kHighestPort) {
      FMessages.ShowStartFailure("SessionID " + CmdSessionId + ": no free port up to " +
                                 std::to_string(kHighestPort) + " (last port tried: " + std::to_string(last) + ")");
      RequestTerminate();
      return false;
    }
    if (split) {
      s.InitDefaultPortHTTP(s.DefaultPortHTTP() + 1);
      s.InitDefaultPortHTTPS(s.DefaultPortHTTPS() + 1);
    } else {
      s.InitDefaultPort(s.DefaultPort() + 1);
    }
  }
}

std::string TrayPortsText(const THTTPServerBase& s, const std::string& sessionId) {
  const int port = ServedPorts(s).Http;
  std::string p = std::to_string(port) + " (http)";
  if (s.SSLEnabled()) {
    p = std::to_string(port) + " (https)";
    // The pair is told only when both ports are set and differ; with SSL on one port the text is
    // just "443 (https)".
    if (s.DefaultPortHTTP() > 0 && s.DefaultPortHTTPS() > 0 && s.DefaultPortHTTP() != s.DefaultPortHTTPS())
      p = std::to_string(s.DefaultPortHTTPS()) + " (https), " + std::to_string(s.DefaultPortHTTP()) +
          " (http)";
  }
  // The trailing space separates the id from the "..." that Hint appends: "80 (http), SessionId=7
  // ...".
  if (!sessionId.empty()) p += ", SessionId=" + sessionId + " ";
  return p;
}

std::string TServerControl::Hint(const std::string& activeLead, const std::string& stoppedText) const {
  return Start() ? activeLead + TrayPortsText(*FHTTPServer, CmdSessionId) + "..." : stoppedText;
}

void TServerControl::ServerISAPILoaded(void* moduleHandle) {
  auto init = reinterpret_cast<TQlHttpServerIsapiInit>(::dlsym(moduleHandle, "QlHttpServerIsapiInit"));
  if (!init) return;
  // The local shared_ptr keeps the core alive during the call; the extension receives a plain
  // pointer.
  const std::shared_ptr<IqlxCore> core = FQLComManager->QlxCore();
  init(FHTTPServer->IniFile().c_str(), core.get());
}

void TServerControl::RequestTerminate() {
  // Set before the callback, so that code run by OnTerminate already sees it, and set even when no
  // callback is installed.
  FTerminateRequested = true;
  if (OnTerminate) OnTerminate();
}
