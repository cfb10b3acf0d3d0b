// The component thread's queue and the in-place turn: a command run in place
// never overlaps a queued one and never overtakes one queued before it.
#include "bridge/CommandQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// The component thread lets the turn go just after its job has ended: tries
// until the turn is free (at most about 30 s, a guard against a hang).
template <class F>
bool RunHereOnceFree(TCommandQueue& queue, F&& job) {
  for (int i = 0; i < 30000; ++i) {
    if (queue.TryRunHere(job)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(CommandQueue, InPlaceRunsOnlyWhenNothingRunsOrWaits) {
  TCommandQueue queue;
  bool ran = false;
  EXPECT_TRUE(RunHereOnceFree(queue, [&] { ran = true; }));
  EXPECT_TRUE(ran);

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  queue.Post([&, released] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  std::promise<void> secondDone;
  queue.Post([&] { secondDone.set_value(); });
  // One runs, one waits: neither lets an in-place run through.
  ran = false;
  EXPECT_FALSE(queue.TryRunHere([&] { ran = true; }));
  EXPECT_FALSE(ran);
  release.set_value();
  secondDone.get_future().wait();

  // An exception leaves the turn free for the next command.
  EXPECT_THROW(RunHereOnceFree(queue, [] { throw std::runtime_error("failed"); }), std::runtime_error);
  std::promise<void> after;
  queue.Post([&] { after.set_value(); });
  after.get_future().wait();
  EXPECT_TRUE(RunHereOnceFree(queue, [] {}));
}

// A command run in place is short: the next one waits for it instead of
// queueing, but gives up as soon as a command is queued meanwhile.
TEST(CommandQueue, InPlaceWaitsBehindInPlaceUntilACommandIsQueued) {
  TCommandQueue queue;
  for (bool queueMeanwhile : {false, true}) {
    SCOPED_TRACE(queueMeanwhile ? "a command queued meanwhile" : "nothing queued");
    std::promise<void> entered, release;
    std::thread first([&] { queue.TryRunHere([&] {
      entered.set_value();
      release.get_future().wait();
    }); });
    entered.get_future().wait();
    std::atomic<bool> secondDone{false};
    bool secondRan = false;
    auto second = std::async(std::launch::async, [&] {
      const bool ran = queue.TryRunHere([&] { secondRan = true; });
      secondDone = true;
      return ran;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondDone.load());
    std::promise<void> queuedDone;
    if (queueMeanwhile) {
      queue.Post([&] { queuedDone.set_value(); });
      EXPECT_FALSE(second.get());
    }
    release.set_value();
    first.join();
    if (queueMeanwhile) {
      queuedDone.get_future().wait();
      EXPECT_FALSE(secondRan);
    } else {
      EXPECT_TRUE(second.get());
      EXPECT_TRUE(secondRan);
    }
  }
}

// Threads queue and try in place at random; every command checks that it
// runs alone, and an in-place one that every command queued before its try
// has begun.
TEST(CommandQueue, InPlaceAndQueuedCommandsRunOneAtATimeInOrder) {
  TCommandQueue queue;
  constexpr int kThreads = 6, kRounds = 3000;
  std::atomic<int> inside{0}, overlaps{0}, overtaken{0}, queued{0}, begun{0}, inPlace{0};
  auto alone = [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          queue.Post([&] {
            ++begun;
            alone();
          });
          ++queued;
          continue;
        }
        const int before = queued.load();
        queue.TryRunHere([&] {
          if (begun.load() < before) ++overtaken;
          ++inPlace;
          alone();
        });
      }
      // At least one in place each, however busy the machine keeps the queue.
      RunHereOnceFree(queue, [&] {
        ++inPlace;
        alone();
      });
    });
  for (auto& t : threads) t.join();
  std::promise<void> drained;
  queue.Post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(overtaken.load(), 0);
  EXPECT_EQ(begun.load(), queued.load());
  EXPECT_GE(inPlace.load(), kThreads);
}

}  // namespace
