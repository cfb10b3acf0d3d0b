#pragma once
// The process plumbing of the CGI runner: descriptors, pipes, the program's
// start with an explicit environment and its end, and writes to its input
// that cannot raise SIGPIPE.
//
// Threads: every object belongs to the one call that made it.
#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace qlrun {

// One file descriptor, closed with the object.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& o) noexcept : FFd(o.FFd) { o.FFd = -1; }
  TFd& operator=(TFd&& o) noexcept;
  int Get() const { return FFd; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset();

 private:
  int FFd = -1;
};

// An anonymous pipe whose two ends close on exec; the program gets its ends
// through SpawnProgram only.
struct TPipe {
  TFd Read, Write;
  // Throws std::system_error naming the pipe when it cannot be created.
  static TPipe Create(const char* what);
};

// A started program, in a process group of its own so that what it starts can
// be ended with it. A program still running when the object goes is killed
// and reaped.
class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts args[0] (searched in PATH when it has no "/") with exactly `env`
  // and the three descriptors as its standard handles (see SpawnProgram).
  // False when it cannot be started.
  bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdinFd,
             int stdoutFd, int stderrFd);
  // Reaps the program when it has ended; true with its wait status then.
  bool TryReap(int& status);
  // A descriptor that becomes readable when the program ends (the caller
  // closes it); -1 on a kernel without process descriptors.
  int OpenExitDescriptor() const;
  // Kills the program's process group and reaps the program.
  void Kill();
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  bool FReaped = true;
};

// Blocks SIGPIPE on this thread for its lifetime and swallows the ones its
// writes raised, so that a program that stops reading cannot end the server.
class TSigpipeBlock {
 public:
  TSigpipeBlock();
  ~TSigpipeBlock();

 private:
  sigset_t FOld;
  bool FBlocked = false;
};

}  // namespace qlrun
