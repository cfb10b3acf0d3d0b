#include "server/LocalPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {
// The timer the kernel names for a closed socket that only waits out its time
// (in FIN-WAIT-2 or TIME-WAIT): such a socket keeps no owner and shows uid 0,
// which must not pass for root.
constexpr unsigned kTimeWaitTimer = 3;

// An address in network byte order, as the socket diagnostics take it.
struct TRawAddress {
  int Family = 0;
  unsigned char Bytes[16] = {};
};

bool ParseAddress(const std::string& addr, TRawAddress& out) {
  if (inet_pton(AF_INET, addr.c_str(), out.Bytes) == 1) out.Family = AF_INET;
  else if (inet_pton(AF_INET6, addr.c_str(), out.Bytes) == 1) out.Family = AF_INET6;
  else return false;
  return true;
}

std::size_t AddressSize(int family) { return family == AF_INET ? 4 : 16; }

// The kernel prints each 32-bit word of an address as it lies in memory, in
// upper-case hex, and the port in host order.
std::string ProcEndpoint(const std::string& addr, int port, bool& v6) {
  TRawAddress raw;
  if (!ParseAddress(addr, raw)) return {};
  v6 = raw.Family == AF_INET6;
  const std::size_t words = AddressSize(raw.Family) / 4;
  const unsigned char* bytes = raw.Bytes;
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

// A socket-diagnostics socket kept by each thread that asks, for the next
// connections it accepts. The kernel answers within the send, one message per
// request; a reply of an earlier request that was not read is skipped by its
// sequence number.
class TDiagSocket {
 public:
  TDiagSocket() = default;
  TDiagSocket(const TDiagSocket&) = delete;
  TDiagSocket& operator=(const TDiagSocket&) = delete;
  ~TDiagSocket() { Drop(); }

  // -1 where the kernel offers no such sockets.
  int Fd() {
    if (FFd < 0) {
      FFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      // An answer that never comes must not hold the accepting thread.
      const timeval limit{1, 0};
      if (FFd >= 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return FFd;
  }
  void Drop() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  uint32_t NextSequence() { return ++FSequence; }

 private:
  int FFd = -1;
  uint32_t FSequence = 0;
};
thread_local TDiagSocket tDiagSocket;
}  // namespace

std::optional<uid_t> PeerSocketUidByDiag(const std::string& peerAddr, int peerPort,
                                         const std::string& localAddr, int localPort) {
  TRawAddress peer, local;
  if (!ParseAddress(peerAddr, peer) || !ParseAddress(localAddr, local) || peer.Family != local.Family)
    return std::nullopt;
  const int fd = tDiagSocket.Fd();
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr Head;
    inet_diag_req_v2 Req;
  } request{};
  request.Head.nlmsg_len = sizeof request;
  request.Head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.Head.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.Head.nlmsg_seq = tDiagSocket.NextSequence();
  request.Req.sdiag_family = uint8_t(peer.Family);
  request.Req.sdiag_protocol = IPPROTO_TCP;
  request.Req.idiag_states = ~0u;
  // The peer's socket: its own end is the peer address, its far end ours.
  request.Req.id.idiag_sport = htons(uint16_t(peerPort));
  request.Req.id.idiag_dport = htons(uint16_t(localPort));
  std::memcpy(request.Req.id.idiag_src, peer.Bytes, AddressSize(peer.Family));
  std::memcpy(request.Req.id.idiag_dst, local.Bytes, AddressSize(local.Family));
  request.Req.id.idiag_cookie[0] = request.Req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      ssize_t(sizeof request)) {
    tDiagSocket.Drop();
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    const auto* head = reinterpret_cast<const nlmsghdr*>(reply);
    if (n <= 0 || !NLMSG_OK(head, std::size_t(n))) {
      tDiagSocket.Drop();
      return std::nullopt;
    }
    if (head->nlmsg_seq != request.Head.nlmsg_seq) continue;
    // An error message (no such socket, or no diagnostics for TCP) says nothing.
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return std::nullopt;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    // Where no such connection exists the kernel may answer with a listener
    // on the peer's port; only the exact pair counts.
    const std::size_t size = AddressSize(peer.Family);
    if (msg->idiag_family == peer.Family && msg->id.idiag_sport == request.Req.id.idiag_sport &&
        msg->id.idiag_dport == request.Req.id.idiag_dport &&
        std::memcmp(msg->id.idiag_src, peer.Bytes, size) == 0 &&
        std::memcmp(msg->id.idiag_dst, local.Bytes, size) == 0 && msg->idiag_timer != kTimeWaitTimer)
      return uid_t(msg->idiag_uid);
    return std::nullopt;
  }
}

std::optional<uid_t> PeerSocketUid(const std::string& peerAddr, int peerPort,
                                   const std::string& localAddr, int localPort) {
  if (auto uid = PeerSocketUidByDiag(peerAddr, peerPort, localAddr, localPort)) return uid;
  return PeerSocketUidByTable(peerAddr, peerPort, localAddr, localPort);
}

std::optional<uid_t> PeerSocketUidByTable(const std::string& peerAddr, int peerPort,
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
    if (want != local || remote != rem) continue;
    if (std::strtoul(timer, nullptr, 16) == kTimeWaitTimer) return std::nullopt;
    return uid_t(uid);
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
