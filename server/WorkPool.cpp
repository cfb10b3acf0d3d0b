#include "server/WorkPool.h"

#include <algorithm>

TWorkPool::TWorkPool(int maxThreads, int ready) : FMax(std::max(1, maxThreads)) {
  std::lock_guard lock(FLock);
  for (int i = 0; i < std::min(FMax, ready); ++i) FThreads.emplace_back([this] { Run(); });
}

TWorkPool::~TWorkPool() { Join(); }

void TWorkPool::Post(std::function<void()> job) {
  std::lock_guard lock(FLock);
  FJobs.push_back(std::move(job));
  // Idle threads not yet woken by earlier posts count against this job.
  if (FIdle < int(FJobs.size()) && int(FThreads.size()) < FMax)
    FThreads.emplace_back([this] { Run(); });
  FWake.notify_one();
}

void TWorkPool::Join() {
  // A job may post another while the pool ends: its thread is joined too.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(FLock);
      FStopping = true;
      threads.swap(FThreads);
    }
    if (threads.empty()) return;
    FWake.notify_all();
    for (auto& t : threads) t.join();
  }
}

void TWorkPool::Run() {
  std::unique_lock lock(FLock);
  for (;;) {
    ++FIdle;
    FWake.wait(lock, [this] { return FStopping || !FJobs.empty(); });
    --FIdle;
    if (FJobs.empty()) return;  // stopping, nothing left
    auto job = std::move(FJobs.front());
    FJobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    lock.lock();
  }
}
