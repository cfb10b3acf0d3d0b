#include "platform/SessionFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Convert.h"
#include "common/FileIO.h"
#include "common/HttpTypes.h"
#include "common/Paths.h"
#include "common/SystemError.h"

namespace {

// A reader tests for staleness by taking a shared lock for an instant; a
// creator that meets it retries this many times before calling the file in use.
constexpr int kLockAttempts = 50;
constexpr auto kLockRetryPause = std::chrono::milliseconds(2);

// A folder path "<grand>/<parent>/<last>/" in its three pieces; the names are
// empty when the path has fewer components.
struct TFolderPieces {
  std::string Grand, Parent, Last;
};

TFolderPieces Pieces(const std::string& folder) {
  std::string rest = folder;
  while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
  TFolderPieces p;
  auto cut = [&rest]() {
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string::npos || rest.size() <= 1) return std::string();
    std::string name = rest.substr(slash + 1);
    rest.erase(slash == 0 ? 1 : slash);
    return name;
  };
  p.Last = cut();
  p.Parent = cut();
  p.Grand = rest.back() == '/' ? rest : rest + "/";
  return p;
}

// The folder of a path, with trailing "/", and its last component.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool SameFile(int fd, int folder, const std::string& name) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstatat(folder, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a failed or empty write ends the attempt
    done += static_cast<size_t>(n);
  }
  return true;
}

// Exclusive lock without waiting on a holder, but patient with readers' brief
// shared locks.
bool LockExclusive(int fd) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    std::this_thread::sleep_for(kLockRetryPause);
  }
  return false;
}

// The session file `name` of `folder` when it is a regular file of `owner`
// (with no second name elsewhere) that some process holds; empty otherwise.
// Getting a shared lock means nobody holds it: it is stale.
TFd HeldFile(int folder, const std::string& name, uid_t owner) {
  TFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
      st.st_nlink != 1)
    return {};
  if (::flock(fd.Get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return {};
  return fd;
}

// Whether a process of account `uid` holds the lock on file `st`. Everyone
// may read a session file, so anyone can lock one; only a lock of the
// account's own process makes it "in use". The kernel lists each lock in
// /proc/locks: "<n>: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"
// (a waiter's line has "->" after the number). A holder whose account cannot
// be read counts as the account's own.
bool LockedByAccount(const struct stat& st, uid_t uid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    long pid = 0;
    if (!(fields >> number >> kind) || kind == "->") continue;
    if (!(fields >> mode >> access >> pid >> device)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
    struct stat proc {};
    if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) != 0 || proc.st_uid == uid)
      return true;
  }
  return false;
}

// Why the entry `name` of `folder` is not ours to take, from its own status.
std::string ForeignEntry(int folder, const std::string& path, const std::string& name, int error) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return path + " is a link";
    if (st.st_uid != ::geteuid()) return path + " belongs to another account (" + AccountText(st.st_uid) + ")";
  }
  return path + " cannot be opened: " + SystemErrorText(error);
}

}  // namespace

// Makes session files; the friend of TSessionFile that may construct one.
class TSessionFileMaker {
 public:
  // One attempt in one folder: the file, or null with `note` set; `inUse`
  // when a running instance of ours holds it.
  static std::unique_ptr<TSessionFile> Claim(TFd& folder, const std::string& folderPath,
                                             const std::string& name, const std::string& text,
                                             std::string& note, bool& inUse) {
    const std::string path = folderPath + name;
    // A few rounds: the file we opened may be removed by its stopping holder
    // before we get its lock; then we start over with a fresh file.
    for (int round = 0; round < 3; ++round) {
      TFd fd(::openat(folder.Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0644));
      if (!fd) {
        note = ForeignEntry(folder.Get(), path, name, errno);
        return nullptr;
      }
      struct stat st {};
      if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        note = path + " is not a regular file";
        return nullptr;
      }
      // Never truncate what another account made, nor a second name of some
      // other file of ours that a hard link put here.
      if (st.st_uid != ::geteuid()) {
        note = path + " belongs to another account (" + AccountText(st.st_uid) + ")";
        return nullptr;
      }
      if (st.st_nlink != 1) {
        note = path + " is also a file elsewhere (hard link)";
        return nullptr;
      }
      if (!LockExclusive(fd.Get())) {
        // Our old file, held by some other account's process: it is no
        // instance of ours; it goes, and a fresh file takes its name.
        if (!LockedByAccount(st, ::geteuid()) && SameFile(fd.Get(), folder.Get(), name) &&
            ::unlinkat(folder.Get(), name.c_str(), 0) == 0)
          continue;
        inUse = true;
        return nullptr;
      }
      if (!SameFile(fd.Get(), folder.Get(), name)) continue;
      const int raw = fd.Get();
      auto file = std::unique_ptr<TSessionFile>(
          new TSessionFile(path, TFd(::dup(folder.Get())), name, std::move(fd)));
      if (::ftruncate(raw, 0) != 0 || ::fchmod(raw, 0644) != 0 || !WriteAll(raw, text) ||
          ::fsync(raw) != 0) {
        note = path + " cannot be written: " + SystemErrorText(errno);
        return nullptr;  // the destructor removes the half-written file
      }
      return file;
    }
    note = path + " keeps being replaced";
    return nullptr;
  }
};

