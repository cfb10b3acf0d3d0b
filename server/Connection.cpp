#include "server/Connection.h"

#include "server/HTTPServerBase.h"
#include "server/Listeners.h"
#include "server/LocalPeer.h"

namespace qlengine {

TConnection::TConnection(THTTPEngine::TImpl& engine, asio::io_context& loop, THTTPEngine::TImpl::TLoopFiles& files,
                         tcp::socket socket, TConnectionInfo info, std::string peerText)
    : FEngine(engine),
      FLoop(loop),
      FFiles(files),
      FExecutor(socket.get_executor()),
      FTimer(FExecutor),
      FPeer(std::move(peerText)),
      FInfo(std::move(info)) {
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

void TConnection::Start() {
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

void TConnection::Finish(bool keepAlive) {
  FRecords.reset();  // an idle connection holds no record block
  if (FLowWater != 1) {  // the next head may be a few bytes
    std::lock_guard lock(FSendLock);
    if (!FClosed) SetLowWater(1);
  }
  if (AtOnce()) {
    // On the I/O thread: the next step waits until the reply is out.
    const bool again = keepAlive && !FEngine.Stopping;
    if (!FWriting && !HasBuffered()) {
      // Run by RunAtOnce before it returns, while its caller holds the
      // connection: a bare pointer does, and needs no heap block.
      if (again) FAfterAtOnce = [c = this] { c->ReadHead(true); };
      else FAfterAtOnce = [c = this] { c->LingerClose(); };
      return;
    }
    std::function<void()> next;
    if (again) next = [self = shared_from_this()] { self->ReadHead(true); };
    else next = [self = shared_from_this()] { self->LingerClose(); };
    if (FWriting) FAfterDrain = std::move(next);
    // Pipelined requests go round the loop, so that they never nest.
    else asio::post(FExecutor, std::move(next));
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

void TConnection::RunAtOnce(const std::function<void()>& f) {
  FAtOnceThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  f();
  FAtOnceThread.store(std::thread::id(), std::memory_order_relaxed);
  if (auto next = std::move(FAfterAtOnce)) {
    FAfterAtOnce = nullptr;
    next();
  }
}

bool TConnection::TakeDocument(std::string& document, std::string& query) {
  if (!FDocumentReady) return false;
  FDocumentReady = false;
  document.swap(FDocument);
  query.swap(FQuery);
  return true;
}

void TConnection::ReadHead(bool idle) {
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
  // A bare pointer in the handler keeps the function free of a heap block
  // (a shared pointer is not trivially copyable, so std::function would
  // allocate); the read holds the connection until its handler has run.
  FReadIdle = idle;
  AsyncReadSome([c = this](const error_code& ec, std::size_t n) {
    if (ec || n == 0) return c->CloseNow();
    c->ReadHead(c->FReadIdle);
  });
}

void TConnection::Dispatch(std::size_t length) {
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

void TConnection::CheckChunks(std::size_t length) {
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

void TConnection::Run(std::size_t length) {
  FInPos = length;
  FDocumentReady = false;
  if (ServedAtOnce()) {
    // Right here when on the loop (called directly: a dispatch through the
    // type-erased executor would allocate its function first); a request
    // thread that read this head after its own request hands it over.
    auto self = shared_from_this();
    if (FLoop.get_executor().running_in_this_thread()) return RunAtOnce([&self] { self->RunRequest(); });
    asio::post(FExecutor, [self = std::move(self)] { self->RunAtOnce([self] { self->RunRequest(); }); });
    return;
  }
  FEngine.Pool->Post([self = shared_from_this()] { self->RunRequest(); });
}

bool TConnection::OpenToOtherAccount() {
  if (FHead.Method != "GET" && FHead.Method != "HEAD") return false;
  if (FHead.ContentLength > 0 || FHead.Chunked || FHead.ExpectContinue) return false;
  std::string document;
  if (TargetDocument(FHead.Target, document)) return false;
  if (!FEngine.Owner.OpenToOtherAccounts(document)) return false;
  FHead.KeepAliveAsked = false;
  return true;
}

bool TConnection::ServedAtOnce() {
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

bool TConnection::ServedHost() const {
  const std::string own = FInfo.LocalAddr.find(':') != std::string::npos ? "[" + FInfo.LocalAddr + "]" : FInfo.LocalAddr;
  auto ours = [&](std::string_view host) {
    return IsServedHost(host, FEngine.Settings.HostNames) || IsServedHost(host, {own});
  };
  if (const auto authority = TargetAuthority(FHead.Target); authority && !ours(*authority)) return false;
  if (!FHead.Headers.Has("Host")) return FHead.Minor == 0;
  return ours(FHead.Headers.Get("Host"));
}

void TConnection::Refuse(const THeadError& e, const std::string& version) {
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

void TConnection::LingerClose() {
  if (FClosed) return;
  error_code ec;
  Lowest().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return CloseNow();
  ArmTimer(kLingerTimeout);
  DiscardUntilClosed(0);
}

void TConnection::DiscardUntilClosed(std::size_t discarded) {
  if (FClosed) return;
  FIn.clear();
  FInPos = 0;
  AsyncReadSome([self = shared_from_this(), discarded](const error_code& ec, std::size_t n) {
    if (ec || n == 0 || discarded + n > kMaxDiscardedBody) return self->CloseNow();
    self->DiscardUntilClosed(discarded + n);
  });
}

void TConnection::CloseNow() {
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

void TConnection::ArmTimer(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(FTimerLock);
  FTimerSpan = timeout;
  FTimerDeadline = deadline;
  if (FTimerWaiting && FTimerExpiry <= deadline) return;
  WaitTimer(deadline);
}

void TConnection::SlideTimer() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(FTimerLock);
  if (FTimerDeadline) FTimerDeadline = now + FTimerSpan;
}

void TConnection::WaitTimer(std::chrono::steady_clock::time_point expiry) {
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

void TConnection::LogPeerClosed() {
  if (FPeerClosed) return;
  FPeerClosed = true;
  LogStat("Closed by peer");
}

}  // namespace qlengine
