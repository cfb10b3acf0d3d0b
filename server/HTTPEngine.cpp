#include "server/HTTPEngine.h"

#include <poll.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include <Poco/Exception.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "certs/TlsRecordBuffer.h"
#include "common/Convert.h"
#include "common/SystemError.h"
#include "common/Text.h"
#include "server/HTTPServerBase.h"
#include "server/HTTPSessionBase.h"
#include "server/HttpTrafficLog.h"
#include "server/LocalPeer.h"
#include "server/OpenFileCache.h"
#include "server/Params.h"
#include "server/RequestHead.h"
#include "server/SecretMask.h"
#include "server/SessionList.h"
#include "server/WorkPool.h"

namespace {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Time-outs of a connection: for the first request and each block of a body,
// for an idle keep-alive connection, and for the last bytes a closing
// connection still reads. Replies use the settings' SendTimeOut.
constexpr auto kRequestTimeout = 60s;
constexpr auto kLingerTimeout = 2s;
// How long accepting rests when the process has no descriptor left.
constexpr auto kAcceptPause = 100ms;
// Largest url-encoded form body read into the parameters; larger bodies are
// refused rather than held in memory.
constexpr std::size_t kMaxFormBody = 16 * 1024 * 1024;
// After a reply, at most this much of a body the handler left unread is read
// and dropped to keep the connection; a longer rest closes it.
constexpr std::size_t kMaxDiscardedBody = 256 * 1024;
// A chunked body's framing is checked this far before its request runs.
constexpr std::size_t kChunkCheckBound = 256 * 1024;
// A large read of a body wakes for at most this much at a time.
constexpr std::size_t kBodyLowWater = 256 * 1024;
constexpr std::size_t kReadBlock = 16 * 1024;
constexpr std::size_t kReplyBuffer = 64 * 1024;
constexpr std::size_t kSmallReply = 4096;
// At most this many pieces go into one write of queued reply bytes.
constexpr std::size_t kMaxWritePieces = 16;
// Largest piece one sendfile call is asked for.
constexpr std::size_t kSendFileBlock = std::size_t(1) << 30;
// TLS records sealed before they are sent, at most: a send carries many.
constexpr std::size_t kTlsSendBlock = 256 * 1024;
// Room for the TLS records of `bytes` (their overhead is under 1%), at most
// one block, so a small reply does not take a large block.
constexpr std::size_t TlsRecordRoom(std::size_t bytes) { return std::min(kTlsSendBlock, bytes + bytes / 64); }

// The pieces of one write, without a heap allocation: a reply's head and body
// and their framing, or the queued pieces of a drain.
class TBuffers {
 public:
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  static constexpr std::size_t kCapacity = kMaxWritePieces;

  TBuffers() = default;
  TBuffers(std::initializer_list<asio::const_buffer> pieces) {
    for (const auto& b : pieces) push_back(b);
  }
  void push_back(const asio::const_buffer& b) { FItems[FCount++] = b; }
  const_iterator begin() const { return FItems; }
  const_iterator end() const { return FItems + FCount; }
  std::size_t size() const { return FCount; }
  bool empty() const { return FCount == 0; }

 private:
  asio::const_buffer FItems[kCapacity];
  std::size_t FCount = 0;
};

class EBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string ErrorTextOf(const std::exception& e) {
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
  return e.what();
}

// The connection failed under a request: nothing more can be sent on it.
class EConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decoded path of a request target, with the query string, when asked for,
// beside it; a target the engine cannot decode is a bad request.
std::string DocumentOf(const std::string& uri, std::string* query) {
  std::string document;
  if (auto e = TargetDocument(uri, document, query)) throw EBadRequest(e.Text);
  return document;
}

// The HTTP date of `when`, as a view valid until the thread's next call for
// a different second. Each thread keeps the last two seconds it formatted
// (a reply's Date and a file's Last-Modified), so a busy thread formats a
// date about once a second instead of twice per reply.
std::string_view HttpDate(std::chrono::system_clock::time_point when) {
  struct TSlot {
    std::time_t Second = -1;
    char Text[64] = {};
    std::size_t Size = 0;
  };
  thread_local TSlot slots[2];
  thread_local unsigned older = 0;
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  for (const TSlot& slot : slots)
    if (slot.Second == t) return {slot.Text, slot.Size};
  TSlot& slot = slots[older];
  older ^= 1;
  std::tm tm{};
  gmtime_r(&t, &tm);
  slot.Size = std::strftime(slot.Text, sizeof slot.Text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  slot.Second = t;
  return {slot.Text, slot.Size};
}

// The ids the request's session cookies name, in the order sent.
std::vector<std::string> SessionCookieIds(const TNameValueList& headers) {
  std::vector<std::string> ids;
  for (const auto& [name, value] : headers.Items()) {
    if (!SameText(name, "Cookie")) continue;
    std::size_t start = 0;
    while (start < value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string item = value.substr(start, end - start);
      start = end + 1;
      const std::size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      const std::string n = Trim(item.substr(0, eq));
      std::string v = Trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (n == THTTPEngine::kSessionCookie) ids.push_back(v);
    }
  }
  return ids;
}

// The cores this process may run on (a pinned server gets as many I/O threads
// as it has cores, not as the machine has).
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Each connection costs a descriptor, and a soft limit of 1024 is soon
// reached by clients that only connect: the server takes what it may.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string PeerText(const tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  return (e.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}

class TConnection;
}  // namespace

struct THTTPEngine::TImpl {
  TImpl(THTTPServerBase& owner, TEngineSettings settings) : Owner(owner), Settings(std::move(settings)) {}

  // The files kept open on one loop's thread, and the timer that lets go of
  // them once they are no longer asked for.
  struct TLoopFiles {
    explicit TLoopFiles(asio::io_context& loop) : Purge(loop) {}
    // The loop's thread, after a request opened a file through Cache.
    void Used();
    TOpenFileCache Cache;
    asio::steady_timer Purge;
    bool Armed = false;
  };

  void Accept(std::size_t index);
  // Accept's handler: judges the peer, then refuses it at once or starts
  // its connection.
  void Accepted(std::size_t index, asio::io_context& loop, TLoopFiles& files, tcp::socket socket);
  // A connection of another account takes one of its account's places;
  // false when they are all taken.
  bool JoinOtherAccount(uid_t uid);
  void LeaveOtherAccount(uid_t uid);
  // A peer refused outright gets its 403 at once over plain HTTP (a TLS peer
  // none: there is no HTTP before a handshake), and is closed without
  // reading anything it sent.
  void RefuseAtOnce(tcp::socket& socket, bool secure, const std::string& peer);
  std::size_t NextLoop();
  void Forget(TConnection* c);
  void StopConnections();

  THTTPServerBase& Owner;
  const TEngineSettings Settings;
  std::unique_ptr<ssl::context> Tls;  // constant while open
  // One event loop per I/O thread: a connection's handlers and timers
  // stay on the thread of its loop, so no handler wakes another thread. Made
  // at the first open and kept, so objects made on them never outlive them.
  std::vector<std::unique_ptr<asio::io_context>> Loops;
  std::vector<std::unique_ptr<TLoopFiles>> Files;  // one per loop, made with it
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  std::vector<std::thread> IoThreads;
  std::atomic<std::size_t> NextLoopIndex{0};  // accepted sockets go round the loops
  std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;  // used on the I/O threads once open
  std::vector<bool> AcceptorSecure;
  // One per acceptor, on its loop: a pause before accepting again when the
  // process is out of descriptors.
  std::vector<std::unique_ptr<asio::steady_timer>> AcceptPauses;
  std::vector<int> Ports;
  std::unique_ptr<TSessionList> Sessions;  // while open with sessions on
  std::unique_ptr<TWorkPool> Pool;         // request handlers
  std::atomic<bool> Stopping{false};
  bool Opened = false;

  std::mutex OtherAccountLock;  // guards OtherAccountHeld
  std::unordered_map<uid_t, int> OtherAccountHeld;  // connections held per other account

  std::mutex ConnLock;  // guards Connections
  std::condition_variable ConnGone;
  std::unordered_map<TConnection*, std::weak_ptr<TConnection>> Connections;
};

namespace {
// One accepted connection. The socket (and the TLS stream over it) is used on
// the connection's loop only; a request thread that reads the body or writes
// the reply posts the operation to the loop and waits for its completion.
class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  using TDone = std::function<void(const error_code&, std::size_t)>;

  // `info` comes from the accept, with what the peer check found; a
  // connection of another account holds one of its account's places.
  TConnection(THTTPEngine::TImpl& engine, asio::io_context& loop, THTTPEngine::TImpl::TLoopFiles& files,
              tcp::socket socket, TConnectionInfo info, std::string peerText)
      : FEngine(engine), FLoop(loop), FFiles(files), FExecutor(socket.get_executor()), FTimer(FExecutor),
        FPeer(std::move(peerText)), FInfo(std::move(info)) {
    error_code ec;
    const bool secure = FInfo.Secure;
    socket.set_option(tcp::no_delay(true), ec);
    // Direct sends from request threads must never block on a slow client.
    socket.native_non_blocking(true, ec);
    // A TLS body is read by the request thread through the stream; such a
    // read must give up at once when nothing is there, not wait.
    if (secure) socket.non_blocking(true, ec);
    if (secure) FTls.emplace(std::move(socket), *engine.Tls);
    else FPlain.emplace(std::move(socket));
  }
  ~TConnection() {
    if (FInfo.OtherAccount && FInfo.PeerUid) FEngine.LeaveOtherAccount(*FInfo.PeerUid);
    FEngine.Forget(this);
  }

  // The event loop whose thread runs this connection's handlers.
  asio::io_context& Loop() const { return FLoop; }
  const asio::any_io_executor& Executor() const { return FExecutor; }

  // On the connection's loop, right after the accept.
  void Start() {
    LogStat(FInfo.Secure ? "Connected (TLS)" : "Connected");
    if (!FTls) {
      ReadHead(false);
      return;
    }
    ArmTimer(kRequestTimeout);
    FTls->async_handshake(ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
      self->StopTimer();
      if (ec || self->FClosed) return self->CloseNow();
      self->ReadHead(false);
    });
  }

