// The signature confirmation window in this process, on a desktop of its own
// (Xvfb, openbox), in front of a real token: SoftHSM2 behind the tests'
// forwarding module, which reports the PIN's tries and can play a pinpad.
// Execute on another thread opens the window; xdotool types and clicks as a
// user does. Screenshots go to <build>/screenshots/.
#include <chrono>
#include <future>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/desktop/QuestionGuard.h"
#include "app/desktop/SignatureConfirmationWindow.h"
#include "component/BuiltinComponent.h"
#include "component/ErrorCodes.h"
#include "component/SignaturePad.h"
#include "support/DesktopSession.h"
#include "support/PdfFixtures.h"
#include "support/SoftHsmTokens.h"

namespace {
// Follows a PIN question from a command on a worker thread to the window and back. The test thread
// pumps Qt, finds the dialog by its object name, waits until its guard is armed, and then types or
// clicks. The p11state folder is what tests and token module share: a test writes the tries left
// or a pinpad's PIN there before the command starts, and may read the tries back afterwards to see
// what reached the token. The futures are fixture members, so that TearDown can finish a command
// that a failed test left waiting.
int gArgc = 1;
char gName[] = "token_confirmation_test";
char* gArgv[] = {gName, nullptr};

// Copies by range, so zero bytes inside a binary PDF survive.
std::string S(const TqlxBytes& b) { return std::string(b.begin(), b.end()); }

class TokenConfirmation : public ::testing::Test {
 protected:
  void SetUp() override {
    UseDesktopAndFolders(FDesktop, FDir.Path());
    ::setenv("PCSCLITE_CSOCK_NAME", (FDir.Path() + "no-pcscd.comm").c_str(), 1);
    ::setenv("QL_P11_TARGET", TSoftHsm::Library().c_str(), 1);
    ::setenv("QL_P11_STATE", (FDir.Path() + "p11state").c_str(), 1);
    // Written for the sake of its folder, which QL_P11_STATE names and which has to exist.
    FDir.Write("p11state/.keep", "");
    // Both calls return an error text, empty on success. A failed ASSERT in SetUp skips the test
    // body, so no test runs without its token and key.
    ASSERT_EQ(FHsm.MakeToken("Alice Card"), "");
    ASSERT_EQ(FHsm.AddKey("Alice Card", "01", "EC:prime256v1", "Alice Example"), "");
    FApp = std::make_unique<QApplication>(gArgc, gArgv);
    FDir.Write("program/component-profile.json", "{}");
    FDocument = FDir.Write("contract.pdf",
                           PdfOf({"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"}));
    TBuiltinOptions o;
    o.ProgramFolder = FDir.Path() + "program/";
    o.DataFolder = FDir.Path() + "data/";
    // The forwarding module is the only one listed, and registered ones are switched off, so that
    // tokens of the machine running the test stay out of it.
    o.Pkcs11Modules = {TSoftHsm::ForwardModule()};
    o.Pkcs11Registered = false;
    FCore = CreateBuiltinComponentFactory(o)->CreateCore();
    FCore->SetCaller("https://shop.example");
    FConfirmation = std::make_shared<TQtSignatureConfirmation>();
    RegisterSignatureConfirmation(FConfirmation);
  }
  void TearDown() override {
    // A test that failed half-way leaves no signature waiting for a user.
    CloseSignaturePads();
    // valid() is false for a future that was never started or whose result was already taken, so
    // only open commands are waited for. The destructor of a std::async future blocks until its
    // thread ends; pumping here lets the command finish while the UI thread can still serve it.
    for (std::future<bool>* f : {&FSigning, &FAgain})
      if (f->valid()) Pump([&] { return Ready(*f); });
    RegisterSignatureConfirmation(nullptr);
    FConfirmation.reset();
    FCore.reset();
    FApp.reset();
  }

