#pragma once
// TQLComManager: the holder of the signing component's top-level objects. Each
// object is made by the factory on first use, once, and kept until the holder
// is destroyed. The core gets EventsResourcesOptimized and the cursor manager
// Isolated right after creation, before anyone else sees them.
//
// Threads: every getter may be called from any thread, also several at once;
// concurrent first uses of one object create it exactly once. A factory
// failure propagates to the caller and the next call tries again.
#include <memory>
#include <mutex>

#include "Imports/qlx_TLB.h"

class TQLComManager {
 public:
  // Throws std::invalid_argument for a null factory.
  explicit TQLComManager(std::unique_ptr<IqlxFactory> factory);
  TQLComManager(const TQLComManager&) = delete;
  TQLComManager& operator=(const TQLComManager&) = delete;

  std::shared_ptr<IqlxCore> QlxCore();
  std::shared_ptr<IqlxSetting> QlxSetting();
  std::shared_ptr<IqlxGlobalSetting> QlxGlobalSetting();
  std::shared_ptr<IqlxCursorManager> QlxCursorManager();
  std::shared_ptr<IqlxDisplayManager> QlxDisplayManager();
  std::shared_ptr<IqlxHttpClient> QlxHttpClient();
  std::shared_ptr<IqlxMonitorManager> QlxMonitorManager();

  // The factory's promise that the component's queries return at once.
  bool QuickQueries() const { return FFactory->QuickQueries(); }

  // The factory itself, for callers that need an object outside the holder
  // (the start-up certificate installation makes its own core).
  IqlxFactory& Factory() { return *FFactory; }

 private:
  // One lazily made object; `Lock` guards `Object` and is held while the
  // factory runs, so a second first use waits for the first.
  template <class T>
  struct TSlot {
    std::mutex Lock;
    std::shared_ptr<T> Object;
  };
  template <class T, class Make>
  std::shared_ptr<T> Get(TSlot<T>& slot, Make make);

  // Constant after construction.
  const std::unique_ptr<IqlxFactory> FFactory;

  TSlot<IqlxCore> FCore;
  TSlot<IqlxSetting> FSetting;
  TSlot<IqlxGlobalSetting> FGlobalSetting;
  TSlot<IqlxCursorManager> FCursorManager;
  TSlot<IqlxDisplayManager> FDisplayManager;
  TSlot<IqlxHttpClient> FHttpClient;
  TSlot<IqlxMonitorManager> FMonitorManager;
};
