// The window's start-with-logon box, HTTPS switch, certificate link and the
// daily renewal of the local certificate set.
#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QSignalBlocker>
#include <QTimer>

#include <functional>

#include "app/desktop/CertificateViewer.h"
#include "app/HttpsActivation.h"
#include "app/desktop/MainForm.h"
#include "app/StartupRegistration.h"
#include "bridge/QlHTTPServer.h"
#include "certs/TrustStore.h"
#include "platform/SingleInstance.h"

namespace {
// Milliseconds as an int, the form QTimer's setInterval takes.
constexpr int kRenewalCheckMs = int(std::chrono::milliseconds(kRenewalCheckInterval).count());

// The trust check's own messages name stores and errors; the window says in
// plain words what the user needs to know (TmainForm::ReportTrust).
class TQuietMessages : public IQlMessages {
 public:
  void ShowMessage(const std::string&) override {}
};

// A label has no click signal: this filter gives it one.
class TClickFilter : public QObject {
 public:
  TClickFilter(QObject* parent, std::function<void()> onClick) : QObject(parent), FOnClick(std::move(onClick)) {}
  // A release of any mouse button calls FOnClick, and returning true keeps that event from the
  // label. Everything else goes on to the base filter.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease) {
      FOnClick();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> FOnClick;
};
}  // namespace

bool TmainForm::RunValueRegistered() { return RunOnStartUpRegistered(); }

void TmainForm::checkboxRunOnStartUpClick() {
  try {
    ApplyRunOnStartUp(checkboxRunOnStartUp->isChecked(), SelfProgramPath());
  } catch (const std::exception& e) {
    if (!FLoading) ShowError(e.what());
  }
}

void TmainForm::checkboxProtocolClick() {
  TQlHTTPServer& server = FControl->Server();
  try {
    if (!FLoading) {
      const bool on = checkboxProtocol->isChecked();
      // Written before the trust check, so HTTPS stays as chosen whatever it
      // finds; and before the server's switch, so a settings file that cannot
      // be written leaves the box, the server and the stores as they were.
      try {
        server.SetConfig("SSLEnabled", on ? "1" : "0");
      } catch (const std::exception&) {
        const QSignalBlocker quiet(checkboxProtocol);
        checkboxProtocol->setChecked(!on);
        labelShowCertificates->setEnabled(!on);
        throw;
      }
      server.SetSSLEnabled(on);
    }
    TQuietMessages quiet;
    THttpsActivation activation(server, server.Certificates(), quiet, TrustStores);
    const TTrustAnchorResult result = activation.InstallTrustAnchor(FLoading);
    if (!FLoading) ReportTrust(result, activation.Report());
  } catch (const std::exception& e) {
    if (!FLoading) ShowError(e.what());
    return;
  }
  UpdateStatus();
}

bool TmainForm::BrowserStoreRefused(const TStoreOutcome& outcome) const {
  return outcome.State == TStoreOutcome::TState::Refused &&
         outcome.Store != TTrustStore(TTrustStoreAccess::LocalMachine, TrustStores).Describe();
}

std::string TmainForm::CertificateAuthorityName() {
  return TrustStoreName(FControl->Server().Certificates().Bytes(TCertItem::CACert), kTrustAnchorLabel);
}

void TmainForm::ReportTrust(TTrustAnchorResult result, const std::vector<TStoreOutcome>& report) {
  auto text = [this](const char* item) { return FLang.Text("Https", item); };
  // The browsers read the user's stores; the machine store serves curl and
  // the like, and refuses an ordinary user by design: it is not mentioned.
  std::string refused;
  for (const TStoreOutcome& o : report)
    if (BrowserStoreRefused(o)) refused += "\n\u2022 " + o.Store + ": " + o.Error;
  std::string name = text("Named");
  if (const std::size_t at = name.find("%NAME%"); at != std::string::npos) name.replace(at, 6, CertificateAuthorityName());
  if (result == TTrustAnchorResult::Installed)
    ShowMessage(text("Trusted") + "\n\n" + name + "\n" + text("Restart"));
  else if (result == TTrustAnchorResult::Failed)
    ShowWarning(text("NotTrusted") + refused + "\n\n" + name);
}

void TmainForm::labelShowCertificatesClick() {
  if (!labelShowCertificates->isEnabled()) return;
  try {
    ShowCertificate(FControl->Server().Certificates().Bytes(TCertItem::CACert), this, CertificateAuthorityName());
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

void TmainForm::WireTrustControls() {
  labelShowCertificates->installEventFilter(
      new TClickFilter(labelShowCertificates, [this] { labelShowCertificatesClick(); }));
  auto* renewal = new QTimer(this);
  renewal->setInterval(kRenewalCheckMs);
  connect(renewal, &QTimer::timeout, this, [this] {
    TQlHTTPServer& server = FControl->Server();
    try {
      TQuietMessages quiet;
      THttpsActivation activation(server, server.Certificates(), quiet, TrustStores);
      // A renewal installs the new authority: only a failure is worth a word.
      if (activation.RenewCertificatesIfDue(false))
        for (const TStoreOutcome& o : activation.Report())
          if (BrowserStoreRefused(o)) {
            ReportTrust(TTrustAnchorResult::Failed, activation.Report());
            break;
          }
    } catch (const std::exception& e) {
      ShowError(e.what());
    }
    UpdateStatus();
  });
  renewal->start();
}
