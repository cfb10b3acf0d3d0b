#include "runners/idCGIRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/asio.hpp>

#include "common/Paths.h"
#include "runners/CgiStreams.h"
#include "runners/ProcessPipes.h"
#include "runners/RunnerUtils.h"

using namespace qlrun;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Raises AfterExecute however Execute ends.
class TAfterGuard {
 public:
  explicit TAfterGuard(TidCGIRunner* runner) : FRunner(runner) {}
  // Someone else raises it now.
  void Release() { FRunner = nullptr; }
  ~TAfterGuard() {
    try {
      if (FRunner && FRunner->AfterExecute) FRunner->AfterExecute(FRunner);
    } catch (...) {
    }
  }

 private:
  TidCGIRunner* FRunner;
};

int Fail(TResponse& response, const std::string& body) {
  response.ResponseNo = 500;
  response.ContentType = "text/html";
  response.ContentText = body;
  response.ContentLength = int64_t(body.size());
  return int(body.size());
}

void Complain(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
}

}  // namespace

TidCGIRunner::TidCGIRunner() = default;
TidCGIRunner::~TidCGIRunner() = default;

void TidCGIRunner::AddApplication(const std::string& extension, const std::string& application) {
  ApplicationsMapping.push_back({extension, application});
}

const TMapApplication* TidCGIRunner::FindApplicationByExt(const std::string& extension) const {
  for (const auto& a : ApplicationsMapping)
    if (a.Extension == extension) return &a;
  return nullptr;
}

// One program's run, driven by events so that no thread waits for the
// program: its output and error pipes are read on the event loop, its end is
// seen through a process descriptor, a timer ends it at TimeOut, and each step
// that may block (reading a block of the body, handing a block of output to
// the client, copying complaints to the server's standard error) runs on its
// own on the request pool, or in place when the caller has no event loop.
// Threads: the members below are used on FStrand only; FForwarder and FInput
// are used by the steps, one step of each at a time, and by Conclude once
// everything else has ended.
class TidCGIRunner::TRun : public std::enable_shared_from_this<TRun> {
 public:
  using TPost = std::function<void(std::function<void()>)>;
  // Takes the last step (Conclude) and runs it where the request may block.
  using TFinish = std::function<void(std::function<void()>)>;
  // Output read but not yet handed on beyond which the pipe waits.
  static constexpr std::size_t kMaxPending = 64 * 1024;

  TRun(TidCGIRunner& runner, asio::io_context& io, TPost post, std::string script, TRequest& request,
       TResponse& response)
      : FRunner(runner), FScript(std::move(script)), FResponse(response), FPost(std::move(post)),
        FStrand(asio::make_strand(io)), FOut(FStrand), FErr(FStrand), FIn(FStrand), FExit(FStrand),
        FTimer(FStrand), FExitPoll(FStrand), FForwarder(response), FInput(request),
        FOutBuf(kReadBlock, '\0'), FErrBuf(kReadBlock, '\0') {}

  TChildProcess& Child() { return FChild; }

  // Takes the server's ends of the program's pipes and starts the run.
  void Start(TFd output, TFd errors, TFd input, TFinish finish) {
    FFinish = std::move(finish);
    const int in = input.Release();
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    FOut.assign(output.Release());
    FErr.assign(errors.Release());
    FIn.assign(in);
    asio::dispatch(FStrand, [self = shared_from_this()] {
      if (self->FRunner.TimeOut >= 0) {
        self->FTimer.expires_after(std::chrono::milliseconds(self->FRunner.TimeOut));
        self->FTimer.async_wait([self](const error_code& ec) {
          if (!ec) self->EndProgram();
        });
      }
      const int exitFd = self->FChild.OpenExitDescriptor();
      if (exitFd >= 0) self->FExit.assign(exitFd);
      self->WatchExit();
      self->ReadOutput();
      self->ReadErrors();
      self->NextInput();
    });
  }

  // From any thread: ends the program now (the server stops).
  void Abort() {
    asio::post(FStrand, [self = shared_from_this()] { self->EndProgram(); });
  }

