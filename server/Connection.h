#pragma once
// TConnection, one accepted connection: its state, its time-out (one lazy
// deadline), reading and checking each request head, dispatching it (on the
// I/O thread at once, or to the request pool), and closing. Its byte paths
// (plain, TLS, sendfile, queued writes) are in ConnectionIo.cpp.
//
// Threads: the socket is used on the connection's loop; a request thread
// that reads the body or writes the reply does so through the members that
// say so, which post to the loop or write straight to a non-blocking socket.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "certs/TlsRecordBuffer.h"
#include "common/HttpTypes.h"
#include "server/EngineCommon.h"
#include "server/HttpTrafficLog.h"
#include "server/Listeners.h"
#include "server/RequestHead.h"
#include "server/SecretMask.h"

namespace qlengine {

// One accepted connection. Its handlers run on the connection's loop. A
// request thread reads the body straight from the socket or the TLS stream
// where it can (CanReadDirect, ReadTls), and otherwise posts the read to the
// loop and waits; it writes the reply straight to the non-blocking socket, waiting
// with poll when the socket is full; a request answered on the loop queues
// its reply for the loop to drain.
class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  using TDone = std::function<void(const error_code&, std::size_t)>;

  // `info` comes from the accept, with what the peer check found; a
  // connection of another account holds one of its account's places.
  TConnection(THTTPEngine::TImpl& engine, asio::io_context& loop, THTTPEngine::TImpl::TLoopFiles& files,
              tcp::socket socket, TConnectionInfo info, std::string peerText);
  ~TConnection() {
    if (FInfo.OtherAccount && FInfo.PeerUid) FEngine.LeaveOtherAccount(*FInfo.PeerUid);
    FEngine.Forget(this);
  }

  // The event loop whose thread runs this connection's handlers.
  asio::io_context& Loop() const { return FLoop; }
  const asio::any_io_executor& Executor() const { return FExecutor; }

  // On the connection's loop, right after the accept.
  void Start();

  // From any thread: ends the connection now, whatever it is doing.
  void Stop() {
    asio::post(FExecutor, [self = shared_from_this()] { self->CloseNow(); });
  }

  const TConnectionInfo& Info() const { return FInfo; }

  // Request thread: up to `max` bytes of what follows the head, waiting for the
  // network when none are buffered. 0 at the end of the stream; throws when
  // the connection fails or times out.
  std::size_t ReadSome(char* into, std::size_t max);

  // Request thread: sends the buffers and waits until they are written.
  void Write(const TBuffers& buffers);

  // Request thread or loop: writes the first `size` held bytes without
  // copying them; on the I/O thread they are queued with their owner. Bytes
  // with a file go out with sendfile, unless TLS or the traffic log must see them.
  void WriteHeld(const THeldBytes& bytes, std::size_t size);

  // Request thread: a plain socket is written from this thread, waiting for
  // room with poll, as sendfile does: no hop to the I/O side per block.
  void WritePlain(const TBuffers& buffers);

  // Request thread: the bytes are sealed into TLS records here and sent
  // straight onto the non-blocking socket, many records per send, waiting for
  // room with poll: no hop to the I/O thread per block. No other operation
  // uses the TLS stream meanwhile: within a request its reads and writes
  // take turns, and the next request head is read only after the reply.
  void WriteTls(const TBuffers& buffers);

  // Request thread: sends every sealed record, waiting for room as long as
  // the send time-out allows for each step that makes no progress.
  void SendRecords();

  // Whether the request thread may send a file's bytes with sendfile: plain
  // sockets, not on the I/O thread, and no traffic log that must see them.
  bool CanSendFile() const { return !FTls && !AtOnce() && !FEngine.Settings.Log; }

  // Request thread: sends `count` bytes of `fd` from its start; fewer when the
  // file is shorter. Throws when the connection fails or times out.
  uint64_t SendFile(int fd, uint64_t count);

  struct TFileSend {
    std::size_t Sent = 0;
    bool Ended = false;  // the file has no byte at the offset
    int Error = 0;       // the connection is broken: errno, or -1 when it was closed here
    bool Failed() const { return Ended || Error != 0; }
  };
  // Request thread or loop: one sendfile of up to `count` bytes of `fd`
  // from `offset`, as much as the plain socket takes without waiting.
  TFileSend SendFileNow(int fd, uint64_t offset, uint64_t count);

