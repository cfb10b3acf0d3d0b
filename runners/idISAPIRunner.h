#pragma once
// TidISAPIRunner: runs ISAPI extension modules (shared objects named *.dll).
// A call loads the module (or takes it from the kept-modules list), asks its
// version, hands it an extension control block for the request and serves its
// callbacks; the module's output stays in the response, which the engine sends
// after Execute returns.
//
// Threads: Execute runs on many connection threads at once; FModulesLock
// guards the kept-modules list and every load. The module call itself runs
// outside the lock, so one module may serve several requests at once.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/HttpTypes.h"
#include "common/ThreadSafety.h"

class TECB;

class TidISAPIRunner {
 public:
  using TOnISAPILoadedEvent = std::function<void(void* sender, void* moduleHandle)>;
  using TNotifyEvent = std::function<void(TidISAPIRunner* sender)>;
  using TRequestEvent = std::function<void(TidISAPIRunner* sender, TRequest&, TResponse&)>;
  using TLogServerMessageEvent =
      std::function<void(TidISAPIRunner* sender, TRequest&, TResponse&, const std::string& message)>;
  using TModuleEvent = std::function<void(TidISAPIRunner* sender, const std::string& moduleName)>;
  // The name=value pairs of a request's session (null when it has none),
  // with the session's content lock held for as long as this lives: the
  // requests of one session may run side by side.
  struct TSessionValues {
    TNameValueList* Values = nullptr;
    std::unique_lock<std::mutex> Lock;
  };
  using TSessionValuesFunc = std::function<TSessionValues(TRequest&)>;

  static constexpr const char* kDefaultServerAdmin = "webmaster@localhost";

  TidISAPIRunner();
  virtual ~TidISAPIRunner();
  TidISAPIRunner(const TidISAPIRunner&) = delete;
  TidISAPIRunner& operator=(const TidISAPIRunner&) = delete;

  TLogServerMessageEvent OnLogServerMessage;  // a module appends to the log
  TRequestEvent OnModuleNotFound;             // the module cannot be loaded
  TRequestEvent OnISAPIStructureError;        // an entry point is missing
  TRequestEvent OnVersionInfoError;           // GetExtensionVersion said no
  // OnISAPILoaded and OnModuleLoad run under FModulesLock: they must not call
  // back into the runner.
  TModuleEvent OnModuleLoad;                  // added to the kept-modules list
  TModuleEvent OnModuleUnload;                // at the start of UnloadDLL
  TNotifyEvent BeforeExecute;
  TNotifyEvent AfterExecute;  // not raised when the module cannot be loaded
  // Raised after every successful load, under the modules lock.
  TOnISAPILoadedEvent OnISAPILoaded;
  // Where HTTP_IDSESSION and the session request find the session's values;
  // without it a request has no session.
  TSessionValuesFunc SessionValues;
  std::string ServerSoftware;  // SERVER_SOFTWARE
  // Whether the server keeps connections open: without it no answer claims
  // a kept connection.
  bool ServerKeepAlive = true;
  std::string ServerAdmin = kDefaultServerAdmin;
  // The folder pages upload into: a module whose real path lies inside it
  // (symlinks resolved) is refused with 403, never loaded. Empty: no check.
  std::string FilesDir;

  // Runs one request through the module and leaves its output in the response.
  // `documentRoot` is a folder ending with "/"; `fullPath`, when not empty, is
  // the translated path of the request. A module kept loaded is reused unless
  // `unloadAfterCall`; one loaded for a single call stays in the process.
  virtual void Execute(const std::string& moduleFile, TRequest& request, TResponse& response,
                       const std::string& documentRoot, bool unloadAfterCall,
                       const std::string& pathInfo, const std::string& fullPath);

  // Releases a kept module: with `ask` its TerminateExtension (when it has
  // one) decides. True when the module was unloaded; false when it is not
  // kept, refused, or anything failed.
  bool UnloadDLL(const std::string& moduleName, bool ask);
  // The file names of the kept modules, in the order they were kept.
  std::vector<std::string> KeptModules() const;

  // The server stops: every request a module keeps pending ends now (with a
  // 500), and so does one that becomes pending later. Any thread.
  void AbortPending();

 private:
  struct TKeptModule {
    std::string Name;  // file name without folder, compared ignoring case
    void* Handle;
  };
  // Waits for a pending call to end; false when it was abandoned.
  bool WaitPending(TECB& call);

  mutable TMutex FModulesLock;  // held around every module load too
  std::vector<TKeptModule> FModules GUARDED_BY(FModulesLock);
  bool FDestroying GUARDED_BY(FModulesLock) = false;
  TMutex FPendingLock;
  std::vector<TECB*> FPending GUARDED_BY(FPendingLock);  // calls waiting for their module
  // Calls abandoned by a stop: a module may still hold their handles, so they
  // live as long as the runner.
  std::vector<std::unique_ptr<TECB>> FAbandoned GUARDED_BY(FPendingLock);
  bool FAborting GUARDED_BY(FPendingLock) = false;
};
