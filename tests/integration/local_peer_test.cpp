// Who may talk to the server: loopback peers of another account are refused
// (a client run as nobody), requests addressed to a foreign host name get 421.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "server/HTTPServerBase.h"
#include "server/LocalPeer.h"
#include "support/TestHttp.h"

namespace {

// Runs a server over a temporary folder of its own. Server is declared after Dir, so it is
// destroyed first and the folder outlives it.
struct TServed {
  TTempDir Dir;
  std::unique_ptr<THTTPServerBase> Server;
  explicit TServed(const std::string& settings) {
    // The extra settings are appended under the [HTTPSERVER] header, so they belong to that
    // section, and callers end each of them with its own CRLF. Port 0 lets the kernel pick a free
    // port, which is why tests ask for it afterwards.
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n" + settings);
    Dir.Write("files/a.txt", "own bytes");
    Server = std::make_unique<THTTPServerBase>(Dir.Path());
    Server->LoadConfig("Setting.ini");
    Server->SetActive(true);
  }
  // Throws std::out_of_range when nothing was bound, which fails the test at that point.
  int Port() const { return Server->BoundPorts().at(0); }
};

// Status line and body as curl, run as `nobody` when asked, gets them.
std::string Curl(int port, bool asNobody, const std::string& address = "127.0.0.1") {
  // An IPv6 literal needs brackets in a URL: "::1" becomes "[::1]". The -g switch below keeps curl
  // from reading those brackets as a glob range.
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  // The -w format puts a space and the status after the body, so a served file reads "own bytes
  // 200". Error text is merged in through 2>&1, so a failed connection shows up in the assertion
  // message.
  std::string cmd = std::string(asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                    "curl -sS -g -m 20 -w ' %{http_code}' http://" + host + ":" + std::to_string(port) +
                    "/files/a.txt 2>&1";
  std::string out;
  // If the pipe cannot be opened the result stays empty, which matches none of the expected
  // answers.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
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

// A listener on an ephemeral loopback port with one accepted connection.
struct TLoopbackPair {
  int Listener = -1, Client = -1, Served = -1;
  explicit TLoopbackPair(const char* address) {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    // Zeroing leaves the port at 0, so bind picks an ephemeral one for either family.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a.sin6_addr);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      inet_pton(AF_INET, address, &a.sin_addr);
      len = sizeof a;
    }
    Listener = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(Listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(Listener, 4) != 0) return;
    // Overwrites the zero port with the one bind chose; without this the connect below would aim
    // at port 0.
    getsockname(Listener, reinterpret_cast<sockaddr*>(&ss), &len);
    Client = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake into the listen backlog, so a single thread can connect
    // first and accept afterwards.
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

TEST(PeerUser, TheSocketTableNamesOurOwnClient) {
  // The lookup itself, against a table of the kernel's own format.
  TTempDir proc;
  proc.Write("net/tcp",
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
             "   0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 1\n"
             "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1234        0 2\n"
             "   2: 0100007F:D433 0100007F:1F90 05 00000000:00000000 03:00001770 00000000     0        0 0\n");
  // An IPv6 address is four such words, each swapped on its own, so ::1 ends in 01000000.
  proc.Write("net/tcp6",
             "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
             "   0: 00000000000000000000000001000000:D432 00000000000000000000000001000000:1F90 01 00000000:00000000 00:00000000 00000000  4321        0 3\n");
  // Drops the trailing slash of the folder's path.
  const std::string root = proc.Path().substr(0, proc.Path().size() - 1);
  // The first address and port are the wanted socket's own end, matched against local_address, so
  // this finds row 1.
  EXPECT_EQ(PeerSocketUidByTable("127.0.0.1", 0xD431, "127.0.0.1", 0x1F90, root), uid_t(1234));
  // Swapping the ends finds row 0. Its uid 0 is a real owner and must differ from an empty result.
  EXPECT_EQ(PeerSocketUidByTable("127.0.0.1", 0x1F90, "127.0.0.1", 0xD431, root), uid_t(0));
  EXPECT_EQ(PeerSocketUidByTable("::1", 0xD432, "::1", 0x1F90, root), uid_t(4321));
  // Port D432 is listed in the IPv6 table alone, so an IPv4 query must not find it.
  EXPECT_FALSE(PeerSocketUidByTable("127.0.0.1", 0xD432, "127.0.0.1", 0x1F90, root));
  EXPECT_FALSE(PeerSocketUidByTable("127.0.0.1", 0xD433, "127.0.0.1", 0x1F90, root)) << "time-wait has no owner";
}

TEST(PeerUser, DiagnosticsAndTableAgreeOnRealConnections) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    TLoopbackPair pair(address);
    ASSERT_GE(pair.Served, 0) << "no loopback connection";
    const TEnd peer = EndOf(pair.Served, true), local = EndOf(pair.Served, false);
    const TEnd listening = EndOf(pair.Listener, false);
    // Any port other than the real one makes a pair that does not exist; the choice between 1 and
    // 2 guarantees the difference.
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
      // The two lookups and the function that servers would call must give the same answer for
      // each case, empty ones included.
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
  // Letter case and the port number do not matter for a match, but the port must be numeric. Own
  // names used as a mere prefix, as in "localhost.evil.example", are refused, and so is an empty
  // Host.
  struct TCase {
    const char* host;
    bool served;
  } cases[] = {
      {"localhost", true},        {"LOCALHOST:8085", true},   {"127.0.0.1:1", true},
      {"[::1]:8085", true},       {"[::1]", true},            {"sign.example.org:443", true},
      {"evil.example", false},    {"evil.example:8085", false}, {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false}, {"localhost:80x", false},  {"[::2]:8085", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The request is written by hand so that the Host value goes out exactly as listed, malformed
    // ones too.
    const std::string reply = RawExchange(
        s.Port(), std::string("GET /files/a.txt HTTP/1.1\r\nHost: ") + c.host + "\r\nConnection: close\r\n\r\n");
    if (c.served) {
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test.
      EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
      EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 421", 0), 0u) << reply;
      EXPECT_EQ(reply.find("own bytes"), std::string::npos);
    }
  }
}

}  // namespace
