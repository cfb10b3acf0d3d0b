// What the window does with its settings, on a desktop of its own: the
// start-with-logon box (the autostart entry written and removed), the HTTPS
// switch (while stopped, the CA going to the user's NSS database and a Firefox
// profile, the machine store refusing, chromium then trusting the server), the
// certificate link opening the viewer, and the slide show and cursor
// constraint following the server's state, the screens and the component's
// settings dialog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "Imports/QLComManager.h"
#include "app/desktop/CertificateViewer.h"
#include "app/desktop/ComponentOptions.h"
#include "app/desktop/MainForm.h"
#include "app/StartupOptions.h"
#include "bridge/QlHTTPServer.h"
#include "certs/TrustStore.h"
#include "component/BuiltinComponent.h"
#include "component/Devices.h"
#include "platform/Autostart.h"
#include "platform/RunProgram.h"
#include "support/DesktopSession.h"
#include "support/MainFormTest.h"
#include "support/FakeComponent.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
std::string Exec(const std::string& entry) {
  std::ifstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  return {};
}

class WindowSettings : public TMainFormTest {
 protected:
  TmainForm& Open() {
    TMainFormTest::Open();
    // The machine store refuses, as it does for an ordinary user; the user's
    // stores live in a home of the test's own.
    FForm->TrustStores.MachineFolder = FDir.Path() + "machine/";
    FForm->TrustStores.MachineUpdateCommand = {"false"};
    FForm->TrustStores.Home = Home();
    return *FForm;
  }
  std::string Home() const { return FDir.Path() + "home"; }
  // Runs `act`; every modal dialog it opens is recorded (message text, or the
  // viewer's SHA-256 line) and closed.
  std::vector<std::string> Dialogs(const std::function<void()>& act) {
    std::vector<std::string> seen;
    QTimer closer;
    closer.setInterval(50);
    QObject::connect(&closer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen.push_back(box->text().toStdString());
        box->done(0);
      } else if (auto* options = dynamic_cast<TComponentOptionsDialog*>(modal)) {
        if (OnOptions) OnOptions(*options);
        seen.push_back("options " + options->ErrorText());
        if (options->isVisible()) options->reject();
      } else if (auto* viewer = dynamic_cast<TCertificateViewer*>(modal)) {
        auto* print = viewer->findChild<QLabel*>("SHA-256 fingerprint");
        auto* name = viewer->findChild<QLabel*>("Name");
        seen.push_back("viewer " + (print ? print->text().toStdString() : std::string("?")) + " named " +
                       (name ? name->text().toStdString() : std::string("?")));
        FDesktop.Screenshot(ScreenshotFolder() + "certificate-viewer.png");
        viewer->reject();
      }
    });
    closer.start();
    act();
    Pump([] { return false; }, 200);
    return seen;
  }
  // What the test does with the Options dialog before it is closed.
  std::function<void(TComponentOptionsDialog&)> OnOptions;
  void ClickLabel() {
    QLabel* label = FForm->labelShowCertificates;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), label->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), label->mapToGlobal(QPointF(5, 5)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(label, &press);
    QApplication::sendEvent(label, &release);
  }

};

TEST_F(WindowSettings, RunOnStartUpBoxWritesAndRemovesTheUsersEntry) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string program(self, std::size_t(n));
  const std::string entry = FDir.Path() + "config/autostart/QuilloraHttp.desktop";

  TmainForm& form = Open();
  EXPECT_FALSE(form.checkboxRunOnStartUp->isChecked());
  form.checkboxRunOnStartUp->click();
  EXPECT_EQ(Exec(entry), DesktopExecArgument(program));
  form.checkboxRunOnStartUp->click();
  EXPECT_FALSE(fs::exists(entry));

  // An entry from an older place of the program: checked at the start and
  // written again with the current path.
  FDir.Write("config/autostart/QuilloraHttp.desktop", "[Desktop Entry]\nExec=/old/QuilloraHttp\n");
  FForm.reset();
  EXPECT_TRUE(Open().checkboxRunOnStartUp->isChecked());
  EXPECT_EQ(Exec(entry), DesktopExecArgument(program));
}