  // From any thread: ends the connection now, whatever it is doing.
  void Stop() {
    asio::post(FExecutor, [self = shared_from_this()] { self->CloseNow(); });
  }

  const TConnectionInfo& Info() const { return FInfo; }

  // Request thread: up to `max` bytes of what follows the head, waiting for the
  // network when none are buffered. 0 at the end of the stream; throws when
  // the connection fails or times out.
  std::size_t ReadSome(char* into, std::size_t max) {
    if (FInPos == FIn.size()) {
      FIn.clear();
      FInPos = 0;
      if (CanReadDirect()) {
        if (max >= kReadBlock) return ReadDirect(into, max, int(std::min(max, kBodyLowWater)));
        // Small reads (chunk framing) take a block at once.
        FIn.resize(kReadBlock);
        FIn.resize(ReadDirect(FIn.data(), FIn.size(), 1));
        if (FIn.empty()) return 0;
      } else if (FTls && !AtOnce()) {
        if (max >= kReadBlock) return ReadTls(into, max);
        FIn.resize(kReadBlock);
        FIn.resize(ReadTls(FIn.data(), FIn.size()));
        if (FIn.empty()) return 0;
      } else {
        error_code ec;
        Await([this](TDone done) { AsyncReadSome(std::move(done)); }, kRequestTimeout, ec);
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return 0;
        if (ec) throw EConnectionLost("The connection ended while the request was read: " + ec.message());
      }
    }
    const std::size_t n = std::min(max, FIn.size() - FInPos);
    std::memcpy(into, FIn.data() + FInPos, n);
    FInPos += n;
    return n;
  }

  // Request thread: sends the buffers and waits until they are written.
  void Write(const TBuffers& buffers) {
    if (AtOnce()) return Queue(buffers);
    if (!FTls) return WritePlain(buffers);
    WriteTls(buffers);
  }

  // Request thread or loop: writes the first `size` held bytes without
  // copying them; on the I/O thread they are queued with their owner. Bytes
  // with a file go out with sendfile, unless TLS or the traffic log must see them.
  void WriteHeld(const THeldBytes& bytes, std::size_t size) {
    const int fd = bytes.Fd >= 0 && !FTls && !FEngine.Settings.Log ? bytes.Fd : -1;
    if (AtOnce()) return QueueHeld(bytes.Owner, bytes.Data, size, fd);
    if (fd >= 0) {
      SendFile(fd, size);
      return;
    }
    Write({asio::buffer(bytes.Data, size)});
  }

