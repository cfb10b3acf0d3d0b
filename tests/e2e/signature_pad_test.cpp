// The on-screen signature pad in this process, on a desktop of its own
// (Xvfb, openbox): Execute on another thread opens it above other windows,
// naming who asks and the document; a stroke drawn with xdotool becomes the
// specimen bitmap and biometric data, Clear starts again, Cancel ends the
// command as a cancellation, the time-out as one too (106), closing the pads
// frees a waiting Execute; and while it is open the server answers other
// pages' commands at once as busy, its quick queries as ever.
#include <chrono>
#include <cmath>
#include <future>
#include <sstream>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/StartupOptions.h"
#include "app/desktop/MainForm.h"
#include "app/desktop/SignaturePadWindow.h"
#include "bridge/QlHTTPServer.h"
#include "component/BuiltinComponent.h"
#include "component/ErrorCodes.h"
#include "component/SignaturePad.h"
#include "support/DesktopSession.h"
#include "support/TestHttp.h"

namespace {
// Runs signing commands on worker threads while the test thread owns the QApplication and keeps
// its events moving through Pump, so that the pad can open, take input and close. SetUp builds the
// folders, application, core and pad in that order, and TearDown unregisters the pad before it
// drops them. The tests find the window by its object name, work it with real pointer input, and
// read the outcome from the future, the core's memory and its error code. The last test puts the
// main form's HTTP server in between and sends its requests from further threads.
int gArgc = 1;
char gName[] = "signature_pad_test";
// QApplication keeps references to argc and argv for as long as it lives, so both stand at
// namespace scope rather than in SetUp. The name is a writable array because argv takes char*, not
// const char*.
char* gArgv[] = {gName, nullptr};

class PadTest : public ::testing::Test {
 protected:
  // The desktop and folders are set up before QApplication is made, because Qt connects to its
  // display in that constructor.
  void SetUp() override {
    UseDesktopAndFolders(FDesktop, FDir.Path());
    FApp = std::make_unique<QApplication>(gArgc, gArgv);
    FDir.Write("program/component-profile.json", "{}");
    FDocument = FDir.Write("contract.pdf", "%PDF-1.4 handwritten contract");
    TBuiltinOptions o;
    o.ProgramFolder = FDir.Path() + "program/";
    o.DataFolder = FDir.Path() + "data/";
    FCore = CreateBuiltinComponentFactory(o)->CreateCore();
    UsePad({});
  }
  // Registers a pad built from `layout` in place of the one before. SetUp calls it with an empty
  // layout; a test that needs other settings calls it again before Sign. FPad stays usable
  // afterwards, so that a test can ask the pad for its time-out.
  void UsePad(TProgramLayout layout) {
    FPad = std::make_shared<TQtSignaturePad>(std::move(layout));
    RegisterSignaturePad(FPad);
  }
  // The registration goes first, while the pad still exists. The application goes last, since Qt
  // widgets must not outlive it, and it has to go at all because Qt allows one application object
  // at a time and the next test makes its own.
  void TearDown() override {
    RegisterSignaturePad(nullptr);
    FPad.reset();
    FCore.reset();
    FApp.reset();
  }

