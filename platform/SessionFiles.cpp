#include "platform/SessionFiles.h"

#include "common/FileIO.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/Convert.h"
#include "common/HttpTypes.h"
#include "common/Paths.h"

namespace {

// A reader tests for staleness by taking a shared lock for an instant; a
// creator that meets it retries this many times before calling the file in use.
constexpr int kLockAttempts = 50;
constexpr auto kLockRetryPause = std::chrono::milliseconds(2);

bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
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

}  // namespace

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

TSessionFile::TSessionFile(std::string path, int fd) : FPath(std::move(path)), FFd(fd) {}

TSessionFile::~TSessionFile() {
  // Remove while still locked, so nobody meets our file unlocked and takes it.
  if (SameFile(FFd, FPath)) ::unlink(FPath.c_str());
  ::close(FFd);
}

std::unique_ptr<TSessionFile> CreateSessionFile(const std::string& path, const std::string& text) {
  // A few rounds: the file we opened may be removed by its stopping holder
  // before we get its lock; then we start over with a fresh file.
  for (int round = 0; round < 3; ++round) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    if (!LockExclusive(fd)) {
      ::close(fd);
      return nullptr;
    }
    if (!SameFile(fd, path)) {
      ::close(fd);
      continue;
    }
    auto file = std::unique_ptr<TSessionFile>(new TSessionFile(path, fd));
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0644) != 0 || !WriteAll(fd, text) ||
        ::fsync(fd) != 0) {
      return nullptr;  // the destructor removes the half-written file
    }
    return file;
  }
  return nullptr;
}

std::string ReadSharedFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  // Getting a shared lock means no instance holds the file: it is stale.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    return {};
  }
  if (errno != EWOULDBLOCK) {
    ::close(fd);
    return {};
  }
  if (!ReadFd(fd, text)) text.clear();
  ::close(fd);
  return text;
}
