// The main window and its tray icon in this process, on a desktop of their own
// (Xvfb, openbox, trayer): captions and tray hints in Italian and English, the
// tray menu only with ADMIN, the still tray icon and its badge, and shell calls from
// connection threads while the window's thread stops the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "app/desktop/MainForm.h"
#include "app/desktop/QuestionGuard.h"
#include "app/StartupOptions.h"
#include "bridge/QlHTTPServer.h"
#include "component/BuiltinComponent.h"
#include "platform/SessionFiles.h"
#include "support/DesktopSession.h"
#include "support/MainFormTest.h"
#include "support/TestHttp.h"

namespace {

class Window : public TMainFormTest {
 protected:
  Window() : TMainFormTest("DefaultPort=" + std::to_string(FreeLoopbackPort()) + "\r\n") {}
  void Choose(const char* language) {
    FDir.Write("config/Orvanto/Quillora.ini", std::string("[Quillora]\r\nLanguage=") + language + "\r\n");
  }


  int Port() { return FForm->Control().Server().BoundPorts().at(0); }
  std::string Hint() { return FForm->TrayIcon1->toolTip().toStdString(); }

  void WindowShot(const std::string& name) {
    FForm->show();
    FForm->raise();
    Pump([&] { return false; }, 500);
    const QRect r = FForm->frameGeometry();
    FDesktop.Screenshot(ScreenshotFolder() + name, std::to_string(r.width()) + "x" + std::to_string(r.height()) +
                                                       "+" + std::to_string(r.x()) + "+" + std::to_string(r.y()));
    FForm->hide();
  }

};

TEST_F(Window, CaptionsAndTrayHintsInItalianAndEnglish) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  struct TCase {
    const char* Language;
    const char* Running;
    const char* Stopped;
    const char* Lead;
    const char* Down;
    const char* Hide;
    const char *Running1, *Paused, *Session;
  } cases[] = {
      {"ltItalian", "Interrompi", "Avvia", "Quillora HTTP Local Server attivo sulla porta ", "Server non attivo.",
       "Nascondi", "In funzione", "In pausa", "Sessione"},
      {"ltEnglish", "Pause", "Start", "Quillora HTTP Local Server active on port ", "Server down.", "Hide", "Running",
       "Paused", "Session"},
  };
  CmdSessionId = "alice";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Language);
    Choose(c.Language);
    TmainForm& form = Open();
    ASSERT_TRUE(form.Start());
    const std::string port = std::to_string(form.Control().Server().DefaultPort());
    EXPECT_EQ(Hint(), c.Lead + port + " (http), SessionId=alice ...");
    EXPECT_EQ(form.buttonStart->text().toStdString(), c.Running);
    EXPECT_EQ(form.buttonHide->text().toStdString(), c.Hide);
    EXPECT_FALSE(form.checkboxProtocol->isEnabled());
    const std::string dot = " \u00B7 ";
    EXPECT_EQ(form.labelStatus->text().toStdString(), c.Running1 + dot + "HTTP " + port + dot + c.Session + " alice");
    const std::string session = form.Control().Server().INISessionPath() + "alice.ini";
    EXPECT_EQ(ReadFile(session), "http=" + port + "\r\nhttps=" + port + "\r\n");
    WindowShot(std::string("window-") + c.Language + ".png");

    form.SetStart(false);
    // Stopped too, the hint tells this instance from the others.
    EXPECT_EQ(Hint(), c.Down + (" " + port) + " (http), SessionId=alice");
    EXPECT_EQ(form.labelStatus->text().toStdString(), c.Paused + dot + "HTTP " + port + dot + c.Session + " alice");
    EXPECT_EQ(form.buttonStart->text().toStdString(), c.Stopped);
    EXPECT_TRUE(form.checkboxProtocol->isEnabled());
    EXPECT_EQ(ReadSharedFile(session), "");
    form.buttonStart->click();
    EXPECT_TRUE(form.Start());
    EXPECT_EQ(ReadFile(session), "http=" + port + "\r\nhttps=" + port + "\r\n");
    FForm.reset();
  }
}

