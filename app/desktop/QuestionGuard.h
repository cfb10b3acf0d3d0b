#pragma once
// TQuestionGuard: keeps a question window from being answered blind, the way
// browsers guard their permission prompts. A page that gets the user to click
// or type at the right moment must not answer the question for them.
//
// Attached to a top-level dialog, the guard
//  - keeps the window above other windows (Qt::WindowStaysOnTopHint), so a
//    click into the browser cannot hide it;
//  - lets no mouse press, touch, pen, key or shortcut reach the window until
//    kInputDelay after it was shown and after every time it became the
//    active window again; while it is not the active window nothing counts
//    either (the first click only activates it);
//  - drops the rest of a press begun before then: a mouse button or a key
//    held down over the delay and released after it does nothing;
//  - holds the window's buttons disabled meanwhile (so the user sees they
//    are not ready) and enables again exactly those it disabled;
//  - makes `defaultButton` the window's default (Enter) and gives it the
//    focus only once armed: a key typed as the window pops up picks nothing.
// Closing the window by its title bar stays possible at any time.
//
// Every guarded window that is open counts as a question waiting for the
// user: the main window shows a badge on its tray icon and a balloon with
// the window's Summary while there is one (WaitingQuestions, OnWaiting).
//
// Use: make the dialog and its buttons, then
//     new TQuestionGuard(dialog, safeButton);   // a child of the dialog
// before showing it. A dialog that enables or disables its own buttons
// (an OK that waits for a PIN) does so in OnArmed, or checks Armed().
//
// Threads: the user-interface thread only.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

class QAbstractButton;
class QDialog;
class QPushButton;
class QTimer;

class TQuestionGuard : public QObject {
 public:
  static constexpr std::chrono::milliseconds kInputDelay{1000};

  // `defaultButton` may be null (no default at all). The guard is a child
  // of `dialog` and ends with it.
  TQuestionGuard(QDialog* dialog, QPushButton* defaultButton,
                 std::chrono::milliseconds delay = kInputDelay);
  ~TQuestionGuard() override;

  // Whether the window takes input now.
  bool Armed() const { return FArmed; }
  // Presses, touches and keys kept from the window so far (for tests and
  // diagnostics).
  int IgnoredInputs() const { return FIgnored; }
  // Called each time the window becomes ready for input.
  std::function<void()> OnArmed;
  // One line for the tray's balloon ("<origin> wants to sign documents ...");
  // empty: a general one.
  std::string Summary;

  // The guarded windows open now, oldest first.
  static std::vector<TQuestionGuard*> WaitingQuestions();
  // Called after a guarded window opened (`opened` is its guard) or closed
  // (null); one listener, the main window.
  static std::function<void(TQuestionGuard* opened)> OnWaiting;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Holds the input back and starts the delay again.
  void Disarm(bool startDelay);
  void Arm();
  bool InDialog(QObject* watched) const;
  void SetWaiting(bool waiting);

  QDialog* const FDialog;
  QPointer<QPushButton> FDefault;
  const std::chrono::milliseconds FDelay;
  QTimer* FTimer;
  bool FArmed = false;
  bool FActive = false;
  int FIgnored = 0;
  // Started at each show and activation; armed once it passed FDelay.
  QElapsedTimer FSince;
  // A mouse button, touch or key went down before arming: its release and
  // repeats are dropped too.
  bool FPointerHeld = false;
  std::set<int> FKeysHeld;
  // The buttons the guard disabled, to enable again when armed.
  std::vector<QPointer<QAbstractButton>> FHeld;
};
