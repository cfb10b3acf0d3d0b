#pragma once
// The process plumbing of the CGI runner: descriptors, pipes, the program's
// start with an explicit environment, its output reader, its end, and writes
// to its input that can neither block past a deadline nor raise SIGPIPE.
//
// Threads: every object belongs to the one call that made it; TOutputReader
// runs one reader thread of its own, joined before it is destroyed.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qlrun {

using TClock = std::chrono::steady_clock;
using TDeadline = std::optional<TClock::time_point>;  // none: no limit

// One file descriptor, closed with the object.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& o) noexcept : FFd(o.FFd) { o.FFd = -1; }
  TFd& operator=(TFd&& o) noexcept;
  int Get() const { return FFd; }
  void Reset();

 private:
  int FFd = -1;
};

// An anonymous pipe whose two ends close on exec; the program gets its ends
// through SpawnProgram only.
struct TPipe {
  TFd Read, Write;
  // Throws std::system_error naming the pipe when it cannot be created.
  static TPipe Create(const char* what);
};

// A started program, in a process group of its own so that what it starts can
// be ended with it. A program still running when the object goes is killed
// and reaped.
class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts args[0] (searched in PATH when it has no "/") with exactly `env`
  // and the three descriptors as its standard handles (see SpawnProgram).
  // False when it cannot be started.
  bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdinFd,
             int stdoutFd, int stderrFd);
  // Waits for the program's end until the deadline; true with its wait status
  // when it ended (it is then reaped).
  bool WaitForExit(const TDeadline& deadline, int& status);
  // Kills the program's process group and reaps the program.
  void Kill();
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  bool FReaped = true;
};

// Reads a pipe to its end on a thread of its own, collecting the bytes or
// handing each block to a sink as it arrives.
// Threads: Start/WaitDone/Stop/Join/Output are called by the owning call's
// thread; the reader thread only appends to FOutput (or calls the sink) until
// it sets FDone.
class TOutputReader {
 public:
  // Called on the reader thread for each block; must not throw.
  using TSink = std::function<void(std::string_view)>;
  TOutputReader(int fd, std::size_t blockSize, TSink sink = nullptr);
  ~TOutputReader();
  TOutputReader(const TOutputReader&) = delete;
  TOutputReader& operator=(const TOutputReader&) = delete;

  // Throws std::system_error when the thread cannot be started.
  void Start();
  // True when the pipe reached its end (or failed) before the deadline.
  bool WaitDone(const TDeadline& deadline);
  // Makes the reader give up at once; Join then returns promptly.
  void Stop();
  void Join();
  // The collected bytes; valid after Join.
  const std::string& Output() const { return FOutput; }

 private:
  void Run();

  const int FFd;
  const std::size_t FBlockSize;
  const TSink FSink;
  TFd FStopRead, FStopWrite;  // a byte on this pipe ends the reader
  std::thread FThread;
  std::string FOutput;       // written by the reader thread until FDone
  std::mutex FDoneLock;      // guards FDone
  std::condition_variable FDoneChanged;
  bool FDone = false;
};

// Blocks SIGPIPE on this thread for its lifetime and swallows the ones its
// writes raised, so that a program that stops reading cannot end the server.
class TSigpipeBlock {
 public:
  TSigpipeBlock();
  ~TSigpipeBlock();

 private:
  sigset_t FOld;
  bool FBlocked = false;
};

// Writes to a pipe without blocking past a deadline.
class TPipeWriter {
 public:
  enum TResult { Written, Closed, TimedOut };
  TPipeWriter(int fd, TDeadline deadline);
  // Closed when the reader of the pipe has gone (or the write failed).
  TResult Write(std::string_view bytes);

 private:
  int FFd;
  TDeadline FDeadline;
};

// Milliseconds left until the deadline for poll(): -1 without one, 0 once past.
int PollTimeout(const TDeadline& deadline);

}  // namespace qlrun
