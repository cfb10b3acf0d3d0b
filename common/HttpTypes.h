#pragma once
// The server's own request and response types. The HTTP engine (Asio) stays
// behind them: the router, the runners and the bridge's commands see only these,
// so they can be driven without sockets.
//
// Threads: one TRequest/TResponse pair belongs to one request; it is used by
// one thread at a time (a deferred request moves to another).
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

class THTTPSessionBase;

// An ordered list of name/value pairs whose names compare ignoring ASCII case.
// Used for headers and for decoded parameters; the first entry of a name wins.
class TNameValueList {
 public:
  using Item = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces the value of the first entry with this name, or adds one.
  void Set(std::string_view name, std::string value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const;
  // The value of the first entry with this name; `def` when there is none.
  std::string Get(std::string_view name, const std::string& def = {}) const;
  // The same without a copy: null when there is none; valid until the list changes.
  const std::string* Find(std::string_view name) const;
  const std::vector<Item>& Items() const { return FItems; }
  bool Empty() const { return FItems.empty(); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<Item> FItems;
};

// ASCII case-insensitive comparisons used all over the server.
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view text);
std::string LowerCase(std::string s);

// Where the connection of a request came from and arrived.
struct TConnectionInfo {
  std::string RemoteAddr;  // "127.0.0.1" or "::1"
  uint16_t RemotePort = 0;
  std::string LocalAddr;
  uint16_t LocalPort = 0;
  bool Secure = false;  // TLS on this connection
  // The account owning the peer's socket, when the peer check looked it up
  // (a peer on this machine, AllowOtherUsers off); empty otherwise.
  std::optional<uid_t> PeerUid;
  // The peer belongs to another account than the server's user and root:
  // only what the server opens to other accounts reaches the router
  // (THTTPServerBase::OpenToOtherAccounts), and PeerUid names the account.
  bool OtherAccount = false;
};

// A file opened once for a reply, with what fstat told of it, so that the
// decisions about it and the sending need no further look-up. Closed with
// its last holder.
// Fd may be shared with other holders: it is read at explicit offsets only.
class TOpenFile {
 public:
  // Never blocks (a named pipe is not waited for). A file that exists but
  // cannot be read is Regular with Fd < 0.
  explicit TOpenFile(std::string name);
  // The same file as `opened` (opened earlier, held open by it), with what
  // stat told of it just now.
  TOpenFile(std::string name, std::shared_ptr<const TOpenFile> opened, const struct stat& now);
  ~TOpenFile();
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;

  const std::string Name;
  int Fd = -1;
  bool Regular = false;  // a regular file
  int64_t Size = 0;
  std::chrono::system_clock::time_point Modified;  // as FileTime gives it
  // Which file it is and when its inode last changed, as fstat told.
  dev_t Device = 0;
  ino_t Inode = 0;
  timespec Changed{};
  // Stored by "/upload" (common/UploadMark.h), as the open descriptor tells.
  bool Uploaded = false;

 private:
  void Take(const struct stat& st);
  std::shared_ptr<const TOpenFile> FOpened;  // the owner of Fd, when not this
};

class TRequest {
 public:
  std::string Method;       // as sent: "GET", "POST", ...
  std::string URI;          // the request target as sent
  std::string Document;     // the path, percent-decoded, always beginning with "/"
  std::string QueryString;  // the raw query after "?", not decoded
  std::string Version;      // "HTTP/1.1"
  TNameValueList Headers;   // raw request headers in arrival order
  std::string ContentType;  // the Content-Type header, empty when absent
  int64_t ContentLength = -1;  // -1 when the request gives none
  // The raw url-encoded form body, when the content type is
  // application/x-www-form-urlencoded (already read from Body); empty otherwise.
  std::string FormParams;
  // Decoded parameters: the form fields first, then the query.
  TNameValueList Params;
  TConnectionInfo Connection;
  THTTPSessionBase* Session = nullptr;  // null while sessions are off
  // The file the engine opened already while it looked at the request; null when none.
  std::shared_ptr<const TOpenFile> OpenedFile;

  // The body as it arrives; not owned, valid during the request. Empty stream
  // once FormParams has been read from it.
  std::istream* Body = nullptr;

