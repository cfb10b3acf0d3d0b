/*
 * Asks the user in a dialog to approve a signature or a PIN check, and hands the typed secret or a
 * cancellation back through Confirm. Confirm gives FQuestion a function that builds the dialog and
 * ties its OnAnswer to the question's finish function. In the dialog, UpdateSign decides from the
 * guard and the PIN field whether Sign is enabled. Sign answers with the secret and then accepts;
 * accept and reject both run through done, which answers with nullopt. FAnswered lets only the
 * first answer through, so the secret has to be passed on before the dialog closes.
 */
#include "app/desktop/SignatureConfirmationWindow.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <chrono>

#include "app/desktop/QuestionGuard.h"

namespace {
constexpr int kTextWidth = 400;
constexpr int kMaxPinLength = 256;

QString Tr(const char* text) { return QApplication::translate("SignatureConfirmation", text); }

// Text from a page or a card: shown as it is, never as markup, wrapped.
QLabel* PlainLabel(const QString& text, const char* name = nullptr) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  if (name) label->setObjectName(name);
  return label;
}

QString DateText(TqlxDateTime when) {
  using namespace std::chrono;
  // Rounds down to the whole day with no time zone shift: 2025-03-09 23:59 gives "2025-03-09".
  const year_month_day day{floor<days>(when)};
  return QString::asprintf("%04d-%02u-%02u", int(day.year()), unsigned(day.month()), unsigned(day.day()));
}

// The page count is filled into its own phrase before that is appended, so a document name holding
// "%1" stays as it is. A count of 0 or less adds nothing; 3 adds " (3 pages)".
QString DocumentText(const TConfirmationRequest& r) {
  QString text = r.DocumentName.empty() ? Tr("the document in memory") : QString::fromStdString(r.DocumentName);
  if (r.PageCount == 1) text += " " + Tr("(1 page)");
  if (r.PageCount > 1) text += " " + Tr("(%1 pages)").arg(r.PageCount);
  return text;
}
}  // namespace