  // Request thread: waits until the plain socket takes more, in short slices
  // so that a closed connection is seen soon (its shutdown also wakes poll).
  bool WaitWritable(std::chrono::steady_clock::duration timeout) { return WaitReady(POLLOUT, timeout); }

  bool WaitReady(short events, std::chrono::steady_clock::duration timeout);

  // Request thread: a body read straight from the plain socket into the
  // reader's buffer, without a hop to the loop and a copy per block; the
  // traffic log, TLS and the I/O thread's own requests read through the loop.
  bool CanReadDirect() const { return !FTls && !AtOnce() && !FEngine.Settings.Log; }

  // `lowWater`: bytes that are sure to come (the caller asked for them), so
  // the socket wakes its waiters (this thread and the I/O threads' poller)
  // once per large piece instead of once per packet.
  std::size_t ReadDirect(char* into, std::size_t max, int lowWater);

  // Request thread: a TLS body read from this thread, the socket waited for
  // with poll as a plain body is: no hop to the I/O thread per record, and
  // SSL takes as many records per recv as the socket has (TTlsReadSide).
  // Whatever records are there at once are taken, up to `max`; 0 at the end
  // of the stream. As with replies, no other operation uses the stream
  // meanwhile.
  std::size_t ReadTls(char* into, std::size_t max);

  // On an open socket.
  void SetLowWater(int bytes) REQUIRES(FSendLock);

  // Request thread, at the end of a request: the connection reads the next
  // request or closes.
  void Finish(bool keepAlive);

  // Loop: runs `f` as part of a request answered on the I/O thread.
  // What the request left to do next (read the next head) runs right after.
  void RunAtOnce(const std::function<void()>& f);
  // From any thread: `f` runs on the loop as part of a request answered there.
  void PostAtOnce(std::function<void()> f) {
    asio::post(FExecutor, [self = shared_from_this(), f = std::move(f)] { self->RunAtOnce(f); });
  }
  // Whether the calling thread runs this connection's request at once.
  bool AtOnce() const { return FAtOnceThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  TRequestHead& Head() { return FHead; }
  // Request thread: the document and query the target gives, when decoded
  // already while deciding where the request runs; false otherwise.
  bool TakeDocument(std::string& document, std::string& query);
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
      TMutex Lock;
      std::condition_variable Done;
      bool Finished GUARDED_BY(Lock) = false;
      error_code Ec GUARDED_BY(Lock);
      std::size_t Bytes GUARDED_BY(Lock) = 0;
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
    wait->Done.wait(lock, [&]() REQUIRES(wait->Lock) { return wait->Finished; });
    ec = wait->Ec;
    return wait->Bytes;
  }

  // Loop: reads one block onto FIn and shows it to the traffic log.
  // A plain socket is waited for and then read into the I/O thread's own
  // block, so an idle keep-alive connection holds no read buffer.
  void AsyncReadSome(TDone done);  void Received(const char* data, std::size_t n, const error_code& ec, const TDone& done);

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
  void AsyncWrite(const TBuffers& buffers, TDone done);

  // Loop: the next request head, from what is buffered or the network.
  void ReadHead(bool idle);

  // Loop: a complete head is buffered; its request goes to the pool.
  void Dispatch(std::size_t length);

  // Loop: no handler sees a request whose chunked body is framed badly, as
  // far as kChunkCheckBound (a longer body is checked on as it is read). A
  // client that waits to be told to send its body is not waited for.
  void CheckChunks(std::size_t length);

  // Loop: the request of the head of `length` bytes goes to its handler.
  void Run(std::size_t length);

  // Whether the head is the one kind of request a connection of another
  // account may make: a GET or HEAD without a body of a document the server
  // opens to other accounts. Its connection closes after the reply.
  bool OpenToOtherAccount();

  // A request without a body for a small file or the client script is
  // answered right here on the I/O thread: nothing in it waits.
  bool ServedAtOnce();

  // Loop: what a request answered on the I/O thread writes. What the
  // plain socket takes goes out at once, the rest is kept and written on.
  void Queue(const TBuffers& buffers);

