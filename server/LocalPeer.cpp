#include "server/LocalPeer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {
// The kernel prints each 32-bit word of an address as it lies in memory, in
// upper-case hex, and the port in host order.
std::string ProcEndpoint(const std::string& addr, int port, bool& v6) {
  unsigned char bytes[16];
  std::size_t words = 0;
  if (inet_pton(AF_INET, addr.c_str(), bytes) == 1) {
    words = 1;
    v6 = false;
  } else if (inet_pton(AF_INET6, addr.c_str(), bytes) == 1) {
    words = 4;
    v6 = true;
  } else {
    return {};
  }
  std::string out;
  char hex[16];
  for (std::size_t i = 0; i < words; ++i) {
    uint32_t word;
    std::memcpy(&word, bytes + 4 * i, 4);
    std::snprintf(hex, sizeof hex, "%08X", unsigned(word));
    out += hex;
  }
  std::snprintf(hex, sizeof hex, ":%04X", unsigned(port) & 0xFFFFu);
  return out + hex;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

std::optional<uid_t> PeerSocketUid(const std::string& peerAddr, int peerPort,
                                   const std::string& localAddr, int localPort,
                                   const std::string& procRoot) {
  bool peerV6 = false, localV6 = false;
  const std::string want = ProcEndpoint(peerAddr, peerPort, peerV6);
  const std::string remote = ProcEndpoint(localAddr, localPort, localV6);
  if (want.empty() || remote.empty() || peerV6 != localV6) return std::nullopt;
  std::ifstream in(procRoot + (peerV6 ? "/net/tcp6" : "/net/tcp"));
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    // "  sl: local remote st tx:rx tr:when retrnsmt uid ..."
    char sl[32], local[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), "%31s %63s %63s %7s %39s %39s %15s %lu", sl, local, rem, st,
                    queues, timer, retr, &uid) != 8)
      continue;
    if (want == local && remote == rem) return uid_t(uid);
  }
  return std::nullopt;
}

bool IsLoopbackAddress(const std::string& addr) {
  unsigned char b[16];
  if (inet_pton(AF_INET, addr.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, addr.c_str(), b) != 1) return false;
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, loop6, 16) == 0 || (std::memcmp(b, mapped, 12) == 0 && b[12] == 127);
}

bool IsOwnLocalPeer(const std::string& peerAddr, int peerPort, const std::string& localAddr,
                    int localPort) {
  if (!IsLoopbackAddress(peerAddr)) return true;
  const auto uid = PeerSocketUid(peerAddr, peerPort, localAddr, localPort);
  return uid && (*uid == geteuid() || *uid == 0);
}

bool IsServedHost(std::string_view host, const std::vector<std::string>& extraNames) {
  std::string_view name = host;
  std::string_view port;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty()) {
    if (port.front() != ':' || port.size() > 6) return false;
    for (char c : port.substr(1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // A fully qualified "localhost." reaches the same place.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  for (const char* own : {"localhost", "127.0.0.1", "[::1]"})
    if (EqualNoCase(name, own)) return true;
  for (const auto& extra : extraNames)
    if (!extra.empty() && EqualNoCase(name, extra)) return true;
  return false;
}