  // The last step: the answer from how the program ended and what it wrote.
  // Throws when the answer has begun and cannot be completed.
  void Conclude();
  int Result() const { return FResult; }

 private:
  // Kills the program unless it has ended, and stops reading and writing
  // its pipes (a child it left behind may still hold them).
  void EndProgram() {
    if (FFinished) return;
    if (!FExited) {
      FChild.Kill();
      FExited = FKilled = true;
    }
    error_code ec;
    FOut.close(ec);
    FErr.close(ec);
    FIn.close(ec);
    FOutEnded = FErrEnded = FInEnded = true;
    Pump();
    MaybeFinish();
  }

  void WatchExit() {
    auto seen = [self = shared_from_this()](bool) {
      if (self->FExited || self->FFinished) return;
      int status = 0;
      if (self->FChild.TryReap(status)) {
        self->FExited = true;
        self->FStatus = status;
        return self->MaybeFinish();
      }
      self->WatchExit();
    };
    if (FExit.is_open()) {
      AwaitReady(FExit, asio::posix::descriptor_base::wait_read, POLLIN, std::move(seen));
    } else {
      // A kernel without process descriptors: the end is looked for now and then.
      FExitPoll.expires_after(std::chrono::milliseconds(10));
      FExitPoll.async_wait([seen = std::move(seen)](const error_code& ec) {
        if (!ec) seen(true);
      });
    }
  }

  // Calls `then` once the descriptor is ready (true) or its wait ended
  // otherwise (false). The event loop reports readiness as an edge: one that
  // came before the wait was queued is seen by a look right after queueing.
  static void AwaitReady(asio::posix::stream_descriptor& d, asio::posix::descriptor_base::wait_type what,
                         short events, std::function<void(bool)> then) {
    auto readyNow = std::make_shared<bool>(false);
    d.async_wait(what, [readyNow, then = std::move(then)](const error_code& ec) { then(!ec || *readyNow); });
    pollfd p{d.native_handle(), events, 0};
    if (::poll(&p, 1, 0) > 0) {
      *readyNow = true;
      error_code ignored;
      d.cancel(ignored);
    }
  }

