// The byte paths under a connection (TConnection's I/O members): plain
// reads and writes, TLS reads and blocks of records, sendfile, and the
// queued writes an I/O thread drains. The only file that tells a socket
// from a TLS stream.
#include "server/Connection.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/SystemError.h"
#include "server/HttpTrafficLog.h"
#include "server/Listeners.h"
#include "server/TlsReadSide.h"

namespace qlengine {

// Bytes are handed out of FIn from FInPos on, and the socket is read only once FIn is used up. A
// call may therefore return less than max, and callers must loop; 0 means the peer ended the
// stream.
std::size_t TConnection::ReadSome(char* into, std::size_t max) {
  if (FInPos == FIn.size()) {
    FIn.clear();
    FInPos = 0;
    if (CanReadDirect()) {
      // A large read goes straight into the caller's memory, past FIn, which saves a copy. The
      // low-water mark is capped by max, so a wait does not hold out for more bytes than the
      // caller has room for.
      if (max >= kReadBlock) return ReadDirect(into, max, int(std::min(max, kBodyLowWater)));
      // Small reads (chunk framing) take a block at once.
      FIn.resize(kReadBlock);
      // The first resize makes room, this one trims FIn to what came. The mark is 1 because a
      // small read can't tell how much will follow.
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
      // A TLS peer that closes without close_notify gives stream_truncated, which counts as a
      // plain end here. Otherwise the read has put its bytes in FIn, and the copy below takes
      // them.
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return 0;
      if (ec) throw EConnectionLost("The connection ended while the request was read: " + ec.message());
    }
  }
  const std::size_t n = std::min(max, FIn.size() - FInPos);
  std::memcpy(into, FIn.data() + FInPos, n);
  FInPos += n;
  return n;
}

// With AtOnce() the bytes are sent or queued and the call returns without waiting for the rest;
// the other two paths block until the socket has taken them all or throw.
void TConnection::Write(const TBuffers& buffers) {
  if (AtOnce()) return Queue(buffers);
  if (!FTls) return WritePlain(buffers);
  WriteTls(buffers);
}

void TConnection::WriteHeld(const THeldBytes& bytes, std::size_t size) {
  // Sendfile moves file bytes inside the kernel, so it can serve neither TLS, which must encrypt
  // them first, nor a traffic log, which must see them. In both cases -1 selects the bytes in
  // memory.
  const int fd = bytes.Fd >= 0 && !FTls && !FEngine.Settings.Log ? bytes.Fd : -1;
  if (AtOnce()) return QueueHeld(bytes.Owner, bytes.Data, size, fd);
  if (fd >= 0) {
    SendFile(fd, size);
    return;
  }
  Write({asio::buffer(bytes.Data, size)});
}

// Each round builds the list of what is left from `done`. With buffers of 100 and 50 bytes and
// done at 120, the first is skipped, skip falls to 20, and the second goes out from its byte 20,
// 30 bytes long.
void TConnection::WritePlain(const TBuffers& buffers) {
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
    // Only a round that sent nothing waits; after a partial send the next try follows at once. The
    // time limit holds for each wait, not for the whole reply.
    if (n == 0 && !WaitWritable(FEngine.Settings.SendTimeOut)) throw EConnectionLost("The reply could not be sent in time");
  }
}

void TConnection::WriteTls(const TBuffers& buffers) {
  const std::size_t wanted = TlsRecordRoom(asio::buffer_size(buffers));
  // The record buffer is kept from one write to the next and replaced only when a larger one is
  // needed.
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
        // Seal took only part of the data, so the records are sent to make room before the rest is
        // sealed.
        if (done < b.size()) SendRecords();
      }
    }
    SendRecords();
  } catch (const EConnectionLost&) {
    // What is logged is the plain text sealed so far, which may be more than the socket took
    // before the failure. This handler comes first so that the exception keeps its own message;
    // the next one turns other runtime errors into EConnectionLost.
    LogSent(buffers, sealed);
    throw;
  } catch (const std::runtime_error& e) {
    LogSent(buffers, sealed);
    throw EConnectionLost(e.what());
  }
  LogSent(buffers, sealed);
}

