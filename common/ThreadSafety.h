#pragma once
// Lock annotations for Clang's thread-safety analysis: which lock guards a
// member (GUARDED_BY), which a function needs or must not hold (REQUIRES,
// EXCLUDES), which it takes or lets go (ACQUIRE, RELEASE). The macros are
// empty for other compilers. `tools/fuzz --check-locks` builds with
// -Wthread-safety as an error.
//
// libstdc++'s std::mutex carries no such attributes, so an annotated lock is
// a TMutex. std::lock_guard and std::unique_lock of a TMutex are given here
// with the attributes (a specialisation for our own type), so the usual
// `std::lock_guard lock(FLock);` is what the analysis follows. A
// std::unique_lock<TMutex> hands a std::condition_variable the lock it
// waits with; a predicate that reads guarded members says so:
// `FWake.wait(lock, [this]() REQUIRES(FLock) { return FDone; });`.
//
// Threads: a TMutex is a std::mutex; a holder belongs to the thread that
// made it.
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define QL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) QL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

class TMutex;
namespace std {
template <>
class lock_guard<TMutex>;
template <>
class unique_lock<TMutex>;
}  // namespace std

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  friend class std::unique_lock<TMutex>;
  std::mutex FMutex;
};

namespace std {

// Holds a TMutex for its scope.
template <>
class SCOPED_CAPABILITY lock_guard<TMutex> {
 public:
  using mutex_type = TMutex;
  explicit lock_guard(TMutex& mutex) ACQUIRE(mutex) : FMutex(mutex) { mutex.lock(); }
  lock_guard(TMutex& mutex, adopt_lock_t) REQUIRES(mutex) : FMutex(mutex) {}
  ~lock_guard() RELEASE() { FMutex.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  TMutex& FMutex;
};

// Holds a TMutex, may let it go and take it again, and is what a
// std::condition_variable waits with: to the analysis a wait keeps the lock
// held, as it is held again when the wait returns. Moving one is not
// followed by the analysis.
template <>
class SCOPED_CAPABILITY unique_lock<TMutex> {
 public:
  using mutex_type = TMutex;
  unique_lock() noexcept = default;
  explicit unique_lock(TMutex& mutex) ACQUIRE(mutex) : FMutex(&mutex), FLock(mutex.FMutex) {}
  unique_lock(TMutex& mutex, defer_lock_t) noexcept EXCLUDES(mutex)
      : FMutex(&mutex), FLock(mutex.FMutex, defer_lock) {}
  unique_lock(TMutex& mutex, try_to_lock_t) TRY_ACQUIRE(true, mutex)
      : FMutex(&mutex), FLock(mutex.FMutex, try_to_lock) {}
  unique_lock(TMutex& mutex, adopt_lock_t) REQUIRES(mutex) : FMutex(&mutex), FLock(mutex.FMutex, adopt_lock) {}
  ~unique_lock() RELEASE() {}
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;
  unique_lock(unique_lock&& other) noexcept
      : FMutex(std::exchange(other.FMutex, nullptr)), FLock(std::move(other.FLock)) {}
  unique_lock& operator=(unique_lock&& other) noexcept {
    FMutex = std::exchange(other.FMutex, nullptr);
    FLock = std::move(other.FLock);
    return *this;
  }

  void lock() ACQUIRE() { FLock.lock(); }
  void unlock() RELEASE() { FLock.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FLock.try_lock(); }
  TMutex* release() noexcept {
    FLock.release();
    return std::exchange(FMutex, nullptr);
  }
  void swap(unique_lock& other) noexcept {
    std::swap(FMutex, other.FMutex);
    FLock.swap(other.FLock);
  }
  TMutex* mutex() const noexcept { return FMutex; }
  bool owns_lock() const noexcept { return FLock.owns_lock(); }
  explicit operator bool() const noexcept { return owns_lock(); }

  // What std::condition_variable's waits take.
  operator unique_lock<std::mutex>&() noexcept { return FLock; }

 private:
  TMutex* FMutex = nullptr;
  unique_lock<std::mutex> FLock;
};

}  // namespace std
