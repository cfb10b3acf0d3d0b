/*
 * Starts a child program, watches for its end and cleans up after it, with descriptors and signals
 * tied to object lifetimes. FReaped guards the process id: it is false only between a successful
 * Spawn and the reaping by TryReap or Kill, and no signal is sent outside that span.
 */
#include "runners/ProcessPipes.h"

#include "platform/Spawn.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qlrun {

namespace {
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}
}  // namespace

TFd& TFd::operator=(TFd&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far, which would otherwise leak; the self-assignment test
    // keeps it from closing the one being moved.
    Reset();
    FFd = o.FFd;
    o.FFd = -1;
  }
  return *this;
}

void TFd::Reset() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

TPipe TPipe::Create(const char* what) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(),
                            std::string("Cannot create the ") + what + " pipe");
  TPipe p;
  p.Read = TFd(fds[0]);
  p.Write = TFd(fds[1]);
  return p;
}

TChildProcess::~TChildProcess() {
  if (!FReaped) Kill();
}

bool TChildProcess::Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdinFd,
                          int stdoutFd, int stderrFd) {
  TSpawnRequest spawn;
  spawn.Args = args;
  spawn.Environment = env;
  spawn.Stdin = stdinFd;
  spawn.Stdout = stdoutFd;
  spawn.Stderr = stderrFd;
  spawn.OwnProcessGroup = true;
  try {
    FPid = SpawnProgram(spawn);
  } catch (const std::system_error&) {
    return false;
  }
  // Set only after a successful start, so after a failed one the destructor has nothing to kill.
  FReaped = false;
  return true;
}

bool TChildProcess::TryReap(int& status) {
  if (FReaped) return false;
  pid_t r;
  while ((r = ::waitpid(FPid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // A result of 0 means still running. An error also ends the tracking, since the id may no longer
  // be ours to signal.
  if (r == FPid || r < 0) FReaped = true;
  return r == FPid;
}

int TChildProcess::OpenExitDescriptor() const {
  return PidfdOpen(FPid);  // close-on-exec by nature
}

// Signals the group through the negative id, then waits without a time limit so that no zombie
// remains.
void TChildProcess::Kill() {
  if (FReaped) return;
  ::kill(-FPid, SIGKILL);
  ::kill(FPid, SIGKILL);
  int status = 0;
  while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FReaped = true;
}

TSigpipeBlock::TSigpipeBlock() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  FBlocked = ::pthread_sigmask(SIG_BLOCK, &set, &FOld) == 0;
}

TSigpipeBlock::~TSigpipeBlock() {
  if (!FBlocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{};
  // Pending signals must be taken before the old mask returns, or unblocking would deliver them.
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
}

}  // namespace qlrun
