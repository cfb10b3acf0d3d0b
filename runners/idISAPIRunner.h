#pragma once
// TidISAPIRunner: runs ISAPI extension modules (shared objects named *.dll).
// Threads: Execute runs on many connection threads at once; the kept-modules
// list is guarded by the runner's own lock.
#include <functional>
#include <string>

#include "common/HttpTypes.h"

class TidISAPIRunner {
 public:
  using TOnISAPILoadedEvent = std::function<void(void* sender, void* moduleHandle)>;

  TidISAPIRunner();
  virtual ~TidISAPIRunner();

  TOnISAPILoadedEvent OnISAPILoaded;
  std::string ServerSoftware;

  // Runs one request through the module and leaves its output in the response.
  virtual void Execute(const std::string& moduleFile, TRequest& request, TResponse& response,
                       const std::string& documentRoot, bool unloadAfterCall,
                       const std::string& pathInfo, const std::string& fullPath);
};
