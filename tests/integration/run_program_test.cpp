// RunProgram with real child processes: arguments, input, both outputs, exit
// status, replaced environment and a program that cannot be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "platform/RunProgram.h"
#include "platform/Spawn.h"

namespace {
TEST(RunProgram, PassesArgumentsAndInputAndKeepsTheOutputsApart) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    int exitCode;
    std::string out, err;
  } cases[] = {
      // An argument with blanks and shell characters arrives as one word, unexpanded.
      {"arguments", {"printf", "%s|", "a b", "$HOME", ";ls"}, "", 0, "a b|$HOME|;ls|", ""},
      {"input", {"cat"}, "line one\nline two\n", 0, "line one\nline two\n", ""},
      {"stderr and status", {"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
      {"killed", {"sh", "-c", "kill -9 $$"}, "", 128 + 9, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TProgramResult r = RunProgram(c.argv, c.input);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_EQ(r.Out, c.out);
    EXPECT_EQ(r.Err, c.err);
  }
}

TEST(RunProgram, LargeInputAndOutputDoNotDeadlock) {
  const std::string big(4 << 20, 'x');
  const TProgramResult r = RunProgram({"sh", "-c", "cat; cat /dev/null >&2"}, big);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out.size(), big.size());
}

TEST(RunProgram, AChildThatStopsReadingEndsTheInput) {
  const TProgramResult r = RunProgram({"head", "-c", "3"}, std::string(1 << 20, 'y'));
  EXPECT_EQ(r.Out, "yyy");
}

TEST(RunProgram, EnvironmentIsReplacedWhenGiven) {
  const TProgramResult r =
      RunProgram({"/usr/bin/env"}, "", std::vector<std::string>{"ONLY=this"});
  EXPECT_EQ(r.Out, "ONLY=this\n");
  const auto with = EnvironmentWith({"HOME=/somewhere"});
  EXPECT_EQ(RunProgram({"sh", "-c", "echo $HOME"}, "", with).Out, "/somewhere\n");
  EXPECT_EQ(std::count_if(with.begin(), with.end(), [](const std::string& e) { return e.rfind("HOME=", 0) == 0; }), 1);
}

// The "SigBlk" and "SigIgn" masks of /proc/self/status, and the descriptors
// the process holds, as a child started by the server sees them.
struct TChildState {
  std::string Blocked, Ignored;
  std::string Fds;  // "0 1 2 " for the standard handles only
};

TChildState Parse(const std::string& out) {
  TChildState s;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) s.Blocked = line.substr(line.find_first_not_of(" \t", 7));
    else if (line.rfind("SigIgn:", 0) == 0) s.Ignored = line.substr(line.find_first_not_of(" \t", 7));
    else if (line.rfind("fd ", 0) == 0) s.Fds += line.substr(3) + " ";
  }
  return s;
}

const std::vector<std::string> kReportState = {std::string(QL_BINARY_DIR) + "/tests/modules/state_probe"};

// The desktop program blocks SIGINT, SIGTERM and SIGUSR1 for a signal thread
// and ignores SIGPIPE; a program it starts must get none of that, nor any
// descriptor of the server.
TEST(RunProgram, ChildStartsWithCleanSignalsAndOnlyItsStandardHandles) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&blocked, sig);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  struct sigaction ignore {}, oldPipe{}, oldHup{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGHUP, &ignore, &oldHup);
  // Descriptors without close-on-exec, as a library might leave them.
  const int leaked = ::open("/dev/null", O_RDONLY);
  int leakedPipe[2];
  ASSERT_EQ(::pipe(leakedPipe), 0);

  const TChildState viaRunProgram = Parse(RunProgram(kReportState).Out);

  // The bare helper: descriptors not given become /dev/null, never a server's.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  TSpawnRequest spawn;
  spawn.Args = kReportState;
  spawn.Stdout = out[1];
  const pid_t pid = SpawnProgram(spawn);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  const TChildState viaHelper = Parse(text);

  ::close(leaked);
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  for (const auto& [name, s] : {std::pair{"RunProgram", viaRunProgram}, std::pair{"SpawnProgram", viaHelper}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.Blocked, "0000000000000000");
    EXPECT_EQ(s.Ignored, "0000000000000000");
    EXPECT_EQ(s.Fds, "0 1 2 ");
  }
}

TEST(RunProgram, ChildRunsInTheFolderItIsGiven) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  TSpawnRequest spawn;
  spawn.Args = {"pwd"};
  spawn.WorkingFolder = "/usr/share";
  spawn.Stdout = out[1];
  const pid_t pid = SpawnProgram(spawn);
  ::close(out[1]);
  char buf[256];
  const ssize_t n = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), "/usr/share\n");

  spawn.WorkingFolder = "/nonexistent/folder";
  EXPECT_THROW(SpawnProgram(spawn), std::system_error);
}

TEST(RunProgram, AMissingProgramThrowsNamingIt) {
  try {
    RunProgram({"/nonexistent/tool"});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/tool"), std::string::npos) << e.what();
  }
}
}  // namespace
