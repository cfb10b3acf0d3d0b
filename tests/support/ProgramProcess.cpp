/*
 * Starts a program as a child process and follows it until it is reaped. The constructor merges
 * the environment, spawns the child with both output streams on one pipe, and leaves a thread
 * appending what arrives to a buffer under the lock. Running() is where the child is reaped and
 * its exit code stored; the waiting methods poll it. That reaping state is outside the lock, so
 * Running() and its callers belong on one thread.
 */
#include "common/SystemError.h"
#include "support/ProgramProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>

extern char** environ;

std::string ProgramBinary() { return std::string(QL_TEST_BINARY_DIR) + "/QuilloraHttp"; }

TProgramFolder::TProgramFolder(const std::string& serverLines) {
  std::filesystem::copy_file(ProgramBinary(), Program());
  ::chmod(Program().c_str(), 0755);
  FDir.Write("Setting.ini", "[HTTPSERVER]\r\n" + serverLines + "[CGI]\r\n[ISAPI]\r\n[MIME]\r\n");
  FDir.Write("files/index.html", "<html></html>");
}

TProgramProcess::TProgramProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string s(*e);
    // Keyed by name but holding the whole "NAME=value" text, so an override replaces the inherited
    // entry instead of adding a second one.
    vars[s.substr(0, s.find('='))] = s;
  }
  for (const std::string& s : env) {
    const std::string name = s.substr(0, s.find('='));
    // Nothing after the '=' means removal: "LANG=" has 5 characters, one more than its name.
    if (s.size() == name.size() + 1) vars.erase(name);
    else vars[name] = s;
  }
  std::vector<std::string> envText;
  for (auto& [k, v] : vars) envText.push_back(v);
  // These arrays point into the strings of `envText` and `argText`, so neither vector may change
  // before the spawn.
  std::vector<char*> envp, argv;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the two pipe descriptors out of the child; the copies made as 1 and 2 lose
  // the flag and stay open. The parent must also close its write end after the spawn, or the
  // reader would never see the end of the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns the error number itself. Throwing is still possible here because the
  // reader thread has not started; a joinable thread would end the process.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + program + ": " + SystemErrorText(rc));
  }
  FReader = std::thread([this, fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      // A read interrupted by a signal is repeated, not taken for the end of the output.
      if (n < 0) continue;
      std::lock_guard<std::mutex> g(FLock);
      FOutput.append(buf, std::size_t(n));
    }
    ::close(fd);
    std::lock_guard<std::mutex> g(FLock);
    FOutputEnded = true;
  });
}

TProgramProcess::~TProgramProcess() {
  if (Running()) {
    ::kill(FPid, SIGKILL);
    Wait(30000);
  }
  // The pipe ends when the program and anything it started are gone.
  if (FReader.joinable()) FReader.join();
}

bool TProgramProcess::Running() {
  // Once reaped, the process id may be given to another process, so it must not be waited on or
  // signalled again.
  if (FReaped) return false;
  int status = 0;
  if (::waitpid(FPid, &status, WNOHANG) == FPid) {
    FReaped = true;
    // A child killed by SIGKILL (9) reports 137.
    FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool TProgramProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (!Running()) {
      // The reader thread may lag behind the exit, so it gets a moment before the final look.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last output
      return Output().find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TProgramProcess::Output() {
  std::lock_guard<std::mutex> g(FLock);
  return FOutput;
}

int TProgramProcess::Wait(int timeoutMs) {
  // One deadline serves both loops: time spent waiting for the exit is no longer there for the
  // remaining output. If only the second wait runs out, the exit code is still returned.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The program's last words may still be in the pipe: wait for its end, or
  // the time left (a child the program started can hold the pipe open).
  for (;;) {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FOutputEnded) break;
    }
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return FExit;
}

void TProgramProcess::Signal(int sig) {
  if (Running()) ::kill(FPid, sig);
}

int ListeningPort(const std::string& output) {
  const std::size_t at = output.find("listening on ");
  const std::string mark = "://localhost:";
  const std::size_t p = at == std::string::npos ? at : output.find(mark, at);
  return p == std::string::npos ? 0 : std::atoi(output.c_str() + p + mark.size());
}
