#pragma once
// TWorkPool: a bounded pool of threads for work that blocks (request handlers,
// module calls, child processes). Jobs run in the order posted. A job that
// finds no idle thread gets a new one at once while fewer than `eager` run;
// beyond that, a waiting job gets one after a short delay (kSpawnDelay), so
// that busy threads about to finish are reused instead of piling up threads
// under load, while jobs blocked for long still never starve the others. At
// most `maxThreads` run; beyond them, jobs wait in the queue (a waiting job
// holds no thread) until a thread is free. A thread beyond the ready ones ends
// once it has been idle for the idle time, so a burst leaves no threads behind.
//
// Threads: Post from any thread; Join from the owner's thread, never from a job.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadSafety.h"

class TWorkPool {
 public:
  static constexpr std::chrono::milliseconds kSpawnDelay{2};
  static constexpr std::chrono::milliseconds kIdleTime{30000};

  // `ready` threads are started at once and stay; at most `maxThreads` run.
  TWorkPool(int maxThreads, int ready, int eager = 1 << 30,
            std::chrono::milliseconds idleTime = kIdleTime);
  ~TWorkPool();  // Join
  TWorkPool(const TWorkPool&) = delete;
  TWorkPool& operator=(const TWorkPool&) = delete;

  // Queues a job. After Join has begun, the job still runs (jobs see their
  // connection closed and end quickly). An exception that escapes a job goes
  // to OnJobError (on the job's thread) and the thread goes on.
  void Post(std::function<void()> job);
  // What a job that failed said; by default a line on standard error. Set it
  // before the first Post.
  std::function<void(const std::string& what)> OnJobError = [](const std::string& what) {
    std::fprintf(stderr, "QuilloraHttp: a job of the request pool failed: %s\n", what.c_str());
  };
  // Runs every queued job to its end, then ends and joins the threads.
  void Join();

 private:
  void Run();
  void ReportJobError(const std::string& what);
  void Watch();
  bool Starved() const REQUIRES(FLock) { return FIdle < int(FJobs.size()) && FRunning < FMax; }
  void Spawn() REQUIRES(FLock);
  // Moves the calling thread from FThreads to FEnded.
  void Retire() REQUIRES(FLock);

  const int FMax;
  const int FReady;
  const int FEager;
  const std::chrono::milliseconds FIdleTime;
  mutable TMutex FLock;
  std::condition_variable FWake;     // a job for the workers, or the end
  std::condition_variable FWatchWake;  // a job waits with every worker busy
  std::deque<std::function<void()>> FJobs GUARDED_BY(FLock);
  std::vector<std::thread> FThreads GUARDED_BY(FLock);
  // Retired threads, joined by the next Post or Join.
  std::vector<std::thread> FEnded GUARDED_BY(FLock);
  std::thread FWatcher;  // the owner's: started by the constructor, joined by Join
  int FRunning GUARDED_BY(FLock) = 0;  // threads started and not ended
  int FIdle GUARDED_BY(FLock) = 0;
  bool FStopping GUARDED_BY(FLock) = false;
};
