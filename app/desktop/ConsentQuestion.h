#pragma once
// The question the window asks about a web page that wants to use the
// signing component: which origin, what it asked for, in the window's
// language, guarded against blind clicks and kept on top (TQuestionGuard).
// Allow and "Always deny" are kept; "Deny this time", the default once the
// window takes input, and closing the window refuse only the requests
// waiting now.
//
// Threads: the user-interface thread only.
#include <QDialog>

#include <functional>
#include <string>

#include "bridge/ShellHooks.h"

class QLabel;
class QPushButton;
class TQuestionGuard;
class TTranslator;

// The question's text: "<origin> wants to sign documents on this computer"
// and the like, from section [Consent] of the translation table.
std::string ConsentQuestionText(const TTranslator& lang, const TConsentRequest& request);

class TConsentQuestion : public QDialog {
 public:
  static constexpr const char* kObjectName = "consentQuestion";

  TConsentQuestion(const TTranslator& lang, const TConsentRequest& request, QWidget* parent = nullptr);

  const TConsentRequest& Request() const { return FRequest; }
  // The question as plain text (the label may show it with break hints).
  const std::string& Question() const { return FQuestion; }
  TQuestionGuard* Guard() const { return FGuard; }
  QPushButton* AllowButton() const { return FAllow; }
  QPushButton* DenyButton() const { return FDeny; }
  QPushButton* DenyAlwaysButton() const { return FDenyAlways; }

  // Called once with the user's choice; closing the window denies this time.
  std::function<void(TConsentChoice)> OnAnswer;
  // Closes the window without an answer: nobody waits for one any more.
  void Withdraw();

 protected:
  void done(int result) override;

 private:
  void Answer(TConsentChoice choice);

  const TConsentRequest FRequest;
  std::string FQuestion;
  QPushButton* FAllow = nullptr;
  QPushButton* FDeny = nullptr;
  QPushButton* FDenyAlways = nullptr;
  TQuestionGuard* FGuard = nullptr;
  bool FAnswered = false;
};
