#include "server/LocalPeer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {
// An address in network byte order, as the socket diagnostics take it; an
// IPv4 address written as IPv6 (::ffff:a.b.c.d) is kept as IPv4.
struct TRawAddress {
  int Family = 0;
  unsigned char Bytes[16] = {};
  unsigned Zone = 0;  // the interface of an IPv6 address given with "%zone"
};

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::size_t AddressSize(int family) { return family == AF_INET ? 4 : 16; }

// An address the kernel reports, in the same form as ParseAddress gives.
TRawAddress Canonical(int family, const void* bytes) {
  TRawAddress out;
  const auto* b = static_cast<const unsigned char*>(bytes);
  if (family == AF_INET6 && std::memcmp(b, kMappedPrefix, 12) == 0) {
    out.Family = AF_INET;
    std::memcpy(out.Bytes, b + 12, 4);
  } else {
    out.Family = family;
    std::memcpy(out.Bytes, b, AddressSize(family));
  }
  return out;
}

bool SameAddress(const TRawAddress& a, const TRawAddress& b) {
  return a.Family == b.Family && std::memcmp(a.Bytes, b.Bytes, AddressSize(a.Family)) == 0;
}

bool ParseAddress(const std::string& text, TRawAddress& out) {
  std::string addr = text;
  unsigned zone = 0;
  if (const std::size_t percent = addr.find('%'); percent != std::string::npos) {
    const std::string name = addr.substr(percent + 1);
    addr.resize(percent);
    zone = ::if_nametoindex(name.c_str());
    if (zone == 0) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(name.c_str(), &end, 10);
      if (name.empty() || *end != '\0') return false;
      zone = unsigned(n);
    }
  }
  unsigned char bytes[16];
  if (inet_pton(AF_INET, addr.c_str(), bytes) == 1) {
    out = Canonical(AF_INET, bytes);
  } else if (inet_pton(AF_INET6, addr.c_str(), bytes) == 1) {
    out = Canonical(AF_INET6, bytes);
    if (out.Family == AF_INET6) out.Zone = zone;
  } else {
    return false;
  }
  return true;
}

// The same address as an IPv6 one (::ffff:a.b.c.d for IPv4).
TRawAddress AsIpv6(const TRawAddress& a) {
  if (a.Family == AF_INET6) return a;
  TRawAddress out;
  out.Family = AF_INET6;
  std::memcpy(out.Bytes, kMappedPrefix, 12);
  std::memcpy(out.Bytes + 12, a.Bytes, 4);
  return out;
}

bool IsLoopback(const TRawAddress& a) {
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.Family == AF_INET ? a.Bytes[0] == 127 : std::memcmp(a.Bytes, loop6, 16) == 0;
}

bool IsUnspecified(const TRawAddress& a) {
  for (std::size_t i = 0; i < AddressSize(a.Family); ++i)
    if (a.Bytes[i] != 0) return false;
  return true;
}

// The kernel prints each 32-bit word of an address as it lies in memory, in
// upper-case hex, and the port in host order.
std::string ProcEndpoint(const TRawAddress& raw, int port) {
  const std::size_t words = AddressSize(raw.Family) / 4;
  std::string out;
  char hex[16];
  for (std::size_t i = 0; i < words; ++i) {
    uint32_t word;
    std::memcpy(&word, raw.Bytes + 4 * i, 4);
    std::snprintf(hex, sizeof hex, "%08X", unsigned(word));
    out += hex;
  }
  std::snprintf(hex, sizeof hex, ":%04X", unsigned(port) & 0xFFFFu);
  return out + hex;
}

