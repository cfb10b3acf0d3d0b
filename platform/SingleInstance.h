#pragma once
// The single-instance guard: at most `maximum` ordinary instances of one
// program file per user. The registration lives in a POSIX shared-memory
// block named from the program path (without "/") and the user id; it holds
// the process id of the instance that registered last and the count. A block
// whose process has died counts nothing, so a crash never blocks a new start.
// Reads and writes of the block happen under an exclusive flock on it, which
// the kernel releases when the holder ends; the last instance to end removes
// the block (one that crashed leaves it to the next start, which reuses it).
//
// Threads: the main thread only, before and after the user interface runs.
#include <sys/types.h>

#include <string>

struct TInstanceBlock {
  int32_t ProcessId;  // the instance that registered last; 0 when none
  int32_t Count;      // instances registered
};

class TSingleInstanceGuard {
 public:
  // `programPath`: the program file as the process reports it for itself.
  explicit TSingleInstanceGuard(std::string programPath);
  ~TSingleInstanceGuard();  // releases the registration (ReleaseInstance)
  TSingleInstanceGuard(const TSingleInstanceGuard&) = delete;
  TSingleInstanceGuard& operator=(const TSingleInstanceGuard&) = delete;

  // True when another instance runs and the caller must end; that instance
  // has then been asked (SIGUSR1) to show its window and come to the front.
  // False when this process is now registered. Throws std::system_error when
  // the block cannot be created or locked.
  bool IsPrevInstanceRunning(int maximum = 1);

  // Lowers the count when this process registered; safe to call twice.
  void ReleaseInstance();

  // "/" + the program path without "/" + "." + the user id, cut to the
  // longest name the system takes.
  static std::string BlockName(const std::string& programPath, uid_t uid);

 private:
  void OpenLocked();
  const std::string FName;
  const std::string FProgramPath;
  int FFd = -1;  // the open block, kept for the life of the guard
  bool FInstanceRegistered = false;
};

// The signal by which a second start asks the running instance to show itself.
inline constexpr int kBringToFrontSignal = 10;  // SIGUSR1 on Linux

// The program file of this process (/proc/self/exe); "" when unknown.
std::string SelfProgramPath();
