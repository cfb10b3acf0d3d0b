// The window's question to the user about a web page's origin, on a desktop of
// its own, in the user's language: the question shows while the page's command
// waits, Allow serves it and Deny refuses it, both answers kept; screenshots
// of the question.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/LangManager.h"
#include "app/desktop/MainForm.h"
#include "app/StartupOptions.h"
#include "bridge/QlHTTPServer.h"
#include "common/IniFile.h"
#include "component/BuiltinComponent.h"
#include "support/DesktopSession.h"
#include "support/TestHttp.h"

namespace {

// For each language a fresh main form with its own server is built, and two made-up origins
// request /version from it, one to be allowed and one denied. The request waits on a second thread
// while the test thread runs Qt's event loop, finds the question, checks its wording and clicks a
// button. The reply and the stored answer must then agree with that click.
int gArgc = 1;
char gName[] = "consent_window_test";
// QApplication keeps referring to argc and argv, so they are globals that outlive it, ended by a
// null as in main.
char* gArgv[] = {gName, nullptr};

// Found by object name because the text changes with the language; hidden boxes are skipped so
// that an answered one isn't taken for the next.
QMessageBox* Question() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "consentQuestion" && w->isVisible()) return qobject_cast<QMessageBox*>(w);
  return nullptr;
}

TEST(ConsentWindow, TheQuestionAllowsOrDeniesAPageAndIsKept) {
  TDesktopSession desktop;
  TTempDir dir;
  // Has to come before QApplication, which connects to the display while it is constructed.
  UseDesktopAndFolders(desktop, dir.Path());
  QApplication app(gArgc, gArgv);
  // The form hides itself and the questions close, which Qt could otherwise take as the end of the
  // application.
  QApplication::setQuitOnLastWindowClosed(false);
  dir.Write("program/Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n");
  CmdSessionId.clear();
  CmdAdmin = false;
  const std::string appDir = dir.Path() + "program/";
  // The question and its buttons in the user's language.
  const struct {
    TLanguageType Language;
    const char *Tag, *Question, *Allow, *Deny, *Screenshot;
  } languages[] = {
      {TLanguageType::ltEnglish, "en", " wants to use the signing component on this computer", "Allow", "Deny",
       "consent-question.png"},
      {TLanguageType::ltGerman, "de", " möchte die Signaturkomponente auf diesem Computer verwenden", "Zulassen",
       "Ablehnen", "consent-question-de.png"},
      {TLanguageType::ltItalian, "it", " vuole usare il componente di firma su questo computer", "Consenti", "Nega", ""},
  };
  for (const auto& language : languages) {
    SCOPED_TRACE(LanguageTypeName(language.Language));
    TLangManager().SetLanguage(language.Language);
    auto form = std::make_unique<TmainForm>(appDir, CreateBuiltinComponentFactory(appDir));
    ASSERT_TRUE(Pump([&] { return !form->isVisible(); }));
    const int port = form->Control().Server().BoundPorts().at(0);
    for (const bool allow : {true, false}) {
      SCOPED_TRACE(allow ? "allow" : "deny");
      const std::string origin = std::string(allow ? "https://shop." : "https://other.") + language.Tag + ".example";
      // On the test thread this request would block the event loop that has to show the question,
      // and neither would finish.
      auto reply = std::async(std::launch::async, [port, origin] {
        THttpCall c;
        c.Target = "/version";
        c.Headers.Add("Origin", origin);
        return HttpRequest(port, c).Body;
      });
      ASSERT_TRUE(Pump([] { return Question() != nullptr; }, 30000)) << "no question shown";
      QMessageBox* box = Question();
      EXPECT_EQ(box->text().toStdString(), origin + language.Question);
      std::vector<std::string> buttons;
      for (QAbstractButton* b : box->buttons()) buttons.push_back(b->text().toStdString());
      // Sorted on both sides because the order of a message box's buttons depends on the platform
      // style.
      std::sort(buttons.begin(), buttons.end());
      std::vector<std::string> expected{language.Allow, language.Deny};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(buttons, expected);
      if (allow && *language.Screenshot) {
        // The condition is never true, so this just runs the event loop for half a second to let
        // the box be painted.
        Pump([] { return false; }, 500);
        const QRect r = box->frameGeometry();
        desktop.Screenshot(ScreenshotFolder() + language.Screenshot,
                           std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" +
                               std::to_string(r.x()) + "+" + std::to_string(r.y()));
      }
      const std::string button = allow ? language.Allow : language.Deny;
      for (QAbstractButton* b : box->buttons())
        if (b->text().toStdString() == button) b->click();
      // Polls with a zero timeout so that events keep running; a plain get() here would stop the
      // loop while the command may still need it.
      ASSERT_TRUE(Pump([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      const std::string body = reply.get();
      EXPECT_EQ(body.find("\"success\":true") != std::string::npos, allow) << body;
      EXPECT_EQ(body.find("1010") != std::string::npos, !allow) << body;
      // Opened anew to read what is on disk. A missing entry gives an empty string, which fails
      // for both answers.
      EXPECT_EQ(TIniFile(dir.Path() + "config/Orvanto/Quillora.ini").ReadString("Origins", origin, ""),
                allow ? "1" : "0");
    }
    form.reset();
  }
}

}  // namespace
