#pragma once
// Folders that other accounts of the machine can reach first: the shared
// session folder below /tmp (or $QUILLORA_DATA_DIR), and the private folder
// of this account for what nobody else may touch (the instance block, and
// session files when the shared folder cannot be trusted).
//
// Another account may have made any part of such a path, or planted a link in
// it. A folder is trusted for account `owner` when every folder on the way
// from "/" is owned by `owner` or root and, when its group or other accounts
// may write it, sticky (then nobody removes or renames what `owner` put
// there). A link on the way is followed only when `owner` or root made it.
// Callers open the files inside through the returned descriptor (openat), so
// nothing can be swapped under them between the check and the use.
//
// Threads: stateless; any thread.
#include <sys/types.h>

#include <string>

// An open descriptor, closed with the object. Movable, not copyable.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd();
  TFd(TFd&& other) noexcept : FFd(other.Release()) {}
  TFd& operator=(TFd&& other) noexcept;
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int Get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }
  int Release();

 private:
  int FFd = -1;
};

// Opens the existing folder `path` (absolute) when it is trusted for `owner`.
// Otherwise an empty descriptor, and `why` (when given) says which folder on
// the way failed and how, e.g. "/tmp/Quillora/ belongs to another account
// (uid 65534, nobody)".
TFd OpenTrustedFolder(const std::string& path, uid_t owner, std::string* why = nullptr);

// How MakeFolder treats folder `name` inside an open trusted folder.
struct TFolderRule {
  mode_t Mode;         // made with exactly this mode (the umask is undone)
  bool OwnOnly;        // it must belong to this account itself, root will not do
  mode_t ForbiddenBits;  // permission bits it may not have; this account's own
                         // folder gets them cleared, another's is refused
};

// The shared session folders: every account may create files, only a file's
// owner removes it.
inline constexpr TFolderRule kSharedFolder{01777, false, 0};
// A folder only this account writes, which others may read (its session files).
inline constexpr TFolderRule kOwnFolder{0755, true, 022};
// A folder nobody else may enter (the instance block).
inline constexpr TFolderRule kPrivateFolder{0700, true, 077};

// Opens folder `name` (one component) of the trusted folder `parent`, whose
// path is `parentPath` (with trailing "/"), creating it when missing. A link
// of that name is never followed. Empty with `why` set when it is refused: not
// a folder, owned by another account, open to others where the rule forbids.
TFd MakeFolder(int parent, const std::string& parentPath, const std::string& name,
               const TFolderRule& rule, std::string* why = nullptr);

// The private folder of this account, with trailing "/", created when
// missing: "$XDG_RUNTIME_DIR/quillora-http/" when that folder is the user's
// (owned by them, mode 0700), else "${TMPDIR:-/tmp}/quillora-http-<uid>/",
// else "${XDG_CACHE_HOME:-$HOME/.cache}/quillora-http/". A place another
// account made first, or that others may enter, is passed over; `notes` (when
// given) gets one line for each such place. "" when none of them will do.
std::string PrivateFolder(std::string* notes = nullptr);

// "uid <n>, <login name>" or "uid <n>" when the system knows no name.
std::string AccountText(uid_t uid);
