#include "app/desktop/QuestionGuard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

namespace {
// The user-interface thread's open guarded windows.
std::vector<TQuestionGuard*> gWaiting;
}  // namespace

std::function<void(TQuestionGuard*)> TQuestionGuard::OnWaiting;

std::vector<TQuestionGuard*> TQuestionGuard::WaitingQuestions() { return gWaiting; }

void TQuestionGuard::SetWaiting(bool waiting) {
  const auto it = std::find(gWaiting.begin(), gWaiting.end(), this);
  if (waiting == (it != gWaiting.end())) return;
  if (waiting) gWaiting.push_back(this);
  else gWaiting.erase(it);
  if (OnWaiting) OnWaiting(waiting ? this : nullptr);
}

TQuestionGuard::TQuestionGuard(QDialog* dialog, QPushButton* defaultButton, std::chrono::milliseconds delay)
    : QObject(dialog), FDialog(dialog), FDefault(defaultButton), FDelay(delay), FTimer(new QTimer(this)) {
  FDialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  FTimer->setSingleShot(true);
  connect(FTimer, &QTimer::timeout, this, [this] {
    const qint64 left = FDelay.count() - FSince.elapsed();
    if (!FActive) return;
    if (left > 0) FTimer->start(int(left));
    else Arm();
  });
  // Application-wide: presses reach the widget under the pointer and keys the
  // focused one, each before any of the dialog's own handlers.
  qApp->installEventFilter(this);
  Disarm(false);
}

TQuestionGuard::~TQuestionGuard() {
  qApp->removeEventFilter(this);
  SetWaiting(false);
}

bool TQuestionGuard::InDialog(QObject* watched) const {
  auto* w = qobject_cast<QWidget*>(watched);
  return w && w->window() == FDialog;
}

void TQuestionGuard::Disarm(bool startDelay) {
  FArmed = false;
  FTimer->stop();
  for (QAbstractButton* b : FDialog->findChildren<QAbstractButton*>()) {
    if (auto* p = qobject_cast<QPushButton*>(b)) {
      p->setDefault(false);
      p->setAutoDefault(false);
    }
    if (b->isEnabled()) {
      b->setEnabled(false);
      FHeld.emplace_back(b);
    }
  }
  if (startDelay && FActive) {
    FSince.start();
    FTimer->start(int(FDelay.count()));
  }
}

void TQuestionGuard::Arm() {
  FArmed = true;
  for (const QPointer<QAbstractButton>& b : FHeld)
    if (b) b->setEnabled(true);
  FHeld.clear();
  if (FDefault) {
    FDefault->setAutoDefault(true);
    FDefault->setDefault(true);
    FDefault->setFocus(Qt::OtherFocusReason);
  }
  if (OnArmed) OnArmed();
}

bool TQuestionGuard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FDialog) {
    switch (event->type()) {
      case QEvent::Show:
        FActive = FDialog->isActiveWindow();
        Disarm(true);
        SetWaiting(true);
        break;
      case QEvent::WindowActivate:
        FActive = true;
        Disarm(true);
        break;
      case QEvent::WindowDeactivate:
        FActive = false;
        Disarm(false);
        break;
      case QEvent::Hide:
        FActive = false;
        Disarm(false);
        // Minimised by the window manager, it still waits.
        if (!event->spontaneous()) SetWaiting(false);
        break;
      default:
        break;
    }
  }
  if (!InDialog(watched)) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
      if (FArmed && !FPointerHeld) return false;
      FPointerHeld = true;
      ++FIgnored;
      return true;
    case QEvent::MouseButtonRelease:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletRelease:
      if (!FPointerHeld) return !FArmed;
      if (event->type() != QEvent::MouseButtonRelease ||
          static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton)
        FPointerHeld = false;
      return true;
    case QEvent::MouseMove:
    case QEvent::TouchUpdate:
    case QEvent::TabletMove:
      return FPointerHeld;
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (FArmed && !FKeysHeld.count(key->key())) return false;
      if (!key->isAutoRepeat() && FKeysHeld.insert(key->key()).second) ++FIgnored;
      return true;
    }
    case QEvent::KeyRelease: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (!FKeysHeld.count(key->key())) return !FArmed;
      if (!key->isAutoRepeat()) FKeysHeld.erase(key->key());
      return true;
    }
    case QEvent::Shortcut:
      return !FArmed || !FKeysHeld.empty();
    default:
      return false;
  }
}
