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
#include "platform/SingleInstance.h"

namespace {
constexpr int kRenewalCheckMs = int(std::chrono::milliseconds(kRenewalCheckInterval).count());

// A label has no click signal: this filter gives it one.
class TClickFilter : public QObject {
 public:
  TClickFilter(QObject* parent, std::function<void()> onClick) : QObject(parent), FOnClick(std::move(onClick)) {}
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
    THttpsActivation(server, server.Certificates(), *this, TrustStores).InstallTrustAnchor(FLoading);
  } catch (const std::exception& e) {
    if (!FLoading) ShowError(e.what());
    return;
  }
  UpdateStatus();
}

void TmainForm::labelShowCertificatesClick() {
  if (!labelShowCertificates->isEnabled()) return;
  try {
    ShowCertificate(FControl->Server().Certificates().Bytes(TCertItem::CACert), this);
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
      THttpsActivation(server, server.Certificates(), *this, TrustStores).RenewCertificatesIfDue(false);
    } catch (const std::exception& e) {
      ShowError(e.what());
    }
    UpdateStatus();
  });
  renewal->start();
}
