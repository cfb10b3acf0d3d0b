#pragma once
// The program's own confirmation of a signature with a smart card or token,
// and of a PIN check a page asks for: which site asks, which document (name
// and pages), which certificate (name, issuer, expiry) on which card, a PIN
// field (none for a pinpad reader, which asks itself), the tries the card
// reports left, Sign (or Check) and Cancel. Guarded like the consent
// question (TQuestionGuard): above other windows, no input for a second
// after it shows or comes back, and no default button, so nothing typed or
// clicked as it pops up signs. Enter in the PIN field signs once that is
// allowed. The PIN leaves the window only as the answer; the field is
// cleared when the window closes.
//
// Threads: TQtSignatureConfirmation is made on the UI thread; Confirm and
// Close may be called from any thread. The window lives on the UI thread.
#include <functional>

#include <QDialog>

#include "app/desktop/UiQuestion.h"
#include "component/SignatureConfirmation.h"

class QLabel;
class QLineEdit;
class QPushButton;
class TQuestionGuard;

class TSignatureConfirmationDialog : public QDialog {
 public:
  static constexpr const char* kObjectName = "signatureConfirmation";
  static constexpr const char* kPinName = "confirmationPin";
  static constexpr const char* kSignName = "confirmationSign";
  static constexpr const char* kCancelName = "confirmationCancel";
  static constexpr const char* kTriesName = "confirmationTries";

  explicit TSignatureConfirmationDialog(const TConfirmationRequest& request, QWidget* parent = nullptr);
  ~TSignatureConfirmationDialog() override;

  // Called once: the PIN (empty without a field) after Sign, nullopt after
  // Cancel, Escape or closing the window.
  std::function<void(std::optional<TSecretText>)> OnAnswer;
  TQuestionGuard* Guard() const { return FGuard; }

 protected:
  void done(int result) override;

 private:
  void UpdateSign();
  void Answer(std::optional<TSecretText> answer);

  const TConfirmationRequest FRequest;
  QLineEdit* FPin = nullptr;
  QPushButton* FSign = nullptr;
  QPushButton* FCancel = nullptr;
  TQuestionGuard* FGuard = nullptr;
  bool FAnswered = false;
};

class TQtSignatureConfirmation : public ISignatureConfirmation {
 public:
  TQtSignatureConfirmation();
  ~TQtSignatureConfirmation() override;
  std::optional<TSecretText> Confirm(const TConfirmationRequest& request) override;
  void Close() override;

 private:
  TUiQuestion<TSecretText> FQuestion;  // one question at a time
};
