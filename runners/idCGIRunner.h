#pragma once
// TidCGIRunner: runs CGI programs mapped by file extension. Each call starts
// the mapped program on the script with the request in a clean environment
// block, feeds its standard input, passes its standard output on to the
// client as it arrives and its standard error to the server's.
//
// Threads: one runner serves many requests at once. Behind the engine a call
// holds no thread while its program runs: the pipes are watched by the
// engine's event loop, and only the steps that may block (a block of the body,
// a block of the reply) take a request thread, each for itself. The settings
// below are written before the server starts serving and only read while it
// serves; the runner outlives every call it started (the engine's stop ends
// them before the runner goes).
//
// Files: idCGIRunner.cpp runs the program (spawn, pipes, time-out, its end);
// CgiProgram.cpp makes its command line and environment block; CgiStreams.*
// carry the request into its standard input and its output into the reply.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/HttpTypes.h"
#include "common/ThreadSafety.h"

struct TMapApplication {
  std::string Extension;    // with its dot, compared exactly
  std::string Application;  // program line run for the script, split like a shell
};
using TMapApplications = std::vector<TMapApplication>;

class TidCGIRunner {
 public:
  using TNotifyEvent = std::function<void(TidCGIRunner* sender)>;

  static constexpr int32_t kDefaultTimeOut = 5000;
  static constexpr const char* kDefaultTimeOutMsg =
      "<html><body><h1><center>Process was terminated.</body></html>";
  static constexpr const char* kDefaultErrorMsg =
      "<html><body><h1><center>Internal Server Error</body></html>";
  static constexpr const char* kDefaultServerAdmin = "webmaster@localhost";
  // Bytes the reader takes from the output pipe at a time.
  static constexpr std::size_t kReadBlock = 8192;

  TidCGIRunner();
  virtual ~TidCGIRunner();
  TidCGIRunner(const TidCGIRunner&) = delete;
  TidCGIRunner& operator=(const TidCGIRunner&) = delete;

  void AddApplication(const std::string& extension, const std::string& application);
  // The first mapping whose extension equals `extension` exactly, case
  // included; null when none does.
  const TMapApplication* FindApplicationByExt(const std::string& extension) const;

  std::string PHPIniPath;  // PHPRC
  TNotifyEvent BeforeExecute;
  TNotifyEvent AfterExecute;  // also raised when a call stops early or throws
  // Adds PHPRC, REDIRECT_STATUS, HTTP_REDIRECT_STATUS and REDIRECT_URL.
  bool PHPSupport = true;
  std::string ServerSoftware;  // SERVER_SOFTWARE; left out of the block when empty
  // Longest run of a program in milliseconds; negative waits without limit.
  int32_t TimeOut = kDefaultTimeOut;
  std::string TimeOutMsg = kDefaultTimeOutMsg;  // body when stopped or not started
  // Body when the pipes cannot be set up, a program fails without saying
  // anything, or its header block is refused.
  std::string ErrorMsg = kDefaultErrorMsg;
  std::string ServerAdmin = kDefaultServerAdmin;
  TMapApplications ApplicationsMapping;

  // Runs the script for the request. Output with a header block is sent as it
  // arrives, once the request's body has been read; anything else (failures,
  // output without a header block) is left in the response for the engine.
  // When the response can defer (TResponse::EventLoop), the call returns 0 as
  // soon as the program runs and the request ends with the program; otherwise
  // it returns the response's content length once the program has ended.
  // `documentRoot` is a folder ending with "/"; `action`, when not empty, is
  // PATH_INFO. Throws std::system_error when the pipes cannot be created, and
  // (from the deferred rest, or here) std::runtime_error when the program ends
  // abnormally after its answer has begun.
  virtual int Execute(const std::string& scriptFile, TRequest& request, TResponse& response,
                      const std::string& documentRoot, const std::string& action);
  // From any thread: ends every program still running, as after a time-out
  // (the server stops).
  void AbortRunning();

  // The environment block of a call, as NAME=value entries in block order.
  std::vector<std::string> BuildEnvironment(const std::string& scriptFile, const TRequest& request,
                                            const std::string& documentRoot,
                                            const std::string& action) const;
  // The program's arguments: the mapped program line split like a shell would
  // (quotes and backslashes, no expansions), then the script as one argument;
  // "/bin/sh -c" with the script quoted for the shell when nothing is mapped.
  std::vector<std::string> BuildCommandLine(const std::string& scriptFile) const;
  // Turns the program's complete output into the response; false (and the
  // response left without the block) when a header carries a lone CR.
  static bool ParseOutput(const std::string& output, TResponse& response);
  // Where the header block ends (npos: not yet) and where the body starts:
  // the first empty line, lines ended by CR LF or by LF.
  static std::size_t HeaderBlockEnd(const std::string& output, std::size_t& bodyStart);
  // Takes a header block into the response; false, with the response
  // untouched, when a line carries a CR of its own (response splitting).
  static bool ApplyHeaderBlock(const std::string& block, TResponse& response);

 private:
  class TRun;
  void Forget(TRun* run);

  TMutex FRunsLock;
  std::map<TRun*, std::weak_ptr<TRun>> FRuns GUARDED_BY(FRunsLock);  // the calls whose program runs
};

// Splits a program line into words the way a shell does, without expanding
// anything: blanks separate, '...' keeps everything, "..." keeps everything but
// a backslash before " \ $ or `, and a backslash outside quotes keeps the next
// character. Throws std::invalid_argument for an unclosed quote.
std::vector<std::string> SplitCommandLine(const std::string& line);
