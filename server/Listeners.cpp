#include "server/Listeners.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "server/Connection.h"
#include "server/HTTPServerBase.h"
#include "server/HTTPSessionBase.h"
#include "server/LocalPeer.h"

using namespace qlengine;

namespace {

// The cores this process may run on (a pinned server gets as many I/O threads
// as it has cores, not as the machine has).
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Each connection costs a descriptor, and a soft limit of 1024 is soon
// reached by clients that only connect: the server takes what it may.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string PeerText(const tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  return (e.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}

}  // namespace

std::size_t THTTPEngine::TImpl::NextLoop() {
  return NextLoopIndex.load(std::memory_order_relaxed) % Loops.size();
}

void THTTPEngine::TImpl::Dealt() { NextLoopIndex.fetch_add(1, std::memory_order_relaxed); }

void THTTPEngine::TImpl::TLoopFiles::Used() {
  if (Armed || Cache.Empty()) return;
  Armed = true;
  Purge.expires_after(TOpenFileCache::kHold);
  Purge.async_wait([this](const error_code& ec) {
    Armed = false;
    if (ec) return;
    Cache.Purge();
    Used();
  });
}

void THTTPEngine::TImpl::Accept(std::size_t index) {
  // The first connection of a batch is waited for with the accept itself: a
  // queued accept keeps the listener's registration as it is.
  const std::size_t l = NextLoop();
  auto& peer = AcceptPeers[index];
  Acceptors[index]->async_accept(*Loops[l], peer, [this, index, l, &peer](const error_code& ec, tcp::socket socket) {
    if (Stopping || ec == asio::error::operation_aborted) return;
    if (!ec) Deal(index, l, std::move(socket), peer);
    else if (OutOfDescriptors(ec)) return PauseAccepting(index);
    AcceptBatch(index);
  });
}

void THTTPEngine::TImpl::AcceptBatch(std::size_t index) {
  tcp::acceptor& acceptor = *Acceptors[index];
  // Everything the backlog holds is taken at once, so a burst empties it
  // before it overflows; each socket is dealt to the next loop, which judges
  // its peer and builds its connection: the accepting thread only accepts.
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    const std::size_t l = NextLoop();
    error_code ec;
    tcp::endpoint peer;
    tcp::socket socket = acceptor.accept(*Loops[l], peer, ec);
    if (!ec) {
      Deal(index, l, std::move(socket), peer);
      continue;
    }
    if (OutOfDescriptors(ec)) return PauseAccepting(index);
    // A peer that left before it was taken; anything else (nothing more
    // waiting, a closed listener) goes back to waiting.
    if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM) continue;
    return Accept(index);
  }
  // Other listeners on the accepting loop get their turn between batches.
  asio::post(acceptor.get_executor(), [this, index] {
    if (!Stopping) AcceptBatch(index);
  });
}

void THTTPEngine::TImpl::Deal(std::size_t index, std::size_t l, tcp::socket socket, const tcp::endpoint& peer) {
  Dealt();
  asio::io_context& loop = *Loops[l];
  TLoopFiles& files = *Files[l];
  asio::post(loop, [this, index, &loop, &files, peer, socket = std::move(socket)]() mutable {
    if (!Stopping) Accepted(index, loop, files, std::move(socket), peer);
  });
}