TEST_F(WindowSettings, HttpsSwitchedOnFromTheWindowIsTrustedByChromium) {
  const std::string profile = Home() + "/.mozilla/firefox/w.default-esr";
  fs::create_directories(profile);
  ASSERT_EQ(RunProgram({"certutil", "-N", "-d", "sql:" + profile, "--empty-password"}).ExitCode, 0);
  TmainForm& form = Open();
  EXPECT_FALSE(form.checkboxProtocol->isEnabled()) << "only while stopped";
  EXPECT_FALSE(form.labelShowCertificates->isEnabled());
  form.SetStart(false);
  ASSERT_TRUE(form.checkboxProtocol->isEnabled());

  // In plain words, with the name the browsers list it under; the machine
  // store's refusal (an ordinary user's lot) is no error and not mentioned.
  const auto said = Dialogs([&] { form.checkboxProtocol->click(); });
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("Firefox and Chromium now trust the local server.", 0), 0u) << said[0];
  const std::string name = form.CertificateAuthorityName();
  EXPECT_EQ(name.rfind("Quillora HTTP Local Server CA ", 0), 0u) << name;
  EXPECT_NE(said[0].find("\"" + name + "\""), std::string::npos) << said[0];
  EXPECT_EQ(said[0].find("AccessType"), std::string::npos) << said[0];
  EXPECT_EQ(said[0].find("ermission"), std::string::npos) << said[0];
  EXPECT_NE(ReadFile(FDir.Path() + "program/Setting.ini").find("SSLEnabled=1"), std::string::npos);
  EXPECT_TRUE(form.labelShowCertificates->isEnabled());
  const std::string ca = form.Control().Server().Certificates().Bytes(TCertItem::CACert);
  EXPECT_TRUE(TTrustStore(TTrustStoreAccess::CurrentUser, form.TrustStores).Contains(ca));
  EXPECT_TRUE(TTrustStore::FirefoxProfile(profile, form.TrustStores).Contains(ca));
  // One name everywhere: the stores list it as the message and the viewer say.
  const TProgramResult listed = RunProgram({"certutil", "-L", "-d", "sql:" + profile});
  EXPECT_NE(listed.Out.find(name), std::string::npos) << listed.Out;

  // The link opens our viewer on the CA certificate.
  const auto viewed = Dialogs([&] { ClickLabel(); });
  std::string print;
  for (const auto& [label, value] : DescribeCertificate(ca))
    if (label == "SHA-256 fingerprint") print = value;
  EXPECT_EQ(viewed, std::vector<std::string>{"viewer " + print + " named " + name});

  form.SetStart(true);
  const std::string base = "https://localhost:" + std::to_string(form.Control().Server().BoundPorts().at(0));
  FDir.Write("program/files/trust.html",
             "<!doctype html><script src=\"QLSIGN.JS\"></script><script>qlsign.callback = function (r) "
             "{ window.qlReply = r; }; qlsign.version();</script>\n");
  const TProgramResult r =
      RunProgram({"node", std::string(QL_SOURCE_DIR) + "/tests/e2e/https_trust.js", base, "/files/trust.html"}, "",
                 EnvironmentWith({"HOME=" + Home()}));
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const auto seen = nlohmann::json::parse(r.Out);
  EXPECT_EQ(seen.value("script", ""), "ok") << r.Out;
  EXPECT_EQ(seen["reply"].value("success", false), true) << r.Out;

  // Off and on again: nothing is removed, nothing added, nothing shown.
  form.SetStart(false);
  EXPECT_TRUE(Dialogs([&] { form.checkboxProtocol->click(); }).empty());
  EXPECT_NE(ReadFile(FDir.Path() + "program/Setting.ini").find("SSLEnabled=0"), std::string::npos);
  EXPECT_FALSE(form.labelShowCertificates->isEnabled());
  EXPECT_TRUE(Dialogs([&] { ClickLabel(); }).empty()) << "a disabled link opens nothing";
  EXPECT_TRUE(TTrustStore(TTrustStoreAccess::CurrentUser, form.TrustStores).Contains(ca));
  EXPECT_TRUE(Dialogs([&] { form.checkboxProtocol->click(); }).empty());
}
TEST_F(WindowSettings, AnHttpsSwitchThatABrowserStoreRefusesSaysWhich) {
  // A Firefox profile whose database is damaged: certutil cannot add to it.
  const std::string profile = Home() + "/.mozilla/firefox/broken.default-esr";
  fs::create_directories(profile);
  std::ofstream(profile + "/cert9.db") << "damaged";
  TmainForm& form = Open();
  form.SetStart(false);
  const auto said = Dialogs([&] { form.checkboxProtocol->click(); });
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("Not every browser could be set up to trust the local server:", 0), 0u) << said[0];
  EXPECT_NE(said[0].find("broken.default-esr"), std::string::npos) << said[0];
  EXPECT_EQ(said[0].find("machine store"), std::string::npos) << said[0];
  EXPECT_TRUE(form.Control().Server().SSLEnabled()) << "HTTPS stays as chosen";
}

