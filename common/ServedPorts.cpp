/*
 * Keeps a process-wide table with one entry for each registered listener, which
 * IsServedCommandPath consults under the same lock.
 */
#include "common/ServedPorts.h"

#include <map>
#include <mutex>

#include "common/HttpTypes.h"

namespace {
std::mutex gLock;                              // guards gPorts
std::multimap<int, std::string> gPorts;        // port -> files URL of a listener on it
}  // namespace

void AddServedPort(int port, const std::string& filesUrl) {
  std::lock_guard lock(gLock);
  gPorts.emplace(port, filesUrl);
}

void RemoveServedPort(int port) {
  std::lock_guard lock(gLock);
  // An unregistered port is ignored, as erasing end() would be undefined.
  if (auto it = gPorts.find(port); it != gPorts.end()) gPorts.erase(it);
}

bool IsServedCommandPath(int port, const std::string& path) {
  std::lock_guard lock(gLock);
  // One entry that does not cover the path is enough for true; an unknown port gives false.
  auto [b, e] = gPorts.equal_range(port);
  for (auto it = b; it != e; ++it)
    if (it->second.empty() || !StartsText(it->second, path)) return true;
  return false;
}
