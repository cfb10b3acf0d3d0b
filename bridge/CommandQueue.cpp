#include "bridge/CommandQueue.h"

#include <exception>
#include <future>

void TCommandQueue::Run(const std::function<void()>& job) {
  std::promise<void> done;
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
