#pragma once
// Session files: the file in which a per-session instance announces its ports
// ("http=<port>\r\nhttps=<port>\r\n") while its server runs.
//
// The instance holds the file open with an exclusive flock; that lock is the
// "in use" mark. A file nobody holds a lock on was left by an instance that
// ended abnormally: a creator replaces it, a reader treats it as missing.
//
// Threads: the functions are stateless and callable from any thread; one
// TSessionFile belongs to the thread that starts and stops the server.
#include <cstdint>
#include <memory>
#include <string>

// The session id without the characters file names may not hold, + ".ini".
std::string SessionFileName(const std::string& sessionId);

// The content announcing the ports: "http=<httpPort>\r\nhttps=<httpsPort>\r\n".
std::string SessionFileText(int32_t httpPort, int32_t httpsPort);

// The port on the first line of `text` whose name (before "=") equals
// `protocol` ignoring case, read with StrToIntDef; 0 when absent or no number.
// Lines end with CR LF, LF or CR.
int32_t SessionFilePort(const std::string& text, const std::string& protocol);

// An open, locked session file. Its destructor removes the file and then
// releases the lock. Not copyable.
class TSessionFile {
 public:
  ~TSessionFile();
  TSessionFile(const TSessionFile&) = delete;
  TSessionFile& operator=(const TSessionFile&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  friend std::unique_ptr<TSessionFile> CreateSessionFile(const std::string&, const std::string&);
  TSessionFile(std::string path, int fd);

  std::string FPath;
  int FFd;  // owned; carries the exclusive lock
};

// Creates (or replaces a stale) session file, mode 0644, writes the whole text
// and flushes it to disk. Null when the file is held by a running instance or
// cannot be created or written. Symbolic links are not followed, since the
// session folder is writable by every user.
std::unique_ptr<TSessionFile> CreateSessionFile(const std::string& path, const std::string& text);

// The whole content of a session file that a running instance holds; "" when
// the file is missing, stale or cannot be read.
std::string ReadSharedFile(const std::string& path);