  // Loop: like Queue, for bytes their owner keeps alive: they are written
  // from where they are (or sent from the file `fd` when not -1), and the
  // owner is held until the last is out.
  void QueueHeld(std::shared_ptr<const void> owner, const char* data, std::size_t size, int fd);

  // Loop: writes the queued pieces, as much as the socket takes in each
  // step; every step that makes progress gives the client the full time-out
  // again, so a slow reader of a large item is not cut.
  void Drain(bool armed = false);

  // Loop: over TLS the queued pieces are sealed into a block of records
  // (pieces fully sealed are let go) and the block goes out in large writes,
  // instead of one record per write through the stream.
  void DrainTls(bool armed);

  // Loop: `n` more bytes of the queued pieces are out; writes on, or runs
  // what follows the reply once the last is out.
  void Drained(bool failed, std::size_t n);

  // A missing Host (HTTP/1.0) comes from no browser; the address literal the
  // connection arrived on is no name a page can rebind. An absolute-form
  // target names a host as well: both must be ours.
  bool ServedHost() const;

  // Loop: answers a head that cannot be served and closes.
  void Refuse(const THeadError& e, const std::string& version);

  // Loop: ends a connection whose answer is out. The sending side closes
  // first and what the client still sends is read for a moment, so that the
  // kernel does not reset the connection under the answer.
  void LingerClose();

  void DiscardUntilClosed(std::size_t discarded);

  // Request thread: sends what the plain socket takes without waiting.
  // `failed` tells a broken connection from a full socket.
  std::size_t SendNow(const TBuffers& buffers, bool* failed = nullptr);

  // Loop: closes the socket; pending operations end with an error.
  void CloseNow();

  tcp::socket& Lowest() { return FTls ? FTls->next_layer() : *FPlain; }

  // The time-out runs lazily: arming and stopping only move a deadline, and
  // the one outstanding wait is moved only when a deadline comes earlier than
  // it; when it fires, it waits on to the current deadline, goes idle when
  // there is none, or closes the connection. So a keep-alive request costs no
  // timer operation at all. Called on the loop's thread, or on a request
  // thread while the connection has no operation of its own under way.
  void ArmTimer(std::chrono::steady_clock::duration timeout);
  // Progress gives the armed time-out afresh.
  void SlideTimer();
  void StopTimer() {
    std::lock_guard lock(FTimerLock);
    FTimerDeadline.reset();
  }
  void WaitTimer(std::chrono::steady_clock::time_point expiry) REQUIRES(FTimerLock);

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
  }  void LogPeerClosed();
  void LogRecv(const char* data, std::size_t n) {
    Logged([&](THttpTrafficLog& log) { log.Recv(FPeer, FMasker.Feed(data, n)); });
  }  void LogSent(const TBuffers& buffers, std::size_t n);

  THTTPEngine::TImpl& FEngine;
  asio::io_context& FLoop;
  THTTPEngine::TImpl::TLoopFiles& FFiles;  // FLoop's, used on its thread only
  // The socket's executor: FLoop, whose one thread runs every handler of the
  // connection in turn, as a strand would.
  asio::any_io_executor FExecutor;
  std::optional<tcp::socket> FPlain;
  std::optional<ssl::stream<tcp::socket>> FTls;
  TMutex FTimerLock;
  asio::steady_timer FTimer GUARDED_BY(FTimerLock);
  // A wait of an older generation does nothing.
  unsigned FTimerGeneration GUARDED_BY(FTimerLock) = 0;
  // A wait is outstanding, until FTimerExpiry.
  bool FTimerWaiting GUARDED_BY(FTimerLock) = false;
  std::chrono::steady_clock::time_point FTimerExpiry GUARDED_BY(FTimerLock);
  std::chrono::steady_clock::duration FTimerSpan GUARDED_BY(FTimerLock){};  // the armed time-out
  // None: stopped.
  std::optional<std::chrono::steady_clock::time_point> FTimerDeadline GUARDED_BY(FTimerLock);
  // Guards FClosed against a request thread's direct send: the socket is
  // not closed under it. The loop, which alone sets FClosed (under the
  // lock), reads it without: not a GUARDED_BY, which would ask the lock of
  // every read.
  TMutex FSendLock;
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
  bool FPeerClosed = false;  // the peer ended its stream; a TLS body read after it ends at once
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

}  // namespace qlengine
