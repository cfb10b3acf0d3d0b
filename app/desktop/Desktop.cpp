#include "app/desktop/Desktop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/Entry.h"
#include "app/HttpsActivation.h"
#include "app/ProgramLayout.h"
#include "app/desktop/MainForm.h"
#include "app/desktop/SignatureConfirmationWindow.h"
#include "app/desktop/SignaturePadWindow.h"
#include "common/Paths.h"
#include "common/SystemError.h"
#include "platform/SingleInstance.h"

namespace {

constexpr const char* kTitle = "Quillora HTTP Local Server";

std::unique_ptr<QApplication> gApplication;

// QApplication keeps the reference to argc and the argv pointer, so both must outlive it.
QApplication& Application(int& argc, char** argv) {
  if (!gApplication) {
    gApplication = std::make_unique<QApplication>(argc, argv);
    // The window hides itself; only the close actions end the program.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  return *gApplication;
}

// Boxes before the window exists stay on top, where the user sees them.
class TBoxMessages : public IQlMessages {
 public:
  void ShowMessage(const std::string& text) override {
    QMessageBox box(QMessageBox::Information, kTitle, QString::fromStdString(text));
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
  }
  bool AskPassword(const std::string& prompt, std::string& password) override {
    QInputDialog dialog;
    dialog.setWindowTitle(kTitle);
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog.setLabelText(QString::fromStdString(prompt));
    dialog.setTextEchoMode(QLineEdit::Password);
    if (dialog.exec() != QDialog::Accepted) return false;
    password = dialog.textValue().toStdString();
    return true;
  }
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An X server that takes us (its authorisation included).
bool X11Usable(const std::string& display, std::string& reason) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error == 0) return true;
  reason = "DISPLAY=" + display + ": the X server cannot be reached or refuses the connection";
  return false;
}

// A Wayland compositor listening, and Qt's Wayland platform to speak to it.
bool WaylandUsable(const std::string& name, std::string& reason) {
  const std::string socketPath = name[0] == '/' ? name : NormalizeFolder(Env("XDG_RUNTIME_DIR")) + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    reason = "WAYLAND_DISPLAY=" + name + ": the socket path is too long";
    return false;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!connected) {
    reason = "WAYLAND_DISPLAY=" + name + ": " + socketPath + ": " + SystemErrorText(saved);
    return false;
  }
  const std::string plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
  if (!FileExists(plugins + "/platforms/libqwayland-generic.so")) {
    reason = "WAYLAND_DISPLAY=" + name + ": Qt's Wayland platform is not installed";
    return false;
  }
  return true;
}

}  // namespace

bool ExecHearingSignals(QDialog& dialog) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kBringToFrontSignal);
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  bool stopped = false;
  if (fd < 0) {
    dialog.exec();
    return false;
  }
  {
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &dialog, [&] {
      signalfd_siginfo info{};
      while (::read(fd, &info, sizeof info) == ssize_t(sizeof info)) {
        if (int(info.ssi_signo) == kBringToFrontSignal) {
          dialog.setWindowState(dialog.windowState() & ~Qt::WindowMinimized);
          dialog.show();
          dialog.raise();
          dialog.activateWindow();
        } else {
          stopped = true;
          dialog.reject();
        }
      }
    });
    dialog.exec();
  }
  ::close(fd);
  return stopped;
}

bool DisplayUsable(std::string& reason) {
  // Whoever chose the platform (offscreen, vnc, ...) knows it is there.
  if (!Env("QT_QPA_PLATFORM").empty()) return true;
  std::string platforms, why;
  const std::string wayland = Env("WAYLAND_DISPLAY"), x11 = Env("DISPLAY");
  std::string waylandWhy, x11Why;
  if (!wayland.empty() && WaylandUsable(wayland, waylandWhy)) platforms = "wayland";
  if (!x11.empty() && X11Usable(x11, x11Why)) platforms += platforms.empty() ? "xcb" : ";xcb";
  if (platforms.empty()) {
    reason = waylandWhy.empty() ? x11Why : x11Why.empty() ? waylandWhy : waylandWhy + "; " + x11Why;
    return false;
  }
  // Qt tries these in turn; it would abort the program on one that fails.
  ::setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
  return true;
}

std::unique_ptr<IQlMessages> CreateBoxMessages(int& argc, char** argv) {
  Application(argc, argv);
  return std::make_unique<TBoxMessages>();
}

int RunWindowed(int& argc, char** argv, const TProgramLayout& layout) {
  QApplication& app = Application(argc, argv);
  int code = 0;
  {
    // The pad and the confirmation outlive the form, whose server closes
    // them before stopping.
    const auto pad = std::make_shared<TQtSignaturePad>(layout);
    RegisterSignaturePad(pad);
    const auto confirmation = std::make_shared<TQtSignatureConfirmation>();
    RegisterSignatureConfirmation(confirmation);
    try {
      TmainForm form(layout, CreateComponentFactory(layout));
      code = app.exec();
      if (code == 0) code = form.ExitCode();
    } catch (const std::exception& e) {
      // A start that fails (a broken profile or certificate set, a wrong
      // setting) is shown where the user looks, and the program ends as
      // cleanly as a normal close.
      mainForm = nullptr;
      std::cerr << "QuilloraHttp: " << e.what() << std::endl;
      QMessageBox box(QMessageBox::Critical, kTitle, QString::fromStdString(e.what()), QMessageBox::Ok);
      box.setObjectName("startFailure");
      // Above the windows already there (the main window of another
      // instance stays on top once it was brought to the front).
      box.setWindowFlag(Qt::WindowStaysOnTopHint);
      ExecHearingSignals(box);
      code = StartFailureExitCode(e);
    }
  }
  RegisterSignaturePad(nullptr);
  RegisterSignatureConfirmation(nullptr);
  return code;
}

void Finish() { gApplication.reset(); }

const TDesktopModule* QuilloraDesktopModule() {
  static const TDesktopModule module{&DisplayUsable, &CreateBoxMessages, &RunWindowed, &Finish};
  return &module;
}
