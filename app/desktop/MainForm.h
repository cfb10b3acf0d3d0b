#pragma once
// TmainForm: the program's one window and its tray icon. It owns the server
// control (bridge server, component holder, session file), starts and stops
// the server, shows the status in the tray hint and icon (still; a badge and
// a balloon while a question waits for the user), and implements the
// bridge's shell hooks.
//
// Threads: a Qt widget of the user-interface thread. RefreshDisplayManager and
// MonitorSize may also be called from connection threads: they run their work
// on the user-interface thread and give up waiting when that thread is
// stopping the server (which waits for those connection threads).
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/HttpsActivation.h"
#include "app/LangManager.h"
#include "app/ProgramLayout.h"
#include "app/ServerControl.h"
#include "bridge/ShellHooks.h"

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;
class IqlxFactory;

class TmainForm : public QWidget, public IQlShell, public IQlMessages {
 public:
  // Builds the window and runs the start-up sequence (FormCreate).
  TmainForm(const TProgramLayout& layout, std::unique_ptr<IqlxFactory> factory);
  // A portable program in `appDir`.
  TmainForm(const std::string& appDir, std::unique_ptr<IqlxFactory> factory);
  ~TmainForm() override;

  // The server's Active; writing starts or stops it (see TServerControl).
  bool Start() const;
  void SetStart(bool value);

  void UpdateStatus();
  // Topmost, shown without moving, active; the input focus when `focus`.
  void BringFormToFront(bool focus);
  // Shows the window restored and in front: a second start asked for it.
  void ShowFromOtherStart();
  // Opens the Sites page (or brings the open one to the front).
  class TSitesPage* ShowSites();

  int MonitorWidth();
  int MonitorHeight();

  // IQlShell.
  void RefreshDisplayManager() override;
  void MonitorSize(int& width, int& height) override;
  // Shows the question without waiting for it; the dialog stays until the
  // user answers, so a late answer is still the one kept.
  void AskConsent(const TConsentRequest& request, std::function<void(TConsentChoice)> answer) override;
  void WithdrawConsent(const std::string& origin) override;
  // IQlMessages: a modal message box.
  void ShowMessage(const std::string& text) override;
  // The default error display of a failed user action.
  void ShowError(const std::string& text);
  // A message box with a warning sign.
  void ShowWarning(const std::string& text);
  // The CA certificate's name in the browsers' certificate lists.
  std::string CertificateAuthorityName();

  // The primary-monitor cursor constraint while running with
  // "PrimaryMonitorConstraints" = "1", removed otherwise.
  void ApplyMonitorConstraints();
  // How many monitors the screen-change handler sees: Qt's screen list when
  // empty; tests supply their own, since a virtual X server cannot add one.
  std::function<int()> ScreenCount;

  TServerControl& Control() { return *FControl; }
  // Where the HTTPS switch installs the CA certificate: the real stores unless
  // changed, as tests do. A window starts with InitialTrustStores, since one
  // that opens with HTTPS on installs the CA while it is made.
  static TTrustStoreConfig InitialTrustStores;
  TTrustStoreConfig TrustStores = InitialTrustStores;
  TTranslator& Lang() { return FLang; }
  QSystemTrayIcon* TrayIcon1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QPushButton* buttonStart = nullptr;
  QPushButton* buttonSites = nullptr;
  QPushButton* buttonOptions = nullptr;
  QPushButton* buttonHide = nullptr;
  QPushButton* buttonClose = nullptr;
  QCheckBox* checkboxRunOnStartUp = nullptr;
  QCheckBox* checkboxProtocol = nullptr;
  QLabel* labelShowCertificates = nullptr;
  QLabel* labelStatus = nullptr;  // running or paused, the ports, the session
  QLabel* Image1 = nullptr;
  QAction* Start1 = nullptr;  // in the tray menu only with "ADMIN"
  QAction* Show1 = nullptr;   // shows the window; always in the tray menu
  QAction* Sites1 = nullptr;  // the Sites page; always in the tray menu
  QAction* Close1 = nullptr;
  QTimer* Timer1 = nullptr;

  // "Running · HTTP 8085 · HTTPS 8086 · Session alice", in the window's language.
  std::string StatusLine() const;
  // The tray icon carries the badge of a waiting question.
  bool TrayBadge() const;
  // Captions and the font size that fits them, in the translator's language.
  void ApplyLanguage();
  // No system tray to come back from: the window stays shown, and says so.
  bool TrayMissing() const { return FTrayMissing; }
  // The exit code once the application is told to end.
  int ExitCode() const { return FExitCode; }

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  void FormCreate(const TProgramLayout& layout, std::unique_ptr<IqlxFactory> factory);
  void UpdateTrayIcon();
  // A guarded question opened (with its guard) or closed (null).
  void QuestionsChanged(class TQuestionGuard* opened);
  void BuildWidgets();
  void Terminate(int exitCode);
  void CloseProgram();
  void buttonOptionsClick();
  void TrayIconDblClick();
  void Timer1Timer();
  void ScreensChanged();
  // Hooks of the autostart registration and the HTTPS switch; they run with
  // FLoading true during the start-up sequence (MainFormTrust.cpp).
  bool RunValueRegistered();
  void checkboxRunOnStartUpClick();
  void checkboxProtocolClick();
  void labelShowCertificatesClick();
  // What the HTTPS switch achieved, in plain words: that the browsers trust
  // the local server now, or which of the user's stores refused and why.
  void ReportTrust(TTrustAnchorResult result, const std::vector<TStoreOutcome>& report);
  // A store of the user's browsers refused the CA certificate (the machine
  // store is no browser's).
  bool BrowserStoreRefused(const TStoreOutcome& outcome) const;
  // The certificate link's clicks and the daily renewal check.
  void WireTrustControls();
  // Runs `work` on the user-interface thread; false when it did not run
  // because that thread is stopping the server.
  bool RunOnUiThread(const std::function<void()>& work);
  void QuerySize(int& width, int& height);
  void WatchSignals();

  TTranslator FLang;
  TProgramLayout FLayout;
  std::unique_ptr<TServerControl> FControl;
  bool FSocketError = false;
  bool FLoading = false;
  bool FTrayMissing = false;
  int FExitCode = 0;
  QSocketNotifier* FSignals = nullptr;
  QPointer<class TSitesPage> FSites;
  int FSignalFd = -1;

  // FShellLock guards FStopping; FShellDone wakes connection threads waiting
  // in RunOnUiThread when a call finished or a stop began.
  std::mutex FShellLock;
  std::condition_variable FShellDone;
  bool FStopping = false;
  // The last monitor size read on the user-interface thread.
  std::atomic<int> FMonitorWidth{0}, FMonitorHeight{0};
};

// The one main window; null when none exists.
extern TmainForm* mainForm;
