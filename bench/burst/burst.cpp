// bench_burst: the connection-burst client of bench/run. Opens COUNT
// connections to 127.0.0.1:PORT at once (every connect is started before
// any answer is read), sends one "Connection: close" GET of PATH on each and
// times each from its connect to the first byte of its answer. A connection
// the listener could not queue waits for the client's SYN to be sent again
// (about a second), so the share of slow connections shows lost SYNs.
// Prints "<count> <share over 200 ms, %> <p50 ms> <p99 ms> <max ms> <failed>".
//
//   bench_burst PORT COUNT PATH
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

// How long the whole burst may take; a connection still without an answer
// then counts as failed.
constexpr auto kBurstLimit = std::chrono::seconds(20);
constexpr double kDelayedMs = 200;

struct TClient {
  int Fd = -1;
  TClock::time_point Began;
  bool Sent = false;
  double Ms = -1;  // to the first byte of the answer; -1 while waiting
};

int Run(int port, int count, const std::string& path) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<TClient> clients(static_cast<std::size_t>(count));
  int failed = 0, open = 0;
  for (int i = 0; i < count; ++i) {
    TClient& c = clients[std::size_t(i)];
    c.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.Fd < 0) throw std::runtime_error("out of descriptors: raise the limit");
    c.Began = TClock::now();
    if (::connect(c.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(c.Fd);
      c.Fd = -1;
      ++failed;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = uint32_t(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.Fd, &ev);
    ++open;
  }
  const auto end = TClock::now() + kBurstLimit;
  std::vector<epoll_event> events(1024);
  auto finish = [&](TClient& c, bool ok) {
    if (ok) c.Ms = std::chrono::duration<double, std::milli>(TClock::now() - c.Began).count();
    else ++failed;
    ::close(c.Fd);
    c.Fd = -1;
    --open;
  };
  while (open > 0 && TClock::now() < end) {
    const int n = ::epoll_wait(ep, events.data(), int(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      TClient& c = clients[events[std::size_t(k)].data.u32];
      if (c.Fd < 0) continue;
      if (!c.Sent && (events[std::size_t(k)].events & EPOLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || ::send(c.Fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
          finish(c, false);
          continue;
        }
        c.Sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = events[std::size_t(k)].data.u32;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.Fd, &ev);
        continue;
      }
      if (c.Sent && (events[std::size_t(k)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        char first[16];
        const ssize_t got = ::recv(c.Fd, first, sizeof first, 0);
        if (got < 0 && errno == EAGAIN) continue;
        finish(c, got >= 12 && std::string(first, 9) == "HTTP/1.1 " && first[9] == '2');
      }
    }
  }
  for (auto& c : clients)
    if (c.Fd >= 0) finish(c, false);
  ::close(ep);

  std::vector<double> ms;
  for (const auto& c : clients)
    if (c.Ms >= 0) ms.push_back(c.Ms);
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
  // A failed connection counts as delayed too: it never got its answer in time.
  const long delayed = std::count_if(ms.begin(), ms.end(), [](double v) { return v > kDelayedMs; }) + failed;
  std::printf("%d %.2f %.2f %.2f %.2f %d\n", count, 100.0 * double(delayed) / double(count), at(0.5), at(0.99),
              ms.empty() ? 0.0 : ms.back(), failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_burst PORT COUNT PATH\n");
    return 2;
  }
  try {
    return Run(std::stoi(argv[1]), std::stoi(argv[2]), argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_burst: %s\n", e.what());
    return 1;
  }
}