  // Execute on a thread of its own, as the component's thread calls it.
  std::future<bool>& Sign(std::future<bool>& into) {
    // Stores the future in a fixture member, where TearDown can reach it even when an ASSERT
    // leaves the test early.
    return into = std::async(std::launch::async, [this] {
      std::string message;
      return FCore->Execute(FDocument, 0, 1, "CertificateReader=Alice Card;", message);
    });
  }
  static bool Ready(std::future<bool>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  QDialog* Window() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == TSignatureConfirmationDialog::kObjectName && w->isVisible())
        return qobject_cast<QDialog*>(w);
    return nullptr;
  }
  // The window once the window manager has made it the active window.
  QDialog* WaitForWindow() {
    EXPECT_TRUE(Pump([&] { return Window() != nullptr; })) << "the confirmation opens";
    return Window();
  }
  void Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    FDesktop.Run(args);
  }
  // The second pause lets the click take effect before the caller checks its result.
  void Click(QWidget* button) {
    const QPoint g = button->mapToGlobal(button->rect().center());
    Xdo({"mousemove", std::to_string(g.x()), std::to_string(g.y())});
    Pump([] { return false; }, 40);
    Xdo({"click", "1"});
    Pump([] { return false; }, 100);
  }
  // The window ignores typing and clicks until its guard is armed, so a test has to wait here
  // before input that should count. Gives false for null, for another kind of dialog, or when the
  // guard does not arm in time.
  bool WaitArmed(QDialog* w) {
    auto* dialog = dynamic_cast<TSignatureConfirmationDialog*>(w);
    return dialog && Pump([&] { return dialog->Guard()->Armed(); });
  }
  // Returns the file as it is, line break included, which is why tests compare with "3\n".
  std::string Tries() { return ReadFile(FDir.Path() + "p11state/tries"); }

  TDesktopSession FDesktop;
  TTempDir FDir;
  TSoftHsm FHsm{FDir};
  std::string FDocument;
  std::unique_ptr<QApplication> FApp;
  std::shared_ptr<IqlxCore> FCore;
  std::shared_ptr<TQtSignatureConfirmation> FConfirmation;
  std::future<bool> FSigning, FAgain;
};

TEST_F(TokenConfirmation, ThePinTypedInTheWindowSignsAndTheTriesLeftShow) {
  FDir.Write("p11state/tries", "2\n");  // one wrong PIN before
  std::future<bool>& signing = Sign(FSigning);
  QDialog* w = WaitForWindow();
  ASSERT_NE(w, nullptr);
  auto* pin = w->findChild<QLineEdit*>(TSignatureConfirmationDialog::kPinName);
  auto* sign = w->findChild<QPushButton*>(TSignatureConfirmationDialog::kSignName);
  ASSERT_NE(pin, nullptr);
  ASSERT_NE(sign, nullptr);
  EXPECT_EQ(pin->echoMode(), QLineEdit::Password);
  EXPECT_NE(w->findChild<QLabel*>(TSignatureConfirmationDialog::kTriesName), nullptr) << "the tries left show";
  // Joins the text of all labels, so the check below does not depend on which label shows which
  // part.
  const QString shown = [&] {
    QString all;
    for (QLabel* l : w->findChildren<QLabel*>()) all += l->text() + "\n";
    return all;
  }();
  for (const char* part : {"https://shop.example", "contract.pdf (2 pages)", "Alice Example", "Token Test CA",
                           "Alice Card"})
    EXPECT_TRUE(shown.contains(part)) << part << " in " << shown.toStdString();

  // Typed and clicked as it pops up: nothing counts.
  Xdo({"type", TSoftHsm::kPin});
  // Also gives the keys typed just before time to arrive, so the empty field below shows that they
  // were dropped, not merely late.
  Click(sign);
  EXPECT_FALSE(Ready(signing));
  EXPECT_TRUE(pin->text().isEmpty());
  ASSERT_TRUE(WaitArmed(w));
  EXPECT_FALSE(sign->isEnabled()) << "no PIN, no signature";
  // Nothing clicks into the field first, so the window must have given it the keyboard focus by
  // itself.
  Xdo({"type", TSoftHsm::kPin});
  ASSERT_TRUE(Pump([&] { return sign->isEnabled(); }));
  FDesktop.Screenshot(ScreenshotFolder() + "token_confirmation.png");
  Xdo({"key", "Return"});
  ASSERT_TRUE(Pump([&] { return Ready(signing); }));
  EXPECT_TRUE(signing.get());
  EXPECT_EQ(FCore->LastErrorCode(), 0);
  // The count went from 2 back to the full 3, which a PIN that was wrong or never sent would not
  // do.
  EXPECT_EQ(Tries(), "3\n") << "the right PIN";
  EXPECT_TRUE(Pump([&] { return Window() == nullptr; })) << "the window closes";
  // Written out so that pdfsig, a separate program, judges the signature instead of the component
  // that made it.
  const std::string signedPdf = FDir.Write("signed.pdf", S(FCore->Memory()->GetSignedDocumentBuffer()));
  const TRun check = Shell("pdfsig " + signedPdf);
  EXPECT_NE(check.Output.find("Signature is Valid"), std::string::npos) << check.Output;
}

