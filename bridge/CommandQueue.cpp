/*
 * Queues closures for the component thread and counts them as waiting until each holds the turn,
 * which keeps TryRunHere from overtaking them.
 */
#include "bridge/CommandQueue.h"

#include <exception>
#include <future>

void TCommandQueue::Post(std::function<void()> job) {
  FWaiting.fetch_add(1);
  FThread.Post([this, job = std::move(job)] {
    std::lock_guard turn(FTurn);
    FWaiting.fetch_sub(1);
    job();
  });
}

void TCommandQueue::Run(const std::function<void()>& job) {
  std::promise<void> done;
  // References suffice, since get() keeps this frame alive until the job ends.
  Post([&] {
    try {
      job();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

TCommandQueue& CommandQueue() {
  static TCommandQueue queue;
  return queue;
}
