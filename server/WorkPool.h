#pragma once
// TWorkPool: a bounded pool of threads for work that blocks (request handlers,
// module calls, child processes). Jobs run in the order posted; a thread is
// started when a job finds none idle, up to the bound; beyond it, jobs wait in
// the queue (a waiting job holds no thread) until a thread is free.
//
// Threads: Post from any thread; Join from the owner's thread, never from a job.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TWorkPool {
 public:
  // `ready` threads are started at once; at most `maxThreads` ever run.
  TWorkPool(int maxThreads, int ready);
  ~TWorkPool();  // Join
  TWorkPool(const TWorkPool&) = delete;
  TWorkPool& operator=(const TWorkPool&) = delete;

  // Queues a job. After Join has begun, the job still runs (jobs see their
  // connection closed and end quickly). A job's exception is swallowed.
  void Post(std::function<void()> job);
  // Runs every queued job to its end, then ends and joins the threads.
  void Join();

 private:
  void Run();

  const int FMax;
  std::mutex FLock;  // guards everything below
  std::condition_variable FWake;
  std::deque<std::function<void()>> FJobs;
  std::vector<std::thread> FThreads;
  int FIdle = 0;
  bool FStopping = false;
};