TEST_F(TokenConfirmation, APinpadTokenGetsNoFieldAndCancelChangesNothing) {
  FDir.Write("p11state/pinpad", TSoftHsm::kPin);
  std::future<bool>& signing = Sign(FSigning);
  QDialog* w = WaitForWindow();
  ASSERT_NE(w, nullptr);
  // Searches without a name, so an input field under any name would fail the test.
  EXPECT_EQ(w->findChild<QLineEdit*>(), nullptr) << "the reader asks, not the window";
  EXPECT_NE(w->findChild<QLabel*>("confirmationPinpad"), nullptr);
  ASSERT_TRUE(WaitArmed(w));
  FDesktop.Screenshot(ScreenshotFolder() + "token_confirmation_pinpad.png");
  Click(w->findChild<QPushButton*>(TSignatureConfirmationDialog::kCancelName));
  ASSERT_TRUE(Pump([&] { return Ready(signing); }));
  EXPECT_FALSE(signing.get());
  EXPECT_EQ(FCore->LastErrorCode(), qeUserCancelled);
  EXPECT_FALSE(FCore->Memory()->SignedDocumentExists()) << "nothing changed";

  // Sign: the pinpad "types" the PIN itself.
  std::future<bool>& again = Sign(FAgain);
  // Looks the window up again, because the second command opens its own and the earlier pointer
  // belongs to the cancelled one.
  w = WaitForWindow();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(WaitArmed(w));
  Click(w->findChild<QPushButton*>(TSignatureConfirmationDialog::kSignName));
  ASSERT_TRUE(Pump([&] { return Ready(again); }));
  EXPECT_TRUE(again.get());
}

TEST_F(TokenConfirmation, APagesPinCheckAtTheLastTriesIsTheUsersToAnswer) {
  FDir.Write("p11state/tries", "1\n");  // the final try
  // Does not use Sign, which runs Execute. The PIN given here stands for a page's guess: with one
  // try left, sending it would use up that try, so the window has to ask the user instead.
  FSigning = std::async(std::launch::async, [this] {
    std::string message;
    return FCore->VerifyDevice("Alice Card", "000000", message);
  });
  QDialog* w = WaitForWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->findChild<QLabel*>("confirmationDocument"), nullptr) << "a PIN check names no document";
  auto* tries = w->findChild<QLabel*>(TSignatureConfirmationDialog::kTriesName);
  ASSERT_NE(tries, nullptr);
  EXPECT_TRUE(tries->text().startsWith("Last try")) << tries->text().toStdString();
  ASSERT_TRUE(WaitArmed(w));
  Xdo({"type", TSoftHsm::kPin});
  auto* check = w->findChild<QPushButton*>(TSignatureConfirmationDialog::kSignName);
  ASSERT_TRUE(Pump([&] { return check->isEnabled(); }));
  // Lets the window repaint with the typed PIN before the screenshot.
  Pump([] { return false; }, 100);
  FDesktop.Screenshot(ScreenshotFolder() + "token_pin_check.png");
  Xdo({"key", "Return"});
  ASSERT_TRUE(Pump([&] { return Ready(FSigning); }));
  EXPECT_TRUE(FSigning.get());
  EXPECT_EQ(Tries(), "3\n") << "the user's right PIN, not the page's guess";
}

TEST_F(TokenConfirmation, StoppingClosesAnOpenConfirmation) {
  std::future<bool>& signing = Sign(FSigning);
  ASSERT_NE(WaitForWindow(), nullptr);
  // The call that closes signature pads closes a confirmation too, and the command then ends as if
  // the user had cancelled.
  CloseSignaturePads();
  ASSERT_TRUE(Pump([&] { return Ready(signing); }));
  EXPECT_FALSE(signing.get());
  EXPECT_EQ(FCore->LastErrorCode(), qeUserCancelled);
  EXPECT_TRUE(Pump([&] { return Window() == nullptr; }));
}
}  // namespace
