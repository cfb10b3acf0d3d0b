#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

static_assert(kBringToFrontSignal == SIGUSR1);

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string LinkTarget(const std::string& link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

// The process runs and is this same program (a recycled process id of some
// other program does not count).
bool IsLiveInstance(pid_t pid, const std::string& programPath) {
  if (pid <= 0 || pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const std::string exe = LinkTarget("/proc/" + std::to_string(pid) + "/exe");
  return exe.empty() || exe == programPath;
}

// Holds the exclusive lock on the block for one read-modify-write.
class TBlockLock {
 public:
  enum THeld { kHeld };
  TBlockLock(int fd, THeld) : FFd(fd) {}
  explicit TBlockLock(int fd) : FFd(fd) {
    while (::flock(FFd, LOCK_EX) != 0)
      if (errno != EINTR) ThrowErrno("Cannot lock the instance block");
  }
  ~TBlockLock() { ::flock(FFd, LOCK_UN); }

 private:
  int FFd;
};

TInstanceBlock ReadBlock(int fd) {
  TInstanceBlock b{};
  if (::pread(fd, &b, sizeof b, 0) != ssize_t(sizeof b)) b = {};
  return b;
}

void WriteBlock(int fd, const TInstanceBlock& b) {
  if (::pwrite(fd, &b, sizeof b, 0) != ssize_t(sizeof b)) ThrowErrno("Cannot write the instance block");
}

}  // namespace

std::string SelfProgramPath() { return LinkTarget("/proc/self/exe"); }

std::string TSingleInstanceGuard::BlockName(const std::string& programPath, uid_t uid) {
  std::string name;
  for (char c : programPath)
    if (c != '/') name += c;
  const std::string suffix = "." + std::to_string(uid);
  constexpr std::size_t kMax = NAME_MAX - 1;  // without the leading "/"
  if (name.size() + suffix.size() > kMax) name.resize(kMax - suffix.size());
  return "/" + name + suffix;
}

TSingleInstanceGuard::TSingleInstanceGuard(std::string programPath)
    : FName(BlockName(programPath, ::geteuid())), FProgramPath(std::move(programPath)) {}

TSingleInstanceGuard::~TSingleInstanceGuard() {
  try {
    ReleaseInstance();
  } catch (...) {
  }
  if (FFd >= 0) ::close(FFd);
}

// Opens the block and takes its lock. A block that the last instance removed
// between our open and our lock is left for the one now under the name.
void TSingleInstanceGuard::OpenLocked() {
  for (;;) {
    // Only the owner may read or write; the name already carries the user id.
    FFd = ::shm_open(FName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (FFd < 0) ThrowErrno("Cannot create the instance block " + FName);
    while (::flock(FFd, LOCK_EX) != 0)
      if (errno != EINTR) ThrowErrno("Cannot lock the instance block");
    struct stat st {};
    if (::fstat(FFd, &st) != 0) ThrowErrno("Cannot read the instance block");
    if (st.st_nlink > 0) {
      if (st.st_size < off_t(sizeof(TInstanceBlock)) && ::ftruncate(FFd, sizeof(TInstanceBlock)) != 0)
        ThrowErrno("Cannot size the instance block");
      return;
    }
    ::close(FFd);
    FFd = -1;
  }
}

bool TSingleInstanceGuard::IsPrevInstanceRunning(int maximum) {
  if (FFd >= 0) ::close(FFd);
  OpenLocked();
  pid_t running = 0;
  {
    TBlockLock lock(FFd, TBlockLock::kHeld);
    TInstanceBlock b = ReadBlock(FFd);
    // Whoever registered and then died leaves a count nobody holds.
    if (!IsLiveInstance(b.ProcessId, FProgramPath)) b.Count = 0;
    if (maximum > b.Count) {
      b.ProcessId = ::getpid();
      b.Count += 1;
      WriteBlock(FFd, b);
      FInstanceRegistered = true;
      return false;
    }
    running = b.ProcessId;
  }
  ::kill(running, kBringToFrontSignal);
  return true;
}

void TSingleInstanceGuard::ReleaseInstance() {
  if (!FInstanceRegistered || FFd < 0) return;
  FInstanceRegistered = false;
  TBlockLock lock(FFd);
  TInstanceBlock b = ReadBlock(FFd);
  if (b.Count > 0) b.Count -= 1;
  if (b.ProcessId == ::getpid()) b.ProcessId = 0;
  WriteBlock(FFd, b);
  // The last one out removes the block, so that no name stays behind; a
  // start that opened it meanwhile sees it unlinked and opens afresh.
  if (b.Count == 0) ::shm_unlink(FName.c_str());
}