  // Execute on a thread of its own, as the component's thread calls it.
  std::future<bool> Sign() {
    // launch::async is needed: a deferred task would run only inside get(), on the test thread,
    // and its future would never report ready.
    return std::async(std::launch::async, [this] {
      std::string message;
      return FCore->Execute(FDocument, 1, 1, "BiometricData=1;", message);
    });
  }
  // A wait of zero seconds only polls, so this can serve as a Pump condition without holding up
  // the events the pad needs.
  static bool Ready(std::future<bool>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Only a visible window counts, so a pad that was hidden and one that was deleted both read as
  // closed. Gives null when there is none.
  QDialog* PadWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == TQtSignaturePad::kWindowName && w->isVisible()) return qobject_cast<QDialog*>(w);
    return nullptr;
  }
  void Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    FDesktop.Run(args);
  }
  // Takes a point in the widget's own coordinates; xdotool wants screen coordinates, hence the
  // mapping. The Pump condition is never true, so it runs its full 40 ms and the widget gets this
  // move before the next one is sent.
  void MoveTo(QWidget* w, QPoint at) {
    const QPoint g = w->mapToGlobal(at);
    Xdo({"mousemove", std::to_string(g.x()), std::to_string(g.y())});
    Pump([] { return false; }, 40);
  }
  void Click(QWidget* button) {
    MoveTo(button, button->rect().center());
    Xdo({"click", "1"});
  }
  // `stroke` must not be empty: its first point is where the button goes down. The loop visits
  // that point again with the button held, then the rest. The closing pause lets the pad take in
  // the release before a test looks at it.
  void Draw(QWidget* canvas, const std::vector<QPoint>& stroke) {
    MoveTo(canvas, stroke[0]);
    Xdo({"mousedown", "1"});
    for (const QPoint& p : stroke) MoveTo(canvas, p);
    Xdo({"mouseup", "1"});
    Pump([] { return false; }, 300);
  }
  // Uses EXPECT because ASSERT cannot return a value; callers check for null themselves. The pause
  // matters to MoveTo, whose screen positions would be wrong if the window manager moved the
  // window afterwards.
  QDialog* WaitForPad() {
    EXPECT_TRUE(Pump([&] { return PadWindow() != nullptr; })) << "the pad opens";
    Pump([] { return false; }, 500);  // mapped and placed by the window manager
    return PadWindow();
  }

  // Declared first and so destroyed last, after the members that draw on this desktop or work in
  // the folder below.
  TDesktopSession FDesktop;
  TTempDir FDir;
  std::string FDocument;
  std::unique_ptr<QApplication> FApp;
  std::shared_ptr<IqlxCore> FCore;
  std::shared_ptr<TQtSignaturePad> FPad;
};

TEST_F(PadTest, DrawnStrokeBecomesSpecimenAndBiometricData) {
  std::future<bool> signing = Sign();
  QDialog* pad = WaitForPad();
  ASSERT_NE(pad, nullptr);
  QWidget* canvas = pad->findChild<QWidget*>(TQtSignaturePad::kCanvasName);
  ASSERT_NE(canvas, nullptr);
  QPushButton* confirm = pad->findChild<QPushButton*>(TQtSignaturePad::kConfirmName);
  EXPECT_FALSE(confirm->isEnabled()) << "an empty pad cannot be confirmed";
  const std::vector<QPoint> stroke = {{40, 150}, {90, 50}, {140, 150}, {190, 50}, {240, 150}, {290, 60}, {400, 120}};
  Draw(canvas, stroke);
  FDesktop.Screenshot(ScreenshotFolder() + "signature_pad.png");
  EXPECT_FALSE(Ready(signing)) << "nothing ends before the signer confirms";

  EXPECT_TRUE(confirm->isEnabled());
  Click(confirm);
  // ASSERT, because get() on an unfinished command would block this thread, and the pad would then
  // get no more events.
  ASSERT_TRUE(Pump([&] { return Ready(signing); }));
  EXPECT_TRUE(signing.get());
  EXPECT_EQ(FCore->ExitCode(), 0);
  EXPECT_TRUE(Pump([&] { return PadWindow() == nullptr; })) << "the pad closes";

  const auto specimens = FCore->Memory()->Specimens();
  ASSERT_EQ(specimens->Count(), 1);
  const TqlxBytes bmp = specimens->Item(0)->SpecimenBitmap();
  QImage image;
  ASSERT_TRUE(image.loadFromData(bmp.data(), int(bmp.size()), "BMP"));
  // Counts pixels darker than middle grey. The upper bound catches a bitmap that is filled or
  // inverted: one of 400 by 200 pixels would have to stay below 80000 / 4 = 20000 dark ones.
  int dark = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 128;
  EXPECT_GT(dark, 300) << "the stroke is in the specimen";
  EXPECT_LT(dark, image.width() * image.height() / 4) << "and not everything is ink";
  EXPECT_TRUE(FCore->Memory()->SpecimensFileExists());

  std::string message;
  const auto biometric = FCore->GetBiometricData({}, "", false, message);
  ASSERT_NE(biometric, nullptr) << message;
  const std::string text = biometric->AsString();
  // rfind with position 0 can match only at the very start, so this is a starts-with check.
  EXPECT_EQ(text.rfind("QLPAD 1 ", 0), 0u) << text;
  // Every corner of the stroke is among the points, in one stroke.
  for (const QPoint& p : stroke) {
    bool found = false;
    // Skips the header line. Without a line break, npos + 1 wraps to 0 and the whole text is read;
    // the header then fails to parse as a number, no point is found and the check below fails.
    std::istringstream lines(text.substr(text.find('\n') + 1));
    int s;
    long long ms;
    double x, y, pressure;
    // Each row holds five numbers. Points are in canvas coordinates, the same as the stroke's,
    // with one pixel of tolerance for each axis: a recorded 89.4, 50.8 matches the corner 90, 50.
    while (lines >> s >> ms >> x >> y >> pressure)
      found |= s == 1 && std::abs(x - p.x()) <= 1 && std::abs(y - p.y()) <= 1 && pressure > 0;
    EXPECT_TRUE(found) << p.x() << "," << p.y() << "\n" << text;
  }
}

