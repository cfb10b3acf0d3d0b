#include "platform/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace {
std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns what posix_spawn needs, so every early return releases it.
struct TSpawnParts {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  bool HaveActions = false, HaveAttr = false;
  std::vector<int> Copies;  // descriptors duplicated above the standard ones
  ~TSpawnParts() {
    if (HaveActions) posix_spawn_file_actions_destroy(&Actions);
    if (HaveAttr) posix_spawnattr_destroy(&Attr);
    for (int fd : Copies) ::close(fd);
  }
};

[[noreturn]] void Fail(int error, const std::string& program) {
  throw std::system_error(error, std::generic_category(), "Cannot run \"" + program + "\"");
}
}  // namespace

pid_t SpawnProgram(const TSpawnRequest& request) {
  if (request.Args.empty()) throw std::system_error(EINVAL, std::generic_category(), "No program to run");
  const std::string& program = request.Args[0];
  TSpawnParts parts;
  int rc = posix_spawn_file_actions_init(&parts.Actions);
  if (rc != 0) Fail(rc, program);
  parts.HaveActions = true;
  rc = posix_spawnattr_init(&parts.Attr);
  if (rc != 0) Fail(rc, program);
  parts.HaveAttr = true;

  const int given[3] = {request.Stdin, request.Stdout, request.Stderr};
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = given[i];
    // A descriptor that is itself 0, 1 or 2 (a server started with a standard
    // handle closed) would be overwritten by an earlier dup2, or keep its
    // close-on-exec flag when it already sits in place: move it out of the way.
    if (given[i] >= 0 && given[i] < 3) {
      source[i] = ::fcntl(given[i], F_DUPFD_CLOEXEC, 3);
      if (source[i] < 0) Fail(errno, program);
      parts.Copies.push_back(source[i]);
    }
  }
  for (int i = 0; i < 3 && rc == 0; ++i) {
    // dup2 clears close-on-exec on the copy; the original closes below.
    rc = source[i] >= 0 ? posix_spawn_file_actions_adddup2(&parts.Actions, source[i], i)
                        : posix_spawn_file_actions_addopen(&parts.Actions, i, "/dev/null", O_RDWR, 0);
  }
  // The server's sockets, files and pipes stay the server's.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&parts.Actions, 3);
  if (rc == 0 && !request.WorkingFolder.empty())
    rc = posix_spawn_file_actions_addchdir_np(&parts.Actions, request.WorkingFolder.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
#ifdef __GLIBC__
  // glibc keeps its two internal signals (32 and 33) out of every set that
  // sigfillset or sigaddset makes, and posix_spawn then leaves them ignored,
  // which survives exec. Their bits are set directly so they start at default.
  for (int sig : {32, 33}) all.__val[(sig - 1) / (8 * sizeof all.__val[0])] |= 1UL << ((sig - 1) % (8 * sizeof all.__val[0]));
#endif
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.OwnProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setflags(&parts.Attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&parts.Attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&parts.Attr, &all);
  if (rc == 0 && request.OwnProcessGroup) rc = posix_spawnattr_setpgroup(&parts.Attr, 0);
  if (rc != 0) Fail(rc, program);

  std::vector<char*> argv = CStrings(request.Args);
  std::vector<char*> envp;
  if (request.Environment) envp = CStrings(*request.Environment);
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, argv[0], &parts.Actions, &parts.Attr, argv.data(),
                      request.Environment ? envp.data() : environ);
  if (rc != 0) Fail(rc, program);
  return pid;
}
