#include "common/ServedPorts.h"

#include <map>
#include <mutex>

namespace {
std::mutex gLock;            // guards gPorts
std::map<int, int> gPorts;   // port -> listeners using it
}  // namespace

void AddServedPort(int port) {
  std::lock_guard lock(gLock);
  ++gPorts[port];
}

void RemoveServedPort(int port) {
  std::lock_guard lock(gLock);
  auto it = gPorts.find(port);
  if (it != gPorts.end() && --it->second == 0) gPorts.erase(it);
}

bool IsServedPort(int port) {
  std::lock_guard lock(gLock);
  return gPorts.count(port) != 0;
}