TEST_F(WindowSettings, OptionsShowsTheBuiltInComponentsSettingsAndKeepsThem) {
  TmainForm& form = Open();
  bool looked = false;
  OnOptions = [&](TComponentOptionsDialog& d) {
    if (looked) return;  // the second round below
    looked = true;
    auto* version = qobject_cast<QLabel*>(d.Editor("Version"));
    ASSERT_NE(version, nullptr);
    EXPECT_FALSE(version->text().isEmpty());
    auto* data = qobject_cast<QLabel*>(d.Editor("DataFolder"));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text().toStdString(), FDir.Path() + "xdg/Quillora/component/");
    auto* pad = qobject_cast<QSpinBox*>(d.Editor("SignaturePadTimeOut"));
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->value(), 120) << "two minutes unless set";
    auto* modules = qobject_cast<QLineEdit*>(d.Editor("Pkcs11Modules"));
    auto* registered = qobject_cast<QCheckBox*>(d.Editor("Pkcs11Registered"));
    ASSERT_TRUE(modules && registered);
    EXPECT_TRUE(registered->isChecked());
    Pump([] { return false; }, 300);
    const QRect r = d.frameGeometry();
    FDesktop.Screenshot(ScreenshotFolder() + "component-options.png",
                        std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) +
                            "+" + std::to_string(r.y()));
    pad->setValue(45);
    modules->setText("/opt/vendor/lib/vendor-pkcs11.so");
    registered->setChecked(false);
    d.accept();
  };
  EXPECT_EQ(Dialogs([&] { form.buttonOptions->click(); }), std::vector<std::string>{"options "});
  const std::string settings = ReadFile(FDir.Path() + "program/Setting.ini");
  EXPECT_NE(settings.find("SignaturePadTimeOut=45000"), std::string::npos) << settings;
  EXPECT_NE(settings.find("Pkcs11Modules=/opt/vendor/lib/vendor-pkcs11.so"), std::string::npos) << settings;
  EXPECT_NE(settings.find("Pkcs11Registered=0"), std::string::npos) << settings;
  EXPECT_TRUE(form.isVisible()) << "the window comes back";

  // A value that cannot be kept: the dialog stays, saying why.
  fs::remove(FDir.Path() + "program/Setting.ini");
  fs::create_directory(FDir.Path() + "program/Setting.ini");
  OnOptions = [](TComponentOptionsDialog& d) {
    qobject_cast<QSpinBox*>(d.Editor("SignaturePadTimeOut"))->setValue(60);
    d.accept();
    EXPECT_TRUE(d.isVisible());
  };
  const auto said = Dialogs([&] { form.buttonOptions->click(); });
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("Setting.ini"), std::string::npos) << said[0];
}

TEST_F(WindowSettings, AnHttpsSwitchThatCannotBeWrittenChangesNothing) {
  TmainForm& form = Open();
  form.SetStart(false);
  // A settings file that cannot be written, even by root: a folder in its place.
  fs::remove(FDir.Path() + "program/Setting.ini");
  fs::create_directory(FDir.Path() + "program/Setting.ini");
  const auto said = Dialogs([&] { form.checkboxProtocol->click(); });
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("Setting.ini"), std::string::npos) << said[0];
  EXPECT_FALSE(form.checkboxProtocol->isChecked());
  EXPECT_FALSE(form.labelShowCertificates->isEnabled());
  EXPECT_FALSE(form.Control().Server().SSLEnabled());
  EXPECT_FALSE(fs::exists(Home() + "/.pki")) << "no store is touched";
  EXPECT_FALSE(fs::exists(FDir.Path() + "program/certs")) << "no certificate set is made";
  form.SetStart(true);
  EXPECT_FALSE(form.Control().Server().SSLEnabled());
}

