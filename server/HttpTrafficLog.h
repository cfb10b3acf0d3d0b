#pragma once
// THttpTrafficLog: the raw traffic log ("http.log") of one activation.
// Threads: written by every connection thread; one lock serialises the file.
#include <fstream>
#include <mutex>
#include <string>

class THttpTrafficLog {
 public:
  explicit THttpTrafficLog(std::string fileName) : FFileName(std::move(fileName)) {}
  const std::string& FileName() const { return FFileName; }

 private:
  const std::string FFileName;
};
