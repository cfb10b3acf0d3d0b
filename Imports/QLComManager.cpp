/*
 * Hands out one shared instance of each top-level component object, made on first request. Each
 * getter passes its own slot and a creation lambda to Get, which locks that slot, runs the lambda
 * if the slot is empty and returns a shared pointer. Slots have separate locks, so creating one
 * object does not hold up callers of another.
 */
#include "Imports/QLComManager.h"

#include <stdexcept>

TQLComManager::TQLComManager(std::unique_ptr<IqlxFactory> factory)
    : FFactory(std::move(factory)) {
  if (!FFactory) throw std::invalid_argument("TQLComManager needs a component factory");
}

template <class T, class Make>
std::shared_ptr<T> TQLComManager::Get(TSlot<T>& slot, Make make) {
  std::lock_guard<std::mutex> guard(slot.Lock);
  if (!slot.Object) {
    // Kept local until creation has succeeded: a throw or a null leaves slot.Object empty, so a
    // later call can retry.
    std::shared_ptr<T> made = make();
    if (!made) throw EOleException("The signing component could not create an object");
    slot.Object = std::move(made);
  }
  return slot.Object;
}

std::shared_ptr<IqlxCore> TQLComManager::QlxCore() {
  return Get(FCore, [this] {
    auto core = FFactory->CreateCore();
    // Runs inside Get, under the slot's lock; a null core passes through for Get to reject.
    if (core) core->SetEventsResourcesOptimized(true);
    return core;
  });
}

std::shared_ptr<IqlxSetting> TQLComManager::QlxSetting() {
  return Get(FSetting, [this] { return FFactory->CreateSetting(); });
}

std::shared_ptr<IqlxGlobalSetting> TQLComManager::QlxGlobalSetting() {
  return Get(FGlobalSetting, [this] { return FFactory->CreateGlobalSetting(); });
}

std::shared_ptr<IqlxCursorManager> TQLComManager::QlxCursorManager() {
  return Get(FCursorManager, [this] {
    auto cursor = FFactory->CreateCursorManager();
    if (cursor) cursor->SetIsolated(true);
    return cursor;
  });
}

std::shared_ptr<IqlxDisplayManager> TQLComManager::QlxDisplayManager() {
  return Get(FDisplayManager, [this] { return FFactory->CreateDisplayManager(); });
}

std::shared_ptr<IqlxHttpClient> TQLComManager::QlxHttpClient() {
  return Get(FHttpClient, [this] { return FFactory->CreateHttpClient(); });
}

std::shared_ptr<IqlxMonitorManager> TQLComManager::QlxMonitorManager() {
  return Get(FMonitorManager, [this] { return FFactory->CreateMonitorManager(); });
}
