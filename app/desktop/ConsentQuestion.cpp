/*
 * Builds the question's text and the dialog that shows it, and turns whatever ends the dialog into
 * at most one answer. The text comes from the translation table with the page's origin put in; the
 * constructor lays out labels and buttons and hands the window to a TQuestionGuard. A button
 * records its choice through Answer and then closes the dialog; closing runs through done, which
 * offers DenyOnce in case nothing was recorded. FAnswered lets the first answer count.
 */
#include "app/desktop/ConsentQuestion.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "app/LangManager.h"
#include "app/desktop/QuestionGuard.h"

namespace {

constexpr const char* kSection = "Consent";
constexpr int kTextWidth = 380;

const char* PurposeItem(TConsentPurpose purpose) {
  switch (purpose) {
    case TConsentPurpose::Sign: return "QuestionSign";
    case TConsentPurpose::ReadFiles: return "QuestionReadFiles";
    case TConsentPurpose::SendFiles: return "QuestionSendFiles";
    case TConsentPurpose::Certificates: return "QuestionCertificates";
    case TConsentPurpose::Devices: return "QuestionDevices";
    case TConsentPurpose::Use: break;
  }
  return "Question";
}

// A long host name may break after its dots and dashes instead of widening
// the window past the screen; nothing of it is ever cut off.
QString Breakable(const QString& text, const QString& origin) {
  // Walks backwards so that an insertion never shifts a place still to be looked at: in "a-b.c"
  // the dot at 3 is handled first, then the dash at 1. The zero-width space put in shows nothing
  // but lets the line break there.
  QString shown = origin;
  for (int i = shown.size() - 1; i >= 0; --i)
    if (shown[i] == '.' || shown[i] == '-' || shown[i] == '/' || shown[i] == ':') shown.insert(i + 1, QChar(0x200B));
  QString out = text;
  const int at = out.indexOf(origin);
  if (at >= 0) out.replace(at, origin.size(), shown);
  return out;
}

}  // namespace

std::string ConsentQuestionText(const TTranslator& lang, const TConsentRequest& request) {
  std::string question = lang.Text(kSection, PurposeItem(request.Purpose));
  // A translation file without the newer items still asks the general question.
  if (question.empty()) question = lang.Text(kSection, "Question");
  if (question.empty()) question = "%ORIGIN% wants to use the signing component on this computer";
  const std::size_t at = question.find("%ORIGIN%");
  // 8 is the length of "%ORIGIN%". One place is filled, once: an origin that itself holds that
  // text is not expanded again.
  if (at != std::string::npos) question.replace(at, 8, request.Origin);
  else question = request.Origin + " " + question;  // a file that lost the place keeps the origin shown
  return question;
}

TConsentQuestion::TConsentQuestion(const TTranslator& lang, const TConsentRequest& request, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FRequest(request),
      FQuestion(ConsentQuestionText(lang, request)) {
  setObjectName(kObjectName);
  setWindowTitle(QStringLiteral("Quillora HTTP Local Server"));
  // The dialog deletes itself when it is done, so it must come from new, and a pointer to it must
  // not be used after it closed.
  setAttribute(Qt::WA_DeleteOnClose);

  auto* icon = new QLabel;
  const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, this).pixmap(side, side));
  icon->setAlignment(Qt::AlignTop);

  // The origin comes from the page: plain text, never markup.
  auto* question = new QLabel;
  question->setObjectName("consentText");
  question->setTextFormat(Qt::PlainText);
  question->setWordWrap(true);
  question->setText(Breakable(QString::fromStdString(FQuestion), QString::fromStdString(request.Origin)));
  QFont bold = question->font();
  bold.setBold(true);
  question->setFont(bold);
  question->setFixedWidth(kTextWidth);
  auto* detail = new QLabel(QString::fromStdString(lang.Text(kSection, "Detail")));
  detail->setObjectName("consentDetail");
  detail->setTextFormat(Qt::PlainText);
  detail->setWordWrap(true);
  detail->setFixedWidth(kTextWidth);

  auto caption = [&lang](const char* item, const char* fallback) {
    const std::string text = lang.Text(kSection, item);
    return QString::fromStdString(text.empty() ? fallback : text);
  };
  FAllow = new QPushButton(caption("Allow", "Allow"));
  FAllow->setObjectName("consentAllow");
  FDeny = new QPushButton(caption("Deny", "Deny this time"));
  FDeny->setObjectName("consentDeny");
  FDenyAlways = new QPushButton(caption("DenyAlways", "Always deny"));
  FDenyAlways->setObjectName("consentDenyAlways");
  const std::pair<QPushButton*, TConsentChoice> choices[] = {
      {FAllow, TConsentChoice::Allow}, {FDeny, TConsentChoice::DenyOnce}, {FDenyAlways, TConsentChoice::DenyAlways}};
  // Answer comes before accept and reject, as both end in done, which would otherwise record
  // DenyOnce for a click on Allow.
  for (const auto& [button, choice] : choices)
    connect(button, &QPushButton::clicked, this, [this, choice = choice] {
      Answer(choice);
      choice == TConsentChoice::Allow ? accept() : reject();
    });

  auto* texts = new QVBoxLayout;
  texts->addWidget(question);
  texts->addWidget(detail);
  auto* top = new QHBoxLayout;
  top->addWidget(icon);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(FDenyAlways);
  buttons->addStretch();
  buttons->addWidget(FDeny);
  buttons->addWidget(FAllow);
  // Setting the layout on the dialog makes it the parent of the labels and buttons made without
  // one, so they are freed with it.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addSpacing(8);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  FGuard = new TQuestionGuard(this, FDeny);
  FGuard->Summary = FQuestion;
  // Placed by the program, not by the window manager: in the middle of the
  // screen, where the user looks.
  adjustSize();
  // Needs the size adjustSize has just set: a window of 460 x 160 has its centre at (229, 79),
  // which is taken off the screen's centre to get the top left corner.
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

// The flag goes up before the callback runs, so a callback that closes the window finds the
// question already answered.
void TConsentQuestion::Answer(TConsentChoice choice) {
  if (FAnswered) return;
  FAnswered = true;
  if (OnAnswer) OnAnswer(choice);
}

// Marks the question answered without calling OnAnswer; the done that reject leads to then stays
// silent.
void TConsentQuestion::Withdraw() {
  FAnswered = true;
  reject();
}

void TConsentQuestion::done(int result) {
  // Escape or the title bar: no answer kept, the page is refused this time.
  Answer(TConsentChoice::DenyOnce);
  QDialog::done(result);
}