std::string SessionFileName(const std::string& sessionId) {
  return RemoveInvalidFileNameChars(sessionId) + ".ini";
}

std::string SessionFileText(int32_t httpPort, int32_t httpsPort) {
  return "http=" + std::to_string(httpPort) + "\r\nhttps=" + std::to_string(httpsPort) + "\r\n";
}

int32_t SessionFilePort(const std::string& text, const std::string& protocol) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && SameText(line.substr(0, eq), protocol))
      return StrToIntDef(line.substr(eq + 1), 0);
    start = end + 1;
  }
  return 0;
}

std::vector<std::string> SessionFolders(const std::string& sharedFolder, uid_t owner) {
  std::vector<std::string> folders{NormalizeFolder(sharedFolder)};
  const TFolderPieces p = Pieces(folders[0]);
  if (!p.Parent.empty()) folders.push_back(p.Grand + p.Parent + "-" + std::to_string(owner) + "/");
  if (owner == ::geteuid())
    if (const std::string own = PrivateFolder(); !own.empty()) folders.push_back(own + "sessions/");
  return folders;
}

std::string PrepareSharedSessionFolder(const std::string& sharedFolder) {
  const TFolderPieces p = Pieces(NormalizeFolder(sharedFolder));
  if (p.Parent.empty()) return sharedFolder + " has no parent folder to make it in";
  std::string why;
  TFd grand = OpenTrustedFolder(p.Grand, ::geteuid(), &why);
  if (!grand) return why;
  TFd parent = MakeFolder(grand.Get(), p.Grand, p.Parent, kSharedFolder, &why);
  if (!parent) return why;
  TFd last = MakeFolder(parent.Get(), p.Grand + p.Parent + "/", p.Last, kSharedFolder, &why);
  return last ? std::string() : why;
}

TSessionFile::TSessionFile(std::string path, TFd folder, std::string name, TFd file)
    : FPath(std::move(path)), FFolder(std::move(folder)), FName(std::move(name)), FFile(std::move(file)) {}

TSessionFile::~TSessionFile() {
  // Remove while still locked, so nobody meets our file unlocked and takes it.
  if (SameFile(FFile.Get(), FFolder.Get(), FName)) ::unlinkat(FFolder.Get(), FName.c_str(), 0);
}

std::unique_ptr<TSessionFile> CreateSessionFile(const std::vector<std::string>& folders,
                                                const std::string& fileName, const std::string& text,
                                                std::string* notes, TSessionRefusal* refusal) {
  const uid_t self = ::geteuid();
  auto refuse = [&](TSessionRefusal why) {
    if (refusal) *refusal = why;
    return nullptr;
  };
  auto note = [&](const std::string& line) {
    if (notes && !line.empty()) *notes += line + "\n";
  };
  if (refusal) *refusal = TSessionRefusal::None;
  // One running instance of ours under this name, wherever it wrote, is enough.
  for (const std::string& folder : folders) {
    TFd dir = OpenTrustedFolder(folder, self);
    TFd held = dir ? HeldFile(dir.Get(), fileName, self) : TFd();
    struct stat st {};
    if (held && ::fstat(held.Get(), &st) == 0 && LockedByAccount(st, self))
      return refuse(TSessionRefusal::InUse);
  }

  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string folder = NormalizeFolder(folders[i]);
    std::string why;
    TFd dir = OpenTrustedFolder(folder, self, &why);
    if (!dir && i > 0) {
      // The folders after the shared one are this account's own, made on need.
      const TFolderPieces p = Pieces(folder);
      std::string parentWhy;
      if (TFd parent = OpenTrustedFolder(p.Grand + p.Parent + "/", self, &parentWhy))
        dir = MakeFolder(parent.Get(), p.Grand + p.Parent + "/", p.Last, kOwnFolder, &why);
    }
    if (!dir) {
      note(why);
      continue;
    }
    bool inUse = false;
    if (auto file = TSessionFileMaker::Claim(dir, folder, fileName, text, why, inUse)) return file;
    if (inUse) return refuse(TSessionRefusal::InUse);
    note(why);
  }
  return refuse(TSessionRefusal::NoPlace);
}

std::unique_ptr<TSessionFile> CreateSessionFile(const std::string& path, const std::string& text) {
  const auto [folder, name] = SplitPath(path);
  if (folder.empty()) return nullptr;
  return CreateSessionFile(std::vector<std::string>{folder}, name, text);
}

std::string ReadSessionFile(const std::vector<std::string>& folders, const std::string& fileName,
                            uid_t owner) {
  for (const std::string& folder : folders) {
    TFd dir = OpenTrustedFolder(folder, owner);
    if (!dir) continue;
    TFd fd = HeldFile(dir.Get(), fileName, owner);
    if (!fd) continue;
    std::string text;
    if (ReadFd(fd.Get(), text)) return text;
  }
  return {};
}

std::string ReadSharedFile(const std::string& path, uid_t owner) {
  const auto [folder, name] = SplitPath(path);
  if (folder.empty()) return {};
  return ReadSessionFile({folder}, name, owner);
}

std::string ReadSharedFile(const std::string& path) { return ReadSharedFile(path, ::geteuid()); }
