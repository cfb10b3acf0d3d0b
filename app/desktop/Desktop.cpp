/*
 * Keeps one QApplication for the process: whichever comes first, the message boxes or the window,
 * creates it and the other reuses it. RunWindowed creates the pad, then the form, runs the event
 * loop and releases them in reverse order before the application object goes.
 */
#include "app/desktop/Desktop.h"

#include <QApplication>
#include <QMessageBox>

#include "app/HttpsActivation.h"
#include "app/desktop/MainForm.h"
#include "app/desktop/SignaturePadWindow.h"
#include "component/BuiltinComponent.h"

namespace {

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

class TBoxMessages : public IQlMessages {
 public:
  void ShowMessage(const std::string& text) override {
    QMessageBox::information(nullptr, "Quillora HTTP Local Server", QString::fromStdString(text));
  }
};

}  // namespace

std::unique_ptr<IQlMessages> CreateBoxMessages(int& argc, char** argv) {
  Application(argc, argv);
  return std::make_unique<TBoxMessages>();
}

int RunWindowed(int& argc, char** argv, const std::string& appDir) {
  QApplication& app = Application(argc, argv);
  int code = 0;
  {
    // The pad outlives the form, whose server closes it before stopping.
    const auto pad = std::make_shared<TQtSignaturePad>();
    RegisterSignaturePad(pad);
    TmainForm form(appDir, CreateBuiltinComponentFactory(appDir));
    code = app.exec();
    // Read while the form still exists: a loop that returned 0 takes the form's code instead.
    if (code == 0) code = form.ExitCode();
  }
  RegisterSignaturePad(nullptr);
  gApplication.reset();
  return code;
}

const TDesktopModule* QuilloraDesktopModule() {
  static const TDesktopModule module{&CreateBoxMessages, &RunWindowed};
  return &module;
}