// Sends the pending records on the TCP socket itself, since they are already encrypted. FSendLock
// is held for the closed check and the send, but not for the wait, so a slow peer doesn't keep
// other users of the lock out.
void TConnection::SendRecords() {
  while (FRecords->PendingSize() > 0) {
    ssize_t n;
    {
      std::lock_guard lock(FSendLock);
      if (FClosed) throw EConnectionLost("The connection ended while the reply was sent");
      // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which would by default end the process.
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

// Repeats SendFileNow, waiting for room in between, until count bytes are sent. The result is
// smaller than count when the file ends sooner.
uint64_t TConnection::SendFile(int fd, uint64_t count) {
  uint64_t sent = 0;
  while (sent < count) {
    const TFileSend step = SendFileNow(fd, sent, count - sent);
    sent += step.Sent;
    if (step.Ended) break;
    // A negative Error means the connection was already closed here and has no errno to report; a
    // positive one is the errno of sendfile.
    if (step.Error < 0) throw EConnectionLost("The connection ended while the reply was sent");
    if (step.Error > 0)
      throw EConnectionLost(std::string("The connection ended while the reply was sent: ") + SystemErrorText(step.Error));
    if (step.Sent == 0 && !WaitWritable(FEngine.Settings.SendTimeOut))
      throw EConnectionLost("The reply could not be sent in time");
  }
  return sent;
}

// Makes one sendfile step under FSendLock. The call has no MSG_DONTWAIT of its own, so not
// blocking depends on the socket being in non-blocking mode.
TConnection::TFileSend TConnection::SendFileNow(int fd, uint64_t offset, uint64_t count) {
  TFileSend r;
  std::lock_guard lock(FSendLock);
  if (FClosed) {
    r.Error = -1;
    return r;
  }
  off_t at = off_t(offset);
  for (;;) {
    // The offset is passed in `at`, so the descriptor's own file position is neither used nor
    // moved. The block limit bounds how much one step sends while the lock is held.
    const ssize_t n = ::sendfile(FPlain->native_handle(), fd, &at, std::size_t(std::min<uint64_t>(count, kSendFileBlock)));
    // Nothing sent although bytes were asked for means the file has ended. A full socket leaves
    // Sent, Ended and Error untouched, which callers take as a reason to wait.
    if (n > 0) r.Sent = std::size_t(n);
    else if (n == 0) r.Ended = count > 0;
    else if (errno == EINTR) continue;
    else if (errno != EAGAIN && errno != EWOULDBLOCK) r.Error = errno;
    return r;
  }
}

// Waits in slices of up to 500 ms so that a close by another thread is noticed between them. False
// means closed, timed out or poll failed. The deadline is checked after a slice, so the wait may
// overrun it by about half a second.
bool TConnection::WaitReady(short events, std::chrono::steady_clock::duration timeout) {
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
    // Poll also reports hang-ups and socket errors this way; the caller's next read or send finds
    // out which it was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// Tries recv first and waits only when nothing is there. The low-water mark delays the wake-up,
// not the recv, which takes whatever has arrived; 0 means the peer has ended its side.
std::size_t TConnection::ReadDirect(char* into, std::size_t max, int lowWater) {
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
    // With the mark at 1 the next recv takes a piece that was too small to wake the poll. If there
    // is none, a second wait follows, so a silent client gets two timeouts before the read fails.
    lowWater = 1;
  }
}

std::size_t TConnection::ReadTls(char* into, std::size_t max) {
  // A stream that ended (with or without close_notify) stays ended: SSL has
  // nothing more to give after it.
  if (FPeerClosed) return 0;
  SSL* ssl = FTls->native_handle();
  int fd;
  {
    std::lock_guard lock(FSendLock);
    if (FClosed) throw EConnectionLost("The connection ended while the request was read");
    fd = Lowest().native_handle();
  }
  // Every read and send through it checks FClosed first, under the lock, so
  // the descriptor is this connection's still.
  TTlsReadSide side(ssl, fd);
  // Records sure to come beyond the one SSL may hold part of: the socket
  // wakes its waiters (this thread when it waits, the I/O threads' poller)
  // once per large piece, as a plain body's bytes do. Only a wait relies on
  // it, and a wait comes when SSL holds less than a record.
  const std::size_t sure = max > kTlsRecordPlain ? std::min(max - kTlsRecordPlain, kBodyLowWater) : 1;
  // With max 1000 bytes above kTlsRecordPlain the mark is at most 1000; at or below
  // kTlsRecordPlain it is 1. The comparison saves taking the lock when the mark already fits.
  if (FLowWater != int(sure)) {
    std::lock_guard lock(FSendLock);
    if (!FClosed) SetLowWater(int(sure));
  }
  std::size_t got = 0;
  for (;;) {
    std::size_t n = 0;
    int error;
    {
      std::lock_guard lock(FSendLock);
      if (FClosed) throw EConnectionLost("The connection ended while the request was read");
      // SSL_get_error looks at the thread's error queue, so an error left there by an earlier call
      // would be mistaken for one of this read.
      ERR_clear_error();
      error = SSL_read_ex(ssl, into + got, max - got, &n) == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, 0);
    }
    if (error == SSL_ERROR_NONE) {
      LogRecv(into + got, n);
      got += n;
      if (got == max) return got;
      continue;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // Bytes already decrypted are returned rather than held back while more are awaited.
      if (got > 0) return got;
      // A TLS read may have to send protocol data of its own first, and then the wait is for room
      // to write.
      const bool reading = error == SSL_ERROR_WANT_READ;
      if (WaitReady(reading ? POLLIN : POLLOUT, kRequestTimeout)) continue;
      // A slow client: what has come so far is taken; nothing at all ends it.
      if (!reading || FLowWater == 1) throw EConnectionLost("The request was not received in time");
      std::lock_guard lock(FSendLock);
      if (!FClosed) SetLowWater(1);
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN || side.PeerEnded()) {
      LogPeerClosed();
      return got;
    }
    if (got > 0) return got;  // the error comes again with the next read
    std::string why;
    // OpenSSL's own error explains a protocol failure best. Without one, the read side's socket
    // error is used, or EIO if there is none either.
    if (const unsigned long e = ERR_get_error()) {
      char text[256] = "";
      ERR_error_string_n(e, text, sizeof text);
      why = text;
    } else {
      why = SystemErrorText(side.Error() ? side.Error() : EIO);
    }
    throw EConnectionLost("The connection ended while the request was read: " + why);
  }
}

// FLowWater remembers the mark last asked for, which saves a system call when it doesn't change.
// Callers hold FSendLock and have checked FClosed, so the descriptor is still open.
void TConnection::SetLowWater(int bytes) {
  if (bytes == FLowWater) return;
  ::setsockopt(Lowest().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
  FLowWater = bytes;
}

// Starts one read whose bytes end up at the end of FIn, then calls done with their count. The
// handlers hold a shared pointer to the connection, which keeps it alive until they run.
void TConnection::AsyncReadSome(TDone done) {
  if (FTls) {
    // Made at the first TLS read and kept for later ones; it is left uninitialised because only
    // the bytes a read has filled are used.
    if (!FTlsReadBuf) FTlsReadBuf = std::make_unique_for_overwrite<char[]>(kReadBlock);
    FTls->async_read_some(asio::buffer(FTlsReadBuf.get(), kReadBlock),
                          [self = shared_from_this(), done = std::move(done)](const error_code& ec, std::size_t n) {
                            self->Received(self->FTlsReadBuf.get(), n, ec, done);
                          });
    return;
  }
  // A read queued with the reactor keeps the socket's one registration (made
  // edge-triggered at the accept); a readiness wait would change it with
  // epoll_ctl on every request. The read lands in FIn's own room, which the
  // connection holds anyway: an idle connection takes no block.
  const std::size_t held = FIn.size();
  // Uses all the room the string already has, and grows it only if that is short. With 100 bytes
  // held, a capacity of 4096 and kIdleReadRoom at 512, the read gets 3996 bytes. FIn must not
  // change until the handler runs, as the read writes into it.
  FIn.resize(std::max(FIn.capacity(), held + kIdleReadRoom));
  const std::size_t room = FIn.size() - held;
  FPlain->async_read_some(asio::buffer(FIn.data() + held, room), [self = shared_from_this(), held, room,
                                                                  done = std::move(done)](const error_code& ec,
                                                                                          std::size_t n) {
    // Cut back before anything else, also after an error or a close, or the unfilled room would
    // pass for received bytes.
    self->FIn.resize(held + n);
    if (self->FClosed) return done(asio::error::operation_aborted, 0);
    if (n > 0) self->LogRecv(self->FIn.data() + held, n);
    if (ec || n < room) {
      if (ec == asio::error::eof) self->LogPeerClosed();
      return done(ec, n);
    }
    // The room was filled: what else came is taken at once, a block at a time.
    thread_local std::unique_ptr<char[]> block;
    if (!block) block = std::make_unique_for_overwrite<char[]>(kReadBlock);
    const ssize_t more = ::recv(self->FPlain->native_handle(), block.get(), kReadBlock, MSG_DONTWAIT);
    // An end or error met by this extra recv isn't reported, because the bytes already read must
    // be delivered first; a later read meets it.
    if (more <= 0) return done(error_code(), n);
    self->FIn.append(block.get(), std::size_t(more));
    self->LogRecv(block.get(), std::size_t(more));
    done(error_code(), n + std::size_t(more));
  });
}

// The bytes join FIn before done runs, even when ec is set, so data that came along with an error
// isn't lost.
void TConnection::Received(const char* data, std::size_t n, const error_code& ec, const TDone& done) {
  if (n > 0) {
    FIn.append(data, n);
    LogRecv(data, n);
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) LogPeerClosed();
  done(ec, n);
}

// The handler copies the buffer list but not the bytes, so the caller must keep those alive until
// done is called.
void TConnection::AsyncWrite(const TBuffers& buffers, TDone done) {
  auto handler = [self = shared_from_this(), buffers, done = std::move(done)](const error_code& ec,
                                                                            std::size_t n) {
    if (n > 0) self->LogSent(buffers, n);
    done(ec, n);
  };
  if (FTls) asio::async_write(*FTls, buffers, Progress(kReplyBuffer), std::move(handler));
  else asio::async_write(*FPlain, buffers, Progress(kReplyBuffer), std::move(handler));
}

// Sends at once only if nothing is queued or being written, since the bytes would otherwise
// overtake earlier ones. TLS data always goes through the queue to be sealed there. With buffers
// of 100 and 50 bytes and 120 sent, the last 30 are copied.
void TConnection::Queue(const TBuffers& buffers) {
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
  // A write already under way needs no start: its completion finds the new piece in FOut and goes
  // on with it.
  if (!FWriting) Drain();
}

// Like Queue, but without a copy: the piece keeps `owner`, and so the bytes, until it is written.
// After a partial send both the data pointer and the file offset start at `sent`. An empty piece
// must not be queued, because Drained drops pieces only as bytes are written.
void TConnection::QueueHeld(std::shared_ptr<const void> owner, const char* data, std::size_t size, int fd) {
  if (size == 0) return;
  std::size_t sent = 0;
  if (FOut.empty() && !FWriting && !FTls)
    sent = fd >= 0 ? SendFileNow(fd, 0, size).Sent : SendNow({asio::buffer(data, size)});
  if (sent == size) return;
  FOut.push_back(TOutPiece{std::move(owner), data + sent, size - sent, fd, sent});
  if (!FWriting) Drain();
}

// Starts one write for the front of FOut, which must not be empty while the connection is open.
// FWriting keeps a second write from starting; `armed` says that the send timer already runs.
void TConnection::Drain(bool armed) {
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
      // Looked up again when the socket is ready. One step is sent per wake-up, and Drained starts
      // the next wait if part of the piece is left.
      const TOutPiece& front = self->FOut.front();
      const TFileSend step = self->SendFileNow(front.Fd, front.FileOffset, front.Size);
      self->Drained(step.Failed(), step.Sent);
    });
    return;
  }
  TBuffers buffers;
  for (const auto& piece : FOut) {
    // Stops at a file piece to keep the order; it becomes the front once those before it are
    // written. The gathered buffers point into the pieces, which stay in FOut until Drained.
    if (buffers.size() == kMaxWritePieces || piece.Fd >= 0) break;
    buffers.push_back(asio::buffer(piece.Data, piece.Size));
  }
  auto handler = [self = shared_from_this(), buffers](const error_code& ec, std::size_t n) {
    if (n > 0) self->LogSent(buffers, n);
    self->Drained(bool(ec), n);
  };
  FPlain->async_write_some(buffers, std::move(handler));
}

