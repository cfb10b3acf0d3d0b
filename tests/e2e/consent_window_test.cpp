// The window's question to the user about a web page's origin, on a desktop of
// its own (Xvfb, openbox), in the user's language: it names what the page
// asked for, shows while the page's command waits, Allow serves it and Deny
// refuses it, both answers kept; clicks and keys that reach it before it
// takes input (real pointer and keyboard events from xdotool) answer nothing;
// screenshots of the question.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/LangManager.h"
#include "app/StartupOptions.h"
#include "app/desktop/ConsentQuestion.h"
#include "app/desktop/MainForm.h"
#include "app/desktop/QuestionGuard.h"
#include "app/desktop/SitesPage.h"
#include "bridge/OriginConsent.h"
#include "bridge/QlHTTPServer.h"
#include "common/IniFile.h"
#include "component/BuiltinComponent.h"
#include "support/DesktopSession.h"
#include "support/MainFormTest.h"
#include "support/ProgramProcess.h"
#include "support/TestHttp.h"

namespace {

// Plays both sides of a consent question: Request sends a page's command from a second thread,
// while the test thread runs the form, finds the question's window and answers it with xdotool.
// The command's reply stays open until the question is answered or times out, so the test must
// wait through Pump and not block on the future. A test then compares three things: the reply's
// body, the answer kept in the settings file, and whether the question is still on screen.
TConsentQuestion* Question() {
  // A hidden box counts as no question. The cast is unchecked and relies on the object name
  // belonging to this class alone.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == TConsentQuestion::kObjectName && w->isVisible()) return static_cast<TConsentQuestion*>(w);
  return nullptr;
}

// Polls without waiting, so it can be used inside Pump. It must not be called after get(), which
// leaves the future without a state.
bool Ready(const std::future<std::string>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

class ConsentWindow : public TMainFormTest {
 protected:

  // A page's command, sent from another thread; the reply's body.
  std::future<std::string> Request(const std::string& origin, const std::string& target) {
    // Read here on the test thread and copied into the lambda; at(0) throws if the server has no
    // port bound.
    const int port = FForm->Control().Server().BoundPorts().at(0);
    // launch::async is required: a deferred call would not start until get(), and Ready would stay
    // false. The future's destructor waits for the call, so a test that ends early still waits
    // there for the reply.
    return std::async(std::launch::async, [port, origin, target] {
      THttpCall c;
      c.Target = target;
      c.Headers.Add("Origin", origin);
      return HttpRequest(port, c).Body;
    });
  }

  // The question once the window manager has made it the active window.
  TConsentQuestion* ActiveQuestion() {
    // A time-out is recorded but does not stop the test, and the result is then null or an
    // inactive box; callers check for null before using it.
    EXPECT_TRUE(Pump([] { return Question() && Question()->isActiveWindow(); }, 30000)) << "no active question";
    return Question();
  }

  std::string Stored(const std::string& origin) {
    // The file is opened anew for each look. "1" is a kept Allow, "0" a kept denial, and "" means
    // that nothing is kept for this origin.
    return TIniFile(FDir.Path() + "config/Orvanto/Quillora.ini").ReadString("Origins", origin, "");
  }

  void Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    FDesktop.Run(args);
  }
  // The pointer moved onto the widget's middle and button 1 pressed and let go.
  void Click(QWidget* w, const char* action = "click") {
    // Passing "mousedown" or "mouseup" as the action splits the click in two, so that time can
    // pass between press and release at the same spot.
    const QPoint g = w->mapToGlobal(w->rect().center());
    Xdo({"mousemove", std::to_string(g.x()), std::to_string(g.y()), action, "1"});
  }
  void Shot(QWidget* w, const std::string& name) {
    // The frame includes the title bar. A frame of 400 by 200 at 30, 40 becomes the area
    // 400x200+30+40.
    const QRect r = w->frameGeometry();
    FDesktop.Screenshot(ScreenshotFolder() + name, std::to_string(r.width()) + "x" + std::to_string(r.height()) +
                                                       "+" + std::to_string(r.x()) + "+" + std::to_string(r.y()));
  }

};

TEST_F(ConsentWindow, TheQuestionNamesWhatThePageAskedForInTheUsersLanguage) {
  // The five cases cover the three choices; Question is the text that follows the origin, and an
  // empty Screenshot means none is taken.
  const struct {
    TLanguageType Language;
    const char* Target;
    const char *Question, *Allow, *Deny, *DenyAlways;
    TConsentChoice Choice;
    const char* Screenshot;
  } cases[] = {
      {TLanguageType::ltEnglish, "/sign", " wants to sign documents on this computer", "Allow", "Deny this time",
       "Always deny", TConsentChoice::Allow, "consent-question.png"},
      {TLanguageType::ltEnglish, "/loaddocumentinmemory?f=/etc/hostname", " wants to read files from this computer",
       "Allow", "Deny this time", "Always deny", TConsentChoice::DenyAlways, "consent-question-files.png"},
      {TLanguageType::ltEnglish, "/version", " wants to use the signing component on this computer", "Allow",
       "Deny this time", "Always deny", TConsentChoice::DenyOnce, ""},
      {TLanguageType::ltGerman, "/sign", " möchte auf diesem Computer Dokumente signieren", "Zulassen",
       "Diesmal ablehnen", "Immer ablehnen", TConsentChoice::Allow, "consent-question-de.png"},
      {TLanguageType::ltItalian, "/getcertificates", " vuole usare i certificati di questo computer", "Consenti",
       "Nega questa volta", "Nega sempre", TConsentChoice::DenyAlways, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(LanguageTypeName(c.Language)) + " " + c.Target);
    // Set before Open, so that the form is created in the case's language.
    TLangManager().SetLanguage(c.Language);
    TmainForm& form = Open();
    // A new origin for each case, shop1 to shop5: an answer kept for one origin would otherwise
    // settle the next case without a question.
    const std::string origin = "https://shop" + std::to_string(++n) + ".example";
    auto reply = Request(origin, c.Target);
    TConsentQuestion* box = ActiveQuestion();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->Question(), origin + c.Question);
    EXPECT_EQ(box->AllowButton()->text().toStdString(), c.Allow);
    EXPECT_EQ(box->DenyButton()->text().toStdString(), c.Deny);
    EXPECT_EQ(box->DenyAlwaysButton()->text().toStdString(), c.DenyAlways);
    EXPECT_FALSE(box->findChild<QLabel*>("consentDetail")->text().isEmpty());
    EXPECT_TRUE(form.TrayBadge()) << "the tray shows that a question waits";
    // Needed before the click below, because input that comes earlier is ignored.
    ASSERT_TRUE(Pump([&] { return box->Guard()->Armed(); })) << "the question takes input after its delay";
    EXPECT_TRUE(box->DenyButton()->isDefault()) << "Deny this time is the default once it takes input";
    if (*c.Screenshot) {
      // The condition never holds, so this simply keeps the window running for 200 ms and lets it
      // repaint before the picture.
      Pump([] { return false; }, 200);
      Shot(box, c.Screenshot);
    }
    Click(c.Choice == TConsentChoice::Allow        ? box->AllowButton()
          : c.Choice == TConsentChoice::DenyAlways ? box->DenyAlwaysButton()
                                                   : box->DenyButton());
    ASSERT_TRUE(Pump([&] { return Ready(reply); }));
    const std::string body = reply.get();
    // Allowed, the command runs (a signature then fails without a pad).
    EXPECT_EQ(body.find("\"errorCode\":1010") == std::string::npos, c.Choice == TConsentChoice::Allow) << body;
    // Deny this time leaves no entry, which is what makes the page's next call ask again.
    EXPECT_EQ(Stored(origin), c.Choice == TConsentChoice::Allow        ? "1"
                              : c.Choice == TConsentChoice::DenyAlways ? "0"
                                                                       : "");
    // The reply can arrive before the box is gone, so its closing is waited for and not checked at
    // once.
    EXPECT_TRUE(Pump([] { return Question() == nullptr; })) << "the question closes";
    EXPECT_FALSE(form.TrayBadge());
    // The form is dropped so that the next case opens one of its own in another language.
    FForm.reset();
  }
}