TEST_F(PadTest, ThePadNamesWhoAsksStaysOnTopAndClears) {
  // Set before Sign, so that the command already knows its caller when it opens the pad.
  FCore->SetCaller("https://shop.example");
  std::future<bool> signing = Sign();
  QDialog* pad = WaitForPad();
  ASSERT_NE(pad, nullptr);
  EXPECT_TRUE(pad->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(pad->findChild<QLabel*>(TQtSignaturePad::kHeaderName)->text().toStdString(),
            "https://shop.example asks you to sign \u201Ccontract.pdf\u201D");
  const std::string left = pad->findChild<QLabel*>(TQtSignaturePad::kTimeLeftName)->text().toStdString();
  // Opening the pad and WaitForPad's half second may already have used some of the two minutes.
  // The prefix accepts 1:50 to 1:59, so up to ten seconds may have passed.
  EXPECT_TRUE(left == "Closes in 2:00" || left.rfind("Closes in 1:5", 0) == 0) << left;
  QWidget* canvas = pad->findChild<QWidget*>(TQtSignaturePad::kCanvasName);
  QPushButton* clear = pad->findChild<QPushButton*>(TQtSignaturePad::kClearName);
  QPushButton* confirm = pad->findChild<QPushButton*>(TQtSignaturePad::kConfirmName);
  EXPECT_FALSE(clear->isEnabled()) << "nothing to clear yet";
  // A first try at the top, cleared; the second one at the bottom is kept.
  Draw(canvas, {{40, 20}, {200, 40}, {440, 20}});
  EXPECT_TRUE(confirm->isEnabled());
  Click(clear);
  Pump([] { return false; }, 200);
  EXPECT_FALSE(confirm->isEnabled()) << "an empty pad again";
  Draw(canvas, {{60, 130}, {160, 100}, {260, 140}, {360, 110}});
  FDesktop.Screenshot(ScreenshotFolder() + "signature_pad-named.png");
  Click(confirm);
  ASSERT_TRUE(Pump([&] { return Ready(signing); }));
  ASSERT_TRUE(signing.get());
  const TqlxBytes bmp = FCore->Memory()->Specimens()->Item(0)->SpecimenBitmap();
  QImage image;
  ASSERT_TRUE(image.loadFromData(bmp.data(), int(bmp.size()), "BMP"));
  // Bitmap rows match canvas rows. Rows 0 to 59 hold the cleared stroke (y 20 to 40), rows 90 to
  // 144 the kept one (y 100 to 140), and row 150 the guide line. The guide's threshold is 250
  // instead of 128, so that even a faint line would count.
  int top = 0, bottom = 0, guide = 0;
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < 60; ++y) top += qGray(image.pixel(x, y)) < 128;
    for (int y = 90; y < 145; ++y) bottom += qGray(image.pixel(x, y)) < 128;
    guide += qGray(image.pixel(x, 150)) < 250;
  }
  EXPECT_EQ(top, 0) << "the cleared stroke is gone";
  EXPECT_GT(bottom, 100);
  EXPECT_LT(guide, 10) << "the guide line is no part of the specimen";
  std::string message;
  const std::string text = FCore->GetBiometricData({}, "", false, message)->AsString();
  std::istringstream lines(text.substr(text.find('\n') + 1));
  int s, points = 0;
  long long ms;
  double x, y, pressure;
  while (lines >> s >> ms >> x >> y >> pressure) {
    ++points;
    EXPECT_EQ(s, 1) << "strokes count from 1 again after Clear";
    // The kept stroke never rises above y 100 and the cleared one never went below y 40, so 90
    // tells their points apart.
    EXPECT_GT(y, 90) << text;
  }
  EXPECT_GE(points, 4);
}

