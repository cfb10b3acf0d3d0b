#pragma once
// TServerControl: the part of the main window that needs no window. It owns
// the component holder and the bridge server, builds them as the start-up
// sequence does, starts and stops the server (with the session file of a
// per-session instance), searches the next free port(s) for a per-session
// start and hands the component to loaded ISAPI extensions. The windowed
// shell and the headless one both drive it.
//
// Threads: the controlling (user-interface) thread, except ServerISAPILoaded,
// which runs on the connection thread that loaded an extension.
#include <functional>
#include <memory>
#include <string>

#include "app/HttpsActivation.h"
#include "app/ProgramLayout.h"

class IqlxFactory;
class TQLComManager;
class TQlHTTPServer;
class TSessionFile;

// The highest port the search moves to.
inline constexpr int kHighestPort = 65535;

class TServerControl {
 public:
  // Start-up: the component holder (TerminalServerUseEmbeddedBroker on), the
  // shared session folders, the server on `appDir` with "Setting.ini", its
  // component, session id and ISAPI hook, the log line "HTTPServer -
  // FileDir=..." and the command-line port overrides. Reads the Cmd...
  // options. `messages` must outlive this object.
  // The layout gives the main root, the settings file(s) and the log folder.
  TServerControl(const TProgramLayout& layout, std::unique_ptr<IqlxFactory> factory,
                 IQlMessages& messages);
  // A portable program in `appDir`.
  TServerControl(const std::string& appDir, std::unique_ptr<IqlxFactory> factory,
                 IQlMessages& messages);
  ~TServerControl();  // stops the server, removing the session file
  TServerControl(const TServerControl&) = delete;
  TServerControl& operator=(const TServerControl&) = delete;

  // The server's Active.
  bool Start() const;
  // Starts or stops the server; nothing at all when it already is so. A
  // failure to start (a port that cannot be bound) propagates. A per-session
  // server announces its ports in its session file while running; when the
  // file is held by another instance, "SessionID <id> already in use" is shown
  // and OnTerminate runs. OnStatusChange runs after every change.
  void SetStart(bool value);

  // Starts the server; a per-session start whose port is taken moves to the
  // next port(s) (both in the split layout) up to kHighestPort, where it shows
  // which port it tried last and runs OnTerminate. True when listening.
  bool StartWithPortSearch();
  // The last start attempt of StartWithPortSearch could not bind its port.
  bool SocketError() const { return FSocketError; }
  // The text of the last bind failure of StartWithPortSearch.
  const std::string& SocketErrorText() const { return FSocketErrorText; }
  // OnTerminate has run: the program is to end.
  bool TerminateRequested() const { return FTerminateRequested; }

  // The tray hint: `activeLead` + TrayPortsText + "..." while running, else
  // `stoppedText`.
  std::string Hint(const std::string& activeLead, const std::string& stoppedText) const;

  // The server's ISAPI hook: calls the module's "QlHttpServerIsapiInit"
  // (settings file path, IqlxCore pointer) when it exports one.
  void ServerISAPILoaded(void* moduleHandle);

  TQlHTTPServer& Server() { return *FHTTPServer; }
  TQLComManager& ComManager() { return *FQLComManager; }
  IQlMessages& Messages() { return FMessages; }

  std::function<void()> OnTerminate;     // the application is told to end
  std::function<void()> OnStatusChange;  // UpdateStatus of the window

 private:
  void RequestTerminate();

  IQlMessages& FMessages;
  std::unique_ptr<TQLComManager> FQLComManager;
  std::unique_ptr<TQlHTTPServer> FHTTPServer;
  std::unique_ptr<TSessionFile> FFileHandle;  // held while a per-session server runs
  bool FSocketError = false;
  std::string FSocketErrorText;
  std::string FSettingsNote;  // said with a bind failure when no settings file was found
  bool FTerminateRequested = false;
};

class THTTPServerBase;
// The ports the server serves HTTP and HTTPS on (the same port twice in the
// one-port layout): the ports it listens on while it runs, so a port 0
// setting is told as the port the system gave; the configured ones otherwise.
struct TServedPorts {
  int Http;
  int Https;
};
TServedPorts ServedPorts(const THTTPServerBase& server);

// The ports part of the tray hint: "80 (http)", "443 (https)",
// "8443 (https), 8080 (http)" in the split layout, with ", SessionId=<id> "
// appended for a per-session instance.
std::string TrayPortsText(const THTTPServerBase& server, const std::string& sessionId);

// Tells on standard output where the running server listens ("Quillora HTTP
// Local Server listening on http://localhost:<port>/ ...").
void PrintListening(TQlHTTPServer& server);

// The shared session folder, created (mode 1777) with its parent when
// missing: the common data folder + "Quillora/qlhttp/".
std::string PrepareSessionFolder();