TEST_F(ConsentWindow, ClicksAndKeysBeforeTheDelayAnswerNothing) {
  TLangManager().SetLanguage(TLanguageType::ltEnglish);
  Open();
  const std::string origin = "https://blind.example";
  auto reply = Request(origin, "/sign");
  TConsentQuestion* box = ActiveQuestion();
  ASSERT_NE(box, nullptr);
  QPushButton* allow = box->AllowButton();
  // About 100 ms after it appears: a click on Allow, then Enter and Escape.
  Pump([] { return false; }, 100);
  // Confirms that the delay is still running; otherwise the input below would test nothing.
  EXPECT_FALSE(box->Guard()->Armed());
  EXPECT_FALSE(allow->isEnabled()) << "the buttons show that they do not take input yet";
  Shot(box, "consent-question-waiting.png");
  Click(allow);
  Xdo({"key", "Return", "Escape"});
  // Gives the events time to arrive, since xdotool may return before the window has handled them.
  Pump([] { return false; }, 300);
  // The click, Return and Escape make at least three; the bound is open upwards because a click is
  // both a press and a release.
  EXPECT_GE(box->Guard()->IgnoredInputs(), 3);
  EXPECT_EQ(Question(), box) << "the question is still open";
  EXPECT_FALSE(Ready(reply));
  EXPECT_EQ(Stored(origin), "") << "nothing is kept";

  // A press begun before the delay ends and let go after it does not count.
  Click(allow, "mousedown");
  // The button is still held down while the delay runs out, so press and release fall on different
  // sides of it.
  ASSERT_TRUE(Pump([&] { return box->Guard()->Armed(); }));
  Click(allow, "mouseup");
  // An answer that must not come can only be checked after leaving it time to come.
  Pump([] { return false; }, 300);
  EXPECT_EQ(Question(), box);
  EXPECT_FALSE(Ready(reply));

  // Focus taken away and given back: the delay starts again.
  QWidget other;
  other.setWindowTitle("another window");
  other.resize(300, 200);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(Pump([&] { return !box->isActiveWindow(); }));
  // Losing the focus disarms the guard at once, even though the delay had already run out.
  EXPECT_FALSE(box->Guard()->Armed());
  box->activateWindow();
  ASSERT_TRUE(Pump([&] { return box->isActiveWindow(); }));
  // 100 ms into the new delay, so the click below must be ignored like the first one.
  Pump([] { return false; }, 100);
  Click(allow);
  Pump([] { return false; }, 300);
  EXPECT_EQ(Question(), box);
  EXPECT_FALSE(Ready(reply));

  // After the delay a click counts.
  ASSERT_TRUE(Pump([&] { return box->Guard()->Armed(); }));
  // The same click on the same button as before; only the elapsed delay makes it count.
  Click(allow);
  ASSERT_TRUE(Pump([&] { return Ready(reply); }));
  const std::string body = reply.get();
  EXPECT_EQ(body.find("\"errorCode\":1010"), std::string::npos) << body;
  EXPECT_EQ(Stored(origin), "1");
}