// The address and port of a table's "ADDRESS:PORT" column.
bool ParseProcEndpoint(const char* text, int family, TRawAddress& addr, int& port) {
  const std::size_t digits = AddressSize(family) * 2;
  if (std::strlen(text) != digits + 5 || text[digits] != ':') return false;
  unsigned char bytes[16];
  for (std::size_t i = 0; i < digits / 8; ++i) {
    char word[9];
    std::memcpy(word, text + 8 * i, 8);
    word[8] = '\0';
    const uint32_t value = uint32_t(std::strtoul(word, nullptr, 16));
    std::memcpy(bytes + 4 * i, &value, 4);
  }
  addr = Canonical(family, bytes);
  port = int(std::strtoul(text + digits + 1, nullptr, 16));
  return true;
}

// One line of a /proc/net/tcp table: "sl: local remote st tx:rx tr:when
// retrnsmt uid timeout inode ...".
struct TTableLine {
  char Local[64], Remote[64], State[8];
  unsigned long Uid = 0, Inode = 0;
};
bool ParseTableLine(const std::string& line, TTableLine& out) {
  char sl[32], queues[40], timer[40], retr[16];
  unsigned long timeout = 0;
  return std::sscanf(line.c_str(), "%31s %63s %63s %7s %39s %39s %15s %lu %lu %lu", sl, out.Local, out.Remote,
                     out.State, queues, timer, retr, &out.Uid, &timeout, &out.Inode) == 10;
}

// Calls `f` with every line of the table of that family (below its titles).
template <class F>
void ForEachTableLine(const std::string& procRoot, int family, F&& f) {
  std::ifstream in(procRoot + (family == AF_INET6 ? "/net/tcp6" : "/net/tcp"));
  std::string line;
  std::getline(in, line);  // column titles
  TTableLine parsed;
  while (std::getline(in, line))
    if (ParseTableLine(line, parsed)) f(parsed);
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
    if (FFd < 0) FFd = Open();
    return FFd;
  }
  void Drop() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  uint32_t NextSequence() { return ++FSequence; }

  static int Open() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // An answer that never comes must not hold the accepting thread.
    const timeval limit{1, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

 private:
  int FFd = -1;
  uint32_t FSequence = 0;
};
thread_local TDiagSocket tDiagSocket;

struct TDiagRequest {
  nlmsghdr Head;
  inet_diag_req_v2 Req;
};

bool SendDiag(int fd, const TDiagRequest& request) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
         ssize_t(sizeof request);
}

// What the diagnostics say of one peer socket.
enum class TLookup { Found, NoOwner, NotFound, CannotAsk };

TLookup DiagPeer(const TRawAddress& peer, int peerPort, const TRawAddress& local, int localPort, uid_t& uid) {
  if (peer.Family != local.Family) return TLookup::NotFound;
  const int fd = tDiagSocket.Fd();
  if (fd < 0) return TLookup::CannotAsk;
  TDiagRequest request{};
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
  request.Req.id.idiag_if = peer.Zone;
  request.Req.id.idiag_cookie[0] = request.Req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!SendDiag(fd, request)) {
    tDiagSocket.Drop();
    return TLookup::CannotAsk;
  }
  alignas(nlmsghdr) char reply[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    const auto* head = reinterpret_cast<const nlmsghdr*>(reply);
    if (n <= 0 || !NLMSG_OK(head, std::size_t(n))) {
      tDiagSocket.Drop();
      return TLookup::CannotAsk;
    }
    if (head->nlmsg_seq != request.Head.nlmsg_seq) continue;
    // An error message (no such socket, or no diagnostics for TCP) says nothing.
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return TLookup::NotFound;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    // Where no such connection exists the kernel may answer with a listener
    // on the peer's port; only the exact pair counts. A socket made for IPv6
    // and connected to an IPv4 address is found by its IPv4 pair and reports
    // the IPv6 form of it.
    if (msg->id.idiag_sport != request.Req.id.idiag_sport || msg->id.idiag_dport != request.Req.id.idiag_dport ||
        !SameAddress(Canonical(msg->idiag_family, msg->id.idiag_src), peer) ||
        !SameAddress(Canonical(msg->idiag_family, msg->id.idiag_dst), local))
      return TLookup::NotFound;
    if (msg->idiag_inode == 0) return TLookup::NoOwner;
    uid = uid_t(msg->idiag_uid);
    return TLookup::Found;
  }
}

