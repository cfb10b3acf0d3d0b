#include "server/HttpTrafficLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "server/LogText.h"

std::string THttpTrafficLog::Escape(const char* data, std::size_t size) {
  std::string out;
  out.reserve(size + size / 8);
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Byte 0x01 becomes the four characters \x01, which with the terminator fill buf. Bytes
        // from 0x80 up pass unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

void THttpTrafficLog::Stat(const std::string& peer, const std::string& state) {
  Entry(peer, "Stat ", state);
}

void THttpTrafficLog::Recv(const std::string& peer, const std::string& shown) {
  Entry(peer, "Recv ", "(" + std::to_string(shown.size()) + " bytes) " + Escape(shown.data(), shown.size()));
}

void THttpTrafficLog::Sent(const std::string& peer, const char* data, std::size_t count) {
  Entry(peer, "Sent ", "(" + std::to_string(count) + " bytes) " + Escape(data, count));
}

void THttpTrafficLog::Write(const std::string& text) { WriteLine(text); }

void THttpTrafficLog::Entry(const std::string& peer, const char* kind, const std::string& rest) {
  WriteLine(peer + " " + kind + EntryTimeStamp(std::chrono::system_clock::now()) + " " + rest);
}

void THttpTrafficLog::Open() {
  // The traffic holds what pages sent: readable by this user only.
  const int fd = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st {};
  // Appending continues an existing file, so its present size has to count towards the cap.
  FSize = fd >= 0 && ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  if (fd >= 0) ::close(fd);
  FFile.open(FFileName, std::ios::binary | std::ios::app);
  if (!FFile) throw std::runtime_error("Cannot open log file \"" + FFileName + "\"");
}

void THttpTrafficLog::WriteLine(const std::string& line) {
  std::lock_guard lock(FLock);
  if (!FFile.is_open()) Open();
  const uint64_t size = line.size() + 2;
  // The 2 added above is the CR LF. With a cap of 100 and 90 bytes written, a line of 8 still fits
  // and one of 9 rotates. An empty file is never rotated, so a line longer than the cap is written
  // whole.
  if (FMaxBytes > 0 && FSize > 0 && FSize + size > FMaxBytes) {
    // Closed before the rename, as an open stream would follow the file to its new name. If the
    // rename fails, the next entry opens the log again.
    FFile.close();
    const std::string older = FFileName + ".1";
    if (std::rename(FFileName.c_str(), older.c_str()) != 0)
      throw std::runtime_error("Cannot move log file \"" + FFileName + "\" to \"" + older + "\"");
    Open();
  }
  FFile.write(line.data(), std::streamsize(line.size()));
  FFile.write("\r\n", 2);
  FFile.flush();
  FSize += size;
  if (!FFile) {
    // Without this the stream would stay in its failed state and refuse every later entry.
    FFile.clear();
    throw std::runtime_error("Cannot write log file \"" + FFileName + "\"");
  }
}