TEST_F(ConsentWindow, EnterAfterTheDelayDeniesThisTimeOnly) {
  TLangManager().SetLanguage(TLanguageType::ltEnglish);
  Open();
  const std::string origin = "https://enter.example";
  auto reply = Request(origin, "/version");
  TConsentQuestion* box = ActiveQuestion();
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(Pump([&] { return box->Guard()->Armed(); }));
  // Return presses the default button, which is Deny this time once the guard is armed.
  Xdo({"key", "Return"});
  ASSERT_TRUE(Pump([&] { return Ready(reply); }));
  EXPECT_NE(reply.get().find("\"errorCode\":1010"), std::string::npos);
  EXPECT_EQ(Stored(origin), "");
  // So the next call asks again.
  ASSERT_TRUE(Pump([] { return Question() == nullptr; }));
  // Sent only after the first box is gone, or ActiveQuestion could hand back the old one.
  auto again = Request(origin, "/version");
  ASSERT_NE(ActiveQuestion(), nullptr);
  // Closed by its title bar: refused this time as well.
  Question()->close();
  ASSERT_TRUE(Pump([&] { return Ready(again); }));
  EXPECT_NE(again.get().find("\"errorCode\":1010"), std::string::npos);
  EXPECT_EQ(Stored(origin), "");
}

TEST_F(ConsentWindow, AnUnansweredQuestionTimesOutWithItsOwnCodeAndCloses) {
  TLangManager().SetLanguage(TLanguageType::ltEnglish);
  TmainForm& form = Open();
  // Set before the request, so that this question already runs with the short limit of two
  // seconds.
  form.Control().Server().Consent()->SetAnswerTimeout(std::chrono::milliseconds(2000));
  const std::string origin = "https://away.example";
  auto reply = Request(origin, "/sign");
  ASSERT_NE(ActiveQuestion(), nullptr);
  EXPECT_TRUE(form.TrayBadge());
  // Nothing is clicked here, so the reply can only come from the time-out.
  ASSERT_TRUE(Pump([&] { return Ready(reply); }));
  const std::string body = reply.get();
  EXPECT_NE(body.find("\"errorCode\":" + std::to_string(TQlHTTPServer::kConsentTimedOutCode)), std::string::npos)
      << body;
  EXPECT_NE(body.find("in time"), std::string::npos) << body;
  EXPECT_TRUE(Pump([] { return Question() == nullptr; })) << "the question closes with the time-out";
  EXPECT_FALSE(form.TrayBadge());
  // A time-out is not kept as a denial.
  EXPECT_EQ(Stored(origin), "");
}

