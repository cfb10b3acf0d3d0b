#pragma once
// TCommandQueue: the component thread. Commands run on it one at a time, in
// the order they were queued; this is the bridge's command lock. A queued
// command is a closure, not a waiting thread, so many waiting commands cost
// little. Jobs never write to the network: a command's reply is written after
// it has left the component thread.
//
// A short command may instead run in place on the thread that received it
// (TryRunHere), when no command runs and none waits: it takes the same turn
// as a queued job, so commands still run one at a time and in arrival order.
//
// Threads: Post, Run and TryRunHere from any thread except the component
// thread itself; the thread starts with the first job and is joined by the
// destructor.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/ThreadSafety.h"
#include "server/WorkPool.h"

class TCommandQueue {
 public:
  // Queues a job; what it throws is lost, so it should throw nothing.
  void Post(std::function<void()> job);
  // Queues a job and waits for it; its exception propagates to the caller.
  void Run(const std::function<void()>& job);
  // Runs `job` on the calling thread, never waiting for a queued command:
  // false (and `job` not run) when a command runs on the component thread or
  // waits for it; its exception propagates. Behind another command run in
  // place, which is short by its nature, it waits its turn here.
  template <class F>
  bool TryRunHere(F&& job) {
    std::unique_lock turn(FTurn, std::defer_lock);
    for (int tries = 0;; ++tries) {
      if (FWaiting.load() != 0) return false;
      if (turn.try_lock()) break;
      if (FInPlace.load() == 0) return false;
      // A command run in place lasts about a microsecond: waiting on the
      // core for it is cheaper than giving the core away, until it lasts.
      if (tries < kSpinTries) {
        for (int i = 0; i < kSpinPause && FInPlace.load(std::memory_order_relaxed) != 0; ++i) CpuRelax();
      } else {
        std::this_thread::yield();
      }
    }
    // Read again under the turn: a job queued meanwhile goes first.
    if (FWaiting.load() != 0) return false;
    // The mark is taken away only after the turn is let go, so a waiter does
    // not give up in between; a later holder's mark stays.
    const uint64_t mark = ++FMarks;
    FInPlace.store(mark);
    struct TLeave {
      std::unique_lock<TMutex>& Turn;
      std::atomic<uint64_t>& InPlace;
      uint64_t Mark;
      ~TLeave() {
        Turn.unlock();
        InPlace.compare_exchange_strong(Mark, 0);
      }
    } leave{turn, FInPlace, mark};
    job();
    return true;
  }

 private:
  // Rounds of busy waiting for a command run in place before yielding, and
  // the pauses in each round (a pause is some tens of nanoseconds).
  static constexpr int kSpinTries = 16;
  static constexpr int kSpinPause = 64;
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // The command lock: held by whoever runs a command, the component thread
  // around each job or a caller of TryRunHere.
  TMutex FTurn;
  // Jobs queued and not yet begun; lowered only under FTurn, so a holder of
  // the turn that reads 0 has no earlier command to wait for.
  std::atomic<int> FWaiting{0};
  // The mark of the command run in place that holds FTurn or has just let it
  // go, 0 for none; marks are never reused.
  std::atomic<uint64_t> FInPlace{0};
  std::atomic<uint64_t> FMarks{0};
  TWorkPool FThread{1, 0};  // one thread: strictly first in, first out
};

// The process's one component thread: every server's commands share it, as
// they share the component.
TCommandQueue& CommandQueue();