// Seals as much of FOut as the record buffer holds, then writes the records to the TCP socket. A
// piece is dropped once it is sealed, as the records now carry its bytes.
void TConnection::DrainTls(bool armed) {
  FWriting = true;
  // Sized for what is queued now and kept until the queue is empty. Pieces added meanwhile may not
  // fit, and the loop then leaves the rest for the next round.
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
                      // Moved out and cleared before the call, so that next() can set a new
                      // follow-up or start another write without it being wiped afterwards.
                      // FWriting is already false for the same reason.
                      if (auto next = std::move(self->FAfterDrain)) {
                        self->FAfterDrain = nullptr;
                        next();
                      }
                    });
}

// Completes a plain write of n bytes. A failure drops the queue and the follow-up and closes the
// connection; otherwise the queue moves on, and the follow-up runs once it is empty.
void TConnection::Drained(bool failed, std::size_t n) {
  FWriting = false;
  if (failed) {
    FAfterDrain = nullptr;
    FOut.clear();
    return CloseNow();
  }
  // The pieces written are dropped (and their owners let go).
  if (n > 0) SlideTimer();
  // A write may end inside a piece. With pieces of 100 and 50 bytes and n at 120, the first is
  // dropped and the second keeps 30 bytes, with its data and file offset moved on by 20.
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

// Makes one attempt without waiting and returns the bytes taken. No room, an interruption and a
// failure all give 0; only a failure or a closed connection sets *failed, which the caller must
// have cleared. At most eight buffers go out, so callers handle the rest.
std::size_t TConnection::SendNow(const TBuffers& buffers, bool* failed) {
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

// Joins the first n bytes of the list for the log: of 100 and 50 bytes with n at 120, all of the
// first and 20 of the second.
void TConnection::LogSent(const TBuffers& buffers, std::size_t n) {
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

}  // namespace qlengine