TEST_F(ConsentWindow, TheSitesPageRevokesAndAllowsAtOnce) {
  TLangManager().SetLanguage(TLanguageType::ltEnglish);
  // Written before Open so that the form starts with it. The listed origin is the administrator's
  // entry, which the page must show apart from the user's own answers.
  FDir.Write("program/Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n[ORIGINS]\r\nhttps://listed.example=1\r\n");
  TmainForm& form = Open();
  const std::string origin = "https://sites.example";
  // Allowed through the question, then used.
  auto first = Request(origin, "/version");
  TConsentQuestion* box = ActiveQuestion();
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(Pump([&] { return box->Guard()->Armed(); }));
  Click(box->AllowButton());
  ASSERT_TRUE(Pump([&] { return Ready(first); }));
  // No question is answered for this call: it is served from the answer just kept, and it gives
  // the site a second command to list.
  auto used = Request(origin, "/getsupportedtablets");
  ASSERT_TRUE(Pump([&] { return Ready(used); }));

  TSitesPage* sites = form.ShowSites();
  ASSERT_TRUE(Pump([&] { return sites->isActiveWindow(); }));
  // Looked up afresh on each call, because rows come and go while the test runs; an item kept from
  // earlier could be gone.
  auto row = [&](const std::string& site) -> QTreeWidgetItem* {
    for (int i = 0; i < sites->List()->topLevelItemCount(); ++i)
      if (sites->List()->topLevelItem(i)->text(TSitesPage::ColSite).toStdString() == site)
        return sites->List()->topLevelItem(i);
    return nullptr;
  };
  // A missing row gives a readable text, so the comparison fails with a message instead of
  // following a null pointer.
  auto cell = [&](const std::string& site, int column) {
    QTreeWidgetItem* item = row(site);
    return item ? item->text(column).toStdString() : std::string("<no row>");
  };
  EXPECT_EQ(cell(origin, TSitesPage::ColAnswer), "Allowed");
  // The commands are listed by name and not by time: /version was called first but stands second.
  EXPECT_EQ(cell(origin, TSitesPage::ColCommands), "/getsupportedtablets, /version");
  // The time itself changes from run to run, so only its length is compared, 16 characters for
  // year to minute.
  EXPECT_EQ(cell(origin, TSitesPage::ColDecided).size(), std::string("2025-01-31 10:15").size());
  EXPECT_EQ(cell("https://listed.example", TSitesPage::ColAnswer), "Allowed by the administrator");
  // An edit of the file while the program runs shows within a second.
  TIniFile(FDir.Path() + "config/Orvanto/Quillora.ini").WriteString("Origins", "https://edited.example", "0");
  ASSERT_TRUE(Pump([&] { return row("https://edited.example") != nullptr; }));
  EXPECT_EQ(cell("https://edited.example", TSitesPage::ColAnswer), "Denied");
  Pump([] { return false; }, 200);
  Shot(sites, "sites-page.png");

  // Revoke, clicked: the next call asks again.
  const QRect at = sites->List()->visualItemRect(row(origin));
  // visualItemRect gives viewport coordinates, so the viewport does the mapping; the list itself
  // would be off by its frame and header.
  const QPoint g = sites->List()->viewport()->mapToGlobal(at.center());
  Xdo({"mousemove", std::to_string(g.x()), std::to_string(g.y()), "click", "1"});
  // The buttons follow the selected row, so Revoke becoming enabled shows that the click has
  // selected it.
  ASSERT_TRUE(Pump([&] { return sites->RevokeButton()->isEnabled(); }));
  EXPECT_FALSE(sites->AllowButton()->isEnabled()) << "already allowed";
  Click(sites->RevokeButton());
  ASSERT_TRUE(Pump([&] { return row(origin) == nullptr; }));
  EXPECT_EQ(Stored(origin), "");
  auto asked = Request(origin, "/version");
  // The earlier pointer belongs to the question already answered and must not be used again.
  box = ActiveQuestion();
  ASSERT_NE(box, nullptr) << "asked again";
  ASSERT_TRUE(Pump([&] { return box->Guard()->Armed(); }));
  Click(box->DenyAlwaysButton());
  ASSERT_TRUE(Pump([&] { return Ready(asked); }));
  EXPECT_NE(asked.get().find("\"errorCode\":1010"), std::string::npos);

  // Denied now; Allow on the page lets the next call through without a question.
  ASSERT_TRUE(Pump([&] { return cell(origin, TSitesPage::ColAnswer) == "Denied"; }));
  // Selected from code this time; the row is looked up again because the revoked one was removed.
  sites->List()->setCurrentItem(row(origin));
  ASSERT_TRUE(sites->AllowButton()->isEnabled());
  sites->AllowButton()->click();
  EXPECT_EQ(Stored(origin), "1");
  auto allowed = Request(origin, "/version");
  // The reply arrives although nobody answers anything, which shows that the page's Allow took
  // effect without a restart.
  ASSERT_TRUE(Pump([&] { return Ready(allowed); }));
  EXPECT_NE(allowed.get().find("\"success\":true"), std::string::npos);
  EXPECT_EQ(Question(), nullptr);
}

