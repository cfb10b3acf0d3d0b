#include "platform/RunProgram.h"

#include "common/SystemError.h"
#include "platform/Spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// Both ends of a pipe, closed with the object unless taken.
struct TPipe {
  int Read = -1;
  int Write = -1;
  TPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("Cannot create a pipe: ") + SystemErrorText(errno));
    Read = fds[0];
    Write = fds[1];
  }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (Read >= 0) ::close(Read);
    Read = -1;
  }
  void CloseWrite() {
    if (Write >= 0) ::close(Write);
    Write = -1;
  }
};

// Moves input into the child and its two outputs out of it until both
// outputs are closed; poll keeps a full pipe on one side from blocking the other.
void Exchange(TPipe& in, TPipe& out, TPipe& err, const std::string& input, TProgramResult& r) {
  std::size_t written = 0;
  if (input.empty()) in.CloseWrite();
  char buf[16384];
  while (out.Read >= 0 || err.Read >= 0) {
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (out.Read >= 0) { fds[n] = {out.Read, POLLIN, 0}; iOut = n++; }
    if (err.Read >= 0) { fds[n] = {err.Read, POLLIN, 0}; iErr = n++; }
    if (in.Write >= 0) { fds[n] = {in.Write, POLLOUT, 0}; iIn = n++; }
    if (::poll(fds, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + SystemErrorText(errno));
    }
    auto drain = [&](int i, TPipe& p, std::string& into) {
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t k = ::read(p.Read, buf, sizeof buf);
      if (k > 0) into.append(buf, std::size_t(k));
      else if (k == 0 || errno != EINTR) p.CloseRead();
    };
    drain(iOut, out, r.Out);
    drain(iErr, err, r.Err);
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t k = ::write(in.Write, input.data() + written, input.size() - written);
      if (k > 0) written += std::size_t(k);
      // A child that stops reading closes the pipe; the rest of the input is dropped.
      if ((k < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in.CloseWrite();
    }
  }
}
}  // namespace

TProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                          const std::optional<std::vector<std::string>>& environment) {
  if (argv.empty()) throw std::runtime_error("RunProgram: no program given");
  TPipe in, out, err;
  TSpawnRequest spawn;
  spawn.Args = argv;
  spawn.Environment = environment;
  spawn.Stdin = in.Read;
  spawn.Stdout = out.Write;
  spawn.Stderr = err.Write;
  const pid_t pid = SpawnProgram(spawn);
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();
  // A blocking write of the whole input would wait for a child that is itself
  // waiting for us to read its output.
  ::fcntl(in.Write, F_SETFL, ::fcntl(in.Write, F_GETFL) | O_NONBLOCK);

  // A write to a child that has gone away must fail with EPIPE, not end the
  // process: SIGPIPE is blocked in this thread only, and one it raised is
  // consumed before the mask is restored.
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  auto restore = [&] {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) > 0) {}
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  };
  TProgramResult result;
  try {
    Exchange(in, out, err, input, result);
  } catch (...) {
    in.CloseWrite();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    restore();
    throw;
  }
  restore();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + SystemErrorText(errno));
  }
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& o : overrides)
      if (nameOf(o) == nameOf(entry)) replaced = true;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}