  std::string Host() const { return Headers.Get("Host"); }
  // The raw headers as "Name: value" lines, each ended by CR LF.
  std::string RawHeaders() const;
};

// Bytes kept alive by whoever holds Owner: a body of them is sent without a
// copy, and the sender keeps Owner until the last byte is out.
struct THeldBytes {
  std::shared_ptr<const void> Owner;  // null: no such body
  const char* Data = nullptr;
  std::size_t Size = 0;
  // The same bytes from offset 0 of a file nobody can change (a sealed memory
  // file, kept open by Owner), which a plain connection sends with sendfile;
  // -1 when there is none.
  int Fd = -1;
};

// What the engine side does with a response. Implemented by the engine adapter
// and by test doubles.
class TResponseChannel {
 public:
  virtual ~TResponseChannel() = default;
  // Sends the status line and the headers of `r` and returns the stream the body
  // goes to (a stream that discards for HEAD requests).
  virtual std::ostream& SendHeaders(class TResponse& r) = 0;
  // False for HEAD requests: the body is then not produced at all.
  virtual bool BodyWanted() const { return true; }
  // See TResponse::Defer. Null: this channel cannot wait.
  virtual std::function<void(std::function<void()>)> Defer() { return nullptr; }
  // Sends `length` bytes of the open file `fd`, from its start, as the body
  // after the headers. False when this channel cannot; the caller copies them.
  virtual bool SendFile(int fd, int64_t length) { return false; }
  // Sends the held bytes as the body after the headers, keeping them alive
  // as long as it needs them. False when this channel cannot; the caller then
  // writes them to the body stream.
  virtual bool SendHeld(const THeldBytes& bytes) { return false; }
  // See TResponse::EventLoop and TResponse::RunBlocking.
  virtual boost::asio::io_context* EventLoop() { return nullptr; }
  virtual bool RunBlocking(std::function<void()> job) { return false; }
};

// A reply head that may not go on the wire (see TResponse::WriteHeader).
class EBadReplyHead : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TResponse {
 public:
  explicit TResponse(TResponseChannel* channel = nullptr) : FChannel(channel) {}

  int ResponseNo = 200;
  std::string ResponseText;  // reason phrase; empty gives the standard one
  std::string ContentType;   // text/* types get "; charset=ISO-8859-1" when sent
  // Files and the output of programs and modules carry their own encoding:
  // their type goes out exactly as the table or the program gave it.
  bool TypeAsGiven = false;
  std::string ContentText;   // the body, unless ContentStream, ContentHeld or ServeFileName is set
  std::unique_ptr<std::istream> ContentStream;
  // A body shared with its owner (a memory item), sent from its own bytes.
  THeldBytes ContentHeld;
  int64_t ContentLength = -1;  // -1: taken from the text, the stream or the file
  std::string ContentDisposition;
  std::string Location;
  TNameValueList CustomHeaders;
  std::optional<std::chrono::system_clock::time_point> Date;
  std::optional<std::chrono::system_clock::time_point> LastModified;
  bool CloseConnection = false;
  // A file the engine sends as the body, with its size as the length and the
  // MIME type of its name when ContentType is empty.
  std::string ServeFileName;
  // ServeFileName opened already; null: it is opened when sent.
  std::shared_ptr<const TOpenFile> ServeFile;
  // Set by a deferring handler before it calls the continuation: the rest
  // only writes a small reply held in memory, so the engine may run it on its
  // I/O thread rather than a request thread.
  bool RestIsSmall = false;
  // Fills ContentType from the file name when the engine sends a file.
  std::function<std::string(const std::string&)> MimeTypeOf;

  // Sends the status line and the headers now; the body then goes to Stream().
  // Whoever filled the head (a handler, a program, a module), it goes out
  // only when it is well-formed: a status from 100 to 599, header names that
  // are tokens, no line break or other control character in the reason or any
  // value. Otherwise throws EBadReplyHead and nothing is sent, so the caller's
  // guard can still answer 500.
  void WriteHeader();
  // Sends whatever has not been sent yet: the headers, then the text, the
  // stream or the file. Calling it again does nothing.
  void WriteContent();
  bool HeaderHasBeenWritten() const { return FBodyStream != nullptr; }
  bool HasBeenWritten() const { return FContentWritten; }
  // The body stream after WriteHeader.
  std::ostream& Stream();
  // Lets a handler give its thread back while the request waits for another
  // thread (the component's): request and response stay alive after the
  // handler returns, and the request ends only once the returned function has
  // been called (from any thread, once) with the rest of the work, which the
  // engine runs on a thread of its own before finishing the reply. The handler
  // then touches neither request nor response any more. Null when the channel
  // cannot wait: the handler does everything in place.
  std::function<void(std::function<void()>)> Defer() { return FChannel ? FChannel->Defer() : nullptr; }
  // For a deferred handler that waits on descriptors of its own (a child's
  // pipes) without holding a thread: the engine's I/O event loop, where its
  // waits and handlers run (they must never block), and a way to run a step
  // that may block (reading the body, writing the reply) on the request pool.
  // Null and false when the channel has neither: the handler waits in place.
  boost::asio::io_context* EventLoop() { return FChannel ? FChannel->EventLoop() : nullptr; }
  bool RunBlocking(std::function<void()> job) { return FChannel && FChannel->RunBlocking(std::move(job)); }

  // The body a status without content gets: a minimal HTML page.
  static std::string DefaultBody(int status, const std::string& reason);
  static std::string StandardReason(int status);
  // The content type as it goes on the wire (charset added to the server's
  // own text types).
  std::string WireContentType() const;

 private:
  TResponseChannel* FChannel;
  std::ostream* FBodyStream = nullptr;
  bool FContentWritten = false;
};