TEST_F(ConsentWindow, TheQuestionStaysAboveABrowserWindowThatTakesAClick) {
  TLangManager().SetLanguage(TLanguageType::ltEnglish);
  Open();
  // Chromium, headed, over the whole screen.
  TTempDir profile;
  // The profile folder is declared first and so outlives the browser. In the data address %23
  // stands for #, which would otherwise start a fragment and cut the page off.
  TProgramProcess browser("/usr/bin/chromium",
                          {"--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                           "--user-data-dir=" + profile.Path(), "--window-position=0,0", "--window-size=1024,740",
                           "data:text/html,<title>shop</title><body style='background:%23b03030'><h1>A shop</h1>"},
                          {"DISPLAY=" + FDesktop.Display()});
  std::string browserWindow;
  ASSERT_TRUE(Pump([&] {
    // Searched again on each turn until a window is visible, then left alone so that the result
    // stays the same.
    if (browserWindow.empty()) browserWindow = FDesktop.Run({"xdotool", "search", "--onlyvisible", "--class", "chromium"});
    return !browserWindow.empty();
  }, 60000)) << browser.Output();
  // xdotool prints one window id per line, and the first is used: "4194307\n4194310\n" becomes
  // "4194307".
  browserWindow = browserWindow.substr(0, browserWindow.find('\n'));
  Pump([] { return false; }, 1000);

  const std::string origin = "https://above.example";
  auto reply = Request(origin, "/sign");
  TConsentQuestion* box = ActiveQuestion();
  ASSERT_NE(box, nullptr);
  // A click into the browser, beside the question: the browser takes the focus.
  Xdo({"mousemove", "120", "600", "click", "1"});
  ASSERT_TRUE(Pump([&] { return !box->isActiveWindow(); }));
  // Leaves the window manager time to raise the clicked browser, so that the order read below is
  // the final one.
  Pump([] { return false; }, 500);
  EXPECT_EQ(FDesktop.ActiveWindowPid(), browser.Pid()) << "the browser is active";
  // Stacking order, bottom first: the question stays above the browser.
  const std::string stacking = FDesktop.Run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
  // The ids are printed in hex with commas between them. Searching with the comma first keeps 0x1a
  // from matching inside 0x1a5; the last id has no comma, hence the second search without it.
  auto at = [&](unsigned long id) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", id);
    return stacking.find(std::string(hex) + ",") != std::string::npos ? stacking.find(std::string(hex) + ",")
                                                                        : stacking.find(hex);
  };
  // xdotool gives the id in decimal and xprop in hex: 4194307 is looked up as 0x400003.
  const auto browserAt = at(std::stoul(browserWindow));
  const auto questionAt = at(static_cast<unsigned long>(box->winId()));
  ASSERT_NE(browserAt, std::string::npos) << stacking;
  ASSERT_NE(questionAt, std::string::npos) << stacking;
  // The list runs from bottom to top, so a later position in the text means a higher window.
  EXPECT_GT(questionAt, browserAt) << stacking;
  FDesktop.Screenshot(ScreenshotFolder() + "consent-above-browser.png");
  EXPECT_FALSE(Ready(reply));

  // Back on the question, the first click only activates it; after the delay
  // the answer counts.
  Click(box->AllowButton());
  ASSERT_TRUE(Pump([&] { return box->isActiveWindow(); }));
  // Time for a wrong answer to show up before the reply is checked to be still open.
  Pump([] { return false; }, 200);
  EXPECT_FALSE(Ready(reply));
  ASSERT_TRUE(Pump([&] { return box->Guard()->Armed(); }));
  Click(box->AllowButton());
  ASSERT_TRUE(Pump([&] { return Ready(reply); }));
  EXPECT_EQ(Stored(origin), "1");
  // Ended by itself, it ends its own helper processes too.
  browser.Signal(SIGTERM);
  // The browser has ended before its profile folder is destroyed at the end of the test.
  browser.Wait();
}

}  // namespace
