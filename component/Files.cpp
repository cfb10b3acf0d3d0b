/*
 * Reads and replaces whole files, creates folder paths and works out where the component's data
 * lives. Failures in reading, writing and folder creation surface as EOleException with the path
 * in the message. A write goes to a temporary neighbour first and takes the final name only when
 * complete.
 */
#include "component/Files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Paths.h"
#include "common/SystemError.h"

namespace {
// Reads errno, so call it before any other system call can change it.
std::string OsError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + SystemErrorText(errno);
}
}  // namespace

TqlxBytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EOleException("Cannot read the file " + path);
  TqlxBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EOleException("Cannot read the file " + path);
  return bytes;
}

// The temporary file shares the target's folder, which keeps the rename within one file system and
// atomic: readers see the old content or the new, never a part.
void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = path + ".~" + std::to_string(random() % 1000000000ULL);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already taken is worth another random try; other errors would repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw EOleException(OsError("Cannot create", path));
  // open() applies the umask; the mode must hold exactly.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // A write may be partial: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
    if (ok) done += std::size_t(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Captured before close and unlink, which may overwrite errno.
  const std::string failure = ok ? "" : OsError("Cannot write", path);
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return;
  const std::string message = ok ? OsError("Cannot replace", path) : failure;
  ::unlink(temp.c_str());
  throw EOleException(message);
}

void MakeFolders(const std::string& folder, mode_t mode) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || DirectoryExists(path)) return;
  const auto slash = path.rfind('/');
  // Parents come first: for /a/b/c with only /a present, the recursion stops at /a, then makes
  // /a/b and /a/b/c.
  if (slash != std::string::npos && slash > 0) MakeFolders(path.substr(0, slash), mode);
  // EEXIST is accepted because another process may create the folder after the check above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw EOleException(OsError("Cannot create the folder", path));
}

std::string DefaultComponentDataFolder() {
  std::string base;
  // A relative XDG_DATA_HOME is ignored, as if unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = ::getpwuid(::geteuid());
      home = pw ? pw->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.local/share";
  }
  return NormalizeFolder(base) + "Quillora/component/";
}
