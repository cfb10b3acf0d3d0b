/*
 * Hands each request a session matched by id and client address, or creates and starts a new one,
 * and ends idle sessions on a background thread. Acquire raises an entry's user count and wraps
 * the session in a lease; giving the lease back lowers the count and stamps the time. When the
 * count reaches zero the cleaner is woken to work out its next deadline. The map, the counts and
 * the stop flag are shared under one mutex, which is not held while a handler runs.
 */
#include "server/SessionList.h"

#include <optional>
#include <stdexcept>

#include "server/HTTPSessionBase.h"

namespace {
// Draws of a new id before giving up; a repeat among 62^15 ids never happens
// unless the generator is broken.
constexpr int kIdAttempts = 4;
}  // namespace

TSessionList::TLease::TLease(TSessionList* list, std::shared_ptr<THTTPSessionBase> session)
    : FList(list), FSession(std::move(session)) {}

TSessionList::TLease::TLease(TLease&& other) noexcept
    : FList(other.FList), FSession(std::move(other.FSession)) {
  // Without its list pointer the moved-from lease does nothing when destroyed, so one hold is
  // counted down once.
  other.FList = nullptr;
}

TSessionList::TLease& TSessionList::TLease::operator=(TLease&& other) noexcept {
  if (this != &other) {
    // The session held so far is given back before its pointer is overwritten; otherwise its count
    // would stay raised and it could never time out.
    Release();
    FList = other.FList;
    FSession = std::move(other.FSession);
    other.FList = nullptr;
  }
  return *this;
}

TSessionList::TLease::~TLease() { Release(); }

void TSessionList::TLease::Release() {
  // The list gets a raw pointer, so FSession is reset only after the call, keeping the session
  // alive throughout it.
  if (FList && FSession) FList->Release(FSession.get());
  FList = nullptr;
  FSession.reset();
}

TSessionList::TSessionList(std::chrono::milliseconds timeOut, THandlers handlers)
    : FTimeOut(timeOut), FHandlers(std::move(handlers)) {
  if (FTimeOut.count() <= 0) throw std::invalid_argument("session time-out must be positive");
  // Started after the check, so a refused time-out leaves no running thread behind.
  FCleaner = std::thread([this] { Clean(); });
}

TSessionList::~TSessionList() {
  {
    std::lock_guard lock(FLock);
    // Set under the lock, so the cleaner cannot miss it between testing the flag and starting to
    // wait.
    FStopping = true;
  }
  FWake.notify_all();
  FCleaner.join();
  std::vector<std::shared_ptr<THTTPSessionBase>> ended;
  {
    std::lock_guard lock(FLock);
    for (auto& [id, entry] : FSessions) ended.push_back(std::move(entry.Session));
    FSessions.clear();
  }
  EndAll(ended);
}

TSessionList::TLease TSessionList::Acquire(const std::vector<std::string>& ids,
                                           const std::string& remoteHost, bool& created) {
  created = false;
  {
    std::lock_guard lock(FLock);
    for (const auto& id : ids) {
      auto it = FSessions.find(id);
      if (it == FSessions.end() || it->second.Session->RemoteHost() != remoteHost) continue;
      // Counted under the same lock as the lookup, so the cleaner cannot remove the session in
      // between.
      ++it->second.Users;
      it->second.LastUse = TClock::now();
      return TLease(this, it->second.Session);
    }
  }

  std::shared_ptr<THTTPSessionBase> session;
  for (int attempt = 0; attempt < kIdAttempts && !session; ++attempt) {
    session = FHandlers.Create(remoteHost);
    std::lock_guard lock(FLock);
    if (FSessions.count(session->SessionID())) session.reset();
  }
  if (!session) throw std::runtime_error("No free session identifier");
  // Joins the list only once started: nobody can find it before its cookie is sent.
  FHandlers.Start(*session);
  {
    std::lock_guard lock(FLock);
    TEntry entry{session, 1, TClock::now()};
    if (!FSessions.emplace(session->SessionID(), std::move(entry)).second)
      throw std::runtime_error("Session identifier taken twice");
  }
  created = true;
  return TLease(this, std::move(session));
}

std::size_t TSessionList::Count() const {
  std::lock_guard lock(FLock);
  return FSessions.size();
}

void TSessionList::Release(THTTPSessionBase* session) {
  bool idle = false;
  {
    std::lock_guard lock(FLock);
    auto it = FSessions.find(session->SessionID());
    // The pointer is compared as well as the id, so the count of another session under the same id
    // is left alone.
    if (it == FSessions.end() || it->second.Session.get() != session) return;
    idle = --it->second.Users == 0;
    it->second.LastUse = TClock::now();
  }
  if (idle) FWake.notify_all();
}

void TSessionList::Clean() {
  std::unique_lock lock(FLock);
  while (!FStopping) {
    const auto now = TClock::now();
    std::vector<std::shared_ptr<THTTPSessionBase>> ended;
    std::optional<TClock::time_point> next;
    for (auto it = FSessions.begin(); it != FSessions.end();) {
      TEntry& e = it->second;
      // A held session contributes no deadline; if all are held, the cleaner waits until a release
      // wakes it.
      if (e.Users > 0) {
        ++it;
        continue;
      }
      const auto deadline = e.LastUse + FTimeOut;
      if (deadline <= now) {
        ended.push_back(std::move(e.Session));
        it = FSessions.erase(it);
        continue;
      }
      // Keeps the earliest deadline: with a time-out of 20 minutes and last uses at 10:00 and
      // 10:05, the cleaner sleeps until 10:20.
      if (!next || deadline < *next) next = deadline;
      ++it;
    }
    if (!ended.empty()) {
      lock.unlock();
      EndAll(ended);
      lock.lock();
      continue;  // time has passed while the handlers ran
    }
    if (next) FWake.wait_until(lock, *next);
    else FWake.wait(lock);
  }
}

void TSessionList::EndAll(std::vector<std::shared_ptr<THTTPSessionBase>>& ended) {
  for (auto& session : ended) {
    try {
      FHandlers.End(*session);
    } catch (...) {
    }
    session.reset();  // destroyed here, on the ending thread
  }
}
