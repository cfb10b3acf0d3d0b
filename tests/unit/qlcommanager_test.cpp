// TQLComManager: each object made once, also under concurrent first use, with
// the settings applied before anyone sees it; failures propagate and retry.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "Imports/QLComManager.h"
#include "support/FakeComponent.h"

namespace {

// One getter of the holder with the factory line it must produce once.
struct TGetterCase {
  const char* Name;
  const char* FactoryLine;
  // Converting to shared_ptr<void> lets getters of different types share one table while the
  // pointer still identifies the object. The lambdas capture nothing, which is what allows a plain
  // function pointer here.
  std::shared_ptr<void> (*Get)(TQLComManager&);
};

// The concurrency test walks this table, so a new getter needs a row to be covered by it.
const TGetterCase kGetters[] = {
    {"QlxCore", "Factory.CreateCore", [](TQLComManager& m) -> std::shared_ptr<void> { return m.QlxCore(); }},
    {"QlxSetting", "Factory.CreateSetting", [](TQLComManager& m) -> std::shared_ptr<void> { return m.QlxSetting(); }},
    {"QlxGlobalSetting", "Factory.CreateGlobalSetting", [](TQLComManager& m) -> std::shared_ptr<void> { return m.QlxGlobalSetting(); }},
    {"QlxCursorManager", "Factory.CreateCursorManager", [](TQLComManager& m) -> std::shared_ptr<void> { return m.QlxCursorManager(); }},
    {"QlxDisplayManager", "Factory.CreateDisplayManager", [](TQLComManager& m) -> std::shared_ptr<void> { return m.QlxDisplayManager(); }},
    {"QlxHttpClient", "Factory.CreateHttpClient", [](TQLComManager& m) -> std::shared_ptr<void> { return m.QlxHttpClient(); }},
    {"QlxMonitorManager", "Factory.CreateMonitorManager", [](TQLComManager& m) -> std::shared_ptr<void> { return m.QlxMonitorManager(); }},
};

TEST(QLComManager, ConcurrentFirstUseCreatesEachObjectOnce) {
  constexpr int kThreads = 16;
  for (const auto& c : kGetters) {
    // A fresh fake for each getter starts the call counts at zero.
    auto fake = TFakeComponent::Create();
    TQLComManager manager(fake->Factory());
    // The creation waits until every thread has asked, so all of them race
    // for the first use.
    fake->BlockOn(c.FactoryLine);
    // Counts the worker threads alone; the last one to arrive lets them all go on together, which
    // makes the first calls overlap.
    std::latch start(kThreads);
    // Sized before the threads start, so each thread writes its own element without a lock and the
    // vector never moves its storage.
    std::vector<std::shared_ptr<void>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[std::size_t(i)] = c.Get(manager);
      });
    ASSERT_TRUE(fake->WaitUntilBlocked(c.FactoryLine)) << c.Name;
    fake->Release(c.FactoryLine);
    // The results may be read after the joins; before them the threads could still be writing.
    for (auto& t : threads) t.join();

    EXPECT_EQ(fake->CountOf(c.FactoryLine), 1) << c.Name;
    for (const auto& p : got) EXPECT_EQ(p, got[0]) << c.Name;
    EXPECT_NE(got[0], nullptr) << c.Name;
    // A call after the race must return the stored object, and the factory count below must stay
    // at 1.
    EXPECT_EQ(c.Get(manager), got[0]) << c.Name;
    EXPECT_EQ(fake->CountOf(c.FactoryLine), 1) << c.Name;
  }
}

TEST(QLComManager, CoreAndCursorManagerAreConfiguredBeforeUse) {
  auto fake = TFakeComponent::Create();
  TQLComManager manager(fake->Factory());
  manager.QlxCore()->Version();
  manager.QlxCursorManager()->SetPause(true);
  manager.QlxDisplayManager()->Pause();
  // The full list in order shows two things: a setting comes right after the creation and before
  // the first use, and nothing is created until its getter is called. The display manager has no
  // setting to apply.
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{
                               "Factory.CreateCore",
                               "Core.SetEventsResourcesOptimized(true)",
                               "Core.Version",
                               "Factory.CreateCursorManager",
                               "CursorManager.SetIsolated(true)",
                               "CursorManager.SetPause(true)",
                               "Factory.CreateDisplayManager",
                               "DisplayManager.Pause()",
                           }));
}

TEST(QLComManager, FailedCreationPropagatesAndIsRetried) {
  auto fake = TFakeComponent::Create();
  TQLComManager manager(fake->Factory());
  // The fake throws with this text, and the getter has to let the exception through with its
  // message unchanged.
  fake->FailOn("Factory.CreateHttpClient", "class not registered");
  try {
    manager.QlxHttpClient();
    FAIL() << "no exception";
  } catch (const EOleException& e) {
    EXPECT_STREQ(e.what(), "class not registered");
  }
  fake->ClearFailures();
  EXPECT_NE(manager.QlxHttpClient(), nullptr);
  // The failed attempt counts as well, so 2 means one failure and one new try. A manager that
  // remembered the failure would stop at 1.
  EXPECT_EQ(fake->CountOf("Factory.CreateHttpClient"), 2);
}

TEST(QLComManager, RefusesANullFactory) {
  EXPECT_THROW(TQLComManager(nullptr), std::invalid_argument);
}

}  // namespace