TEST_F(Window, TheStatusLineNamesBothPortsOfTheSplitLayout) {
  const int http = FreeLoopbackPort(), https = FreeLoopbackPort();
  FDir.Write("program/Setting.ini", "[HTTPSERVER]\r\nSSLEnabled=1\r\nDefaultPortHTTP=" + std::to_string(http) +
                                        "\r\nDefaultPortHTTPS=" + std::to_string(https) + "\r\n");
  Choose("ltEnglish");
  TmainForm& form = Open();
  ASSERT_TRUE(form.Start());
  EXPECT_EQ(form.labelStatus->text().toStdString(),
            "Running \u00B7 HTTP " + std::to_string(http) + " \u00B7 HTTPS " + std::to_string(https));
  WindowShot("window-status.png");
}

TEST_F(Window, TrayMenuShowsAndClosesForAllStartAndDoubleClickOnlyWithAdmin) {
  for (bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "ADMIN" : "no ADMIN");
    CmdAdmin = admin;
    TmainForm& form = Open();
    ASSERT_EQ(form.TrayIcon1->contextMenu(), form.PopupMenu1);
    EXPECT_TRUE(form.Show1->isVisible());
    EXPECT_EQ(form.Show1->text().toStdString(), "Show");
    EXPECT_TRUE(form.Close1->isVisible());
    EXPECT_EQ(form.Start1->isVisible(), admin);
    emit form.TrayIcon1->activated(QSystemTrayIcon::DoubleClick);
    Pump([&] { return form.isVisible(); }, admin ? 10000 : 500);
    EXPECT_EQ(form.isVisible(), admin);
    form.hide();
    form.Show1->trigger();
    EXPECT_TRUE(Pump([&] { return form.isVisible(); }));
    if (admin) {
      EXPECT_EQ(form.Start1->text().toStdString(), form.buttonStart->text().toStdString());
      form.Start1->trigger();
      EXPECT_FALSE(form.Start());
    }
    FForm.reset();
  }
}

TEST_F(Window, TrayIconStandsStillAndCarriesABadgeWhileAQuestionWaits) {
  TmainForm& form = Open();
  auto image = [&] { return form.TrayIcon1->icon().pixmap(16, 16).toImage(); };
  const QImage running = image();
  Pump([] { return false; }, 1500);
  EXPECT_EQ(image(), running) << "no blinking";
  EXPECT_FALSE(form.TrayBadge());

  // Any guarded question counts, whoever opens it; its summary is the balloon's.
  auto* question = new QDialog;
  question->setAttribute(Qt::WA_DeleteOnClose);
  auto* guard = new TQuestionGuard(question, nullptr);
  guard->Summary = "A token waits for its PIN";
  question->resize(200, 80);
  question->show();
  ASSERT_TRUE(Pump([&] { return form.TrayBadge(); }));
  const QImage badged = image();
  EXPECT_NE(badged, running);
  EXPECT_GT(qRed(badged.pixel(13, 2)), 180) << "a red dot in the corner";
  Pump([] { return false; }, 300);
  FDesktop.Screenshot(ScreenshotFolder() + "tray-badge.png");  // with the balloon
  question->close();
  ASSERT_TRUE(Pump([&] { return !form.TrayBadge(); }));
  EXPECT_EQ(image(), running);

  form.SetStart(false);
  EXPECT_NE(image(), running) << "paused looks different";
  Pump([] { return false; }, 300);
  FDesktop.Screenshot(ScreenshotFolder() + "tray.png", "120x24+904+0");
}

TEST_F(Window, ShellCallsFromConnectionsDoNotHoldUpAStop) {
  TmainForm& form = Open();
  const int port = Port();
  const QRect screen = form.screen()->geometry();
  const std::string size = std::to_string(screen.width()) + "|" + std::to_string(screen.height());

  // Answered on the window's thread while it runs its loop.
  auto answered = std::async(std::launch::async, [port] { return HttpGet(port, "/monitorinfo?raw=1").Body; });
  ASSERT_TRUE(Pump([&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(answered.get(), size);

  // The window's thread is busy (no events) when a call arrives, and then
  // stops the server, which waits for that connection.
  auto waiting = std::async(std::launch::async, [port]() -> std::string {
    try {
      return HttpGet(port, "/monitorinfo?raw=1").Body;
    } catch (const std::exception&) {
      return "dropped";  // the stop may end the connection before the answer
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  form.SetStart(false);
  EXPECT_FALSE(form.Start());
  // A call that reached the handler only after the stop is served by the
  // loop, as the running program's would; one the stop left unanswered ends
  // with the client's own time-out.
  ASSERT_TRUE(Pump([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 90000));
  const std::string reply = waiting.get();
  EXPECT_TRUE(reply == size || reply == "dropped") << reply;  // the size last read on the window's thread
}

}  // namespace
