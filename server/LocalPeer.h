#pragma once
// Who is at the other end of a loopback connection, and which host names a
// request may address. Another account on this machine can reach a loopback
// port as easily as we can; the kernel's socket tables name the owner of the
// peer's end, so the server can serve only its own user.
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
// outside this machine) or is closed and only waits out its time (it has no
// owner then; the kernel shows uid 0). Asks the kernel's socket diagnostics
// for that one socket, and reads the whole table from /proc where they cannot
// answer.
std::optional<uid_t> PeerSocketUid(const std::string& peerAddr, int peerPort,
                                   const std::string& localAddr, int localPort);

// The same from the socket diagnostics alone (a netlink query for the one
// socket). Empty when the socket is not found or the diagnostics cannot be
// asked: the kernel gives both the same error.
std::optional<uid_t> PeerSocketUidByDiag(const std::string& peerAddr, int peerPort,
                                         const std::string& localAddr, int localPort);

// The same from procRoot's net/tcp or net/tcp6 alone, read line by line.
std::optional<uid_t> PeerSocketUidByTable(const std::string& peerAddr, int peerPort,
                                          const std::string& localAddr, int localPort,
                                          const std::string& procRoot = "/proc");

// Whether an address is a loopback one (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool IsLoopbackAddress(const std::string& addr);

// Whether a connection from this peer may be served: peers off this machine
// are not ours to judge, loopback peers must be our own user or root.
bool IsOwnLocalPeer(const std::string& peerAddr, int peerPort, const std::string& localAddr,
                    int localPort);

// Whether a Host header value names this server: localhost, 127.0.0.1 or
// [::1] with any port, or one of `extraNames` (the external DNS name), any
// letter case. A pasted name that only ends in one of them does not count.
bool IsServedHost(std::string_view host, const std::vector<std::string>& extraNames);
