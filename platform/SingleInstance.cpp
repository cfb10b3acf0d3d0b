#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/SystemError.h"
#include "common/Text.h"

static_assert(kBringToFrontSignal == SIGUSR1);

namespace {

constexpr auto kLockRetryPause = std::chrono::milliseconds(5);
const std::string kDeleted = " (deleted)";

void Warn(const std::string& text) { std::cerr << "QuilloraHttp: " << text << std::endl; }

std::string LinkTarget(const std::string& link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

// The program file behind a /proc/<pid>/exe link. The system appends
// " (deleted)" to the path once the file has no name left (an upgrade renamed
// a new file over it); the path itself is still the program's.
std::string ExeOf(const std::string& link) {
  std::string target = LinkTarget(link);
  struct stat st {};
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
      ::stat(link.c_str(), &st) == 0 && st.st_nlink == 0)
    target.resize(target.size() - kDeleted.size());
  return target;
}

std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 0 when unknown.
// It follows the command name in parentheses, which may itself hold ")".
char ProcessState(pid_t pid) {
  const std::string stat = ProcFile(pid, "stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// The effective uid from /proc/<pid>/status ("Uid:\treal\teffective\t...").
bool EffectiveUid(pid_t pid, uid_t& uid) {
  std::istringstream status(ProcFile(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (!(fields >> real >> effective)) return false;
    uid = uid_t(effective);
    return true;
  }
  return false;
}

TInstanceBlock ReadBlock(int fd) {
  TInstanceBlock b{};
  if (::pread(fd, &b, sizeof b, 0) != ssize_t(sizeof b)) b = {};
  return b;
}

bool WriteBlock(int fd, const TInstanceBlock& b) {
  return ::pwrite(fd, &b, sizeof b, 0) == ssize_t(sizeof b);
}

// The exclusive lock, waited for at most kBlockLockWait.
bool LockWithin(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kBlockLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

bool SameFile(int fd, int folder, const std::string& name) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstatat(folder, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string SelfProgramPath() {
  static const std::string path = ExeOf("/proc/self/exe");
  return path;
}

std::string ProgramPathOf(pid_t pid) { return ExeOf("/proc/" + std::to_string(pid) + "/exe"); }

bool IsLiveInstance(pid_t pid, const std::string& programPath) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const char state = ProcessState(pid);
  if (state == 0 || state == 'Z' || state == 'X') return false;
  uid_t uid = 0;
  if (!EffectiveUid(pid, uid) || uid != ::geteuid()) return false;
  return ProgramPathOf(pid) == programPath;
}

std::string TSingleInstanceGuard::BlockName(const std::string& programPath) {
  std::string name;
  for (char c : programPath)
    if (c != '/') name += c;
  if (name.size() > NAME_MAX) name.resize(NAME_MAX);
  return name;
}

TSingleInstanceGuard::TSingleInstanceGuard(std::string programPath)
    : FName(BlockName(programPath)), FProgramPath(std::move(programPath)) {
  std::string notes;
  const std::string folder = PrivateFolder(&notes);
  for (const std::string_view note : SplitLines(notes)) Warn(std::string(note));
  if (folder.empty()) return;
  FFolder = OpenTrustedFolder(folder, ::geteuid());
  if (FFolder) FPath = folder + FName;
}

TSingleInstanceGuard::~TSingleInstanceGuard() { ReleaseInstance(); }

// Opens the block and takes its lock. A block that the last instance removed
// between our open and our lock is left for the one now under the name.
bool TSingleInstanceGuard::OpenLocked() {
  if (!FFolder) {
    Warn("this account has no private folder for the instance block; starting without the "
         "single-instance check");
    return false;
  }
  for (int round = 0; round < 5; ++round) {
    FFd = TFd(::openat(FFolder.Get(), FName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                       S_IRUSR | S_IWUSR));
    if (!FFd) {
      Warn("the instance block " + FPath + " cannot be opened (" + SystemErrorText(errno) +
           "); starting without the single-instance check");
      return false;
    }
    struct stat st {};
    if (::fstat(FFd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1) {
      // Not ours to count with (another account's, or a second name of some
      // other file); the private folder is ours, so it goes.
      FFd = TFd();
      if (::unlinkat(FFolder.Get(), FName.c_str(), 0) != 0) {
        Warn("the instance block " + FPath + " is not this account's and cannot be removed (" +
             SystemErrorText(errno) + "); starting without the single-instance check");
        return false;
      }
      continue;
    }
    if (!LockWithin(FFd.Get())) {
      Warn("the instance block " + FPath + " stays locked by another process; starting without the " +
           "single-instance check");
      FFd = TFd();
      return false;
    }
    if (!SameFile(FFd.Get(), FFolder.Get(), FName)) {
      FFd = TFd();
      continue;
    }
    if (st.st_size < off_t(sizeof(TInstanceBlock)) && ::ftruncate(FFd.Get(), sizeof(TInstanceBlock)) != 0) {
      Warn("the instance block " + FPath + " cannot be sized (" + SystemErrorText(errno) +
           "); starting without the single-instance check");
      FFd = TFd();
      return false;
    }
    return true;
  }
  Warn("the instance block " + FPath + " keeps being replaced; starting without the single-instance check");
  return false;
}

void TSingleInstanceGuard::Unlock() {
  if (FFd) ::flock(FFd.Get(), LOCK_UN);
}

bool TSingleInstanceGuard::IsPrevInstanceRunning(int maximum) {
  if (!OpenLocked()) return false;
  TInstanceBlock b = ReadBlock(FFd.Get());
  // Whoever registered and then died (or is not us at all) holds no count.
  if (!IsLiveInstance(b.ProcessId, FProgramPath)) b.Count = 0;
  if (maximum > b.Count) {
    b.ProcessId = ::getpid();
    b.Count += 1;
    FInstanceRegistered = WriteBlock(FFd.Get(), b);
    if (!FInstanceRegistered)
      Warn("the instance block " + FPath + " cannot be written (" + SystemErrorText(errno) +
           "); starting without the single-instance check");
    Unlock();
    return false;
  }
  Unlock();
  ::kill(b.ProcessId, kBringToFrontSignal);
  return true;
}

void TSingleInstanceGuard::ReleaseInstance() {
  if (!FInstanceRegistered || !FFd) return;
  FInstanceRegistered = false;
  // A start stuck on the lock must not keep us from ending; our count then
  // dies with our process id.
  if (!LockWithin(FFd.Get())) return;
  TInstanceBlock b = ReadBlock(FFd.Get());
  if (b.Count > 0) b.Count -= 1;
  if (b.ProcessId == ::getpid()) b.ProcessId = 0;
  WriteBlock(FFd.Get(), b);
  // The last one out removes the block, so that no name stays behind; a
  // start that opened it meanwhile sees it unlinked and opens afresh.
  if (b.Count == 0 && SameFile(FFd.Get(), FFolder.Get(), FName)) ::unlinkat(FFolder.Get(), FName.c_str(), 0);
  Unlock();
}
