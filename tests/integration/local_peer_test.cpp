// Who may talk to the server: peers on this machine are judged by the owner
// of their socket, whatever address they bind (clients run as nobody, also
// from a non-loopback address of a private network namespace); another
// account gets only what the server opens to it, and cannot use up the
// server's descriptors; requests addressed to a foreign host name get 421.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

#include "server/HTTPServerBase.h"
#include "server/LocalPeer.h"
#include "support/PrivateNetwork.h"
#include "support/TestHttp.h"

namespace {

constexpr uid_t kNobody = 65534;

// A server that opens one virtual document to other accounts; it answers
// with what the engine told it of the peer.
class TOpenServer : public THTTPServerBase {
 public:
  using THTTPServerBase::THTTPServerBase;
  ~TOpenServer() override { Stop(); }
  bool OpenToOtherAccounts(const std::string& document) const override { return document == "/files/who"; }

 protected:
  void HandleMissingFile(TConnectionContext&, TRequest& request, bool& handled, const std::string&,
                         TResponse& response) override {
    const auto& c = request.Connection;
    response.ContentText = "uid=" + (c.PeerUid ? std::to_string(*c.PeerUid) : std::string("none")) +
                           " other=" + (c.OtherAccount ? "1" : "0");
    response.WriteContent();
    handled = true;
  }
};

struct TServed {
  TTempDir Dir;
  std::unique_ptr<THTTPServerBase> Server;
  explicit TServed(const std::string& settings) {
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n" + settings);
    Dir.Write("files/a.txt", "own bytes");
    Server = std::make_unique<TOpenServer>(Dir.Path());
    Server->LoadConfig("Setting.ini");
    Server->SetActive(true);
  }
  int Port(std::size_t listener = 0) const { return Server->BoundPorts().at(listener); }
};

// What curl, run as `nobody` when asked, prints with `args`, then a space
// and the status (000 when there was no answer).
std::string CurlWith(bool asNobody, const std::string& args) {
  std::string cmd = std::string(asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                    "curl -sS -g -m 20 -w ' %{http_code}' " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string UrlOf(const std::string& address, int port, const std::string& path) {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return "http://" + host + ":" + std::to_string(port) + path;
}

// Body and status of /files/a.txt as curl gets them; `from` binds the
// client's socket to that address first.
std::string Curl(int port, bool asNobody, const std::string& address = "127.0.0.1", const std::string& from = "") {
  return CurlWith(asNobody, (from.empty() ? "" : "--interface " + from + " ") + UrlOf(address, port, "/files/a.txt"));
}

// One end of a socket: its address text and port.
struct TEnd {
  std::string Addr;
  int Port = 0;
};
// Peer picks the remote end of fd, otherwise its own end. The port is turned into host order
// because the lookups under test are called with plain numbers.
TEnd EndOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  (peer ? getpeername : getsockname)(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return {text, ntohs(a.sin6_port)};
}

// The socket address of an address text and a port.
socklen_t SocketAddress(const char* address, int port, sockaddr_storage& ss) {
  ss = sockaddr_storage{};
  if (std::string(address).find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return sizeof a;
}

// A socket listening on a loopback address (IPv6 only for an IPv6 one);
// port 0 picks one. -1 when it cannot be bound.
int Listen(const char* address, int port) {
  sockaddr_storage ss;
  const socklen_t len = SocketAddress(address, port, ss);
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listener on an ephemeral loopback port with one accepted connection;
// with `mapped` the client is an IPv6 socket connected to the IPv4 listener.
struct TLoopbackPair {
  int Listener = -1, Client = -1, Served = -1;
  explicit TLoopbackPair(const char* address, bool mapped = false) {
    Listener = Listen(address, 0);
    if (Listener < 0) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(Listener, reinterpret_cast<sockaddr*>(&ss), &len);
    if (mapped) {
      const auto v4 = reinterpret_cast<sockaddr_in&>(ss);
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a = sockaddr_in6{};
      a.sin6_family = AF_INET6;
      a.sin6_port = v4.sin_port;
      a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&a.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
      len = sizeof a;
    }
    Client = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(Client, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    Served = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~TLoopbackPair() {
    for (int fd : {Served, Client, Listener})
      if (fd >= 0) close(fd);
  }
};

TEST(PeerUser, AnotherAccountOnLoopbackGetsOnly403) {
  // Switching to uid 65534 through setpriv needs root. It also means the plain curl below runs
  // under the server's own account.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TServed s("");
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    // The test relies on the order of the bound ports: index 0 is the IPv4 loopback and index 1
    // the IPv6 one.
    const int port = s.Server->BoundPorts().at(std::string(address) == "::1" ? 1 : 0);
    // The control case: the same request from the server's own account succeeds, so the 403 below
    // is due to the user and not to the address.
    EXPECT_EQ(Curl(port, false, address), "own bytes 200");
    const std::string foreign = Curl(port, true, address);
    EXPECT_NE(foreign.find(" 403"), std::string::npos) << foreign;
    EXPECT_EQ(foreign.find("own bytes"), std::string::npos) << foreign;
  }
}

TEST(PeerUser, AllowOtherUsersServesThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TServed s("AllowOtherUsers=1\r\n");
  EXPECT_EQ(Curl(s.Port(), true), "own bytes 200");
}

// The peer's address says nothing of its owner: another account that binds
// its socket to one of this machine's own addresses, and connects to
// loopback or to that address, is still looked up by its socket.
TEST(PeerUser, AnotherAccountIsRefusedFromAnyOwnAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network and a client as another user";
  if (!InPrivateNetwork({"10.213.0.7/32", "fd00:213::7/128"})) return;
  TServed loopback(""), every("ListenAllInterfaces=1\r\n");
  struct TCase {
    const char* what;
    TServed& server;
    std::size_t listener;  // 0: IPv4, 1: IPv6
    bool asNobody;
    const char* from;  // the address the client binds; empty: the system's choice
    const char* to;
    bool served;
  } cases[] = {
      {"v4 loopback from an own address", loopback, 0, true, "10.213.0.7", "127.0.0.1", false},
      {"v6 loopback from an own address", loopback, 1, true, "fd00:213::7", "::1", false},
      {"the user from an own address", loopback, 0, false, "10.213.0.7", "127.0.0.1", true},
      {"the user over v6", loopback, 1, false, "fd00:213::7", "::1", true},
      {"every interface, to an own address", every, 0, true, "", "10.213.0.7", false},
      {"every interface, v6 own address", every, 1, true, "", "fd00:213::7", false},
      {"every interface, from an own address to loopback", every, 0, true, "10.213.0.7", "127.0.0.1", false},
      {"every interface, the user", every, 0, false, "", "10.213.0.7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = Curl(c.server.Port(c.listener), c.asNobody, c.to, c.from);
    if (c.served) {
      EXPECT_EQ(got, "own bytes 200");
    } else {
      EXPECT_NE(got.find(" 403"), std::string::npos) << got;
      EXPECT_EQ(got.find("own bytes"), std::string::npos) << got;
    }
  }
}

// An IPv6 socket connected to 127.0.0.1 (as ::ffff:127.0.0.1) is the same
// program's as any other: found, and judged by its owner.
TEST(PeerUser, AnIpv4ConnectionOfAnIpv6SocketIsJudgedByItsOwner) {
  TServed s("");
  EXPECT_EQ(Curl(s.Port(), false, "::ffff:127.0.0.1"), "own bytes 200");
  if (geteuid() != 0) return;
  const std::string foreign = Curl(s.Port(), true, "::ffff:127.0.0.1");
  EXPECT_NE(foreign.find(" 403"), std::string::npos) << foreign;
}

// Another account's connection reaches the router only for what the server
// opens to other accounts, marked with its uid, and closes after the reply.
TEST(PeerUser, AnotherAccountGetsOnlyWhatIsOpenToIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TServed s("KeepAlive=1\r\n"), open("AllowOtherUsers=1\r\n");
  const std::string who = UrlOf("127.0.0.1", s.Port(), "/files/who");
  struct TCase {
    const char* what;
    bool asNobody;
    std::string args;
    std::string want;  // what curl prints; a "403" alone: the status only
  } cases[] = {
      {"the open document", true, who, "uid=65534 other=1 200"},
      {"the user", false, who, "uid=0 other=0 200"},
      {"HEAD of it", true, "-I " + who, "200"},
      {"another document", true, UrlOf("127.0.0.1", s.Port(), "/files/a.txt"), "403"},
      {"the name in other letters", true, UrlOf("127.0.0.1", s.Port(), "/files/WHO"), "403"},
      {"a POST of it", true, "-d x=1 " + who, "403"},
      {"a body on a GET", true, "-X GET -d x=1 " + who, "403"},
      {"AllowOtherUsers: not looked up", true, UrlOf("127.0.0.1", open.Port(), "/files/who"), "uid=none other=0 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = CurlWith(c.asNobody, c.args);
    if (c.want.find(' ') != std::string::npos) EXPECT_EQ(got, c.want);
    else EXPECT_EQ(got.substr(got.size() - 4), " " + c.want) << got;
  }
  // The connection closes after its one reply: curl opens another for the second.
  EXPECT_EQ(CurlWith(true, "-o /dev/null -o /dev/null " + who + " " + who + " -w '%{num_connects}'"), "11");
  EXPECT_EQ(CurlWith(false, "-o /dev/null -o /dev/null " + who + " " + who + " -w '%{num_connects}'"), "10");
}

// A child process of another account (nobody) that runs `job(report, value)`
// once Go(value) is called; what it writes on `report` is read with Report.
// Made before the test starts threads (a server): a fork of a threaded
// process can hang in the child's allocator, whose lock another thread held.
class TForeignChild {
 public:
  template <class F>
  explicit TForeignChild(F job) {
    int report[2], go[2];
    if (::pipe(report) != 0 || ::pipe(go) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(report[0]);
      ::close(go[1]);
      // Room for a flood, whatever soft limit the test gave the server.
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(2);
      int value = 0;
      if (::read(go[0], &value, sizeof value) != ssize_t(sizeof value)) ::_exit(3);
      job(report[1], value);
      ::close(report[1]);
      // Holds what it made until the test lets go.
      char c;
      while (::read(go[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    FReport = report[0];
    FGo = go[1];
  }
  ~TForeignChild() {
    if (FGo >= 0) ::close(FGo);
    if (FReport >= 0) ::close(FReport);
    if (FPid > 0) ::waitpid(FPid, nullptr, 0);
  }
  void Go(int value) {
    if (::write(FGo, &value, sizeof value) != ssize_t(sizeof value)) ADD_FAILURE() << "the child is gone";
  }
  // Everything the child reported, once it closed its end.
  std::string Report() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(FReport, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    return out;
  }

 private:
  pid_t FPid = -1;
  int FReport = -1, FGo = -1;
};

void WriteText(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

TEST(PeerUser, TheListenerOfALoopbackPortNamesItsAccount) {
  const int own = Listen("::1", 0);
  ASSERT_GE(own, 0);
  const int ownPort = PortOf(own);
  EXPECT_EQ(LoopbackListenerUid(ownPort), geteuid());
  EXPECT_EQ(LoopbackListenerUidByDiag(ownPort), geteuid());
  EXPECT_EQ(LoopbackListenerUidByTable(ownPort), geteuid());
  close(own);
  EXPECT_FALSE(LoopbackListenerUid(ownPort)) << "no listener any more";

  if (geteuid() != 0) return;
  // Another account listens on 127.0.0.1, then on ::1 of a port we hold on
  // 127.0.0.1: one port, two owners.
  const int ours = Listen("127.0.0.1", 0);
  ASSERT_GE(ours, 0);
  const int shared = PortOf(ours);
  TForeignChild child([](int report, int shared) {
    const int alone = Listen("127.0.0.1", 0);
    const int beside = Listen("::1", shared);
    WriteText(report, std::to_string(PortOf(alone)) + " " + std::to_string(beside >= 0));
  });
  child.Go(shared);
  int foreignPort = 0, besideOk = 0;
  ASSERT_EQ(std::sscanf(child.Report().c_str(), "%d %d", &foreignPort, &besideOk), 2);
  EXPECT_EQ(LoopbackListenerUid(foreignPort), kNobody);
  EXPECT_EQ(LoopbackListenerUidByTable(foreignPort), kNobody);
  ASSERT_EQ(besideOk, 1);
  EXPECT_FALSE(LoopbackListenerUid(shared)) << "two owners";
  EXPECT_FALSE(LoopbackListenerUidByTable(shared)) << "two owners";
  close(ours);
}

// The descriptor limit of this process, set for a test and put back after it
// (the hard limit only goes down: raising it needs more than root may have
// in a container).
class TDescriptorLimit {
 public:
  TDescriptorLimit(rlim_t soft, rlim_t hard) {
    getrlimit(RLIMIT_NOFILE, &FOld);
    const rlimit limit{soft, hard};
    FSet = setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~TDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &FOld); }
  bool Set() const { return FSet; }
  static rlim_t Soft() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
  }
  static rlim_t Hard() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max;
  }

 private:
  rlimit FOld{};
  bool FSet = false;
};

// A socket connecting to 127.0.0.1:port without waiting; -1 when none is left.
int ConnectSoon(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// 1100 idle connections of another account against a server whose soft
// limit is 1024: all but the few held for that account are answered 403 at
// once and closed, without sending anything; the user is still served.
TEST(PeerUser, AFloodOfAnotherAccountLeavesTheUserServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  {
    TDescriptorLimit limit(1024, TDescriptorLimit::Hard());
    ASSERT_TRUE(limit.Set());
    constexpr int kFlood = 1100;
    TForeignChild flood([](int report, int port) {
      std::vector<int> fds;
      for (int i = 0; i < kFlood; ++i)
        if (const int fd = ConnectSoon(port); fd >= 0) fds.push_back(fd);
      // Answered: a 403 and the end, read without having sent a byte.
      int answered = 0, forbidden = 0, open = 0;
      std::vector<bool> done(fds.size());
      for (int round = 0; round < 300 && answered + open < int(fds.size()); ++round) {
        open = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (done[i]) continue;
          char buf[512];
          const ssize_t n = recv(fds[i], buf, sizeof buf, 0);
          if (n > 0 && std::string(buf, std::size_t(n)).rfind("HTTP/1.1 403 ", 0) == 0) ++forbidden;
          if (n >= 0 || errno == ECONNRESET) {
            done[i] = true;
            ++answered;
          } else if (round >= 100) {
            ++open;  // still held after a second of answers
          }
        }
        if (answered + open < int(fds.size())) usleep(10000);
      }
      WriteText(report, std::to_string(fds.size()) + " " + std::to_string(answered) + " " +
                            std::to_string(forbidden) + " " + std::to_string(open));
    });
    TServed s("");
    EXPECT_EQ(TDescriptorLimit::Soft(), TDescriptorLimit::Hard()) << "raised to the hard limit at start";
    const int port = s.Port();
    flood.Go(port);
    int made = 0, answered = 0, forbidden = 0, open = 0;
    ASSERT_EQ(std::sscanf(flood.Report().c_str(), "%d %d %d %d", &made, &answered, &forbidden, &open), 4);
    EXPECT_EQ(made, kFlood);
    EXPECT_EQ(open, THTTPServerBase::kDefaultOtherUserConnections) << "held for that account";
    EXPECT_EQ(answered, made - open);
    EXPECT_GE(forbidden, answered - 16) << "nearly all read their 403 before the end";
    // The flood is still connected; the user's requests go on.
    for (int i = 0; i < 3; ++i)
      EXPECT_NE(RawExchange(port, "GET /files/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5000).find("own bytes"),
                std::string::npos);
  }
}

// Out of descriptors, accepting rests a moment instead of failing over and
// over on the connection waiting in the backlog; it goes on once some are free.
TEST(PeerUser, OutOfDescriptorsAcceptingWaitsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type check opens a pipe to probe memory; with no descriptor left
  // it reports a sound object as one with an invalid vptr.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  TServed s("KeepAlive=1\r\n");
  const int port = s.Port();
  std::vector<int> clients;
  {
    // The test's clients and the server's connections share the limit (and
    // each I/O thread's peer-lookup socket, opened at its first connection).
    const int lowest = dup(0);
    close(lowest);
    TDescriptorLimit limit(rlim_t(lowest + 64 + 8), TDescriptorLimit::Hard());
    ASSERT_TRUE(limit.Set());
    for (int i = 0; i < 64; ++i)
      if (const int fd = ConnectSoon(port); fd >= 0) clients.push_back(fd);
    ASSERT_GT(clients.size(), 30u);
    // Some wait in the backlog now: the server has no descriptor for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const rusage& u) {
      return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    EXPECT_LT(seconds(after) - seconds(before), 0.5) << "accepting spun";
  }
  for (int fd : clients) close(fd);
  EXPECT_NE(RawExchange(port, "GET /files/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .find("own bytes"),
            std::string::npos);
}

TEST(PeerUser, TheListenerTableIsReadByStateAndBoundAddress) {
  TTempDir proc;
  const std::string titles =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  proc.Write("net/tcp", titles +
                            // 127.0.0.1:8085 listening, uid 1000
                            "   0: 0100007F:1F95 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11\n"
                            // 0.0.0.0:8086 listening, uid 1001
                            "   1: 00000000:1F96 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 12\n"
                            // 10.0.0.5:8087 listening: no loopback connection reaches it
                            "   2: 0500000A:1F97 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 13\n"
                            // a connection from port 8088, not a listener
                            "   3: 0100007F:1F98 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1003        0 14\n");
  proc.Write("net/tcp6", titles +
                             // [::1]:8085 listening, uid 1000 as well
                             "   0: 00000000000000000000000001000000:1F95 00000000000000000000000000000000:0000 0A "
                             "00000000:00000000 00:00000000 00000000  1000        0 21\n"
                             // [::]:8086 listening, another uid
                             "   1: 00000000000000000000000000000000:1F96 00000000000000000000000000000000:0000 0A "
                             "00000000:00000000 00:00000000 00000000  1005        0 22\n");
  const std::string root = proc.Path().substr(0, proc.Path().size() - 1);
  EXPECT_EQ(LoopbackListenerUidByTable(8085, root), uid_t(1000));
  EXPECT_FALSE(LoopbackListenerUidByTable(8086, root)) << "two owners";
  EXPECT_FALSE(LoopbackListenerUidByTable(8087, root)) << "not on loopback";
  EXPECT_FALSE(LoopbackListenerUidByTable(8088, root)) << "not listening";
  EXPECT_FALSE(LoopbackListenerUidByTable(8089, root));
}

TEST(PeerUser, TheSocketTableNamesOurOwnClient) {
  // The lookup itself, against a table of the kernel's own format.
  TTempDir proc;
  proc.Write("net/tcp",
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
             "   0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 1\n"
             "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1234        0 2\n"
             "   2: 0100007F:D433 0100007F:1F90 05 00000000:00000000 03:00001770 00000000     0        0 0\n"
             // closed by its program, still sending: an orphan without an inode
             "   3: 0100007F:D435 0100007F:1F90 04 00000000:00000001 01:00000020 00000000  1234        0 0\n");
  proc.Write("net/tcp6",
             "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
             "   0: 00000000000000000000000001000000:D432 00000000000000000000000001000000:1F90 01 00000000:00000000 00:00000000 00000000  4321        0 3\n"
             // an IPv6 socket connected to 127.0.0.1
             "   1: 0000000000000000FFFF00000100007F:D434 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 00:00000000 00000000  999        0 4\n");
  const std::string root = proc.Path().substr(0, proc.Path().size() - 1);
  EXPECT_EQ(PeerSocketUidByTable("127.0.0.1", 0xD431, "127.0.0.1", 0x1F90, root), uid_t(1234));
  EXPECT_EQ(PeerSocketUidByTable("127.0.0.1", 0x1F90, "127.0.0.1", 0xD431, root), uid_t(0));
  EXPECT_EQ(PeerSocketUidByTable("::1", 0xD432, "::1", 0x1F90, root), uid_t(4321));
  EXPECT_FALSE(PeerSocketUidByTable("127.0.0.1", 0xD432, "127.0.0.1", 0x1F90, root));
  EXPECT_FALSE(PeerSocketUidByTable("127.0.0.1", 0xD433, "127.0.0.1", 0x1F90, root)) << "time-wait has no owner";
  EXPECT_FALSE(PeerSocketUidByTable("127.0.0.1", 0xD435, "127.0.0.1", 0x1F90, root)) << "an orphan has no owner";
  EXPECT_EQ(PeerSocketUidByTable("127.0.0.1", 0xD434, "127.0.0.1", 0x1F90, root), uid_t(999));
  EXPECT_EQ(PeerSocketUidByTable("::ffff:127.0.0.1", 0xD434, "::ffff:127.0.0.1", 0x1F90, root), uid_t(999));
}

TEST(PeerUser, DiagnosticsAndTableAgreeOnRealConnections) {
  for (const char* address : {"127.0.0.1", "::1", "mapped"}) {
    SCOPED_TRACE(address);
    const bool mapped = std::string(address) == "mapped";
    TLoopbackPair pair(mapped ? "127.0.0.1" : address, mapped);
    ASSERT_GE(pair.Served, 0) << "no loopback connection";
    const TEnd peer = EndOf(pair.Served, true), local = EndOf(pair.Served, false);
    const TEnd listening = EndOf(pair.Listener, false);
    const int otherPort = local.Port == 1 ? 2 : 1;
    struct TCase {
      const char* what;
      TEnd peer, local;
      std::optional<uid_t> uid;
    } cases[] = {
        {"the client's end", peer, local, geteuid()},
        {"our own end", local, peer, geteuid()},
        {"no such pair", peer, {local.Addr, otherPort}, std::nullopt},
        // The kernel may answer with the listener for a pair that does not exist.
        {"a listener is no peer", listening, {peer.Addr, otherPort}, std::nullopt},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(PeerSocketUidByDiag(c.peer.Addr, c.peer.Port, c.local.Addr, c.local.Port), c.uid);
      EXPECT_EQ(PeerSocketUidByTable(c.peer.Addr, c.peer.Port, c.local.Addr, c.local.Port), c.uid);
      EXPECT_EQ(PeerSocketUid(c.peer.Addr, c.peer.Port, c.local.Addr, c.local.Port), c.uid);
    }
  }
}

// A client that sends its request and closes before the server looks it up
// leaves a socket that only waits out its time: the kernel keeps no owner for
// it and shows uid 0, which must not pass for root.
TEST(PeerUser, AClosedPeerWaitingOutItsTimeHasNoOwner) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    TLoopbackPair pair(address);
    ASSERT_GE(pair.Served, 0) << "no loopback connection";
    const TEnd peer = EndOf(pair.Served, true), local = EndOf(pair.Served, false);
    // Our side stays open, so the client's socket has sent its close but has not received one.
    close(pair.Client);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // descriptor.
    pair.Client = -1;
    // The client's end becomes such a socket once our side acknowledges its close.
    std::optional<uid_t> uid = geteuid();
    // Polls up to 1000 times with 10 ms pauses, about ten seconds, and stops at the first empty
    // answer.
    for (int wait = 0; wait < 1000 && uid; ++wait) {
      uid = PeerSocketUidByDiag(peer.Addr, peer.Port, local.Addr, local.Port);
      if (uid) usleep(10000);
    }
    EXPECT_FALSE(uid);
    EXPECT_FALSE(PeerSocketUidByTable(peer.Addr, peer.Port, local.Addr, local.Port));
    EXPECT_FALSE(PeerSocketUid(peer.Addr, peer.Port, local.Addr, local.Port));
  }
}

TEST(HostCheck, OnlyOwnNamesAreServed) {
  TServed s("ExternalDNSName=sign.example.org\r\n");
  struct TCase {
    const char* host;
    bool served;
  } cases[] = {
      {"localhost", true},        {"LOCALHOST:8085", true},   {"127.0.0.1:1", true},
      {"[::1]:8085", true},       {"[::1]", true},            {"[::ffff:127.0.0.1]:8085", true},            {"sign.example.org:443", true},
      {"evil.example", false},    {"evil.example:8085", false}, {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false}, {"localhost:80x", false},  {"[::2]:8085", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string reply = RawExchange(
        s.Port(), std::string("GET /files/a.txt HTTP/1.1\r\nHost: ") + c.host + "\r\nConnection: close\r\n\r\n");
    if (c.served) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
      EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 421", 0), 0u) << reply;
      EXPECT_EQ(reply.find("own bytes"), std::string::npos);
    }
  }
}

}  // namespace
