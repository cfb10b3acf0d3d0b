/*
 * Replaces a file's content through a temporary file and a rename, and reads files whole. The
 * write keeps a fixed order: create, set permissions, write, sync, close, rename. A TTempFile
 * guards it, so a failure at any step after the creation removes the temporary file.
 */
#include "common/SystemError.h"
#include "platform/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error(what + " \"" + path + "\": " + SystemErrorText(error));
}

// Closes the descriptor and removes the temporary file unless released.
class TTempFile {
 public:
  TTempFile(int fd, std::string path) : FFd(fd), FPath(std::move(path)) {}
  ~TTempFile() {
    if (FFd >= 0) ::close(FFd);
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }
  // Closes the descriptor, reporting a failed close (the last write error).
  int Close() {
    int rc = ::close(FFd);
    // Keeps the destructor from closing the number again, when another thread may already have
    // been given it.
    FFd = -1;
    return rc;
  }
  void Keep() { FPath.clear(); }

 private:
  int FFd;
  std::string FPath;
};
}  // namespace

void WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
  // Same folder, hence normally the same file system, which rename needs to replace the target in
  // one step.
  std::string tmpl = path + ".~XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp creates the file 0600, so a secret is never readable by others.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) Fail("Cannot create a file beside", path, errno);
  TTempFile temp(fd, name.data());
  if (::fchmod(fd, mode) != 0) Fail("Cannot set the permissions of", path, errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // May take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot write", path, errno);
    p += n;
    left -= std::size_t(n);
  }
  // Without it a power loss after the rename could leave the target's name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) Fail("Cannot write", path, errno);
  if (temp.Close() != 0) Fail("Cannot write", path, errno);
  if (::rename(temp.Path().c_str(), path.c_str()) != 0) Fail("Cannot replace", path, errno);
  temp.Keep();
}

std::string ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("Cannot open file", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      Fail("Cannot read file", path, e);
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}