TEST_F(PadTest, ThePadClosesAfterItsTimeOutWithTheCancellationCode) {
  FDir.Write("program/Setting.ini", "[HTTPSERVER]\r\nSignaturePadTimeOut=2000\r\n");
  TProgramLayout layout;
  layout.SettingsFile = FDir.Path() + "program/Setting.ini";
  UsePad(layout);
  EXPECT_EQ(FPad->TimeOut(), std::chrono::milliseconds(2000));
  std::future<bool> signing = Sign();
  QDialog* pad = WaitForPad();
  ASSERT_NE(pad, nullptr);
  // The time left counts down.
  auto* left = pad->findChild<QLabel*>(TQtSignaturePad::kTimeLeftName);
  // WaitForPad has already used about 500 of the 2000 ms, so the label has to reach this text
  // within the time that remains.
  EXPECT_TRUE(Pump([&] { return left->text() == "Closes in 0:01"; }, 1900)) << left->text().toStdString();
  ASSERT_TRUE(Pump([&] { return Ready(signing); }));
  EXPECT_FALSE(signing.get());
  EXPECT_EQ(FCore->LastErrorCode(), qeSignerCancelled);
  EXPECT_EQ(FCore->ExitCode(), 1);
  EXPECT_TRUE(Pump([&] { return PadWindow() == nullptr; })) << "the pad closes with its time-out";
  // Without the setting, two minutes.
  UsePad({});
  EXPECT_EQ(FPad->TimeOut(), std::chrono::minutes(2));
}

// Cancel gives the same error code and exit code as the time-out, so a caller cannot tell the two
// apart by these.
TEST_F(PadTest, CancelEndsTheCommandAsTheSignersCancellation) {
  std::future<bool> signing = Sign();
  QDialog* pad = WaitForPad();
  ASSERT_NE(pad, nullptr);
  Click(pad->findChild<QPushButton*>(TQtSignaturePad::kCancelName));
  ASSERT_TRUE(Pump([&] { return Ready(signing); }));
  EXPECT_FALSE(signing.get());
  EXPECT_EQ(FCore->LastErrorCode(), qeSignerCancelled);
  EXPECT_EQ(FCore->ExitCode(), 1);
  EXPECT_FALSE(FCore->Memory()->SignedDocumentExists()) << "a cancelled signature changes nothing";
}