TSignatureConfirmationDialog::TSignatureConfirmationDialog(const TConfirmationRequest& request, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FRequest(request) {
  const bool signature = request.Purpose == TConfirmationRequest::Signature;
  setObjectName(kObjectName);
  setWindowTitle(signature ? Tr("Confirm the signature") : Tr("Check the PIN"));
  setAttribute(Qt::WA_DeleteOnClose);

  auto* icon = new QLabel;
  const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, this).pixmap(side, side));
  icon->setAlignment(Qt::AlignTop);

  QString caller = QString::fromStdString(request.Caller);
  // "A program on this computer asks ...": a description begins the sentence;
  // an origin is shown as the page gave it.
  if (!caller.contains("://") && !caller.isEmpty()) caller[0] = caller[0].toUpper();
  QLabel* heading = PlainLabel(signature ? Tr("%1 asks you to sign a document").arg(caller)
                                         : Tr("%1 asks to check the PIN of your card").arg(caller),
                               "confirmationHeading");
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  heading->setFixedWidth(kTextWidth);

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  if (signature) {
    form->addRow(Tr("Document:"), PlainLabel(DocumentText(request), "confirmationDocument"));
    form->addRow(Tr("Certificate:"), PlainLabel(QString::fromStdString(request.CertificateName)));
    form->addRow(Tr("Issued by:"), PlainLabel(QString::fromStdString(request.IssuerName)));
    form->addRow(Tr("Valid until:"), PlainLabel(DateText(request.ValidTo)));
  }
  form->addRow(request.Secret == TConfirmationRequest::Password ? Tr("Stored in:") : Tr("Card or token:"),
               PlainLabel(QString::fromStdString(request.DeviceName)));
  const QString action = signature ? Tr("Sign") : Tr("Check PIN");
  if (request.Pinpad) {
    form->addRow(Tr("PIN:"), PlainLabel(Tr("Enter the PIN on the reader's keypad after you press %1.").arg(action),
                                        "confirmationPinpad"));
  } else if (request.Secret != TConfirmationRequest::NoSecret) {
    FPin = new QLineEdit;
    FPin->setObjectName(kPinName);
    FPin->setEchoMode(QLineEdit::Password);
    FPin->setMaxLength(kMaxPinLength);
    FPin->setMinimumWidth(200);
    form->addRow(request.Secret == TConfirmationRequest::Password ? Tr("Password:") : Tr("PIN:"), FPin);
  }
  if (request.Tries == TPinTries::Low || request.Tries == TPinTries::FinalTry) {
    QLabel* tries = PlainLabel(request.Tries == TPinTries::FinalTry
                                   ? Tr("Last try: one more wrong PIN locks the card.")
                                   : Tr("The card reports few tries left: a wrong PIN brings it closer to locking."),
                               kTriesName);
    tries->setStyleSheet("color: #b00000; font-weight: bold;");
    form->addRow(QString(), tries);
  }

  FSign = new QPushButton(action);
  FSign->setObjectName(kSignName);
  FCancel = new QPushButton(Tr("Cancel"));
  FCancel->setObjectName(kCancelName);
  // No button answers Enter on its own: only the PIN field's Enter signs.
  for (QPushButton* b : {FSign, FCancel}) b->setAutoDefault(false);
  // The text is read before the field is cleared, because clearing fires textChanged and so
  // UpdateSign, which disables Sign again.
  connect(FSign, &QPushButton::clicked, this, [this] {
    if (!FSign->isEnabled()) return;
    TSecretText pin;
    if (FPin) {
      QString typed = FPin->text();
      pin = TSecretText(typed.toStdString());
      typed.fill(QChar(0));
      FPin->clear();
    }
    // Must come before accept(): that runs done, which answers nullopt, and the first answer
    // counts. Swapped, each signature would be reported as cancelled.
    Answer(std::move(pin));
    accept();
  });
  connect(FCancel, &QPushButton::clicked, this, [this] { reject(); });
  if (FPin) {
    connect(FPin, &QLineEdit::textChanged, this, [this] { UpdateSign(); });
    // Goes through click(), so Enter and the button share one path and the same conditions for
    // signing.
    connect(FPin, &QLineEdit::returnPressed, this, [this] {
      if (FSign->isEnabled()) FSign->click();
    });
  }

  auto* texts = new QVBoxLayout;
  texts->addWidget(heading);
  texts->addSpacing(6);
  texts->addLayout(form);
  auto* top = new QHBoxLayout;
  top->addWidget(icon);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(FCancel);
  buttons->addWidget(FSign);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addSpacing(8);
  layout->addLayout(buttons);
  // The window takes the size its layout asks for and cannot be resized by the user.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // Off before the guard is attached: the guard enables again just the buttons it disabled itself,
  // so Sign is left to UpdateSign, which also looks at the PIN field.
  FSign->setEnabled(false);
  FGuard = new TQuestionGuard(this, nullptr);
  FGuard->Summary = heading->text().toStdString();
  // Runs each time the window becomes ready, also after the user comes back to it, so a PIN typed
  // earlier enables Sign again and the field regains the focus.
  FGuard->OnArmed = [this] {
    UpdateSign();
    if (FPin) FPin->setFocus();
  };
  // The size has to be settled before the move, which uses rect(). With 1920x1040 available at 0,0
  // the centre is 959,519; a 460x300 window has its own centre at 229,149 and goes to 730,370.
  adjustSize();
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

// Covers a window destroyed without passing through done. The field is a child widget, deleted
// later by the base class, so it still exists here.
TSignatureConfirmationDialog::~TSignatureConfirmationDialog() {
  if (FPin) FPin->clear();
}

// Needs an armed guard and, where there is a PIN field, some text in it. Runs on each text change
// and each arming, as either condition may be met last.
void TSignatureConfirmationDialog::UpdateSign() {
  FSign->setEnabled(FGuard && FGuard->Armed() && (!FPin || !FPin->text().isEmpty()));
}

void TSignatureConfirmationDialog::Answer(std::optional<TSecretText> answer) {
  if (FAnswered) return;
  // Set before the callback, so a call that comes back here from within OnAnswer is dropped.
  FAnswered = true;
  if (OnAnswer) OnAnswer(std::move(answer));
}

// Sign passes here too, through accept(); by then FAnswered is set and the nullopt below has no
// effect. The answer goes out before QDialog::done, which may schedule the window's deletion.
void TSignatureConfirmationDialog::done(int result) {
  // Escape, Cancel or the title bar: a cancellation.
  if (FPin) FPin->clear();
  Answer(std::nullopt);
  QDialog::done(result);
}

TQtSignatureConfirmation::TQtSignatureConfirmation() = default;

TQtSignatureConfirmation::~TQtSignatureConfirmation() = default;

std::optional<TSecretText> TQtSignatureConfirmation::Confirm(const TConfirmationRequest& request) {
  // The request is captured by value, so the function that builds the window does not depend on
  // the caller's object.
  return FQuestion.Ask([request](TUiQuestion<TSecretText>::TFinish finish) {
    auto* window = new TSignatureConfirmationDialog(request);
    // Tied before the window is handed back, so no answer can come while nobody listens.
    window->OnAnswer = std::move(finish);
    return window;
  });
}

void TQtSignatureConfirmation::Close() { FQuestion.Close(); }