TLookup TablePeer(const TRawAddress& peer, int peerPort, const TRawAddress& local, int localPort,
                  const std::string& procRoot, uid_t& uid) {
  if (peer.Family != local.Family) return TLookup::NotFound;
  TLookup result = TLookup::NotFound;
  // An IPv4 pair may belong to a socket made for IPv6, listed in tcp6.
  const int families[] = {peer.Family, peer.Family == AF_INET ? AF_INET6 : 0};
  for (const int family : families) {
    if (family == 0 || result != TLookup::NotFound) break;
    const bool mapped = family != peer.Family;
    const std::string want = ProcEndpoint(mapped ? AsIpv6(peer) : peer, peerPort);
    const std::string remote = ProcEndpoint(mapped ? AsIpv6(local) : local, localPort);
    ForEachTableLine(procRoot, family, [&](const TTableLine& line) {
      if (result != TLookup::NotFound || want != line.Local || remote != line.Remote) return;
      result = line.Inode == 0 ? TLookup::NoOwner : TLookup::Found;
      uid = uid_t(line.Uid);
    });
  }
  return result;
}

std::optional<uid_t> Found(TLookup lookup, uid_t uid) {
  return lookup == TLookup::Found ? std::optional<uid_t>(uid) : std::nullopt;
}

// The owners of the listening sockets on `port` that take loopback
// connections, gathered into `owner`; false when they are not all one.
struct TListenerOwners {
  std::optional<uid_t> Owner;
  bool Mixed = false;
  void Add(const TRawAddress& bound, int boundPort, int port, uid_t uid) {
    if (boundPort != port || (!IsLoopback(bound) && !IsUnspecified(bound))) return;
    if (Owner && *Owner != uid) Mixed = true;
    Owner = uid;
  }
  std::optional<uid_t> Result() const { return Mixed ? std::nullopt : Owner; }
};

// One dump of the listening sockets of a family; false when the diagnostics
// cannot be asked.
bool DiagListeners(int family, int port, TListenerOwners& owners) {
  const int fd = TDiagSocket::Open();
  if (fd < 0) return false;
  TDiagRequest request{};
  request.Head.nlmsg_len = sizeof request;
  request.Head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.Head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.Head.nlmsg_seq = 1;
  request.Req.sdiag_family = uint8_t(family);
  request.Req.sdiag_protocol = IPPROTO_TCP;
  request.Req.idiag_states = 1u << TCP_LISTEN;
  bool answered = SendDiag(fd, request);
  alignas(nlmsghdr) char reply[16384];
  for (bool done = !answered; !done;) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answered = false;
      break;
    }
    std::size_t left = std::size_t(n);
    for (auto* head = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(head, left); head = NLMSG_NEXT(head, left)) {
      if (head->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (head->nlmsg_type == NLMSG_ERROR) {
        answered = false;
        done = true;
        break;
      }
      if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
      owners.Add(Canonical(msg->idiag_family, msg->id.idiag_src), ntohs(msg->id.idiag_sport), port,
                 uid_t(msg->idiag_uid));
    }
  }
  ::close(fd);
  return answered;
}
}  // namespace

std::optional<uid_t> PeerSocketUidByDiag(const std::string& peerAddr, int peerPort,
                                         const std::string& localAddr, int localPort) {
  TRawAddress peer, local;
  if (!ParseAddress(peerAddr, peer) || !ParseAddress(localAddr, local)) return std::nullopt;
  uid_t uid = 0;
  const TLookup lookup = DiagPeer(peer, peerPort, local, localPort, uid);
  return Found(lookup, uid);
}