TEST_F(PadTest, ClosingThePadsFreesAWaitingExecute) {
  std::future<bool> signing = Sign();
  ASSERT_NE(WaitForPad(), nullptr);
  // A stop on the UI thread closes the pads first, then waits for the command.
  CloseSignaturePads();
  // Blocks without pumping on purpose: a stop holds the UI thread in just this way, so Execute
  // must be freed without any further Qt event. The window itself may need events to go away, so
  // the Pump comes after.
  EXPECT_EQ(signing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(signing.get());
  EXPECT_TRUE(Pump([&] { return PadWindow() == nullptr; }));
}
TEST_F(PadTest, WhileThePadIsOpenOtherCommandsAreAnsweredAtOnce) {
  FDir.Write("program/Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n[ORIGINS]\r\nhttps://signing.example=1\r\n"
                                    "https://other.example=1\r\n");
  // These are globals that outlive a test, so they are reset before the form is built.
  CmdSessionId.clear();
  CmdAdmin = false;
  // Qt would otherwise quit the application once its last visible window closes.
  QApplication::setQuitOnLastWindowClosed(false);
  const std::string appDir = FDir.Path() + "program/";
  TmainForm form(appDir, CreateBuiltinComponentFactory(appDir));
  // DefaultPort=0 leaves the choice of a free port to the system, so the real number has to be
  // asked of the server.
  const int port = form.Control().Server().BoundPorts().at(0);
  // Blocks until the reply is there, so it must run on a thread other than this one while the pad
  // is open. An empty origin sends no Origin header at all.
  auto call = [port](const std::string& origin, const std::string& target) {
    THttpCall c;
    c.Target = target;
    if (!origin.empty()) c.Headers.Add("Origin", origin);
    return HttpRequest(port, c).Body;
  };
  auto signing = std::async(std::launch::async, [&] { return call("https://signing.example", "/sign?f=" + FDocument); });
  QDialog* pad = WaitForPad();
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->findChild<QLabel*>(TQtSignaturePad::kHeaderName)->text().toStdString(),
            "https://signing.example asks you to sign \u201Ccontract.pdf\u201D");
  // Each on a thread of its own, while this one keeps the window going.
  struct TCase {
    const char* Origin;
    const char* Target;
    const char* Expect;
  } cases[] = {
      {"https://other.example", "/clearmemory", "\"errorCode\":1012"},
      {"https://other.example", "/sign?f=/etc/hostname", "\"errorCode\":1012"},
      {"https://signing.example", "/loaddocumentinmemory?f=/etc/hostname", "\"errorCode\":1012"},
      {"", "/readers", "\"errorCode\":1012"},
      {"https://other.example", "/version", "\"success\":true"},
      {"", "/getsupportedtablets", "\"success\":true"},
      {"https://other.example", "/isdocumentinmemory", "\"success\":"},
  };
  // The refused rows include one from the origin that is signing: having opened the pad gives it
  // no way past the busy answer. The last row accepts success true or false, because only a prompt
  // answer matters there.
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Origin) + c.Target);
    auto reply = std::async(std::launch::async, [&] { return call(c.Origin, c.Target); });
    ASSERT_TRUE(Pump([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "answered while the pad is open";
    const std::string body = reply.get();
    EXPECT_NE(body.find(c.Expect), std::string::npos) << body;
    if (std::string(c.Expect).find("1012") != std::string::npos)
      EXPECT_NE(body.find("busy"), std::string::npos) << body;
  }
  // Compares the dialog object, not just that some pad is visible.
  EXPECT_EQ(PadWindow(), pad) << "the pad stays open";
  Click(pad->findChild<QPushButton*>(TQtSignaturePad::kCancelName));
  ASSERT_TRUE(Pump([&] { return signing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const std::string signed_ = signing.get();
  EXPECT_NE(signed_.find("\"errorCode\":106"), std::string::npos) << signed_;
  // The signer is free again: commands run as ever.
  auto after = std::async(std::launch::async, [&] { return call("https://other.example", "/clearmemory"); });
  ASSERT_TRUE(Pump([&] { return after.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // The same request from the same origin was refused with 1012 in the first row above.
  EXPECT_NE(after.get().find("\"success\":true"), std::string::npos);
}

}  // namespace