TEST_F(WindowSettings, SlideShowAndCursorConstraintFollowTheServer) {
  // A machine with a signer display, so that the built-in component plays.
  FDir.Write("program/component-profile.json", "{ \"signerDisplay\": true }\n");
  FDir.Write("pictures/a.PNG", "");
  FDir.Write("pictures/b.jpeg", "");
  FDir.Write("pictures/c.txt", "");
  FDir.Write("pictures/sub/d.png", "");
  FDir.Write("program/Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nSlideShow=1\r\nSlideShowPath=" +
                                        FDir.Path() + "pictures\r\nPrimaryMonitorConstraints=1\r\n");
  TmainForm& form = Open();
  const auto display = form.Control().ComManager().QlxDisplayManager();
  auto* cursor = dynamic_cast<TBuiltinCursorManager*>(form.Control().ComManager().QlxCursorManager().get());
  ASSERT_NE(cursor, nullptr);
  ASSERT_TRUE(form.Start());
  EXPECT_TRUE(display->IsPlaying());
  EXPECT_TRUE(cursor->Constrained());
  // The two pictures with their formats, each for the default interval; the
  // component's log says the same.
  auto* shown = dynamic_cast<TBuiltinDisplayManager*>(display.get());
  ASSERT_NE(shown, nullptr);
  std::map<std::string, int> pictures;
  for (int i = 0; i < shown->Slides().Count(); ++i)
    pictures[shown->Slides().Item(i).Filename] = shown->Slides().Item(i).Format;
  const std::string folder = FDir.Path() + "pictures/";
  EXPECT_EQ(pictures, (std::map<std::string, int>{{folder + "a.PNG", ifPng}, {folder + "b.jpeg", ifJpeg}}));
  EXPECT_EQ(shown->IntervalSec(), 10);
  const std::string log = ReadFile(FDir.Path() + "xdg/Quillora/component/component.log");
  EXPECT_NE(log.find("Slide show of 2 picture(s), 10 s each: "), std::string::npos) << log;
  std::size_t shows = 0;
  for (std::size_t at = log.find("Slide show of"); at != std::string::npos; at = log.find("Slide show of", at + 1))
    ++shows;
  EXPECT_EQ(shows, 1u) << "started once at start-up\n" << log;
  EXPECT_NE(log.find(folder + "a.PNG (format 3)"), std::string::npos) << log;
  EXPECT_NE(log.find("Cursor kept on the primary monitor"), std::string::npos) << log;

  form.SetStart(false);
  EXPECT_FALSE(display->IsPlaying());
  EXPECT_FALSE(cursor->Constrained());
  form.SetStart(true);
  EXPECT_TRUE(display->IsPlaying());
  EXPECT_TRUE(cursor->Constrained());

  // Screens come and go through Qt's signals: one left frees the cursor even
  // with the setting on; a second one back constrains it again, while running.
  int screens = 2;
  form.ScreenCount = [&] { return screens; };
  QScreen* primary = QGuiApplication::primaryScreen();
  screens = 1;
  emit qApp->screenRemoved(primary);
  EXPECT_FALSE(cursor->Constrained());
  screens = 2;
  emit qApp->screenAdded(primary);
  EXPECT_TRUE(cursor->Constrained());
  form.SetStart(false);
  emit qApp->screenAdded(primary);
  EXPECT_FALSE(cursor->Constrained()) << "a stopped server keeps the cursor free";
  form.SetStart(true);

  // Without a signer display nothing plays, and the window carries on.
  FForm.reset();
  FDir.Write("program/component-profile.json", "{ \"signerDisplay\": false }\n");
  TmainForm& plain = Open();
  EXPECT_TRUE(plain.Start());
  EXPECT_FALSE(plain.Control().ComManager().QlxDisplayManager()->IsPlaying());
}
TEST_F(WindowSettings, AnAcceptedComponentSettingsDialogReappliesTheConstraint) {
  FDir.Write("program/Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nPrimaryMonitorConstraints=1\r\n");
  const auto fake = TFakeComponent::Create();
  FForm = std::make_unique<TmainForm>(FDir.Path() + "program/", fake->Factory());
  ASSERT_TRUE(FForm->Start());
  for (const bool accepted : {false, true}) {
    fake->ShowUIResult = accepted;
    fake->ClearCalls();
    FForm->buttonOptions->click();
    EXPECT_EQ(fake->CallsStartingWith("CursorManager."),
              accepted ? std::vector<std::string>{"CursorManager.PrimaryMonitorConstraints()"}
                       : std::vector<std::string>{})
        << accepted;
  }
}
}  // namespace
