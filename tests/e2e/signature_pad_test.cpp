// The on-screen signature pad in this process, on a desktop of its own
// (Xvfb, openbox): Execute on another thread opens it, a stroke drawn with
// xdotool becomes the specimen bitmap and biometric data, Cancel ends the
// command as a cancellation, and closing the pads frees a waiting Execute.
#include <chrono>
#include <cmath>
#include <future>
#include <sstream>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/desktop/SignaturePadWindow.h"
#include "component/BuiltinComponent.h"
#include "component/ErrorCodes.h"
#include "component/SignaturePad.h"
#include "support/DesktopSession.h"
#include "support/TestHttp.h"

namespace {
// QApplication takes the count by reference and keeps using the argument array, so all three live
// at namespace scope and outlast each test's application object.
int gArgc = 1;
char gName[] = "signature_pad_test";
char* gArgv[] = {gName, nullptr};

// The test's own thread is the Qt UI thread, while Execute blocks on a second one. The pad can
// only appear and react while the test pumps events, so a Pump whose condition is constantly false
// serves as a timed wait that keeps the window alive.
class PadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before QApplication, which connects to the display named in the environment as it is
    // constructed.
    UseDesktopAndFolders(FDesktop, FDir.Path());
    FApp = std::make_unique<QApplication>(gArgc, gArgv);
    FDir.Write("program/component-profile.json", "{}");
    FDocument = FDir.Write("contract.pdf", "%PDF-1.4 handwritten contract");
    TBuiltinOptions o;
    o.ProgramFolder = FDir.Path() + "program/";
    o.DataFolder = FDir.Path() + "data/";
    FCore = CreateBuiltinComponentFactory(o)->CreateCore();
    FPad = std::make_shared<TQtSignaturePad>();
    RegisterSignaturePad(FPad);
  }
  // The pad is unregistered before its last reference here is dropped, and QApplication goes last
  // because widgets must not outlive it.
  void TearDown() override {
    RegisterSignaturePad(nullptr);
    FPad.reset();
    FCore.reset();
    FApp.reset();
  }

  // Execute on a thread of its own, as the component's thread calls it.
  std::future<bool> Sign() {
    // Without launch::async the call could be deferred, and then wait_for would never report
    // ready.
    return std::async(std::launch::async, [this] {
      std::string message;
      return FCore->Execute(FDocument, 1, 1, "BiometricData=1;", message);
    });
  }
  static bool Ready(std::future<bool>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // A hidden pad counts as none, so the same lookup tells both that the pad has opened and that it
  // has closed.
  QDialog* PadWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == TQtSignaturePad::kWindowName && w->isVisible()) return qobject_cast<QDialog*>(w);
    return nullptr;
  }
  void Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    FDesktop.Run(args);
  }
  void MoveTo(QWidget* w, QPoint at) {
    // xdotool moves the pointer in screen coordinates, while the callers give points relative to
    // the widget.
    const QPoint g = w->mapToGlobal(at);
    Xdo({"mousemove", std::to_string(g.x()), std::to_string(g.y())});
    Pump([] { return false; }, 40);
  }
  void Click(QWidget* button) {
    MoveTo(button, button->rect().center());
    Xdo({"click", "1"});
  }
  // A timeout is recorded without ending the test and null comes back, so callers must assert on
  // the result before using it.
  QDialog* WaitForPad() {
    EXPECT_TRUE(Pump([&] { return PadWindow() != nullptr; })) << "the pad opens";
    Pump([] { return false; }, 500);  // mapped and placed by the window manager
    return PadWindow();
  }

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
  // Canvas coordinates. Neighbouring corners are at least 50 pixels apart in x, so the one-pixel
  // tolerance below cannot take one corner for another.
  const std::vector<QPoint> stroke = {{40, 150}, {90, 50}, {140, 150}, {190, 50}, {240, 150}, {290, 60}, {400, 120}};
  // The pointer is in place before the button goes down, so the stroke begins at its first corner.
  MoveTo(canvas, stroke[0]);
  Xdo({"mousedown", "1"});
  for (const QPoint& p : stroke) MoveTo(canvas, p);
  Xdo({"mouseup", "1"});
  Pump([] { return false; }, 300);
  FDesktop.Screenshot(ScreenshotFolder() + "signature_pad.png");
  EXPECT_FALSE(Ready(signing)) << "nothing ends before the signer confirms";

  EXPECT_TRUE(confirm->isEnabled());
  Click(confirm);
  // Calling get() straight away would block the UI thread, so events are pumped until the result
  // is there.
  ASSERT_TRUE(Pump([&] { return Ready(signing); }));
  EXPECT_TRUE(signing.get());
  EXPECT_EQ(FCore->ExitCode(), 0);
  EXPECT_TRUE(Pump([&] { return PadWindow() == nullptr; })) << "the pad closes";

  const auto specimens = FCore->Memory()->Specimens();
  ASSERT_EQ(specimens->Count(), 1);
  const TqlxBytes bmp = specimens->Item(0)->SpecimenBitmap();
  QImage image;
  ASSERT_TRUE(image.loadFromData(bmp.data(), int(bmp.size()), "BMP"));
  // Counts pixels darker than mid-grey. An image of 400 by 200, for example, would need between
  // 301 and 19999 of them.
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
  EXPECT_EQ(text.rfind("QLPAD 1 ", 0), 0u) << text;
  // Every corner of the stroke is among the points, in one stroke.
  for (const QPoint& p : stroke) {
    bool found = false;
    // Skips the header line. Without a newline, npos + 1 wraps to 0, the header's letters fail to
    // parse as a number and no corner is found.
    std::istringstream lines(text.substr(text.find('\n') + 1));
    int s;
    long long ms;
    double x, y, pressure;
    // Reads five numbers per point and stops at the first that does not parse. Corner (90, 50)
    // accepts x from 89 to 91 and y from 49 to 51, in stroke 1 and with some pressure.
    while (lines >> s >> ms >> x >> y >> pressure)
      found |= s == 1 && std::abs(x - p.x()) <= 1 && std::abs(y - p.y()) <= 1 && pressure > 0;
    EXPECT_TRUE(found) << p.x() << "," << p.y() << "\n" << text;
  }
}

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
  // Waits without pumping, so Execute has to return with no further help from the UI thread's
  // event loop. The time limit turns a stuck command into a recorded failure here.
  EXPECT_EQ(signing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(signing.get());
  EXPECT_TRUE(Pump([&] { return PadWindow() == nullptr; }));
}
}  // namespace
