#pragma once
// The single-instance guard: at most `maximum` ordinary instances of one
// program file per user. The registration is a small file in the account's
// private folder (PrivateFolder: $XDG_RUNTIME_DIR/quillora-http/ or its
// fallbacks), named from the program path without "/"; it holds the process
// id of the instance that registered last and the count. Nobody else can make
// or hold that file, and the guard only uses one that is this account's own.
//
// A block whose process has died, is a zombie, belongs to another account or
// runs another program counts nothing, so neither a crash nor a recycled
// process id blocks a new start. Reads and writes of the block happen under
// an exclusive flock on it, which the kernel releases when the holder ends;
// the lock is waited for at most kBlockLockWait, and a start that cannot get
// it goes on unregistered. The last instance to end removes the block.
//
// Threads: the main thread only, before and after the user interface runs.
#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/SharedFolder.h"

struct TInstanceBlock {
  int32_t ProcessId;  // the instance that registered last; 0 when none
  int32_t Count;      // instances registered
};

// How long the guard waits for another start's lock on the block.
inline constexpr std::chrono::milliseconds kBlockLockWait{2000};

class TSingleInstanceGuard {
 public:
  // `programPath`: the program file as the process reports it for itself.
  // The block's place is chosen here, once.
  explicit TSingleInstanceGuard(std::string programPath);
  ~TSingleInstanceGuard();  // releases the registration (ReleaseInstance)
  TSingleInstanceGuard(const TSingleInstanceGuard&) = delete;
  TSingleInstanceGuard& operator=(const TSingleInstanceGuard&) = delete;

  // True when another instance runs and the caller must end; that instance
  // has then been asked (SIGUSR1) to show its window and come to the front.
  // False when this process is now registered, and also when the block
  // cannot be used (no private folder, a lock held too long): the start then
  // goes on, and a line on standard error says why.
  bool IsPrevInstanceRunning(int maximum = 1);

  // Lowers the count when this process registered; safe to call twice.
  void ReleaseInstance();

  // The block file; "" when this account has no private folder.
  const std::string& BlockPath() const { return FPath; }

  // The program path without "/", cut to the longest name the system takes.
  static std::string BlockName(const std::string& programPath);

 private:
  bool OpenLocked();
  void Unlock();
  const std::string FName;
  const std::string FProgramPath;
  std::string FPath;
  TFd FFolder;  // the private folder the block lies in
  TFd FFd;      // the open block, kept for the life of the guard
  bool FInstanceRegistered = false;
};

// The signal by which a second start asks the running instance to show itself.
inline constexpr int kBringToFrontSignal = 10;  // SIGUSR1 on Linux

// The program file of this process, read from /proc/self/exe at the first
// call and kept: an upgrade that replaces the file while the program runs
// leaves the path as it was started ("" when unknown).
std::string SelfProgramPath();

// The program file that process `pid` runs, without the " (deleted)" the
// system adds once that file was replaced or removed; "" when it cannot be
// read (another account's process, a zombie, no such process).
std::string ProgramPathOf(pid_t pid);

// Whether `pid` is a live instance of `programPath` run by this account: it
// exists, is no zombie, runs with this account's effective uid, and runs
// that program file.
bool IsLiveInstance(pid_t pid, const std::string& programPath);