std::optional<uid_t> PeerSocketUidByTable(const std::string& peerAddr, int peerPort,
                                          const std::string& localAddr, int localPort,
                                          const std::string& procRoot) {
  TRawAddress peer, local;
  if (!ParseAddress(peerAddr, peer) || !ParseAddress(localAddr, local)) return std::nullopt;
  uid_t uid = 0;
  const TLookup lookup = TablePeer(peer, peerPort, local, localPort, procRoot, uid);
  return Found(lookup, uid);
}

std::optional<uid_t> PeerSocketUid(const std::string& peerAddr, int peerPort,
                                   const std::string& localAddr, int localPort) {
  TRawAddress peer, local;
  if (!ParseAddress(peerAddr, peer) || !ParseAddress(localAddr, local)) return std::nullopt;
  uid_t uid = 0;
  TLookup lookup = DiagPeer(peer, peerPort, local, localPort, uid);
  // A socket the diagnostics found without an owner has none in the tables either.
  if (lookup == TLookup::NotFound || lookup == TLookup::CannotAsk)
    lookup = TablePeer(peer, peerPort, local, localPort, "/proc", uid);
  return Found(lookup, uid);
}

std::optional<uid_t> LoopbackListenerUidByDiag(int port) {
  TListenerOwners owners;
  if (!DiagListeners(AF_INET, port, owners) || !DiagListeners(AF_INET6, port, owners)) return std::nullopt;
  return owners.Result();
}

std::optional<uid_t> LoopbackListenerUidByTable(int port, const std::string& procRoot) {
  TListenerOwners owners;
  for (const int family : {AF_INET, AF_INET6})
    ForEachTableLine(procRoot, family, [&](const TTableLine& line) {
      TRawAddress bound;
      int boundPort = 0;
      if (std::strcmp(line.State, "0A") != 0 || !ParseProcEndpoint(line.Local, family, bound, boundPort)) return;
      owners.Add(bound, boundPort, port, uid_t(line.Uid));
    });
  return owners.Result();
}

std::optional<uid_t> LoopbackListenerUid(int port) {
  TListenerOwners owners;
  if (DiagListeners(AF_INET, port, owners) && DiagListeners(AF_INET6, port, owners)) return owners.Result();
  return LoopbackListenerUidByTable(port);
}

bool IsLoopbackAddress(const std::string& addr) {
  TRawAddress raw;
  return ParseAddress(addr, raw) && IsLoopback(raw);
}

bool IsLocalAddress(const std::string& addr) {
  TRawAddress raw;
  if (!ParseAddress(addr, raw)) return false;
  if (IsLoopback(raw)) return true;
  sockaddr_storage ss{};
  socklen_t len;
  if (raw.Family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, raw.Bytes, 4);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, raw.Bytes, 16);
    a.sin6_scope_id = raw.Zone;
    len = sizeof a;
  }
  const int fd = ::socket(raw.Family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a socket to ask with, the address counts as ours: it is then
  // looked up, and refused when not found.
  if (fd < 0) return true;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  const int error = errno;
  ::close(fd);
  return bound || error != EADDRNOTAVAIL;
}

TPeerCheck CheckPeer(const std::string& peerAddr, int peerPort, const std::string& localAddr, int localPort) {
  if (!IsLoopbackAddress(localAddr) && !IsLocalAddress(peerAddr)) return {TPeerOwner::Remote, std::nullopt};
  const auto uid = PeerSocketUid(peerAddr, peerPort, localAddr, localPort);
  if (!uid) return {TPeerOwner::Unknown, std::nullopt};
  static const uid_t self = ::geteuid();  // the program never changes it: one call, not one per connection
  const bool own = *uid == self || *uid == 0;
  return {own ? TPeerOwner::Own : TPeerOwner::OtherAccount, uid};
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
  for (const char* own : {"localhost", "127.0.0.1", "[::1]", "[::ffff:127.0.0.1]"})
    if (EqualNoCase(name, own)) return true;
  for (const auto& extra : extraNames)
    if (!extra.empty() && EqualNoCase(name, extra)) return true;
  return false;
}