  void ReadOutput() {
    if (!FOut.is_open() || FOutReading) return;
    FOutReading = true;
    FOut.async_read_some(asio::buffer(FOutBuf), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->FOutReading = false;
      if (!self->FKilled) self->FPending.append(self->FOutBuf.data(), n);
      if (ec) {
        error_code ignored;
        self->FOut.close(ignored);
        self->FOutEnded = true;
      } else if (self->FPending.size() < kMaxPending) {
        self->ReadOutput();
      }
      self->Pump();
      self->MaybeFinish();
    });
  }

  // Hands what the program wrote to the forwarder, one step at a time; once
  // its input has ended, the forwarder may answer.
  void Pump() {
    if (FStepBusy) return;
    if (FKilled) {
      FPending.clear();
      return;
    }
    std::function<void(TOutputForwarder&)> step;
    if (FInEnded && !FOpened) {
      FOpened = true;
      step = [](TOutputForwarder& f) { f.Open(); };
    } else if (!FPending.empty()) {
      auto bytes = std::make_shared<std::string>(std::move(FPending));
      FPending.clear();
      step = [bytes](TOutputForwarder& f) { f.Take(*bytes); };
      ReadOutput();
    } else {
      return;
    }
    FStepBusy = true;
    FPost([self = shared_from_this(), step = std::move(step)] {
      step(self->FForwarder);
      asio::post(self->FStrand, [self] {
        self->FStepBusy = false;
        self->Pump();
        self->MaybeFinish();
      });
    });
  }

  // The program's complaints are the operator's, never the client's.
  void ReadErrors() {
    if (!FErr.is_open()) return;
    FErr.async_read_some(asio::buffer(FErrBuf), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec || n == 0) {
        error_code ignored;
        self->FErr.close(ignored);
        self->FErrEnded = true;
        return self->MaybeFinish();
      }
      self->FErrStep = true;
      self->FPost([self, bytes = std::string(self->FErrBuf.data(), n)] {
        for (std::size_t done = 0; done < bytes.size();) {
          const ssize_t w = ::write(2, bytes.data() + done, bytes.size() - done);
          if (w <= 0 && errno != EINTR) break;
          if (w > 0) done += std::size_t(w);
        }
        asio::post(self->FStrand, [self] {
          self->FErrStep = false;
          self->ReadErrors();
          self->MaybeFinish();
        });
      });
    });
  }

  // Reads the next piece of the input where blocking is allowed.
  void NextInput() {
    if (!FIn.is_open()) return EndInput();
    FInStep = true;
    FPost([self = shared_from_this()] {
      std::string block;
      std::exception_ptr error;
      try {
        block = self->FInput.Next();
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(self->FStrand, [self, block = std::move(block), error]() mutable {
        self->FInStep = false;
        if (error) {
          self->FInputError = error;
          return self->EndProgram();
        }
        if (block.empty() || !self->FIn.is_open()) return self->EndInput();
        self->FInBlock = std::move(block);
        self->FInPos = 0;
        self->WriteInput();
      });
    });
  }

  void WriteInput() {
    while (FInPos < FInBlock.size()) {
      ssize_t n;
      int error = 0;
      {
        TSigpipeBlock sigpipe;
        n = ::write(FIn.native_handle(), FInBlock.data() + FInPos, FInBlock.size() - FInPos);
        error = errno;  // before the block's end changes it
      }
      if (n > 0) {
        FInPos += std::size_t(n);
        continue;
      }
      if (n < 0 && error == EINTR) continue;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        AwaitReady(FIn, asio::posix::descriptor_base::wait_write, POLLOUT, [self = shared_from_this()](bool ready) {
          if (!ready || !self->FIn.is_open()) return self->EndInput();
          self->WriteInput();
        });
        return;
      }
      // The program stopped reading: the rest is not for it.
      return EndInput();
    }
    NextInput();
  }

  // The program sees the end of its input; the request has been read as far
  // as it goes to the program, so the answer may begin.
  void EndInput() {
    error_code ignored;
    FIn.close(ignored);
    FInEnded = true;
    FInBlock.clear();
    Pump();
    MaybeFinish();
  }

  void MaybeFinish() {
    if (FFinished || !FExited || !FOutEnded || !FErrEnded || !FInEnded) return;
    if (FStepBusy || FErrStep || FInStep || FOutReading) return;
    if (!FKilled && (!FOpened || !FPending.empty())) return;
    FFinished = true;
    FTimer.cancel();
    FExitPoll.cancel();
    error_code ignored;
    FExit.close(ignored);
    // The request stays alive only as long as this call holds it.
    TFinish finish = std::move(FFinish);
    FFinish = nullptr;
    finish([self = shared_from_this()] { self->Conclude(); });
  }

  TidCGIRunner& FRunner;
  const std::string FScript;
  TResponse& FResponse;
  const TPost FPost;
  asio::strand<asio::io_context::executor_type> FStrand;
  asio::posix::stream_descriptor FOut, FErr, FIn;
  asio::posix::stream_descriptor FExit;  // the program's process descriptor
  asio::steady_timer FTimer;             // TimeOut
  asio::steady_timer FExitPoll;          // without a process descriptor
  TChildProcess FChild;
  TOutputForwarder FForwarder;
  TInputSource FInput;
  TFinish FFinish;
  std::string FOutBuf, FErrBuf;  // the blocks each read fills
  std::string FPending;          // output read and not yet handed on
  std::string FInBlock;          // input being written, from FInPos
  std::size_t FInPos = 0;
  std::exception_ptr FInputError;
  bool FOutReading = false, FOutEnded = false, FErrEnded = false, FInEnded = false;
  bool FStepBusy = false, FErrStep = false, FInStep = false;
  bool FOpened = false;   // the forwarder may answer
  bool FExited = false;   // the program has ended and been reaped
  bool FKilled = false;   // ... because it was ended: time-out, stop or a broken request
  bool FFinished = false;
  int FStatus = 0;
  int FResult = 0;
};

