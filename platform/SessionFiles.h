#pragma once
// Session files: the file in which a per-session instance announces its ports
// ("http=<port>\r\nhttps=<port>\r\n") while its server runs.
//
// The instance holds the file open with an exclusive flock; that lock is the
// "in use" mark. A file nobody holds a lock on was left by an instance that
// ended abnormally: a creator replaces it, a reader treats it as missing.
//
// Every account writes into the shared session folder, so another account
// may have made the folder, planted a link or claimed a name first. Files are
// opened through descriptors of trusted folders (platform/SharedFolder.h),
// never through a link, and a file counts only for the account that owns it:
// a reader names the account whose instance it looks for. Where the shared
// folder cannot be trusted, or another account holds the name, an account's
// instance writes into a folder of its own beside it instead (SessionFolders).
//
// Threads: the functions are stateless and callable from any thread; one
// TSessionFile belongs to the thread that starts and stops the server.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SharedFolder.h"

// The session id without the characters file names may not hold, + ".ini".
std::string SessionFileName(const std::string& sessionId);

// The content announcing the ports: "http=<httpPort>\r\nhttps=<httpsPort>\r\n".
std::string SessionFileText(int32_t httpPort, int32_t httpsPort);

// The port on the first line of `text` whose name (before "=") equals
// `protocol` ignoring case, read with StrToIntDef; 0 when absent or no number.
// Lines end with CR LF, LF or CR.
int32_t SessionFilePort(const std::string& text, const std::string& protocol);

// The folders in which instances of account `owner` put their session files,
// in the order they try them: the shared folder `sharedFolder` (with trailing
// "/", normally "<data>/Quillora/qlhttp/"); the account's own folder
// "Quillora-<uid>/" beside the shared folder's parent (others may read it, so
// pages of that account can still be sent to its instances); and, when
// `owner` is this account, its private folder (PrivateFolder).
std::vector<std::string> SessionFolders(const std::string& sharedFolder, uid_t owner);

// Makes the shared folder (the last two components of `sharedFolder`, mode
// 1777, created when missing) and says why it cannot be trusted for this
// account: "" when it can.
std::string PrepareSharedSessionFolder(const std::string& sharedFolder);

// An open, locked session file. Its destructor removes the file and then
// releases the lock. Not copyable.
class TSessionFile {
 public:
  ~TSessionFile();
  TSessionFile(const TSessionFile&) = delete;
  TSessionFile& operator=(const TSessionFile&) = delete;

  // The folder's path + the file name.
  const std::string& Path() const { return FPath; }

 private:
  friend class TSessionFileMaker;
  TSessionFile(std::string path, TFd folder, std::string name, TFd file);

  std::string FPath;
  TFd FFolder;  // the trusted folder the file lies in
  std::string FName;
  TFd FFile;  // carries the exclusive lock
};

// Why CreateSessionFile gave no file.
enum class TSessionRefusal {
  None,
  InUse,       // a running instance of this account holds the name
  NoPlace,     // no folder takes the file (every one refused, or writing failed)
};

// Creates (or replaces a stale one of its own) the session file `fileName` in
// the first of `folders` that takes it, mode 0644, writes the whole text and
// flushes it to disk. A folder that is not trusted, or where the name is a
// link or belongs to another account, is passed over: `notes` (when given)
// gets a line for each. Null when a running instance of this account holds
// the name in any of the folders, or when no folder takes the file;
// `refusal` (when given) says which.
std::unique_ptr<TSessionFile> CreateSessionFile(const std::vector<std::string>& folders,
                                                const std::string& fileName, const std::string& text,
                                                std::string* notes = nullptr,
                                                TSessionRefusal* refusal = nullptr);

// CreateSessionFile for the one path `path` (its folder and file name).
std::unique_ptr<TSessionFile> CreateSessionFile(const std::string& path, const std::string& text);

// The whole content of session file `fileName` that a running instance of
// account `owner` holds, from the first of `folders` where there is one; ""
// when there is none. A folder counts only when trusted for `owner`, a file
// only when it is a regular file of `owner` (never a link).
std::string ReadSessionFile(const std::vector<std::string>& folders, const std::string& fileName,
                            uid_t owner);

// ReadSessionFile for the one path `path`, expecting `owner` (this account
// unless told).
std::string ReadSharedFile(const std::string& path, uid_t owner);
std::string ReadSharedFile(const std::string& path);
