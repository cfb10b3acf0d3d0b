/*
 * Walks absolute folder paths one component at a time, hands out descriptors only for folders
 * whose owner and mode pass a check, and builds the choice of this account's private folder on
 * that. OpenTrustedFolder starts at "/" and carries a descriptor and its path text forward
 * together, expanding links itself instead of letting the kernel follow them. MakeFolder continues
 * from such a descriptor for one more component, creating it if needed. PrivateFolder applies both
 * to its candidate places in turn and stops at the first that works. Reasons for a refusal travel
 * back as text through optional pointers.
 */
#include "platform/SharedFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/SystemError.h"

namespace {

// Links followed in one path before it counts as a loop.
constexpr int kMaxLinks = 40;

void Say(std::string* why, const std::string& text) {
  if (why) *why = text;
}

bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Keeps the permission, sticky and set-id bits and drops the file type: st_mode 041777 gives
// "1777".
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// Why `st` (the folder at `path`) cannot be trusted for `owner`; "" when it can.
std::string FolderFault(const struct stat& st, const std::string& path, uid_t owner) {
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  if (st.st_uid != owner && st.st_uid != 0)
    return path + " belongs to another account (" + AccountText(st.st_uid) + ")";
  // Write access alone is no fault: mode 1777 passes because the sticky bit keeps others from
  // renaming or removing entries they don't own, while 0777 or 0775 fails.
  if (WritableByOthers(st) && !(st.st_mode & S_ISVTX))
    return path + " may be changed by other accounts (mode " + ModeText(st.st_mode) + ", not sticky)";
  return {};
}

// The components of a path, last first (so that a link's target can be
// pushed in front of what remains).
void PushComponents(const std::string& path, std::vector<std::string>& stack) {
  // Empty pieces from leading, doubled or trailing slashes are dropped. "/a/b/" pushes "b", then
  // "a", so the caller's pending.back() yields "a" first.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(*it);
}

// Expects a trailing "/" and skips it by searching from size - 2: "/tmp/x/" gives "/tmp/", "/tmp/"
// gives "/". The parent of "/" is "/" itself.
std::string ParentOf(const std::string& folder) {
  if (folder.size() <= 1) return "/";
  const std::size_t slash = folder.rfind('/', folder.size() - 2);
  return folder.substr(0, slash + 1);
}

TFd OpenRoot(std::string* why) {
  TFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) Say(why, "/ cannot be opened: " + SystemErrorText(errno));
  return root;
}

// An unset, empty or relative value counts as absent, so the caller moves on to its default.
std::string EnvFolder(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value != '/') return {};
  std::string folder = value;
  if (folder.back() != '/') folder += '/';
  return folder;
}

// One candidate of PrivateFolder: `base` trusted, then `name` made private in it.
std::string PrivateIn(const std::string& base, const std::string& name, bool baseMustBePrivate,
                      std::string* notes) {
  auto note = [&](const std::string& text) {
    if (notes) *notes += text + "\n";
  };
  std::string why;
  TFd folder = OpenTrustedFolder(base, ::geteuid(), &why);
  struct stat st {};
  // OpenTrustedFolder also accepts a root-owned or sticky shared base; here the base must belong
  // to this account and give group and others no bits at all.
  if (folder && baseMustBePrivate && ::fstat(folder.Get(), &st) == 0 &&
      (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0))
    why = base + " is not this account's private folder (" + AccountText(st.st_uid) + ", mode " +
          ModeText(st.st_mode) + ")";
  if (folder && why.empty() && MakeFolder(folder.Get(), base, name, kPrivateFolder, &why))
    return base + name + "/";
  note(why + "; not used for this account's private files");
  return {};
}

}  // namespace

TFd::~TFd() {
  if (FFd >= 0) ::close(FFd);
}

TFd& TFd::operator=(TFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (FFd >= 0) ::close(FFd);
    FFd = other.Release();
  }
  return *this;
}

int TFd::Release() {
  const int fd = FFd;
  FFd = -1;
  return fd;
}

std::string AccountText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  passwd pw{}, *found = nullptr;
  char buffer[1024];
  // The name found points into `buffer`, so it is copied before returning. A record too long for
  // the buffer makes the call fail, and the text is then the uid alone.
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    text += std::string(", ") + found->pw_name;
  return text;
}