void TidCGIRunner::TRun::Conclude() {
  TAfterGuard after(&FRunner);
  FRunner.Forget(this);
  if (FInputError) std::rethrow_exception(FInputError);
  TResponse& response = FResponse;
  const bool ended = !FKilled && !WIFSIGNALED(FStatus);
  const auto state = FForwarder.State();
  if (state == TOutputForwarder::Sending || state == TOutputForwarder::Lost) {
    // Part of the answer has left: only a cut connection can tell the client
    // that the rest is missing.
    if (!ended) throw std::runtime_error("The program \"" + FScript + "\" was ended before its output was complete");
    FResult = int(response.ContentLength);
    return;
  }
  if (!ended) {
    FResult = Fail(response, FRunner.TimeOutMsg);
    return;
  }
  if (state == TOutputForwarder::Refused) {
    Complain("The program \"" + FScript + "\" sent a header value with a line break; its answer was refused\n");
    FResult = Fail(response, FRunner.ErrorMsg);
    return;
  }
  // Ended without a header block: a failure shows its text, a success is a page.
  std::string text = FForwarder.TakeHeld();
  if (WEXITSTATUS(FStatus) != 0) {
    response.TypeAsGiven = !text.empty();
    FResult = Fail(response, text.empty() ? FRunner.ErrorMsg : text);
    return;
  }
  response.TypeAsGiven = true;
  response.ContentType = "text/html";
  response.ContentLength = int64_t(text.size());
  response.ContentText = std::move(text);
  FResult = int(response.ContentLength);
}

void TidCGIRunner::Forget(TRun* run) {
  std::lock_guard lock(FRunsLock);
  FRuns.erase(run);
}

void TidCGIRunner::AbortRunning() {
  std::vector<std::shared_ptr<TRun>> running;
  {
    std::lock_guard lock(FRunsLock);
    for (auto& [raw, weak] : FRuns)
      if (auto run = weak.lock()) running.push_back(std::move(run));
  }
  for (auto& run : running) run->Abort();
}

int TidCGIRunner::Execute(const std::string& scriptFile, TRequest& request, TResponse& response,
                          const std::string& documentRoot, const std::string& action) {
  if (BeforeExecute) BeforeExecute(this);
  TAfterGuard after(this);

  const std::vector<std::string> env = BuildEnvironment(scriptFile, request, documentRoot, action);
  const std::vector<std::string> args = BuildCommandLine(scriptFile);

  TPipe output = TPipe::Create("output");  // the program's stdout
  TPipe errors = TPipe::Create("error");   // its stderr
  TPipe input = TPipe::Create("input");    // its stdin

  // With the engine's event loop the call gives its thread back once the
  // program runs; otherwise it runs a loop of its own here until the end.
  std::optional<asio::io_context> ownLoop;
  asio::io_context* loop = response.EventLoop();
  std::function<void(std::function<void()>)> resume = loop ? response.Defer() : nullptr;
  TRun::TPost post;
  if (resume) {
    post = [&response](std::function<void()> job) { response.RunBlocking(std::move(job)); };
  } else {
    loop = &ownLoop.emplace();
    post = [](std::function<void()> job) { job(); };
  }
  auto run = std::make_shared<TRun>(*this, *loop, post, scriptFile, request, response);
  if (!run->Child().Spawn(args, env, input.Read.Get(), output.Write.Get(), errors.Write.Get())) {
    const int length = Fail(response, TimeOutMsg);
    if (resume) resume([] {});  // nothing left for later
    return length;
  }
  // Only the program holds these ends now, so the server sees the end of its
  // output when it exits and the program sees the end of its input.
  output.Write.Reset();
  errors.Write.Reset();
  input.Read.Reset();
  {
    std::lock_guard lock(FRunsLock);
    FRuns.emplace(run.get(), run);
  }
  after.Release();  // the run's last step raises it
  if (resume) {
    run->Start(std::move(output.Read), std::move(errors.Read), std::move(input.Write), std::move(resume));
    return 0;
  }
  std::function<void()> conclude;
  run->Start(std::move(output.Read), std::move(errors.Read), std::move(input.Write),
             [&conclude](std::function<void()> last) { conclude = std::move(last); });
  ownLoop->run();
  conclude();
  return run->Result();
}
