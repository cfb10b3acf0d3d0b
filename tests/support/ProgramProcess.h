#pragma once
// Test helpers for the program as a process: a program folder of its own
// (the binary copied in, with a Setting.ini) and a started instance whose
// output is collected, which the test can wait on, signal and reap.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHttp.h"

// The built QuilloraHttp.
std::string ProgramBinary();

// A folder holding QuilloraHttp, "Setting.ini" with the given [HTTPSERVER]
// lines and files/; removed with the object.
class TProgramFolder {
 public:
  explicit TProgramFolder(const std::string& serverLines);
  const std::string& Path() const { return FDir.Path(); }
  std::string Program() const { return FDir.Path() + "QuilloraHttp"; }
  const TTempDir& Dir() const { return FDir; }

 private:
  TTempDir FDir;
};

class TProgramProcess {
 public:
  // Starts `program` with `args`; `env` entries ("NAME=value") override the
  // inherited environment, "NAME=" removes the variable.
  TProgramProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env);
  ~TProgramProcess();  // SIGKILL when still running, then reaped

  pid_t Pid() const { return FPid; }
  // True once the output (standard output and error together) holds `text`;
  // false after `timeoutMs` or when the process ended without it.
  bool WaitForOutput(const std::string& text, int timeoutMs = 30000);
  std::string Output();
  // Exit code (128 + signal when killed); -1 when it did not end in time.
  // Output then holds all it wrote, unless a child it started keeps the pipe.
  int Wait(int timeoutMs = 30000);
  void Signal(int sig);
  bool Running();

 private:
  pid_t FPid = -1;
  int FExit = -1;
  bool FReaped = false;
  std::thread FReader;
  std::mutex FLock;  // guards FOutput and FOutputEnded
  std::string FOutput;
  bool FOutputEnded = false;  // the reader saw the pipe's end
};

// The port in "listening on http://localhost:<port>/" of the output; 0 when none.
int ListeningPort(const std::string& output);
