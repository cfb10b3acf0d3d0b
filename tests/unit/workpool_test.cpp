// The request pool: a burst of blocking jobs starts threads up to the bound,
// and once they have been idle for the idle time the threads beyond the ready
// ones end, so a burst leaves nothing behind.
#include "server/WorkPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

int ProcessThreads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists() ? 1 : 0;
  return n;
}

// Waits (at most 20 s) until the process has `want` threads.
bool ThreadsBecome(int want) {
  for (int i = 0; i < 400; ++i) {
    if (ProcessThreads() == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(WorkPool, ThreadsOfABurstEndAfterTheIdleTimeAndTheReadyOnesStay) {
  // A sanitizer may start a thread of its own with the first one started:
  // counted from after that.
  std::thread([] {}).join();
  const int before = ProcessThreads();
  TWorkPool pool(8, 2, 8, 300ms);
  ASSERT_TRUE(ThreadsBecome(before + 2));

  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, done{0};
  auto blocked = [&] {
    ++running;
    std::unique_lock l(lock);
    cv.wait(l, [&] { return release; });
    ++done;
  };
  for (int i = 0; i < 12; ++i) pool.Post(blocked);
  for (int i = 0; i < 400 && running < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 8) << "the bound holds the rest in the queue";
  EXPECT_EQ(ProcessThreads(), before + 8);
  {
    std::lock_guard l(lock);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 400 && done < 12; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 12);
  EXPECT_TRUE(ThreadsBecome(before + 2)) << ProcessThreads() - before << " pool threads left";

  // The pool still serves, starting threads again when a burst comes.
  for (int i = 0; i < 4; ++i) pool.Post(blocked);
  for (int i = 0; i < 400 && done < 16; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 16);
  pool.Join();
  EXPECT_TRUE(ThreadsBecome(before));
}

// A job that throws is reported with its text and does not take its thread
// with it: the jobs behind it still run.
TEST(WorkPool, AFailedJobIsReportedAndTheRestRun) {
  TWorkPool pool(1, 1);
  std::mutex lock;
  std::vector<std::string> reports;
  pool.OnJobError = [&](const std::string& what) {
    std::lock_guard l(lock);
    reports.push_back(what);
  };
  std::atomic<int> ran{0};
  pool.Post([] { throw std::runtime_error("the disk is gone"); });
  pool.Post([] { throw 42; });
  pool.Post([&] { ++ran; });
  pool.Join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(reports, (std::vector<std::string>{"the disk is gone", "an exception that is no std::exception"}));
}

}  // namespace