bool THTTPEngine::TImpl::OutOfDescriptors(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

void THTTPEngine::TImpl::PauseAccepting(std::size_t index) {
  // The connection stays in the backlog: accepting again at once would
  // fail at once, round and round. Descriptors come back as connections end.
  auto& pause = *AcceptPauses[index];
  pause.expires_after(kAcceptPause);
  pause.async_wait([this, index](const error_code& e) {
    if (!e && !Stopping) Accept(index);
  });
}

void THTTPEngine::TImpl::Accepted(std::size_t index, asio::io_context& loop, TLoopFiles& files, tcp::socket socket,
                                  const tcp::endpoint& peer) {
  // A listener bound to one address is the connection's own end; only a
  // wildcard listener needs to ask which address the peer reached.
  error_code ec;
  const tcp::endpoint local =
      AcceptorLocal[index].address().is_unspecified() ? socket.local_endpoint(ec) : AcceptorLocal[index];
  if (ec) return;  // gone already
  TConnectionInfo info;
  info.RemoteAddr = peer.address().to_string();
  info.RemotePort = peer.port();
  info.LocalAddr = local.address().to_string();
  info.LocalPort = local.port();
  info.Secure = AcceptorSecure[index];
  std::string peerText = PeerText(peer);
  if (Settings.PeerUserCheck) {
    const TPeerCheck check = CheckPeer(info.RemoteAddr, info.RemotePort, info.LocalAddr, info.LocalPort);
    info.PeerUid = check.Uid;
    info.OtherAccount = check.Owner == TPeerOwner::OtherAccount;
    if (check.Owner == TPeerOwner::Unknown || (info.OtherAccount && !JoinOtherAccount(*check.Uid)))
      return RefuseAtOnce(socket, info.Secure, peerText);
  }
  auto c = std::make_shared<TConnection>(*this, loop, files, std::move(socket), std::move(info), std::move(peerText));
  {
    std::lock_guard lock(ConnLock);
    Connections.emplace(c.get(), c);
    PeakConnections = std::max(PeakConnections, Connections.size());
  }
  c->Start();  // on its own loop's thread already
}

void THTTPEngine::TImpl::RefuseAtOnce(tcp::socket& socket, bool secure, const std::string& peer) {
  std::string reply;
  if (!secure) {
    reply = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\nDate: " +
            std::string(HttpDate(std::chrono::system_clock::now())) + "\r\n\r\nForbidden";
    // What the socket takes at once; a peer that reads nothing loses the rest.
    const ssize_t sent = ::send(socket.native_handle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    reply.resize(sent > 0 ? std::size_t(sent) : 0);
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  if (!Settings.Log) return;
  try {
    Settings.Log->Stat(peer, "Refused");
    if (!reply.empty()) Settings.Log->Sent(peer, reply.data(), reply.size());
    Settings.Log->Stat(peer, "Disconnected");
  } catch (...) {
  }
}

bool THTTPEngine::TImpl::JoinOtherAccount(uid_t uid) {
  std::lock_guard lock(OtherAccountLock);
  int& held = OtherAccountHeld[uid];
  if (held >= Settings.OtherUserConnections) return false;
  ++held;
  return true;
}

void THTTPEngine::TImpl::LeaveOtherAccount(uid_t uid) {
  std::lock_guard lock(OtherAccountLock);
  const auto it = OtherAccountHeld.find(uid);
  if (it != OtherAccountHeld.end() && --it->second <= 0) OtherAccountHeld.erase(it);
}

void THTTPEngine::TImpl::Forget(TConnection* c) {
  std::lock_guard lock(ConnLock);
  Connections.erase(c);
  if (Connections.empty()) ConnGone.notify_all();
  // After a burst the memory its connections held is free but kept by the
  // allocator, mostly in pieces the loops' later work does not fill: it is
  // given back to the system once most of the burst has gone.
  if (PeakConnections >= kTrimAfterConnections && Connections.size() <= PeakConnections / 8) {
    PeakConnections = Connections.size();
    if (!Stopping) asio::post(*AcceptLoop, [] { ::malloc_trim(0); });
  }
}

void THTTPEngine::TImpl::StopConnections() {
  // Stopped outside the lock: the last reference may go here, and its
  // destructor takes the lock.
  std::vector<std::shared_ptr<TConnection>> open;
  {
    std::lock_guard lock(ConnLock);
    for (auto& [raw, weak] : Connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->Stop();
}

THTTPEngine::THTTPEngine(THTTPServerBase& owner, TEngineSettings settings, const TTlsCredentials* tls)
    : F(std::make_unique<TImpl>(owner, std::move(settings))) {
  if (tls) F->Tls = MakeTlsContext(*tls);
}

THTTPEngine::~THTTPEngine() { Close(); }

bool THTTPEngine::IsOpen() const { return F->Opened; }
std::vector<int> THTTPEngine::Ports() const { return F->Ports; }

void THTTPEngine::Open(const std::vector<TListenerSpec>& listeners) {
  if (F->Opened) return;
  if (F->Loops.empty()) {
    const int ioThreads = std::clamp(UsableCores(), 2, kMaxIoThreads);
    for (int t = 0; t < ioThreads; ++t) {
      F->Loops.push_back(std::make_unique<asio::io_context>(1));
      F->Files.push_back(std::make_unique<TImpl::TLoopFiles>(*F->Loops.back()));
    }
    F->AcceptLoop = std::make_unique<asio::io_context>(1);
  }
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<bool> secure;
  std::vector<int> ports;
  // A listener asked to share the port the system gave another one (port 0)
  // may find it taken on its own address: the whole set is bound again with
  // a new port then, a few times.
  constexpr int kPortZeroTries = 16;
  for (int attempt = 1;; ++attempt) {
    acceptors.clear();
    secure.clear();
    ports.clear();
    std::vector<int> boundBySpec(listeners.size(), -1);
    bool retry = false;
    for (std::size_t i = 0; i < listeners.size() && !retry; ++i) {
      TListenerSpec listener = listeners[i];
      const bool shared = listener.Port == 0 && listener.SamePortAs >= 0 && boundBySpec[listener.SamePortAs] > 0;
      if (shared) listener.Port = boundBySpec[listener.SamePortAs];
      error_code ec;
      const auto address = asio::ip::make_address(listener.Address, ec);
      if (ec) throw EIdCouldNotBindSocket("Could not bind socket. " + listener.Address + ": " + ec.message());
      const tcp::endpoint endpoint(address, uint16_t(listener.Port));
      // Every listener accepts and closes on the accepting loop's thread.
      auto acceptor = std::make_unique<tcp::acceptor>(*F->AcceptLoop);
      // Reuse-address lets a restart bind while old connections linger; reuse-port
      // stays off, so a port another process holds fails to bind.
      acceptor->open(endpoint.protocol(), ec);
      if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(kListenBacklog, ec);
      if (ec) {
        // A machine without IPv6 simply has no ::1 listener.
        if (address.is_v6() && (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT)) continue;
        if (shared && ec.value() == EADDRINUSE && attempt < kPortZeroTries) {
          retry = true;
          continue;
        }
        throw EIdCouldNotBindSocket("Could not bind socket. " + listener.Address + ":" +
                                    std::to_string(listener.Port) + ": " + ec.message());
      }
      boundBySpec[i] = acceptor->local_endpoint().port();
      ports.push_back(boundBySpec[i]);
      acceptors.push_back(std::move(acceptor));
      secure.push_back(listener.Secure);
    }
    if (!retry) break;
  }

  if (F->Settings.SessionState && F->Settings.SessionTimeOut > 0) {
    TSessionList::THandlers h;
    THTTPServerBase& owner = F->Owner;
    h.Create = [&owner](const std::string& remoteHost) { return owner.CreateSession(remoteHost); };
    h.Start = [&owner](THTTPSessionBase& s) { owner.SessionStart(&s); };
    h.End = [&owner](THTTPSessionBase& s) { owner.DoSessionEnd(s); };
    F->Sessions = std::make_unique<TSessionList>(std::chrono::milliseconds(F->Settings.SessionTimeOut),
                                                 std::move(h));
  }
  const int maxThreads = F->Settings.MaxThreads > 0 ? F->Settings.MaxThreads : kUnlimitedThreads;
  // Beyond twice the cores, a request waits a moment for a busy thread
  // rather than adding one.
  F->Pool = std::make_unique<TWorkPool>(maxThreads, std::max(2, F->Settings.PoolSize), 2 * UsableCores());
  RaiseDescriptorLimit();
  for (auto& a : acceptors) {
    a->non_blocking(true);  // the batch's accepts after the first never wait
    F->AcceptPauses.push_back(std::make_unique<asio::steady_timer>(a->get_executor()));
  }
  F->Acceptors = std::move(acceptors);
  F->AcceptorSecure = std::move(secure);
  F->AcceptPeers.assign(F->Acceptors.size(), tcp::endpoint());
  F->AcceptorLocal.clear();
  for (auto& a : F->Acceptors) F->AcceptorLocal.push_back(a->local_endpoint());
  F->Ports = std::move(ports);
  F->Stopping = false;
  for (auto& loop : F->Loops) F->Work.push_back(asio::make_work_guard(*loop));
  F->Work.push_back(asio::make_work_guard(*F->AcceptLoop));
  for (std::size_t i = 0; i < F->Acceptors.size(); ++i) F->Accept(i);
  for (auto& loop : F->Loops) F->IoThreads.emplace_back([l = loop.get()] { l->run(); });
  F->IoThreads.emplace_back([l = F->AcceptLoop.get()] { l->run(); });
  F->Opened = true;
}

void THTTPEngine::Close() {
  if (!F->Opened) return;
  F->Stopping = true;
  // The listeners close at once, each on its loop where its accepts run.
  for (std::size_t i = 0; i < F->Acceptors.size(); ++i) {
    std::promise<void> closed;
    asio::post(F->Acceptors[i]->get_executor(), [&a = F->Acceptors[i], &pause = F->AcceptPauses[i], &closed] {
      error_code ec;
      a->close(ec);
      pause->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Sockets accepted before the listeners closed are judged on the loops they
  // were dealt to: once each loop has run what was posted to it until now, no
  // connection can appear any more.
  for (auto& loop : F->Loops) {
    std::promise<void> passed;
    asio::post(*loop, [&passed] { passed.set_value(); });
    passed.get_future().wait();
  }
  F->StopConnections();
  if (F->Settings.OnStopping) F->Settings.OnStopping();
  // Handlers waiting on their connection see it fail and return.
  F->Pool->Join();
  F->StopConnections();
  {
    std::unique_lock lock(F->ConnLock);
    F->ConnGone.wait(lock, [this]() REQUIRES(F->ConnLock) { return F->Connections.empty(); });
  }
  // The files kept open close now, each on its loop where it is used.
  for (auto& files : F->Files) {
    std::promise<void> closed;
    asio::post(files->Purge.get_executor(), [&files, &closed] {
      files->Purge.cancel();
      files->Cache.Purge(true);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  F->Work.clear();
  for (auto& t : F->IoThreads) t.join();
  F->IoThreads.clear();
  F->Acceptors.clear();
  F->AcceptPauses.clear();
  F->Pool.reset();
  F->Ports.clear();
  F->Opened = false;
  // No request holds a session any more: the remaining ones end now.
  F->Sessions.reset();
  for (auto& loop : F->Loops) loop->restart();
  F->AcceptLoop->restart();
}
