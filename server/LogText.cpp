/*
 * Formats local times for the logs and appends text to log files. The three stamp functions share
 * Local, which splits a time point into calendar fields and milliseconds. AppendLogLines opens and
 * closes the file on each call, so it keeps no state between calls; its failures leave through
 * Fail as exceptions.
 */
#include "common/SystemError.h"
#include "server/LogText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {
struct TLocalTime {
  std::tm Tm{};
  int Millis = 0;
};

TLocalTime Local(std::chrono::system_clock::time_point t) {
  TLocalTime out;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  localtime_r(&secs, &out.Tm);
  // The calendar fields stop at whole seconds, so the milliseconds come from what is left over:
  // 12.3459 s gives 345, cut off and not rounded.
  const auto sinceSecond = t - std::chrono::system_clock::from_time_t(secs);
  out.Millis = int(std::chrono::duration_cast<std::chrono::milliseconds>(sinceSecond).count());
  if (out.Millis < 0) out.Millis = 0;  // to_time_t rounded up
  return out;
}

// Reads errno, so call it directly after the failed system call, before another one can overwrite
// it.
[[noreturn]] void Fail(const std::string& fileName, const char* what) {
  throw std::runtime_error(std::string(what) + " \"" + fileName + "\": " + SystemErrorText(errno));
}

// Closes the descriptor on every way out.
struct TFd {
  int Fd;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};
}  // namespace

std::string RequestTimeStamp(std::chrono::system_clock::time_point t) {
  const TLocalTime l = Local(t);
  char buf[64];
  // tm_mon counts from 0 and tm_year from 1900: 2 and 124 print as 03 and 2024.
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", l.Tm.tm_mday, l.Tm.tm_mon + 1,
                l.Tm.tm_year + 1900, l.Tm.tm_hour, l.Tm.tm_min, l.Tm.tm_sec);
  return buf;
}

std::string LineTimePrefix(std::chrono::system_clock::time_point t) {
  const TLocalTime l = Local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d:%03d] ", l.Tm.tm_hour, l.Tm.tm_min, l.Tm.tm_sec,
                l.Millis);
  return buf;
}

std::string EntryTimeStamp(std::chrono::system_clock::time_point t) {
  const TLocalTime l = Local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d:%03d", l.Tm.tm_mday, l.Tm.tm_mon + 1,
                l.Tm.tm_year + 1900, l.Tm.tm_hour, l.Tm.tm_min, l.Tm.tm_sec, l.Millis);
  return buf;
}

void AppendLogLines(const std::string& fileName, const std::string& lines) {
  // Reading is needed too, for the look at the last byte below. O_APPEND puts each write at the
  // current end of the file, even if another writer has extended it meanwhile.
  TFd fd{::open(fileName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
  if (fd.Fd < 0) Fail(fileName, "Cannot open log file");
  struct stat st {};
  if (::fstat(fd.Fd, &st) != 0) Fail(fileName, "Cannot read log file");
  std::string bytes;
  // An empty or new file has no last byte to check and gets no line end in front.
  if (st.st_size > 0) {
    char last = 0;
    if (::pread(fd.Fd, &last, 1, st.st_size - 1) != 1) Fail(fileName, "Cannot read log file");
    // Read back as lines, an unfinished last line is written out with its line end.
    if (last != '\n') bytes = "\r\n";
  }
  bytes += lines;
  std::size_t done = 0;
  // write may take only part of the bytes; the next round continues after those already written.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.Fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(fileName, "Cannot write log file");
    }
    done += std::size_t(n);
  }
}
