#pragma once
// TidCGIRunner: runs CGI programs mapped by file extension.
// Threads: one runner serves many connection threads at once; Execute keeps no
// state in the runner.
#include <string>
#include <vector>

#include "common/HttpTypes.h"

struct TMapApplication {
  std::string Extension;    // with its dot, compared exactly
  std::string Interpreter;  // program line run for the script
};
using TMapApplications = std::vector<TMapApplication>;

class TidCGIRunner {
 public:
  TidCGIRunner();
  virtual ~TidCGIRunner();

  void AddApplication(const std::string& extension, const std::string& interpreter);
  const TMapApplication* FindApplicationByExt(const std::string& extension) const;
  const TMapApplications& Applications() const { return FApplications; }

  std::string ServerSoftware;  // SERVER_SOFTWARE; empty when no server is set

  // Runs the script for the request and leaves the program's answer in the
  // response; returns the response's content length.
  virtual int Execute(const std::string& scriptFile, TRequest& request, TResponse& response,
                      const std::string& documentRoot, const std::string& action);

 private:
  TMapApplications FApplications;
};