TFd OpenTrustedFolder(const std::string& path, uid_t owner, std::string* why) {
  if (path.empty() || path[0] != '/') {
    Say(why, "\"" + path + "\" is not an absolute path");
    return {};
  }
  TFd current = OpenRoot(why);
  if (!current) return {};
  std::string currentPath = "/";
  struct stat st {};
  if (::fstat(current.Get(), &st) != 0 || !(FolderFault(st, "/", owner)).empty()) {
    Say(why, FolderFault(st, "/", owner));
    return {};
  }
  std::vector<std::string> pending;
  PushComponents(path, pending);
  int links = 0;
  // `currentPath` has links already expanded, so for ".." its textual parent matches the folder
  // that openat reaches from `current`.
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == ".") continue;
    const std::string nextPath = name == ".." ? ParentOf(currentPath) : currentPath + name + "/";
    TFd next(::openat(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Saved at once, because the fstatat below may overwrite errno before the message is built.
    const int openError = errno;
    // With O_DIRECTORY and O_NOFOLLOW a link fails with one of these two errors, but so does a
    // plain file for ENOTDIR; only the status tells them apart.
    if (!next && (openError == ELOOP || openError == ENOTDIR) &&
        ::fstatat(current.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      // Only a link that the trusted accounts made leads anywhere we follow.
      if (st.st_uid != owner && st.st_uid != 0) {
        Say(why, currentPath + name + " is a link made by another account (" + AccountText(st.st_uid) + ")");
        return {};
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(current.Get(), name.c_str(), target, sizeof target - 1);
      if (n <= 0 || ++links > kMaxLinks) {
        Say(why, currentPath + name + " is a link that leads nowhere");
        return {};
      }
      // readlinkat writes no terminating zero, so the length comes from `n`. The target's
      // components go on top of the stack and are walked, with the same checks, before the rest of
      // the path.
      const std::string to(target, std::size_t(n));
      PushComponents(to, pending);
      // A relative target continues from `current`, the folder holding the link; an absolute one
      // starts again at the root.
      if (to[0] == '/') {
        current = OpenRoot(why);
        if (!current) return {};
        currentPath.assign(1, '/');  // (a literal here trips a false -Wrestrict)
      }
      continue;
    }
    if (!next) {
      Say(why, nextPath + " cannot be opened: " + SystemErrorText(openError));
      return {};
    }
    // Checks the descriptor just opened, not the name, so the folder judged is the one the walk
    // enters.
    if (::fstat(next.Get(), &st) != 0) {
      Say(why, nextPath + " cannot be read: " + SystemErrorText(errno));
      return {};
    }
    if (const std::string fault = FolderFault(st, nextPath, owner); !fault.empty()) {
      Say(why, fault);
      return {};
    }
    current = std::move(next);
    currentPath = nextPath;
  }
  return current;
}

TFd MakeFolder(int parent, const std::string& parentPath, const std::string& name,
               const TFolderRule& rule, std::string* why) {
  const std::string path = parentPath + name + "/";
  // The sticky bit is left to the fchmod below. An existing entry (EEXIST) is no failure yet: it
  // goes through the same open and checks as a new one.
  const bool made = ::mkdirat(parent, name.c_str(), rule.Mode & 0777) == 0;
  if (!made && errno != EEXIST) {
    Say(why, path + " cannot be created: " + SystemErrorText(errno));
    return {};
  }
  TFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    Say(why, errno == ELOOP || errno == ENOTDIR ? parentPath + name + " is not a folder but a link or a file"
                                                 : path + " cannot be opened: " + SystemErrorText(errno));
    return {};
  }
  struct stat st {};
  if (::fstat(folder.Get(), &st) != 0) {
    Say(why, path + " cannot be read: " + SystemErrorText(errno));
    return {};
  }
  const uid_t self = ::geteuid();
  const bool ours = st.st_uid == self;
  if (rule.OwnOnly && !ours) {
    Say(why, path + " belongs to another account (" + AccountText(st.st_uid) + ")");
    return {};
  }
  // Our own folder gets the mode it is meant to have (mkdir applied the umask).
  if (ours && (made || (st.st_mode & rule.ForbiddenBits) != 0)) {
    // A new folder gets the full rule mode; an existing one only loses forbidden bits, so 0775
    // under kOwnFolder (022) becomes 0755. The second fstat refreshes `st` for the checks that
    // follow.
    const mode_t mode = made ? rule.Mode : (st.st_mode & 07777 & ~rule.ForbiddenBits);
    if (::fchmod(folder.Get(), mode) != 0 || ::fstat(folder.Get(), &st) != 0) {
      Say(why, path + " cannot be given its mode: " + SystemErrorText(errno));
      return {};
    }
  }
  // Rules without OwnOnly rely on this to refuse a folder of an account other than this one or
  // root.
  if (const std::string fault = FolderFault(st, path, self); !fault.empty()) {
    Say(why, fault);
    return {};
  }
  if ((st.st_mode & rule.ForbiddenBits) != 0) {
    Say(why, path + " is open to other accounts");
    return {};
  }
  return folder;
}

std::string PrivateFolder(std::string* notes) {
  const std::string uid = std::to_string(::geteuid());
  if (const std::string runtime = EnvFolder("XDG_RUNTIME_DIR"); !runtime.empty())
    if (std::string f = PrivateIn(runtime, "quillora-http", true, notes); !f.empty()) return f;
  std::string temp = EnvFolder("TMPDIR");
  if (temp.empty()) temp = "/tmp/";
  // The uid in the name keeps accounts sharing one temporary folder from colliding.
  if (std::string f = PrivateIn(temp, "quillora-http-" + uid, false, notes); !f.empty()) return f;
  std::string cache = EnvFolder("XDG_CACHE_HOME");
  if (cache.empty()) {
    const std::string home = EnvFolder("HOME");
    if (home.empty()) return {};
    cache = home + ".cache/";
  }
  // The user's cache folder is made when missing, never re-moded.
  constexpr TFolderRule kCache{0700, true, 0};
  const std::string parent = ParentOf(cache);
  // Cuts the last component without its slash: "/home/u/.cache/" has 15 characters and its parent
  // 8, so 6 remain, ".cache".
  const std::string name = cache.substr(parent.size(), cache.size() - parent.size() - 1);
  std::string why;
  TFd parentFd = OpenTrustedFolder(parent, ::geteuid(), &why);
  // Only the folder's existence and checks matter here; the descriptor closes at once and
  // PrivateIn walks the path again.
  if (!parentFd || !MakeFolder(parentFd.Get(), parent, name, kCache, &why)) {
    if (notes) *notes += why + "; not used for this account's private files\n";
    return {};
  }
  return PrivateIn(cache, "quillora-http", false, notes);
}
