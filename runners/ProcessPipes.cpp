#include "runners/ProcessPipes.h"

#include "platform/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qlrun {

namespace {
// Used while waiting for a program on a kernel without process descriptors.
constexpr auto kExitPollInterval = std::chrono::milliseconds(5);

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}
}  // namespace

int PollTimeout(const TDeadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now()).count();
  return int(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

TFd& TFd::operator=(TFd&& o) noexcept {
  if (this != &o) {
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
  FReaped = false;
  return true;
}

bool TChildProcess::WaitForExit(const TDeadline& deadline, int& status) {
  if (FReaped) return false;
  TFd pidfd(PidfdOpen(FPid));
  for (;;) {
    pid_t r = ::waitpid(FPid, &status, WNOHANG);
    if (r == FPid || (r < 0 && errno != EINTR)) {
      FReaped = true;
      return r == FPid;
    }
    const int wait = PollTimeout(deadline);
    if (wait == 0) return false;
    if (pidfd.Get() >= 0) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      ::poll(&p, 1, wait);
    } else {
      std::this_thread::sleep_for(kExitPollInterval);
    }
  }
}

void TChildProcess::Kill() {
  if (FReaped) return;
  ::kill(-FPid, SIGKILL);
  ::kill(FPid, SIGKILL);
  int status = 0;
  while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FReaped = true;
}

TOutputReader::TOutputReader(int fd, std::size_t blockSize, TSink sink)
    : FFd(fd), FBlockSize(blockSize), FSink(std::move(sink)) {
  TPipe stop = TPipe::Create("reader stop");
  FStopRead = std::move(stop.Read);
  FStopWrite = std::move(stop.Write);
}

TOutputReader::~TOutputReader() {
  Stop();
  Join();
}

void TOutputReader::Start() { FThread = std::thread([this] { Run(); }); }

void TOutputReader::Run() {
  std::string block(FBlockSize, '\0');
  for (;;) {
    pollfd p[2] = {{FFd, POLLIN, 0}, {FStopRead.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!p[0].revents) continue;
    const ssize_t n = ::read(FFd, block.data(), block.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (FSink) FSink(std::string_view(block.data(), std::size_t(n)));
    else FOutput.append(block.data(), std::size_t(n));
  }
  std::lock_guard<std::mutex> lock(FDoneLock);
  FDone = true;
  FDoneChanged.notify_all();
}

bool TOutputReader::WaitDone(const TDeadline& deadline) {
  std::unique_lock<std::mutex> lock(FDoneLock);
  if (!FThread.joinable()) return true;
  if (!deadline) {
    FDoneChanged.wait(lock, [this] { return FDone; });
    return true;
  }
  return FDoneChanged.wait_until(lock, *deadline, [this] { return FDone; });
}

void TOutputReader::Stop() {
  if (FStopWrite.Get() < 0) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(FStopWrite.Get(), &byte, 1);
}

void TOutputReader::Join() {
  if (FThread.joinable()) FThread.join();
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
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
}

TPipeWriter::TPipeWriter(int fd, TDeadline deadline) : FFd(fd), FDeadline(deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

TPipeWriter::TResult TPipeWriter::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(FFd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const int wait = PollTimeout(FDeadline);
      if (wait == 0) return TimedOut;
      pollfd p{FFd, POLLOUT, 0};
      if (::poll(&p, 1, wait) == 0) return TimedOut;
      continue;
    }
    return Closed;
  }
  return Written;
}

}  // namespace qlrun
