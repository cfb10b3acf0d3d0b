#pragma once
// TSessionList: the live HTTP sessions of one activation, found again by their
// cookie id together with the client's address, and a cleaner thread that ends
// every session left idle for longer than the time-out.
//
// Threads: Acquire and the leases run on connection threads, the cleaner on
// its own thread; construction and destruction on the controlling thread, after
// every connection that could hold a lease has ended. The handlers run outside
// the list's lock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadSafety.h"

class THTTPSessionBase;

class TSessionList {
 public:
  using TClock = std::chrono::steady_clock;
  struct THandlers {
    // Makes a new session for a client address (id and class are the owner's).
    std::function<std::unique_ptr<THTTPSessionBase>(const std::string& remoteHost)> Create;
    std::function<void(THTTPSessionBase&)> Start;  // after a session joined the list
    std::function<void(THTTPSessionBase&)> End;    // after a session left the list
  };

  // A session held by one request; it cannot time out while held, and its idle
  // time starts when the last lease of it is released.
  class TLease {
   public:
    TLease() = default;
    TLease(TLease&& other) noexcept;
    TLease& operator=(TLease&& other) noexcept;
    ~TLease();
    THTTPSessionBase* get() const { return FSession.get(); }

   private:
    friend class TSessionList;
    TLease(TSessionList* list, std::shared_ptr<THTTPSessionBase> session);
    void Release();
    TSessionList* FList = nullptr;
    std::shared_ptr<THTTPSessionBase> FSession;
  };

  // `timeOut` must be positive. Starts the cleaner thread.
  TSessionList(std::chrono::milliseconds timeOut, THandlers handlers);
  // Stops and joins the cleaner, then ends every session still in the list.
  ~TSessionList();
  TSessionList(const TSessionList&) = delete;
  TSessionList& operator=(const TSessionList&) = delete;

  // The live session that has one of `ids` and was made for `remoteHost`, or a
  // new one (then `created` is true and the Start handler has run). Errors of
  // the Create and Start handlers propagate; a failed start leaves no session.
  TLease Acquire(const std::vector<std::string>& ids, const std::string& remoteHost, bool& created) EXCLUDES(FLock);
  std::size_t Count() const;

 private:
  struct TEntry {
    std::shared_ptr<THTTPSessionBase> Session;
    int Users = 0;            // leases held
    TClock::time_point LastUse;
  };
  void Release(THTTPSessionBase* session);
  void Clean();
  // Ends each session, ignoring what its handler throws: a cleaner has nobody to
  // report to, and the remaining sessions must still end.
  void EndAll(std::vector<std::shared_ptr<THTTPSessionBase>>& ended) EXCLUDES(FLock);

  const std::chrono::milliseconds FTimeOut;
  const THandlers FHandlers;

  mutable TMutex FLock;
  std::condition_variable FWake;  // a session became idle, or the list stops
  std::map<std::string, TEntry> FSessions GUARDED_BY(FLock);  // by session id
  bool FStopping GUARDED_BY(FLock) = false;
  std::thread FCleaner;  // started last, joined by the destructor
};
