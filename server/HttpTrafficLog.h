#pragma once
// THttpTrafficLog: the raw traffic log ("http.log") of one activation. Every
// entry is one line ended by CR LF:
//   <peer address:port> Stat <time> <state>
//   <peer address:port> Recv <time> (<n> bytes) <data>
//   <peer address:port> Sent <time> (<n> bytes) <data>
// <n> counts the bytes the entry shows: for received data, after masking,
// so a secret's length is not given away.
// <time> is dd/mm/yyyy hh:nn:ss:zzz (local time). <data> are the bytes as they
// passed, with secrets masked in received data, written so that every byte can
// be read back: "\\" for a backslash, "\r", "\n", "\t", and "\xHH" for the other
// control bytes; all other bytes are written as they are.
//
// With a size cap, a line that would take the file beyond it first moves the
// file to "<name>.1" (replacing the older one) and starts a new file, so the
// log never holds more than about twice the cap.
//
// Threads: written by every connection thread; FLock serialises the file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

class THttpTrafficLog {
 public:
  // Opens nothing yet: the file is opened for appending by the first entry.
  // `maxBytes` 0: no cap.
  explicit THttpTrafficLog(std::string fileName, uint64_t maxBytes = 0)
      : FFileName(std::move(fileName)), FMaxBytes(maxBytes) {}
  // Closes the file.
  ~THttpTrafficLog() = default;
  THttpTrafficLog(const THttpTrafficLog&) = delete;
  THttpTrafficLog& operator=(const THttpTrafficLog&) = delete;

  const std::string& FileName() const { return FFileName; }

  // The entries; `peer` is "address:port". Throw std::runtime_error when the
  // file cannot be opened or written.
  void Stat(const std::string& peer, const std::string& state);
  // `shown`: what the log shows of the bytes received (secrets masked).
  void Recv(const std::string& peer, const std::string& shown);
  void Sent(const std::string& peer, const char* data, std::size_t count);
  // One line with the text as given.
  void Write(const std::string& text);

  // The escaped form of bytes described above.
  static std::string Escape(const char* data, std::size_t size);

 private:
  void Entry(const std::string& peer, const char* kind, const std::string& rest);
  void WriteLine(const std::string& line);
  void Open();

  const std::string FFileName;
  const uint64_t FMaxBytes;
  std::mutex FLock;  // guards FFile (its opening, rotation and every write) and FSize
  std::ofstream FFile;
  uint64_t FSize = 0;  // bytes in the open file
};
