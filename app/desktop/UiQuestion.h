#pragma once
// TUiQuestion<T>: one window at a time that asks the user for a T, opened
// on the UI thread for a caller on any thread (the component's), which waits
// for the answer, or until a deadline. Closing the window, or Close() from
// any thread, answers nullopt. Called on the UI thread itself, Ask waits in a
// local event loop.
//
// Threads: made on the UI thread; Ask and Close from any thread. FLock
// guards FOpen; each question's TWait guards its own answer.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QWidget>

template <class T>
class TUiQuestion {
 public:
  // Ends the question with an answer (the first one counts).
  using TFinish = std::function<void(std::optional<T>)>;
  // Makes and shows the window on the UI thread; the window's destruction
  // ends the question as a cancellation.
  using TOpen = std::function<QWidget*(TFinish finish)>;

  TUiQuestion() : FUiObject(new QObject) {}
  ~TUiQuestion() {
    Close();
    delete FUiObject;
  }
  TUiQuestion(const TUiQuestion&) = delete;
  TUiQuestion& operator=(const TUiQuestion&) = delete;

  // nullopt at once while another question is open. `deadline`: reached
  // before an answer, the window closes and Ask answers nullopt, with
  // *timedOut (when given) set.
  std::optional<T> Ask(TOpen open, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                       bool* timedOut = nullptr) {
    auto wait = std::make_shared<TWait>();
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FOpen) return std::nullopt;
      FOpen = wait;
    }
    auto show = [wait, open] {
      {
        std::lock_guard<std::mutex> g(wait->Lock);
        if (wait->Done) return;  // closed before the UI thread got here
      }
      QWidget* window = open([wait](std::optional<T> answer) { wait->Finish(std::move(answer)); });
      QObject::connect(window, &QObject::destroyed, [wait] { wait->Finish(std::nullopt); });
      wait->Window = window;
      window->show();
      window->raise();
      window->activateWindow();
    };
    bool late = false;
    if (QThread::currentThread() == FUiObject->thread()) {
      show();
      while (!wait->IsDone() && !(late = deadline && std::chrono::steady_clock::now() >= *deadline))
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    } else {
      QMetaObject::invokeMethod(FUiObject, show, Qt::QueuedConnection);
      std::unique_lock<std::mutex> g(wait->Lock);
      if (deadline) late = !wait->Ended.wait_until(g, *deadline, [&] { return wait->Done; });
      else wait->Ended.wait(g, [&] { return wait->Done; });
    }
    if (late) {
      wait->Finish(std::nullopt);
      QMetaObject::invokeMethod(FUiObject, [wait] {
        if (wait->Window) wait->Window->close();
      }, Qt::QueuedConnection);
    }
    if (timedOut) *timedOut = late;
    std::lock_guard<std::mutex> g(FLock);
    FOpen.reset();
    std::lock_guard<std::mutex> r(wait->Lock);
    return std::move(wait->Result);
  }

  // Ends an open question as a cancellation: the waiting thread goes on at
  // once, the window goes when the UI thread is free again.
  void Close() {
    std::shared_ptr<TWait> wait;
    {
      std::lock_guard<std::mutex> g(FLock);
      wait = FOpen;
    }
    if (!wait) return;
    wait->Finish(std::nullopt);
    QMetaObject::invokeMethod(FUiObject, [wait] {
      if (wait->Window) wait->Window->close();
    }, Qt::QueuedConnection);
  }

 private:
  struct TWait {
    std::mutex Lock;
    std::condition_variable Ended;
    bool Done = false;
    std::optional<T> Result;
    QPointer<QWidget> Window;  // UI thread only

    void Finish(std::optional<T> result) {
      std::lock_guard<std::mutex> g(Lock);
      if (Done) return;
      Result = std::move(result);
      Done = true;
      Ended.notify_all();
    }
    bool IsDone() {
      std::lock_guard<std::mutex> g(Lock);
      return Done;
    }
  };

  QObject* FUiObject;  // lives on the UI thread; queued calls run there
  std::mutex FLock;
  std::shared_ptr<TWait> FOpen;
};
