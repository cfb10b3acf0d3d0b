#include "common/ServedPorts.h"

#include <map>
#include <mutex>

#include "common/HttpTypes.h"

namespace {
struct TServed {
  std::string FilesUrl;
  std::string CertificateDer;  // empty: plain HTTP
};
struct TServedPorts {
  std::mutex Lock;                      // guards Ports
  std::multimap<int, TServed> Ports;    // port -> a listener on it
};

// Never destroyed: a server still active while the process exits removes its
// ports after every static of this file would be gone.
TServedPorts& Table() {
  static auto* table = new TServedPorts;
  return *table;
}
}  // namespace

void AddServedPort(int port, const std::string& filesUrl, const std::string& certificateDer) {
  TServedPorts& t = Table();
  std::lock_guard lock(t.Lock);
  t.Ports.emplace(port, TServed{filesUrl, certificateDer});
}

void RemoveServedPort(int port) {
  TServedPorts& t = Table();
  std::lock_guard lock(t.Lock);
  if (auto it = t.Ports.find(port); it != t.Ports.end()) t.Ports.erase(it);
}

bool IsServedCommandPath(int port, const std::string& path) {
  TServedPorts& t = Table();
  std::lock_guard lock(t.Lock);
  auto [b, e] = t.Ports.equal_range(port);
  for (auto it = b; it != e; ++it)
    if (it->second.FilesUrl.empty() || !StartsText(it->second.FilesUrl, path)) return true;
  return false;
}

std::string ServedCertificate(int port) {
  TServedPorts& t = Table();
  std::lock_guard lock(t.Lock);
  auto [b, e] = t.Ports.equal_range(port);
  for (auto it = b; it != e; ++it)
    if (!it->second.CertificateDer.empty()) return it->second.CertificateDer;
  return {};
}
