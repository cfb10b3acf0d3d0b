#pragma once
// Who is at the other end of a connection, and which host names a request may
// address. Another account on this machine can reach a loopback port as easily
// as we can, and from any address this machine holds; the kernel's socket
// tables name the owner of the peer's end, so the server can serve only its
// own user.
//
// Addresses are texts as inet_pton reads them; an IPv4 address written as
// IPv6 (::ffff:a.b.c.d) is the same address, whichever form either end uses.
//
// Threads: free functions; each thread that asks keeps a netlink socket of its
// own for its next questions (closed when the thread ends).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// The uid owning the TCP socket whose local end is peerAddr:peerPort and whose
// remote end is localAddr:localPort (the peer's view of one of our accepted
// connections). Empty when the socket is not found (the peer is gone, or lives
// outside this machine) or has no owner any more (closed, only waiting out
// its time: the kernel keeps no inode for it and shows uid 0). Asks the
// kernel's socket diagnostics for that one socket, and reads the tables from
// /proc where they find nothing.
std::optional<uid_t> PeerSocketUid(const std::string& peerAddr, int peerPort,
                                   const std::string& localAddr, int localPort);

// The same from the socket diagnostics alone (a netlink query for the one
// socket). Empty when the socket is not found or the diagnostics cannot be
// asked: the kernel gives both the same error.
std::optional<uid_t> PeerSocketUidByDiag(const std::string& peerAddr, int peerPort,
                                         const std::string& localAddr, int localPort);

// The same from procRoot's net/tcp and net/tcp6 alone, read line by line.
std::optional<uid_t> PeerSocketUidByTable(const std::string& peerAddr, int peerPort,
                                          const std::string& localAddr, int localPort,
                                          const std::string& procRoot = "/proc");

// The uid owning the TCP listening sockets that take connections to port
// `port` of a loopback address (those bound to a loopback address or to every
// address). Empty when there is none, or when they belong to different
// accounts. For telling whether a port another program names is served by a
// given account: ask the diagnostics (one dump of the listening sockets), and
// read the tables from /proc where they cannot be asked.
std::optional<uid_t> LoopbackListenerUid(int port);
std::optional<uid_t> LoopbackListenerUidByDiag(int port);
std::optional<uid_t> LoopbackListenerUidByTable(int port, const std::string& procRoot = "/proc");

// Whether an address is a loopback one (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool IsLoopbackAddress(const std::string& addr);
// Whether an address is one of this machine's own: loopback, or one a socket
// may be bound to here (the kernel's own answer, so every address of every
// interface and every locally routed one counts). An IPv6 address may carry
// its zone ("fe80::1%eth0").
bool IsLocalAddress(const std::string& addr);

// What the peer check makes of one accepted connection.
enum class TPeerOwner {
  Remote,        // off this machine: not ours to judge
  Own,           // the server's own user, or root
  OtherAccount,  // another account of this machine
  Unknown,       // on this machine, but its socket was not found or has no owner
};
struct TPeerCheck {
  TPeerOwner Owner = TPeerOwner::Unknown;
  std::optional<uid_t> Uid;  // the owner of the peer's socket, when found
};

// Judges a connection by its exact socket, not by the family or kind of the
// peer's address: a connection that arrived on a loopback address, or whose
// peer address is one of this machine's own, is looked up (PeerSocketUid);
// only a peer elsewhere is Remote. A local peer that cannot be looked up is
// Unknown, and must be refused.
TPeerCheck CheckPeer(const std::string& peerAddr, int peerPort, const std::string& localAddr, int localPort);

// Whether a Host header value names this server: localhost, 127.0.0.1,
// [::1] or [::ffff:127.0.0.1] with any port, or one of `extraNames` (the external DNS name), any
// letter case. A pasted name that only ends in one of them does not count.
bool IsServedHost(std::string_view host, const std::vector<std::string>& extraNames);
