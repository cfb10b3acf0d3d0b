#include "server/WorkPool.h"

#include <malloc.h>

#include <algorithm>

TWorkPool::TWorkPool(int maxThreads, int ready, int eager, std::chrono::milliseconds idleTime)
    : FMax(std::max(1, maxThreads)),
      FReady(std::clamp(ready, 0, FMax)),
      FEager(std::max(1, eager)),
      FIdleTime(idleTime) {
  std::lock_guard lock(FLock);
  for (int i = 0; i < FReady; ++i) Spawn();
  if (FEager < FMax) FWatcher = std::thread([this] { Watch(); });
}

TWorkPool::~TWorkPool() { Join(); }

void TWorkPool::Spawn() {
  ++FRunning;
  FThreads.emplace_back([this] { Run(); });
}

void TWorkPool::Post(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(FLock);
    ended.swap(FEnded);
    FJobs.push_back(std::move(job));
    // Idle threads not yet woken by earlier posts count against this job.
    if (Starved()) {
      if (FRunning < FEager || FStopping) Spawn();
      else FWatchWake.notify_one();
    }
    FWake.notify_one();
  }
  for (auto& t : ended) t.join();  // they have left Run already
}

void TWorkPool::Join() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWatchWake.notify_all();
  if (FWatcher.joinable()) FWatcher.join();
  // A job may post another while the pool ends: its thread is joined too.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(FLock);
      threads.swap(FThreads);
      for (auto& t : FEnded) threads.push_back(std::move(t));
      FEnded.clear();
    }
    if (threads.empty()) return;
    FWake.notify_all();
    for (auto& t : threads) t.join();
  }
}

void TWorkPool::Watch() {
  std::unique_lock lock(FLock);
  while (!FStopping) {
    FWatchWake.wait(lock, [this]() REQUIRES(FLock) { return FStopping || Starved(); });
    if (FStopping) break;
    // A busy thread that finishes within the delay takes the job instead.
    FWatchWake.wait_for(lock, kSpawnDelay, [this]() REQUIRES(FLock) { return FStopping; });
    if (!FStopping && Starved()) Spawn();
  }
  // Jobs still queued at the end get threads at once.
  while (Starved()) Spawn();
}

void TWorkPool::Run() {
  std::unique_lock lock(FLock);
  for (;;) {
    ++FIdle;
    const bool woken =
        FWake.wait_for(lock, FIdleTime, [this]() REQUIRES(FLock) { return FStopping || !FJobs.empty(); });
    --FIdle;
    if (!woken) {
      if (FRunning <= FReady) continue;
      Retire();
      --FRunning;
      lock.unlock();
      // The load is over: what the allocator keeps of it goes back to the system.
      ::malloc_trim(0);
      return;
    }
    if (FJobs.empty()) break;  // stopping, nothing left
    auto job = std::move(FJobs.front());
    FJobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      ReportJobError(e.what());
    } catch (...) {
      ReportJobError("an exception that is no std::exception");
    }
    job = nullptr;
    lock.lock();
  }
  --FRunning;
}

void TWorkPool::Retire() {
  const auto self = std::this_thread::get_id();
  for (auto it = FThreads.begin(); it != FThreads.end(); ++it) {
    if (it->get_id() != self) continue;
    FEnded.push_back(std::move(*it));
    FThreads.erase(it);
    return;
  }
}

void TWorkPool::ReportJobError(const std::string& what) {
  try {
    if (OnJobError) OnJobError(what);
  } catch (...) {
  }
}
