#pragma once
// The engine's state while it is open, and its listeners: the listening
// sockets, one event loop per I/O thread, accept with the peer check at it,
// and stopping. THTTPEngine's own members are defined in Listeners.cpp.
//
// Threads: opened and closed on the controlling thread; every acceptor and
// connection runs on the thread of its loop; the fields say what guards them.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/ThreadSafety.h"
#include "server/EngineCommon.h"
#include "server/HTTPEngine.h"
#include "server/OpenFileCache.h"
#include "server/SessionList.h"
#include "server/WorkPool.h"


struct THTTPEngine::TImpl {
  TImpl(THTTPServerBase& owner, TEngineSettings settings) : Owner(owner), Settings(std::move(settings)) {}

  // The files kept open on one loop's thread, and the timer that lets go of
  // them once they are no longer asked for.
  struct TLoopFiles {
    explicit TLoopFiles(qlengine::asio::io_context& loop) : Purge(loop) {}
    // The loop's thread, after a request opened a file through Cache.
    void Used();
    TOpenFileCache Cache;
    qlengine::asio::steady_timer Purge;
    bool Armed = false;
  };

  // Waits for the listener's next connection, then takes what else it holds
  // (AcceptBatch).
  void Accept(std::size_t index);
  // Accepts what the listener holds, at most kAcceptBatch in a row, dealing
  // the sockets to the loops in turn; then waits again.
  void AcceptBatch(std::size_t index);
  // Hands an accepted socket to loop `l`, where Accepted runs.
  void Deal(std::size_t index, std::size_t l, qlengine::tcp::socket socket, const qlengine::tcp::endpoint& peer);
  static bool OutOfDescriptors(const qlengine::error_code& ec);
  void PauseAccepting(std::size_t index);
  // On the socket's own loop: judges the peer, then refuses it at once or
  // starts its connection.
  void Accepted(std::size_t index, qlengine::asio::io_context& loop, TLoopFiles& files, qlengine::tcp::socket socket,
                const qlengine::tcp::endpoint& peer);
  // A connection of another account takes one of its account's places;
  // false when they are all taken.
  bool JoinOtherAccount(uid_t uid);
  void LeaveOtherAccount(uid_t uid);
  // A peer refused outright gets its 403 at once over plain HTTP (a TLS peer
  // none: there is no HTTP before a handshake), and is closed without
  // reading anything it sent.
  void RefuseAtOnce(qlengine::tcp::socket& socket, bool secure, const std::string& peer);
  // The loop the next accepted socket goes to; Dealt moves on to the next.
  std::size_t NextLoop();
  void Dealt();
  void Forget(qlengine::TConnection* c);
  void StopConnections();

  THTTPServerBase& Owner;
  const TEngineSettings Settings;
  std::unique_ptr<qlengine::ssl::context> Tls;  // constant while open
  // One event loop per I/O thread: a connection's handlers and timers
  // stay on the thread of its loop, so no handler wakes another thread. Made
  // at the first open and kept, so objects made on them never outlive them.
  std::vector<std::unique_ptr<qlengine::asio::io_context>> Loops;
  std::vector<std::unique_ptr<TLoopFiles>> Files;  // one per loop, made with it
  // The listeners' loop: its thread only accepts and deals the sockets out,
  // so what it allocates for each socket stays apart from the connections'
  // state and does not pin their memory once they are gone.
  std::unique_ptr<qlengine::asio::io_context> AcceptLoop;
  std::vector<qlengine::asio::executor_work_guard<qlengine::asio::io_context::executor_type>> Work;
  std::vector<std::thread> IoThreads;
  std::atomic<std::size_t> NextLoopIndex{0};  // accepted sockets go round the loops
  std::vector<std::unique_ptr<qlengine::tcp::acceptor>> Acceptors;  // used on the I/O threads once open
  std::vector<bool> AcceptorSecure;
  std::vector<qlengine::tcp::endpoint> AcceptorLocal;  // each listener's bound address, constant while open
  // Each listener's peer of its accept under way; its loop only.
  std::vector<qlengine::tcp::endpoint> AcceptPeers;
  // One per acceptor, on its loop: a pause before accepting again when the
  // process is out of descriptors.
  std::vector<std::unique_ptr<qlengine::asio::steady_timer>> AcceptPauses;
  std::vector<int> Ports;
  std::unique_ptr<TSessionList> Sessions;  // while open with sessions on
  std::unique_ptr<TWorkPool> Pool;         // request handlers
  std::atomic<bool> Stopping{false};
  bool Opened = false;

  TMutex OtherAccountLock;
  // Connections held per other account.
  std::unordered_map<uid_t, int> OtherAccountHeld GUARDED_BY(OtherAccountLock);

  TMutex ConnLock;
  std::condition_variable ConnGone;
  std::unordered_map<qlengine::TConnection*, std::weak_ptr<qlengine::TConnection>> Connections GUARDED_BY(ConnLock);
  // The most connections open at once since the memory was last given back.
  std::size_t PeakConnections GUARDED_BY(ConnLock) = 0;
};