  // Request thread: a plain socket is written from this thread, waiting for
  // room with poll, as sendfile does: no hop to the I/O side per block.
  void WritePlain(const TBuffers& buffers) {
    std::size_t left = asio::buffer_size(buffers);
    std::size_t done = 0;
    for (;;) {
      std::size_t skip = done;
      TBuffers rest;
      for (const auto& b : buffers) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        rest.push_back(b + skip);
        skip = 0;
      }
      bool failed = false;
      const std::size_t n = SendNow(rest, &failed);
      done += n;
      left -= n;
      if (left == 0) return;
      if (failed) throw EConnectionLost("The connection ended while the reply was sent");
      if (n == 0 && !WaitWritable(FEngine.Settings.SendTimeOut)) throw EConnectionLost("The reply could not be sent in time");
    }
  }

  // Request thread: the bytes are sealed into TLS records here and sent
  // straight onto the non-blocking socket, many records per send, waiting for
  // room with poll: no hop to the I/O thread per block. No other operation
  // uses the TLS stream meanwhile: within a request its reads and writes
  // take turns, and the next request head is read only after the reply.
  void WriteTls(const TBuffers& buffers) {
    const std::size_t wanted = TlsRecordRoom(asio::buffer_size(buffers));
    if (!FRecords || FRecords->Capacity() < wanted) FRecords = std::make_unique<TTlsRecordBuffer>(wanted);
    std::size_t sealed = 0;
    try {
      TTlsRecordBuffer::TWriteSide side(FTls->native_handle(), *FRecords);
      for (const auto& b : buffers) {
        const char* data = static_cast<const char*>(b.data());
        for (std::size_t done = 0; done < b.size();) {
          const std::size_t n = FRecords->Seal(data + done, b.size() - done);
          done += n;
          sealed += n;
          if (done < b.size()) SendRecords();
        }
      }
      SendRecords();
    } catch (const EConnectionLost&) {
      LogSent(buffers, sealed);
      throw;
    } catch (const std::runtime_error& e) {
      LogSent(buffers, sealed);
      throw EConnectionLost(e.what());
    }
    LogSent(buffers, sealed);
  }

  // Request thread: sends every sealed record, waiting for room as long as
  // the send time-out allows for each step that makes no progress.
  void SendRecords() {
    while (FRecords->PendingSize() > 0) {
      ssize_t n;
      {
        std::lock_guard lock(FSendLock);
        if (FClosed) throw EConnectionLost("The connection ended while the reply was sent");
        n = ::send(Lowest().native_handle(), FRecords->Pending(), FRecords->PendingSize(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      if (n > 0) {
        FRecords->Consumed(std::size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        throw EConnectionLost(std::string("The connection ended while the reply was sent: ") + SystemErrorText(errno));
      if (!WaitWritable(FEngine.Settings.SendTimeOut)) throw EConnectionLost("The reply could not be sent in time");
    }
  }

  // Whether the request thread may send a file's bytes with sendfile: plain
  // sockets, not on the I/O thread, and no traffic log that must see them.
  bool CanSendFile() const { return !FTls && !AtOnce() && !FEngine.Settings.Log; }

  // Request thread: sends `count` bytes of `fd` from its start; fewer when the
  // file is shorter. Throws when the connection fails or times out.
  uint64_t SendFile(int fd, uint64_t count) {
    uint64_t sent = 0;
    while (sent < count) {
      const TFileSend step = SendFileNow(fd, sent, count - sent);
      sent += step.Sent;
      if (step.Ended) break;
      if (step.Error < 0) throw EConnectionLost("The connection ended while the reply was sent");
      if (step.Error > 0)
        throw EConnectionLost(std::string("The connection ended while the reply was sent: ") + SystemErrorText(step.Error));
      if (step.Sent == 0 && !WaitWritable(FEngine.Settings.SendTimeOut))
        throw EConnectionLost("The reply could not be sent in time");
    }
    return sent;
  }

  struct TFileSend {
    std::size_t Sent = 0;
    bool Ended = false;  // the file has no byte at the offset
    int Error = 0;       // the connection is broken: errno, or -1 when it was closed here
    bool Failed() const { return Ended || Error != 0; }
  };
  // Request thread or loop: one sendfile of up to `count` bytes of `fd`
  // from `offset`, as much as the plain socket takes without waiting.
  TFileSend SendFileNow(int fd, uint64_t offset, uint64_t count) {
    TFileSend r;
    std::lock_guard lock(FSendLock);
    if (FClosed) {
      r.Error = -1;
      return r;
    }
    off_t at = off_t(offset);
    for (;;) {
      const ssize_t n = ::sendfile(FPlain->native_handle(), fd, &at, std::size_t(std::min<uint64_t>(count, kSendFileBlock)));
      if (n > 0) r.Sent = std::size_t(n);
      else if (n == 0) r.Ended = count > 0;
      else if (errno == EINTR) continue;
      else if (errno != EAGAIN && errno != EWOULDBLOCK) r.Error = errno;
      return r;
    }
  }

  // Request thread: waits until the plain socket takes more, in short slices
  // so that a closed connection is seen soon (its shutdown also wakes poll).
  bool WaitWritable(std::chrono::steady_clock::duration timeout) { return WaitReady(POLLOUT, timeout); }

  bool WaitReady(short events, std::chrono::steady_clock::duration timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int fd;
      {
        std::lock_guard lock(FSendLock);
        if (FClosed) return false;
        fd = Lowest().native_handle();
      }
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, 500);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // Request thread: a body read straight from the plain socket into the
  // reader's buffer, without a hop to the loop and a copy per block; the
  // traffic log, TLS and the I/O thread's own requests read through the loop.
  bool CanReadDirect() const { return !FTls && !AtOnce() && !FEngine.Settings.Log; }

  // `lowWater`: bytes that are sure to come (the caller asked for them), so
  // the socket wakes its waiters (this thread and the I/O threads' poller)
  // once per large piece instead of once per packet.
  std::size_t ReadDirect(char* into, std::size_t max, int lowWater) {
    for (;;) {
      ssize_t n;
      {
        std::lock_guard lock(FSendLock);
        if (FClosed) throw EConnectionLost("The connection ended while the request was read");
        SetLowWater(lowWater);
        n = ::recv(FPlain->native_handle(), into, max, MSG_DONTWAIT);
      }
      if (n >= 0) return std::size_t(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        throw EConnectionLost(std::string("The connection ended while the request was read: ") + SystemErrorText(errno));
      if (WaitReady(POLLIN, kRequestTimeout)) continue;
      // A slow client: what has come so far is taken; nothing at all ends it.
      if (lowWater == 1) throw EConnectionLost("The request was not received in time");
      lowWater = 1;
    }
  }

  // Request thread: a TLS body read from this thread through the stream, the
  // socket waited for with poll as a plain body is: no hop to the I/O thread
  // per record. Whatever records are there at once are taken, up to `max`;
  // 0 at the end of the stream. As with replies, no other operation uses
  // the stream meanwhile.
  std::size_t ReadTls(char* into, std::size_t max) {
    std::size_t got = 0;
    for (;;) {
      error_code ec;
      std::size_t n;
      {
        std::lock_guard lock(FSendLock);
        if (FClosed) throw EConnectionLost("The connection ended while the request was read");
        n = FTls->read_some(asio::buffer(into + got, max - got), ec);
      }
      if (n > 0) {
        LogRecv(into + got, n);
        got += n;
        if (got == max) return got;
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (got > 0) return got;
        if (!WaitReady(POLLIN, kRequestTimeout)) throw EConnectionLost("The request was not received in time");
        continue;
      }
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        LogPeerClosed();
        return got;
      }
      if (got > 0) return got;  // the error comes again with the next read
      throw EConnectionLost("The connection ended while the request was read: " + ec.message());
    }
  }

  // Under FSendLock, on an open plain socket.
  void SetLowWater(int bytes) {
    if (bytes == FLowWater) return;
    ::setsockopt(FPlain->native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    FLowWater = bytes;
  }

  // Request thread, at the end of a request: the connection reads the next
  // request or closes.
  void Finish(bool keepAlive) {
    FRecords.reset();  // an idle connection holds no record block
    if (FLowWater != 1) {  // the next head may be a few bytes
      std::lock_guard lock(FSendLock);
      if (!FClosed) SetLowWater(1);
    }
    if (AtOnce()) {
      // On the I/O thread: the next step waits until the reply is out.
      std::function<void()> next;
      if (keepAlive && !FEngine.Stopping) next = [self = shared_from_this()] { self->ReadHead(true); };
      else next = [self = shared_from_this()] { self->LingerClose(); };
      if (FWriting) FAfterDrain = std::move(next);
      // Pipelined requests go round the loop, so that they never nest.
      else if (HasBuffered()) asio::post(FExecutor, std::move(next));
      else FAfterAtOnce = std::move(next);
      return;
    }
    if (keepAlive && !FEngine.Stopping) {
      // The next read starts from here: no operation of this connection is
      // pending, and the lock keeps a stop from closing the socket meanwhile.
      std::lock_guard lock(FSendLock);
      ReadHead(true);
      return;
    }
    asio::post(FExecutor, [self = shared_from_this()] { self->LingerClose(); });
  }

  // Loop: runs `f` as part of a request answered on the I/O thread.
  // What the request left to do next (read the next head) runs right after.
  void RunAtOnce(const std::function<void()>& f) {
    FAtOnceThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    f();
    FAtOnceThread.store(std::thread::id(), std::memory_order_relaxed);
    if (auto next = std::move(FAfterAtOnce)) {
      FAfterAtOnce = nullptr;
      next();
    }
  }
  // From any thread: `f` runs on the loop as part of a request answered there.
  void PostAtOnce(std::function<void()> f) {
    asio::post(FExecutor, [self = shared_from_this(), f = std::move(f)] { self->RunAtOnce(f); });
  }
  // Whether the calling thread runs this connection's request at once.
  bool AtOnce() const { return FAtOnceThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  TRequestHead& Head() { return FHead; }
  // Request thread: the document and query the target gives, when decoded
  // already while deciding where the request runs; false otherwise.
  bool TakeDocument(std::string& document, std::string& query) {
    if (!FDocumentReady) return false;
    FDocumentReady = false;
    document.swap(FDocument);
    query.swap(FQuery);
    return true;
  }
  std::shared_ptr<const TOpenFile> TakeOpenedFile() { return std::move(FOpened); }
  THTTPEngine::TImpl& Engine() { return FEngine; }
  // Request thread: whether bytes after the head are buffered already.
  bool HasBuffered() const { return FInPos < FIn.size(); }
  std::size_t Buffered() const { return FIn.size() - FInPos; }

 private:
  void RunRequest();

  // Runs `start` on the loop and waits on this (request) thread until the
  // operation it started completes; the timer ends an operation that stalls.
  template <class TStart>
  std::size_t Await(TStart start, std::chrono::steady_clock::duration timeout, error_code& ec) {
    struct TWait {
      std::mutex Lock;
      std::condition_variable Done;
      bool Finished = false;
      error_code Ec;
      std::size_t Bytes = 0;
    };
    auto wait = std::make_shared<TWait>();
    asio::post(FExecutor, [self = shared_from_this(), wait, start = std::move(start), timeout]() mutable {
      TDone done = [self, wait](const error_code& e, std::size_t n) {
        self->StopTimer();
        {
          std::lock_guard lock(wait->Lock);
          wait->Ec = e;
          wait->Bytes = n;
          wait->Finished = true;
        }
        wait->Done.notify_all();
      };
      if (self->FClosed) return done(asio::error::operation_aborted, 0);
      self->ArmTimer(timeout);
      start(std::move(done));
    });
    std::unique_lock lock(wait->Lock);
    wait->Done.wait(lock, [&] { return wait->Finished; });
    ec = wait->Ec;
    return wait->Bytes;
  }

  // Loop: reads one block onto FIn and shows it to the traffic log.
  // A plain socket is waited for and then read into the I/O thread's own
  // block, so an idle keep-alive connection holds no read buffer.
  void AsyncReadSome(TDone done) {
    if (FTls) {
      if (!FTlsReadBuf) FTlsReadBuf = std::make_unique_for_overwrite<char[]>(kReadBlock);
      FTls->async_read_some(asio::buffer(FTlsReadBuf.get(), kReadBlock),
                            [self = shared_from_this(), done = std::move(done)](const error_code& ec, std::size_t n) {
                              self->Received(self->FTlsReadBuf.get(), n, ec, done);
                            });
      return;
    }
    FPlain->async_wait(tcp::socket::wait_read, [self = shared_from_this(), done = std::move(done)](
                                                   const error_code& ec) mutable {
      if (ec) return done(ec, 0);
      if (self->FClosed) return done(asio::error::operation_aborted, 0);
      thread_local std::unique_ptr<char[]> block;
      if (!block) block = std::make_unique_for_overwrite<char[]>(kReadBlock);
      const ssize_t n = ::recv(self->FPlain->native_handle(), block.get(), kReadBlock, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return self->AsyncReadSome(std::move(done));
      const error_code e = n < 0 ? error_code(errno, asio::error::get_system_category())
                           : n == 0 ? error_code(asio::error::eof) : error_code();
      self->Received(block.get(), n < 0 ? 0 : std::size_t(n), e, done);
    });
  }
  void Received(const char* data, std::size_t n, const error_code& ec, const TDone& done) {
    if (n > 0) {
      FIn.append(data, n);
      LogRecv(data, n);
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) LogPeerClosed();
    done(ec, n);
  }

  // A completion condition for async_write that writes `step` bytes at most
  // at a time and slides the timer on with every piece the socket takes.
  auto Progress(std::size_t step) {
    return [this, step, written = std::size_t(0)](const error_code& ec, std::size_t n) mutable -> std::size_t {
      if (ec) return 0;
      if (n > written) {
        written = n;
        SlideTimer();
      }
      return step;
    };
  }

  // Loop: writes every buffer, then shows what went out to the traffic log.
  // The caller has armed the timer with the send time-out; every piece the
  // socket takes arms it afresh, so only a write that stalls is cut off.
  void AsyncWrite(const TBuffers& buffers, TDone done) {
    auto handler = [self = shared_from_this(), buffers, done = std::move(done)](const error_code& ec,
                                                                              std::size_t n) {
      if (n > 0) self->LogSent(buffers, n);
      done(ec, n);
    };
    if (FTls) asio::async_write(*FTls, buffers, Progress(kReplyBuffer), std::move(handler));
    else asio::async_write(*FPlain, buffers, Progress(kReplyBuffer), std::move(handler));
  }

  // Loop: the next request head, from what is buffered or the network.
  void ReadHead(bool idle) {
    if (FClosed) return;
    if (FInPos > 0) {
      FIn.erase(0, FInPos);
      FInPos = 0;
    }
    // Blank lines between requests are tolerated, as clients send them after a body.
    while (FIn.size() >= 2 && FIn[0] == '\r' && FIn[1] == '\n') FIn.erase(0, 2);
    if (const std::size_t length = HeadLength(FIn)) return Dispatch(length);
    if (auto e = CheckPartialHead(FIn)) return Refuse(e, "HTTP/1.1");
    ArmTimer(idle && FIn.empty() ? FEngine.Settings.KeepAliveTimeOut : kRequestTimeout);
    // Only the connection in the handler: it fits the function without a heap block.
    FReadIdle = idle;
    AsyncReadSome([self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec || n == 0) return self->CloseNow();
      self->ReadHead(self->FReadIdle);
    });
  }

  // Loop: a complete head is buffered; its request goes to the pool.
  void Dispatch(std::size_t length) {
    StopTimer();
    const auto error = ParseRequestHead(std::string_view(FIn).substr(0, length), FHead);
    if (error) {
      const std::string_view line(FIn.data(), std::min(FIn.find("\r\n"), FIn.size()));
      const bool v10 = line.size() >= 8 && line.substr(line.size() - 8) == "HTTP/1.0";
      return Refuse(error, v10 ? "HTTP/1.0" : "HTTP/1.1");
    }
    if (FInfo.OtherAccount && !OpenToOtherAccount()) return Refuse({403, "Forbidden"}, FHead.Version);
    if (!ServedHost()) return Refuse({421, "This server answers only to its own host names."}, FHead.Version);
    if (FHead.Chunked && !FHead.ExpectContinue) {
      FChunkCheck = TChunkCheck();
      return CheckChunks(length);
    }
    Run(length);
  }

  // Loop: no handler sees a request whose chunked body is framed badly, as
  // far as kChunkCheckBound (a longer body is checked on as it is read). A
  // client that waits to be told to send its body is not waited for.
  void CheckChunks(std::size_t length) {
    const std::string_view fresh = std::string_view(FIn).substr(length + FChunkCheck.Seen());
    if (auto e = FChunkCheck.Feed(fresh)) return Refuse(e, FHead.Version);
    if (FChunkCheck.Done() || FChunkCheck.Seen() >= kChunkCheckBound) return Run(length);
    ArmTimer(kRequestTimeout);
    AsyncReadSome([self = shared_from_this(), length](const error_code& ec, std::size_t n) {
      self->StopTimer();
      if (ec || n == 0) return self->CloseNow();
      self->CheckChunks(length);
    });
  }

  // Loop: the request of the head of `length` bytes goes to its handler.
  void Run(std::size_t length) {
    FInPos = length;
    FDocumentReady = false;
    if (ServedAtOnce()) {
      // Right here when on the loop; a request thread that read this head
      // after its own request hands it over.
      asio::dispatch(FExecutor, [self = shared_from_this()] { self->RunAtOnce([self] { self->RunRequest(); }); });
      return;
    }
    FEngine.Pool->Post([self = shared_from_this()] { self->RunRequest(); });
  }

  // Whether the head is the one kind of request a connection of another
  // account may make: a GET or HEAD without a body of a document the server
  // opens to other accounts. Its connection closes after the reply.
  bool OpenToOtherAccount() {
    if (FHead.Method != "GET" && FHead.Method != "HEAD") return false;
    if (FHead.ContentLength > 0 || FHead.Chunked || FHead.ExpectContinue) return false;
    std::string document;
    if (TargetDocument(FHead.Target, document)) return false;
    if (!FEngine.Owner.OpenToOtherAccounts(document)) return false;
    FHead.KeepAliveAsked = false;
    return true;
  }

  // A request without a body for a small file or the client script is
  // answered right here on the I/O thread: nothing in it waits.
  bool ServedAtOnce() {
    if (FHead.Method != "GET" && FHead.Method != "HEAD") return false;
    if (FHead.ContentLength > 0 || FHead.Chunked || FHead.ExpectContinue || FEngine.Sessions || FEngine.Stopping)
      return false;
    // A bad target is refused by the request thread.
    FQuery.clear();
    if (TargetDocument(FHead.Target, FDocument, &FQuery)) return false;
    FDocumentReady = true;
    // The loop's open files are its thread's only; a request thread that
    // reads the next head opens afresh.
    const bool onLoop = FLoop.get_executor().running_in_this_thread();
    try {
      const bool atOnce = FEngine.Owner.AnswersAtOnce(FDocument, &FOpened, onLoop ? &FFiles.Cache : nullptr);
      if (onLoop) FFiles.Used();
      return atOnce;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Loop: what a request answered on the I/O thread writes. What the
  // plain socket takes goes out at once, the rest is kept and written on.
  void Queue(const TBuffers& buffers) {
    std::size_t sent = FOut.empty() && !FWriting && !FTls ? SendNow(buffers) : 0;
    // The rest is copied: the caller's buffers end with this call.
    std::shared_ptr<std::string> copy;
    for (const auto& b : buffers) {
      if (sent >= b.size()) {
        sent -= b.size();
        continue;
      }
      if (!copy) copy = std::make_shared<std::string>();
      copy->append(static_cast<const char*>(b.data()) + sent, b.size() - sent);
      sent = 0;
    }
    if (!copy) return;
    FOut.push_back(TOutPiece{copy, copy->data(), copy->size()});
    if (!FWriting) Drain();
  }

  // Loop: like Queue, for bytes their owner keeps alive: they are written
  // from where they are (or sent from the file `fd` when not -1), and the
  // owner is held until the last is out.
  void QueueHeld(std::shared_ptr<const void> owner, const char* data, std::size_t size, int fd) {
    if (size == 0) return;
    std::size_t sent = 0;
    if (FOut.empty() && !FWriting && !FTls)
      sent = fd >= 0 ? SendFileNow(fd, 0, size).Sent : SendNow({asio::buffer(data, size)});
    if (sent == size) return;
    FOut.push_back(TOutPiece{std::move(owner), data + sent, size - sent, fd, sent});
    if (!FWriting) Drain();
  }

  // Loop: writes the queued pieces, as much as the socket takes in each
  // step; every step that makes progress gives the client the full time-out
  // again, so a slow reader of a large item is not cut.
  void Drain(bool armed = false) {
    if (FClosed) {
      FOut.clear();
      return;
    }
    if (FTls) return DrainTls(armed);
    FWriting = true;
    if (!armed) ArmTimer(FEngine.Settings.SendTimeOut);
    if (FOut.front().Fd >= 0) {
      // A file's piece: sendfile whenever the socket has room.
      FPlain->async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
        if (ec) return self->Drained(true, 0);
        const TOutPiece& front = self->FOut.front();
        const TFileSend step = self->SendFileNow(front.Fd, front.FileOffset, front.Size);
        self->Drained(step.Failed(), step.Sent);
      });
      return;
    }
    TBuffers buffers;
    for (const auto& piece : FOut) {
      if (buffers.size() == kMaxWritePieces || piece.Fd >= 0) break;
      buffers.push_back(asio::buffer(piece.Data, piece.Size));
    }
    auto handler = [self = shared_from_this(), buffers](const error_code& ec, std::size_t n) {
      if (n > 0) self->LogSent(buffers, n);
      self->Drained(bool(ec), n);
    };
    FPlain->async_write_some(buffers, std::move(handler));
  }

  // Loop: over TLS the queued pieces are sealed into a block of records
  // (pieces fully sealed are let go) and the block goes out in large writes,
  // instead of one record per write through the stream.
  void DrainTls(bool armed) {
    FWriting = true;
    if (!FQueuedRecords) {
      std::size_t queued = 0;
      for (const auto& piece : FOut) queued += piece.Size;
      FQueuedRecords = std::make_unique<TTlsRecordBuffer>(TlsRecordRoom(queued));
    }
    try {
      TTlsRecordBuffer::TWriteSide side(FTls->native_handle(), *FQueuedRecords);
      while (!FOut.empty()) {
        TOutPiece& front = FOut.front();
        const std::size_t n = FQueuedRecords->Seal(front.Data, front.Size);
        if (n > 0) LogSent({asio::buffer(front.Data, n)}, n);
        front.Data += n;
        front.Size -= n;
        if (front.Size == 0) FOut.pop_front();
        else if (n == 0) break;
      }
    } catch (const std::runtime_error&) {
      FWriting = false;
      FAfterDrain = nullptr;
      FOut.clear();
      return CloseNow();
    }
    if (!armed) ArmTimer(FEngine.Settings.SendTimeOut);
    asio::async_write(Lowest(), asio::buffer(FQueuedRecords->Pending(), FQueuedRecords->PendingSize()),
                      Progress(kTlsSendBlock), [self = shared_from_this()](const error_code& ec, std::size_t n) {
                        self->FWriting = false;
                        self->FQueuedRecords->Consumed(n);
                        if (ec) {
                          self->FAfterDrain = nullptr;
                          self->FOut.clear();
                          return self->CloseNow();
                        }
                        if (!self->FOut.empty()) {
                          self->SlideTimer();
                          return self->Drain(true);
                        }
                        self->FQueuedRecords.reset();  // an idle connection holds no record block
                        self->StopTimer();
                        if (auto next = std::move(self->FAfterDrain)) {
                          self->FAfterDrain = nullptr;
                          next();
                        }
                      });
  }

  // Loop: `n` more bytes of the queued pieces are out; writes on, or runs
  // what follows the reply once the last is out.
  void Drained(bool failed, std::size_t n) {
    FWriting = false;
    if (failed) {
      FAfterDrain = nullptr;
      FOut.clear();
      return CloseNow();
    }
    // The pieces written are dropped (and their owners let go).
    if (n > 0) SlideTimer();
    while (n > 0) {
      TOutPiece& front = FOut.front();
      const std::size_t used = std::min(n, front.Size);
      front.Data += used;
      front.Size -= used;
      front.FileOffset += used;
      n -= used;
      if (front.Size == 0) FOut.pop_front();
    }
    // More to write keeps the timer running; only progress moves its deadline.
    if (!FOut.empty()) return Drain(true);
    StopTimer();
    if (auto next = std::move(FAfterDrain)) {
      FAfterDrain = nullptr;
      next();
    }
  }

  // A missing Host (HTTP/1.0) comes from no browser; the address literal the
  // connection arrived on is no name a page can rebind. An absolute-form
  // target names a host as well: both must be ours.
  bool ServedHost() const {
    const std::string own = FInfo.LocalAddr.find(':') != std::string::npos ? "[" + FInfo.LocalAddr + "]" : FInfo.LocalAddr;
    auto ours = [&](std::string_view host) {
      return IsServedHost(host, FEngine.Settings.HostNames) || IsServedHost(host, {own});
    };
    if (const auto authority = TargetAuthority(FHead.Target); authority && !ours(*authority)) return false;
    if (!FHead.Headers.Has("Host")) return FHead.Minor == 0;
    return ours(FHead.Headers.Get("Host"));
  }

  // Loop: answers a head that cannot be served and closes.
  void Refuse(const THeadError& e, const std::string& version) {
    const std::string reason = TResponse::StandardReason(e.Status);
    auto text = std::make_shared<std::string>(
        version + " " + std::to_string(e.Status) + " " + reason + "\r\n" +
        "Content-Type: text/plain\r\nContent-Length: " + std::to_string(e.Text.size()) +
        "\r\nConnection: Close\r\nDate: " + std::string(HttpDate(std::chrono::system_clock::now())) + "\r\n" +
        (FEngine.Settings.SoftwareVersion.empty() ? "" : "Server: " + FEngine.Settings.SoftwareVersion + "\r\n") +
        "\r\n" + e.Text);
    FIn.clear();
    FInPos = 0;
    ArmTimer(FEngine.Settings.SendTimeOut);
    AsyncWrite({asio::buffer(*text)}, [self = shared_from_this(), text](const error_code& ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->LingerClose();
    });
  }

  // Loop: ends a connection whose answer is out. The sending side closes
  // first and what the client still sends is read for a moment, so that the
  // kernel does not reset the connection under the answer.
  void LingerClose() {
    if (FClosed) return;
    error_code ec;
    Lowest().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    ArmTimer(kLingerTimeout);
    DiscardUntilClosed(0);
  }

  void DiscardUntilClosed(std::size_t discarded) {
    if (FClosed) return;
    FIn.clear();
    FInPos = 0;
    AsyncReadSome([self = shared_from_this(), discarded](const error_code& ec, std::size_t n) {
      if (ec || n == 0 || discarded + n > kMaxDiscardedBody) return self->CloseNow();
      self->DiscardUntilClosed(discarded + n);
    });
  }

  // Request thread: sends what the plain socket takes without waiting.
  // `failed` tells a broken connection from a full socket.
  std::size_t SendNow(const TBuffers& buffers, bool* failed = nullptr) {
    iovec parts[8];
    std::size_t count = 0;
    for (const auto& b : buffers) {
      if (count == std::size(parts)) break;
      parts[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    std::lock_guard lock(FSendLock);
    if (FClosed) {
      if (failed) *failed = true;
      return 0;
    }
    const ssize_t n = ::sendmsg(FPlain->native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && failed && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) *failed = true;
    if (n <= 0) return 0;
    LogSent(buffers, std::size_t(n));
    return std::size_t(n);
  }

  // Loop: closes the socket; pending operations end with an error.
  void CloseNow() {
    std::lock_guard lock(FSendLock);
    if (FClosed) return;
    FClosed = true;
    {
      std::lock_guard timerLock(FTimerLock);
      FTimer.cancel();
      FTimerWaiting = false;
    }
    error_code ec;
    Lowest().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close(ec);
    LogStat("Disconnected");
  }

  tcp::socket& Lowest() { return FTls ? FTls->next_layer() : *FPlain; }

  // The time-out runs lazily: arming and stopping only move a deadline, and
  // the one outstanding wait is moved only when a deadline comes earlier than
  // it; when it fires, it waits on to the current deadline, goes idle when
  // there is none, or closes the connection. So a keep-alive request costs no
  // timer operation at all. Called on the loop's thread, or on a request
  // thread while the connection has no operation of its own under way.
  void ArmTimer(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::lock_guard lock(FTimerLock);
    FTimerSpan = timeout;
    FTimerDeadline = deadline;
    if (FTimerWaiting && FTimerExpiry <= deadline) return;
    WaitTimer(deadline);
  }
  // Progress gives the armed time-out afresh.
  void SlideTimer() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(FTimerLock);
    if (FTimerDeadline) FTimerDeadline = now + FTimerSpan;
  }
  void StopTimer() {
    std::lock_guard lock(FTimerLock);
    FTimerDeadline.reset();
  }
  // Under FTimerLock.
  void WaitTimer(std::chrono::steady_clock::time_point expiry) {
    const unsigned generation = ++FTimerGeneration;
    FTimerWaiting = true;
    FTimerExpiry = expiry;
    FTimer.expires_at(expiry);
    FTimer.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->FTimerLock);
        // A wait that fired just as it was replaced leaves it to the newer one.
        if (generation != self->FTimerGeneration) return;
        self->FTimerWaiting = false;
        if (!self->FTimerDeadline) return;
        if (*self->FTimerDeadline > std::chrono::steady_clock::now()) return self->WaitTimer(*self->FTimerDeadline);
      }
      self->CloseNow();
    });
  }

  // Traffic log entries; a log that cannot be written never stops serving.
  template <class F>
  void Logged(F&& f) {
    if (!FEngine.Settings.Log) return;
    try {
      f(*FEngine.Settings.Log);
    } catch (...) {
    }
  }
  void LogStat(const char* state) {
    Logged([&](THttpTrafficLog& log) { log.Stat(FPeer, state); });
  }
  void LogPeerClosed() {
    if (FPeerClosed) return;
    FPeerClosed = true;
    LogStat("Closed by peer");
  }
  void LogRecv(const char* data, std::size_t n) {
    Logged([&](THttpTrafficLog& log) { log.Recv(FPeer, FMasker.Feed(data, n)); });
  }
  void LogSent(const TBuffers& buffers, std::size_t n) {
    Logged([&](THttpTrafficLog& log) {
      std::string bytes;
      bytes.reserve(n);
      for (const auto& b : buffers) {
        if (bytes.size() >= n) break;
        bytes.append(static_cast<const char*>(b.data()), std::min(b.size(), n - bytes.size()));
      }
      log.Sent(FPeer, bytes.data(), bytes.size());
    });
  }

  THTTPEngine::TImpl& FEngine;
  asio::io_context& FLoop;
  THTTPEngine::TImpl::TLoopFiles& FFiles;  // FLoop's, used on its thread only
  // The socket's executor: FLoop, whose one thread runs every handler of the
  // connection in turn, as a strand would.
  asio::any_io_executor FExecutor;
  std::optional<tcp::socket> FPlain;
  std::optional<ssl::stream<tcp::socket>> FTls;
  // Guards the timer and the fields below it.
  std::mutex FTimerLock;
  asio::steady_timer FTimer;
  unsigned FTimerGeneration = 0;  // a wait of an older generation does nothing
  bool FTimerWaiting = false;     // a wait is outstanding, until FTimerExpiry
  std::chrono::steady_clock::time_point FTimerExpiry;
  std::chrono::steady_clock::duration FTimerSpan{};  // the armed time-out
  std::optional<std::chrono::steady_clock::time_point> FTimerDeadline;  // none: stopped
  // Guards FClosed against a request thread's direct send: the socket is
  // not closed under it.
  std::mutex FSendLock;
  bool FClosed = false;
  // Loop: the I/O thread that runs a request at once now (none otherwise);
  // its reply bytes the socket did not take yet, whether a write of them is
  // under way, and what follows it. A thread id, not a flag: the deferred rest
  // of such a request may start on a request thread before the I/O thread
  // is out of it, and must not take itself for the I/O thread.
  std::atomic<std::thread::id> FAtOnceThread{};
  struct TOutPiece {
    std::shared_ptr<const void> Owner;  // keeps Data alive
    const char* Data;
    std::size_t Size;
    int Fd = -1;  // not -1: Data's bytes are sent from this file, from FileOffset
    uint64_t FileOffset = 0;
  };
  std::deque<TOutPiece> FOut;
  bool FWriting = false;
  std::function<void()> FAfterDrain;
  std::function<void()> FAfterAtOnce;  // the step after the request run at once
  bool FPeerClosed = false;
  int FLowWater = 1;  // the socket's SO_RCVLOWAT; request thread, under FSendLock
  const std::string FPeer;
  const TConnectionInfo FInfo;
  TTrafficMasker FMasker;  // loop only, fed every block received
  std::unique_ptr<char[]> FTlsReadBuf;  // a TLS stream's read block, from its first read
  // Request thread: the TLS records of the reply being written, during a request.
  std::unique_ptr<TTlsRecordBuffer> FRecords;
  // Loop: the TLS records of the queued pieces, while they are written.
  std::unique_ptr<TTlsRecordBuffer> FQueuedRecords;
  // Bytes received and not yet used, from FInPos. The loop appends to it;
  // while a request runs, its thread reads it between operations it awaits.
  std::string FIn;
  std::size_t FInPos = 0;
  bool FReadIdle = false;  // the head being read follows an earlier request
  TRequestHead FHead;  // the current request's head
  TChunkCheck FChunkCheck;  // loop: the current chunked body's framing, before its request runs
  // The document and query of FHead's target, when FDocumentReady.
  std::string FDocument, FQuery;
  bool FDocumentReady = false;
  // The file the current request names, opened while deciding where it runs.
  std::shared_ptr<const TOpenFile> FOpened;
};

// The request body as the handler reads it: the bytes after the head, limited
// by Content-Length, or chunked and decoded.
class TBodyBuffer : public std::streambuf {
 public:
  TBodyBuffer(TConnection& c, std::function<void()> beforeFirstRead)
      : FConn(c), FBeforeFirstRead(std::move(beforeFirstRead)) {
    const auto& head = c.Head();
    FChunked = head.Chunked;
    switch (BodyFramingOf(head.Chunked, head.ContentLength)) {
      case TBodyFraming::Chunked: FState = TState::ChunkSize; break;
      case TBodyFraming::Length: FRemaining = uint64_t(head.ContentLength); break;
      case TBodyFraming::None: FState = TState::Done; break;
    }
  }

  // Reads and drops what is left of the body, up to `bound` bytes; true when
  // the body ended within it (the connection can then carry another request).
  bool Discard(std::size_t bound) {
    // A client still waiting to be told to send its body would take an
    // interim answer after the final one for a new reply.
    if (FBeforeFirstRead) return FState == TState::Done;
    if (FCut) return false;
    // A rest longer than the bound is not waited for at all.
    if (FState == TState::Data && !FChunked && FRemaining - std::min<uint64_t>(FRemaining, FConn.Buffered()) > bound)
      return false;
    try {
      std::size_t dropped = 0;
      while (dropped <= bound) {
        if (gptr() == egptr() && underflow() == traits_type::eof()) return !FCut;
        dropped += std::size_t(egptr() - gptr());
        setg(FBuf, FBuf, FBuf);
      }
    } catch (...) {
    }
    return false;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (FState != TState::Done) {
      if (FState == TState::Data) {
        const std::size_t n = Data(FBuf, sizeof FBuf);
        if (n == 0) return traits_type::eof();
        setg(FBuf, FBuf, FBuf + n);
        return traits_type::to_int_type(*gptr());
      }
      Step();
    }
    return traits_type::eof();
  }

  // Large reads of the body go straight into the reader's buffer.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize got = 0;
    while (got < n) {
      if (gptr() < egptr()) {
        const std::streamsize k = std::min<std::streamsize>(n - got, egptr() - gptr());
        std::memcpy(s + got, gptr(), std::size_t(k));
        gbump(int(k));
        got += k;
      } else if (FState == TState::Data && n - got >= std::streamsize(sizeof FBuf)) {
        const std::size_t k = Data(s + got, std::size_t(n - got));
        if (k == 0) break;
        got += std::streamsize(k);
      } else if (underflow() == traits_type::eof()) {
        break;
      }
    }
    return got;
  }

 private:
  enum class TState { Data, ChunkSize, DataEnd, Trailer, Done };

  // Raw bytes after the head; the first network read tells a client that
  // waits for it to go on.
  std::size_t Raw(char* into, std::size_t max) {
    if (FBeforeFirstRead) {
      auto f = std::move(FBeforeFirstRead);
      FBeforeFirstRead = nullptr;
      f();
    }
    return FConn.ReadSome(into, max);
  }

  // Up to `max` bytes of the current data run; 0 where the client stopped
  // sending: the reader then sees the body end, and the connection closes
  // after the answer. A chunked body says where it ends, so stopping before
  // that is an error.
  std::size_t Data(char* into, std::size_t max) {
    const std::size_t n = Raw(into, std::size_t(std::min<uint64_t>(max, FRemaining)));
    if (n == 0) {
      FState = TState::Done;
      FCut = true;
      if (FChunked) throw EBadRequest("The request body ended early");
      return 0;
    }
    FRemaining -= n;
    if (FRemaining == 0) FState = FChunked ? TState::DataEnd : TState::Done;
    return n;
  }

  // One line of chunk framing, without its CR LF; strict about both.
  std::string Line(std::size_t limit) {
    std::string line;
    char c;
    for (;;) {
      if (Raw(&c, 1) == 0) throw EBadRequest("The request body ended early");
      if (c == '\n') {
        if (line.empty() || line.back() != '\r') throw EBadRequest("Bad chunk framing");
        line.pop_back();
        return line;
      }
      line += c;
      if (line.size() > limit + 1) throw EBadRequest("Chunk line too long");
    }
  }

  void Step() {
    switch (FState) {
      case TState::ChunkSize: {
        const std::string line = Line(kMaxChunkLine);
        uint64_t size = 0;
        if (auto e = ParseChunkSize(line, size)) throw EBadRequest(e.Text);
        FRemaining = size;
        FState = size == 0 ? TState::Trailer : TState::Data;
        break;
      }
      case TState::DataEnd:
        if (!Line(0).empty()) throw EBadRequest("Bad chunk framing");
        FState = TState::ChunkSize;
        break;
      case TState::Trailer: {
        const std::string line = Line(kMaxTrailerSize);
        FTrailer += line.size();
        if (FTrailer > kMaxTrailerSize) throw EBadRequest("Trailer too large");
        if (line.empty()) FState = TState::Done;
        break;
      }
      default:
        break;
    }
  }

  TConnection& FConn;
  std::function<void()> FBeforeFirstRead;
  bool FCut = false;  // the client stopped sending before the body's end
  TState FState = TState::Data;
  bool FChunked = false;
  uint64_t FRemaining = 0;
  std::size_t FTrailer = 0;
  char FBuf[kReadBlock];
};

// The reply as the handler writes it: the header text first, then the body,
// framed by Content-Length or in chunks, gathered into large writes.
class TReplyBuffer : public std::streambuf {
 public:
  explicit TReplyBuffer(TConnection& c) : FConn(c) { Reset(); }

  // Header text that goes out before the body, with the body's framing.
  void Start(std::string header, int64_t length, bool chunked) {
    FHeader = std::move(header);
    FDeclared = length;
    FChunked = chunked;
  }
  bool Started() const { return FStarted || !FHeader.empty(); }
  // Sends what is buffered and the end of a chunked body.
  void End() {
    Flush(nullptr, 0);
    if (FChunked) Send("0\r\n\r\n");
  }
  // Whether the body had the length it declared, so the connection stays in step.
  bool Framed() const { return FDeclared < 0 || FSent == uint64_t(FDeclared); }
  // Sends header text on its own (an interim answer).
  void SendRaw(const std::string& text) { Send(text); }
  // Sends what is buffered, then `length` bytes of the file with sendfile;
  // false when the connection cannot.
  bool SendFile(int fd, int64_t length) {
    if (FChunked || !FConn.CanSendFile()) return false;
    Flush(nullptr, 0);
    uint64_t n = uint64_t(length);
    if (FDeclared >= 0) n = std::min(n, uint64_t(FDeclared) - std::min(FSent, uint64_t(FDeclared)));
    FStarted = true;
    FSent += FConn.SendFile(fd, n);
    return true;
  }
  // Sends what is buffered, then the held bytes from where they are.
  bool SendHeld(const THeldBytes& bytes) {
    if (FChunked) return false;
    Flush(nullptr, 0);
    std::size_t n = bytes.Size;
    if (FDeclared >= 0) n = std::size_t(std::min<uint64_t>(n, uint64_t(FDeclared) - std::min(FSent, uint64_t(FDeclared))));
    FStarted = true;
    FSent += n;
    FConn.WriteHeld(bytes, n);
    return true;
  }

 protected:
  int_type overflow(int_type c) override {
    Flush(nullptr, 0);
    // A reply that outgrows the small buffer is gathered in a large one.
    if (FLarge.empty()) {
      FLarge.resize(kReplyBuffer);
      Reset();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (std::size_t(n) >= kReplyBuffer / 2) {
      Flush(s, std::size_t(n));  // large blocks go out without a copy
      return n;
    }
    return std::streambuf::xsputn(s, n);
  }
  int sync() override {
    Flush(nullptr, 0);
    return 0;
  }

 private:
  // Sends the header text still waiting, the buffered body and `extra`.
  void Flush(const char* extra, std::size_t extraSize) {
    char* base = pbase();
    const std::size_t buffered = std::size_t(pptr() - base);
    Reset();
    Body(base, buffered, extra, extraSize);
  }

  void Reset() {
    if (FLarge.empty()) setp(FSmall, FSmall + sizeof FSmall);
    else setp(FLarge.data(), FLarge.data() + FLarge.size());
  }

  void Body(const char* a, std::size_t aSize, const char* b, std::size_t bSize) {
    // Bytes beyond the declared length would be read as the next reply.
    if (FDeclared >= 0) {
      const uint64_t room = uint64_t(FDeclared) - std::min(FSent, uint64_t(FDeclared));
      aSize = std::size_t(std::min<uint64_t>(aSize, room));
      bSize = std::size_t(std::min<uint64_t>(bSize, room - aSize));
    }
    const std::size_t total = aSize + bSize;
    FSent += total;
    TBuffers buffers;
    char chunkHead[24];
    if (!FHeader.empty()) buffers.push_back(asio::buffer(FHeader));
    if (FChunked && total > 0)
      buffers.push_back(asio::buffer(chunkHead, std::size_t(std::snprintf(chunkHead, sizeof chunkHead, "%zX\r\n", total))));
    if (aSize) buffers.push_back(asio::buffer(a, aSize));
    if (bSize) buffers.push_back(asio::buffer(b, bSize));
    if (FChunked && total > 0) buffers.push_back(asio::buffer("\r\n", 2));
    if (buffers.empty()) return;
    FStarted = true;
    FConn.Write(buffers);
    FHeader.clear();
  }

  void Send(const std::string& text) {
    TBuffers buffers;
    buffers.push_back(asio::buffer(text));
    FStarted = true;
    FConn.Write(buffers);
  }

  TConnection& FConn;
  char FSmall[kSmallReply];  // most replies fit; no allocation for them
  std::vector<char> FLarge;
  std::string FHeader;
  int64_t FDeclared = -1;
  bool FChunked = false;
  bool FStarted = false;
  uint64_t FSent = 0;
};

// A stream that drops what is written: the body of a HEAD request.
class TNullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends a TResponse on its connection.
class TEngineChannel : public TResponseChannel {
 public:
  TEngineChannel(TConnection& c, TReplyBuffer& reply, THTTPEngine::TImpl& engine,
                 std::function<std::function<void(std::function<void()>)>()> defer)
      : FHead(c.Head()), FReply(reply), FReplyStream(&reply), FEngine(engine),
        FLoop(c.Loop()), FDefer(std::move(defer)) {
    FKeepAlive = engine.Settings.KeepAlive && FHead.KeepAliveAsked;
  }

  std::ostream& SendHeaders(TResponse& r) override {
    const int status = r.ResponseNo;
    // One buffer for the whole head: no piece is built on its own.
    std::string h;
    h.reserve(512);
    char number[24];
    auto text = [&number](auto n) {
      return std::string_view(number, std::size_t(std::to_chars(number, number + sizeof number, n).ptr - number));
    };
    h.append(FHead.Version).append(" ").append(text(status)).append(" ");
    if (r.ResponseText.empty()) h.append(TResponse::StandardReason(status));
    else h.append(r.ResponseText);
    h.append("\r\n");
    auto add = [&h](std::string_view name, std::string_view value) {
      h.append(name).append(": ").append(value).append("\r\n");
    };
    const std::string type = r.WireContentType();
    if (!type.empty()) add("Content-Type", type);
    // These statuses never carry a body, nor its length.
    const bool bodyless = status < 200 || status == 204 || status == 304;
    int64_t length = bodyless ? 0 : r.ContentLength;
    bool chunked = false;
    if (!bodyless) {
      if (r.ContentLength >= 0) add("Content-Length", text(r.ContentLength));
      else if (FHead.Minor >= 1) {
        add("Transfer-Encoding", "chunked");
        chunked = true;
      } else {
        FKeepAlive = false;  // the end of the connection ends the body
      }
    }
    if (!r.ContentDisposition.empty()) add("Content-Disposition", r.ContentDisposition);
    if (!r.Location.empty()) add("Location", r.Location);
    if (r.LastModified) add("Last-Modified", HttpDate(*r.LastModified));
    if (r.CloseConnection) FKeepAlive = false;
    std::string_view connection = FKeepAlive ? "Keep-Alive" : "Close";
    for (const auto& [n, v] : r.CustomHeaders.Items()) {
      // The engine keeps one Connection header: a handler's value replaces its own.
      if (SameText(n, "Connection")) {
        connection = v;
        if (SameText(v, "close")) FKeepAlive = false;
      } else {
        add(n, v);
      }
    }
    add("Connection", connection);
    add("Date", HttpDate(r.Date ? *r.Date : std::chrono::system_clock::now()));
    if (!FEngine.Settings.SoftwareVersion.empty()) add("Server", FEngine.Settings.SoftwareVersion);
    for (const auto& cookie : Cookies) add("Set-Cookie", cookie);
    h += "\r\n";
    if (!BodyWanted()) {
      length = 0;
      chunked = false;
    }
    FReply.Start(std::move(h), length, chunked);
    if (BodyWanted()) return FReplyStream;
    return FNull.emplace(&FNullBuffer);
  }
  bool BodyWanted() const override { return FHead.Method != "HEAD"; }
  bool SendFile(int fd, int64_t length) override { return FReply.SendFile(fd, length); }
  bool SendHeld(const THeldBytes& bytes) override { return FReply.SendHeld(bytes); }
  std::function<void(std::function<void()>)> Defer() override { return FDefer(); }
  boost::asio::io_context* EventLoop() override { return &FLoop; }
  bool RunBlocking(std::function<void()> job) override {
    FEngine.Pool->Post(std::move(job));
    return true;
  }
  bool KeepAlive() const { return FKeepAlive; }

  std::vector<std::string> Cookies;  // Set-Cookie values of this reply

 private:
  const TRequestHead& FHead;
  TReplyBuffer& FReply;
  std::ostream FReplyStream;
  TNullBuffer FNullBuffer;
  std::optional<std::ostream> FNull;  // made for a HEAD request only: a stream costs its locale set-up
  THTTPEngine::TImpl& FEngine;
  asio::io_context& FLoop;
  std::function<std::function<void(std::function<void()>)>()> FDefer;
  bool FKeepAlive = false;
};

// The error guard's answer when nothing of the reply has left yet; otherwise
// the connection is dropped.
void Fail(TResponse& response, int status, const std::string& text) {
  if (response.HeaderHasBeenWritten()) throw EConnectionLost(text);
  response.ResponseNo = status;
  response.ResponseText.clear();
  response.ContentType = "text/plain";
  response.ContentText = text;
  response.ContentStream.reset();
  response.ContentHeld = THeldBytes{};
  response.ServeFileName.clear();
  response.ContentLength = -1;
  response.ContentDisposition.clear();
  response.Location.clear();
  response.CustomHeaders.Clear();
  response.CloseConnection = true;
  response.WriteContent();
}

void Fill(TConnection& c, TRequest& r, TConnectionContext& context, THTTPServerBase& owner) {
  // The target and the fields are not needed on the connection any more.
  TRequestHead& head = c.Head();
  r.Method = head.Method;
  r.URI = std::move(head.Target);
  r.Version = head.Version;
  if (!c.TakeDocument(r.Document, r.QueryString)) r.Document = DocumentOf(r.URI, &r.QueryString);
  r.Headers = std::move(head.Headers);
  r.ContentType = r.Headers.Get("Content-Type");
  r.ContentLength = head.ContentLength;
  r.OpenedFile = c.TakeOpenedFile();
  context.Info = c.Info();
  r.Connection = context.Info;

  owner.CreatePostStream(context, r);
  const std::string charset = CharsetOf(r.ContentType);
  if (StartsText("application/x-www-form-urlencoded", r.ContentType)) {
    std::string body;
    char buf[8192];
    std::istream& in = *r.Body;
    while (in) {
      in.read(buf, sizeof buf);
      body.append(buf, std::size_t(in.gcount()));
      if (body.size() > kMaxFormBody) throw EBadRequest("Form body too large");
    }
    r.FormParams = body;
    DecodeParams(r.FormParams, charset, r.Params);
  }
  DecodeParams(r.QueryString, charset, r.Params);
}

// One request from its head to the end of its reply. Usually it runs on one
// request thread; a handler that defers it gives that thread back, and the
// rest of the work comes later on another.
class TRequestRun : public std::enable_shared_from_this<TRequestRun> {
 public:
  explicit TRequestRun(std::shared_ptr<TConnection> c)
      : FConn(std::move(c)),
        FEngine(FConn->Engine()),
        FReply(*FConn),
        FChannel(*FConn, FReply, FEngine, [this] { return Defer(); }),
        FBodyBuffer(*FConn, FConn->Head().ExpectContinue ? std::function<void()>([this] {
          // A client that waits before sending its body is told to go on,
          // unless the answer has begun already.
          if (!FReply.Started() && !FConn->HasBuffered()) FReply.SendRaw("HTTP/1.1 100 Continue\r\n\r\n");
        }) : nullptr),
        FBody(&FBodyBuffer),
        FResponse(&FChannel) {
    FBody.exceptions(std::ios::badbit);  // a broken body is an error, not a short one
    THTTPServerBase& owner = FEngine.Owner;
    FResponse.MimeTypeOf = [&owner](const std::string& f) { return owner.MimeTypeOf(f); };
  }

  // Request thread: the handler, and the end of the request unless deferred.
  void Start() {
    FStartedAtOnce = FConn->AtOnce();
    if (FEngine.Stopping) return FConn->Finish(false);
    THTTPServerBase& owner = FEngine.Owner;
    Guard([&] {
      FRequest.Body = &FBody;
      Fill(*FConn, FRequest, FContext, owner);
      if (FRequest.Method == "GET" || FRequest.Method == "HEAD" || FRequest.Method == "POST") {
        if (FEngine.Sessions) {
          bool created = false;
          // Held until the reply is written, so the session cannot time out under it.
          FSession = FEngine.Sessions->Acquire(SessionCookieIds(FRequest.Headers), FContext.Info.RemoteAddr, created);
          if (created)
            FChannel.Cookies.push_back(std::string(THTTPEngine::kSessionCookie) + "=" +
                                       FSession.get()->SessionID() + "; path=/; HttpOnly");
          FRequest.Session = FSession.get();
        }
        owner.DoCommandGet(FContext, FRequest, FResponse);
      } else {
        owner.DoCommandOther(FContext, FRequest, FResponse);
      }
    });
    Arrive();
  }

 private:
  // The continuation a deferring handler gets: the rest runs on a request
  // thread; the request ends when both the handler and the rest are done.
  std::function<void(std::function<void()>)> Defer() {
    if (FDeferred) throw std::logic_error("request deferred twice");
    FDeferred = true;
    ++FParties;
    return [self = shared_from_this()](std::function<void()> rest) {
      // A request begun on the I/O thread that only writes a small reply
      // ends there too: no request thread in between.
      if (self->FStartedAtOnce && self->FResponse.RestIsSmall)
        return self->FConn->PostAtOnce([self, rest = std::move(rest)] {
          self->Guard(rest);
          self->Arrive();
        });
      self->FEngine.Pool->Post([self, rest = std::move(rest)] {
        self->Guard(rest);
        self->Arrive();
      });
    };
  }

  void Arrive() {
    if (--FParties == 0) Complete();
  }

  // What is left after the handler (and a deferred rest): the reply, the
  // hooks, then the connection reads its next request or closes.
  void Complete() {
    Guard([&] {
      if (!FResponse.HasBeenWritten()) FResponse.WriteContent();
      if (!FFailed) {
        bool freeStream = true;
        FEngine.Owner.DoneWithPostStream(FContext, FRequest, freeStream);
      }
    });
    if (FConnectionOk) {
      try {
        FReply.End();
      } catch (...) {
        FConnectionOk = false;
      }
    }
    FSession = TSessionList::TLease();
    const bool keep = FConnectionOk && FChannel.KeepAlive() && FReply.Framed() && !FEngine.Stopping &&
                      FBodyBuffer.Discard(kMaxDiscardedBody);
    FConn->Finish(keep);
  }

  // The error guard: whatever the exception type, the client gets an answer
  // with its text, as long as nothing of the reply has left yet.
  template <class F>
  void Guard(F&& f) {
    if (!FConnectionOk) return;
    try {
      f();
    } catch (const EConnectionLost&) {
      FConnectionOk = false;
    } catch (const std::exception& e) {
      FFailed = true;
      // A broken head is the fault of whoever filled it: worth a line for
      // whoever runs the server, since the client sees only the 500.
      if (dynamic_cast<const EBadReplyHead*>(&e)) std::fprintf(stderr, "QuilloraHttp: %s\n", e.what());
      try {
        const bool bad = dynamic_cast<const EBadRequest*>(&e) != nullptr;
        Fail(FResponse, bad ? 400 : 500, ErrorTextOf(e));
      } catch (...) {
        FConnectionOk = false;
      }
    }
  }

  std::shared_ptr<TConnection> FConn;
  THTTPEngine::TImpl& FEngine;
  TReplyBuffer FReply;
  TEngineChannel FChannel;
  TBodyBuffer FBodyBuffer;
  std::istream FBody;
  TResponse FResponse;
  TRequest FRequest;
  TConnectionContext FContext;
  TSessionList::TLease FSession;
  bool FConnectionOk = true;
  bool FFailed = false;
  bool FDeferred = false;
  bool FStartedAtOnce = false;  // the handler ran on the I/O thread
  // The handler, and a deferred rest: the last to finish ends the request.
  std::atomic<int> FParties{1};
};

void TConnection::RunRequest() { std::make_shared<TRequestRun>(shared_from_this())->Start(); }
}  // namespace

std::size_t THTTPEngine::TImpl::NextLoop() {
  return NextLoopIndex.fetch_add(1, std::memory_order_relaxed) % Loops.size();
}

void THTTPEngine::TImpl::TLoopFiles::Used() {
  if (Armed || Cache.Empty()) return;
  Armed = true;
  Purge.expires_after(TOpenFileCache::kHold);
  Purge.async_wait([this](const error_code& ec) {
    Armed = false;
    if (ec) return;
    Cache.Purge();
    Used();
  });
}

void THTTPEngine::TImpl::Accept(std::size_t index) {
  const std::size_t l = NextLoop();
  asio::io_context& loop = *Loops[l];
  TLoopFiles& files = *Files[l];
  // The loop's one thread serializes a connection's handlers: no strand needed.
  Acceptors[index]->async_accept(loop.get_executor(), [this, index, &loop, &files](const error_code& ec, tcp::socket socket) {
    if (Stopping || ec == asio::error::operation_aborted) return;
    if (!ec) {
      Accepted(index, loop, files, std::move(socket));
    } else if (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM) {
      // The connection stays in the backlog: accepting again at once would
      // fail at once, round and round. Descriptors come back as connections end.
      auto& pause = *AcceptPauses[index];
      pause.expires_after(kAcceptPause);
      pause.async_wait([this, index](const error_code& e) {
        if (!e && !Stopping) Accept(index);
      });
      return;
    }
    Accept(index);
  });
}

void THTTPEngine::TImpl::Accepted(std::size_t index, asio::io_context& loop, TLoopFiles& files, tcp::socket socket) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const auto local = ec ? tcp::endpoint() : socket.local_endpoint(ec);
  if (ec) return;  // gone already
  TConnectionInfo info;
  info.RemoteAddr = peer.address().to_string();
  info.RemotePort = peer.port();
  info.LocalAddr = local.address().to_string();
  info.LocalPort = local.port();
  info.Secure = AcceptorSecure[index];
  std::string peerText = PeerText(peer);
  if (Settings.PeerUserCheck) {
    const TPeerCheck check = CheckPeer(info.RemoteAddr, info.RemotePort, info.LocalAddr, info.LocalPort);
    info.PeerUid = check.Uid;
    info.OtherAccount = check.Owner == TPeerOwner::OtherAccount;
    if (check.Owner == TPeerOwner::Unknown || (info.OtherAccount && !JoinOtherAccount(*check.Uid)))
      return RefuseAtOnce(socket, info.Secure, peerText);
  }
  auto c = std::make_shared<TConnection>(*this, loop, files, std::move(socket), std::move(info), std::move(peerText));
  {
    std::lock_guard lock(ConnLock);
    Connections.emplace(c.get(), c);
  }
  // The connection starts on its own loop's thread, not the acceptor's.
  asio::post(c->Executor(), [c] { c->Start(); });
}

void THTTPEngine::TImpl::RefuseAtOnce(tcp::socket& socket, bool secure, const std::string& peer) {
  std::string reply;
  if (!secure) {
    reply = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\nDate: " +
            std::string(HttpDate(std::chrono::system_clock::now())) + "\r\n\r\nForbidden";
    // What the socket takes at once; a peer that reads nothing loses the rest.
    const ssize_t sent = ::send(socket.native_handle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    reply.resize(sent > 0 ? std::size_t(sent) : 0);
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  if (!Settings.Log) return;
  try {
    Settings.Log->Stat(peer, "Refused");
    if (!reply.empty()) Settings.Log->Sent(peer, reply.data(), reply.size());
    Settings.Log->Stat(peer, "Disconnected");
  } catch (...) {
  }
}

bool THTTPEngine::TImpl::JoinOtherAccount(uid_t uid) {
  std::lock_guard lock(OtherAccountLock);
  int& held = OtherAccountHeld[uid];
  if (held >= Settings.OtherUserConnections) return false;
  ++held;
  return true;
}

void THTTPEngine::TImpl::LeaveOtherAccount(uid_t uid) {
  std::lock_guard lock(OtherAccountLock);
  const auto it = OtherAccountHeld.find(uid);
  if (it != OtherAccountHeld.end() && --it->second <= 0) OtherAccountHeld.erase(it);
}

void THTTPEngine::TImpl::Forget(TConnection* c) {
  std::lock_guard lock(ConnLock);
  Connections.erase(c);
  if (Connections.empty()) ConnGone.notify_all();
}

void THTTPEngine::TImpl::StopConnections() {
  // Stopped outside the lock: the last reference may go here, and its
  // destructor takes the lock.
  std::vector<std::shared_ptr<TConnection>> open;
  {
    std::lock_guard lock(ConnLock);
    for (auto& [raw, weak] : Connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->Stop();
}

THTTPEngine::THTTPEngine(THTTPServerBase& owner, TEngineSettings settings, const TTlsCredentials* tls)
    : F(std::make_unique<TImpl>(owner, std::move(settings))) {
  if (tls) F->Tls = MakeTlsContext(*tls);
}

THTTPEngine::~THTTPEngine() { Close(); }

bool THTTPEngine::IsOpen() const { return F->Opened; }
std::vector<int> THTTPEngine::Ports() const { return F->Ports; }

void THTTPEngine::Open(const std::vector<TListenerSpec>& listeners) {
  if (F->Opened) return;
  if (F->Loops.empty()) {
    const int ioThreads = std::clamp(UsableCores(), 2, kMaxIoThreads);
    for (int t = 0; t < ioThreads; ++t) {
      F->Loops.push_back(std::make_unique<asio::io_context>(1));
      F->Files.push_back(std::make_unique<TImpl::TLoopFiles>(*F->Loops.back()));
    }
  }
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<bool> secure;
  std::vector<int> ports;
  // A listener asked to share the port the system gave another one (port 0)
  // may find it taken on its own address: the whole set is bound again with
  // a new port then, a few times.
  constexpr int kPortZeroTries = 16;
  for (int attempt = 1;; ++attempt) {
    acceptors.clear();
    secure.clear();
    ports.clear();
    std::vector<int> boundBySpec(listeners.size(), -1);
    bool retry = false;
    for (std::size_t i = 0; i < listeners.size() && !retry; ++i) {
      TListenerSpec listener = listeners[i];
      const bool shared = listener.Port == 0 && listener.SamePortAs >= 0 && boundBySpec[listener.SamePortAs] > 0;
      if (shared) listener.Port = boundBySpec[listener.SamePortAs];
      error_code ec;
      const auto address = asio::ip::make_address(listener.Address, ec);
      if (ec) throw EIdCouldNotBindSocket("Could not bind socket. " + listener.Address + ": " + ec.message());
      const tcp::endpoint endpoint(address, uint16_t(listener.Port));
      // Listeners spread over the loops; each accepts and closes on its loop's one thread.
      auto acceptor = std::make_unique<tcp::acceptor>(*F->Loops[i % F->Loops.size()]);
      // Reuse-address lets a restart bind while old connections linger; reuse-port
      // stays off, so a port another process holds fails to bind.
      acceptor->open(endpoint.protocol(), ec);
      if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(kListenBacklog, ec);
      if (ec) {
        // A machine without IPv6 simply has no ::1 listener.
        if (address.is_v6() && (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT)) continue;
        if (shared && ec.value() == EADDRINUSE && attempt < kPortZeroTries) {
          retry = true;
          continue;
        }
        throw EIdCouldNotBindSocket("Could not bind socket. " + listener.Address + ":" +
                                    std::to_string(listener.Port) + ": " + ec.message());
      }
      boundBySpec[i] = acceptor->local_endpoint().port();
      ports.push_back(boundBySpec[i]);
      acceptors.push_back(std::move(acceptor));
      secure.push_back(listener.Secure);
    }
    if (!retry) break;
  }

  if (F->Settings.SessionState && F->Settings.SessionTimeOut > 0) {
    TSessionList::THandlers h;
    THTTPServerBase& owner = F->Owner;
    h.Create = [&owner](const std::string& remoteHost) { return owner.CreateSession(remoteHost); };
    h.Start = [&owner](THTTPSessionBase& s) { owner.SessionStart(&s); };
    h.End = [&owner](THTTPSessionBase& s) { owner.DoSessionEnd(s); };
    F->Sessions = std::make_unique<TSessionList>(std::chrono::milliseconds(F->Settings.SessionTimeOut),
                                                 std::move(h));
  }
  const int maxThreads = F->Settings.MaxThreads > 0 ? F->Settings.MaxThreads : kUnlimitedThreads;
  // Beyond twice the cores, a request waits a moment for a busy thread
  // rather than adding one.
  F->Pool = std::make_unique<TWorkPool>(maxThreads, std::max(2, F->Settings.PoolSize), 2 * UsableCores());
  RaiseDescriptorLimit();
  for (auto& a : acceptors) F->AcceptPauses.push_back(std::make_unique<asio::steady_timer>(a->get_executor()));
  F->Acceptors = std::move(acceptors);
  F->AcceptorSecure = std::move(secure);
  F->Ports = std::move(ports);
  F->Stopping = false;
  for (auto& loop : F->Loops) F->Work.push_back(asio::make_work_guard(*loop));
  for (std::size_t i = 0; i < F->Acceptors.size(); ++i) F->Accept(i);
  for (auto& loop : F->Loops) F->IoThreads.emplace_back([l = loop.get()] { l->run(); });
  F->Opened = true;
}

void THTTPEngine::Close() {
  if (!F->Opened) return;
  F->Stopping = true;
  // The listeners close at once, each on its loop where its accepts run.
  for (std::size_t i = 0; i < F->Acceptors.size(); ++i) {
    std::promise<void> closed;
    asio::post(F->Acceptors[i]->get_executor(), [&a = F->Acceptors[i], &pause = F->AcceptPauses[i], &closed] {
      error_code ec;
      a->close(ec);
      pause->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  F->StopConnections();
  if (F->Settings.OnStopping) F->Settings.OnStopping();
  // Handlers waiting on their connection see it fail and return.
  F->Pool->Join();
  F->StopConnections();
  {
    std::unique_lock lock(F->ConnLock);
    F->ConnGone.wait(lock, [this] { return F->Connections.empty(); });
  }
  // The files kept open close now, each on its loop where it is used.
  for (auto& files : F->Files) {
    std::promise<void> closed;
    asio::post(files->Purge.get_executor(), [&files, &closed] {
      files->Purge.cancel();
      files->Cache.Purge(true);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  F->Work.clear();
  for (auto& t : F->IoThreads) t.join();
  F->IoThreads.clear();
  F->Acceptors.clear();
  F->AcceptPauses.clear();
  F->Pool.reset();
  F->Ports.clear();
  F->Opened = false;
  // No request holds a session any more: the remaining ones end now.
  F->Sessions.reset();
  for (auto& loop : F->Loops) loop->restart();
}
