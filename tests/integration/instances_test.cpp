// The program as its users start it, headless: per-session instances with
// their session files and port search, the single-instance guard of ordinary
// starts, and the command line's early exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "platform/RunProgram.h"
#include "platform/SessionFiles.h"
#include "platform/SingleInstance.h"
#include "support/OtherAccount.h"
#include "support/ProgramProcess.h"
#include "support/TestCertificates.h"

namespace {

// The first of `count` consecutive ports that are free at the moment, below
// the range the system hands out for port 0, so that the instances' port
// search neither meets nor takes the ports of tests running beside.
int FreeRange(int count) {
  std::srand(unsigned(::getpid()));
  for (;;) {
    const int base = 20000 + std::rand() % (32000 - 20000 - count);
    bool free = true;
    for (int p = base; p < base + count && free; ++p) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (free) return base;
  }
}

// A listening socket on 127.0.0.1:port, held while the object lives; false
// Held() when someone else holds the port already (it is taken either way).
class TPortHolder {
 public:
  explicit TPortHolder(int port) : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FHeld = ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FFd, 4) == 0;
  }
  ~TPortHolder() { ::close(FFd); }

 private:
  int FFd;
  bool FHeld = false;
};

class Instances : public ::testing::Test {
 protected:
  // Headless, with session files in a folder of this test; `env` adds to or
  // overrides the test's environment.
  std::unique_ptr<TProgramProcess> Launch(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"DISPLAY=", "WAYLAND_DISPLAY=", "QUILLORA_DATA_DIR=" + FData.Path(),
                                 "XDG_DATA_HOME=" + FData.Path() + "xdg", "XDG_RUNTIME_DIR=" + FRuntime.Path()};
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<TProgramProcess>(FProgram->Program(), args, all);
  }
  std::string Program() const { return std::filesystem::canonical(FProgram->Program()); }
  // The guard's block in the private folder of this test's runtime folder.
  std::string Block() const {
    return FRuntime.Path() + "quillora-http/" + TSingleInstanceGuard::BlockName(Program());
  }
  void WriteBlock(pid_t pid, int32_t count) {
    std::filesystem::create_directories(FRuntime.Path() + "quillora-http");
    ::chmod((FRuntime.Path() + "quillora-http").c_str(), 0700);
    const TInstanceBlock b{int32_t(pid), count};
    FRuntime.Write("quillora-http/" + TSingleInstanceGuard::BlockName(Program()),
                   std::string(reinterpret_cast<const char*>(&b), sizeof b));
  }
  void UseSettings(const std::string& lines) { FProgram = std::make_unique<TProgramFolder>(lines); }
  std::string SessionFile(const std::string& id) {
    return FData.Path() + "Quillora/qlhttp/" + SessionFileName(id);
  }
  bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  void SetUp() override { UseSettings("DefaultPort=" + std::to_string(FreeLoopbackPort()) + "\r\n"); }

  TTempDir FData, FRuntime;
  std::unique_ptr<TProgramFolder> FProgram;
};

TEST_F(Instances, SameSessionIdTwiceIsRefusedUntilTheFirstEnds) {
  auto first = Launch({"-SESSION_ID=alpha"});
  ASSERT_TRUE(first->WaitForOutput("listening")) << first->Output();
  EXPECT_TRUE(Exists(SessionFile("alpha")));

  auto second = Launch({"-SESSION_ID=alpha"});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Output().find("SessionID alpha already in use"), std::string::npos) << second->Output();

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_FALSE(Exists(SessionFile("alpha")));

  auto third = Launch({"-SESSION_ID=alpha"});
  ASSERT_TRUE(third->WaitForOutput("listening")) << third->Output();
  third->Signal(SIGKILL);
  third->Wait();
  // A crashed holder leaves a file nobody locks: the id is free again.
  auto fourth = Launch({"-SESSION_ID=alpha"});
  ASSERT_TRUE(fourth->WaitForOutput("listening")) << fourth->Output();
  EXPECT_EQ(SessionFilePort(ReadFile(SessionFile("alpha")), "http"), ListeningPort(fourth->Output()));
}

TEST_F(Instances, SessionsOnOneConfiguredPortTakeConsecutivePorts) {
  struct TCase {
    const char* Layout;
    bool Split;
  } cases[] = {{"one port", false}, {"split layout", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Layout);
    const int base = FreeRange(6);
    // The split layout needs two ports per instance: base, base+1 ... up to base+3.
    UseSettings(c.Split ? "SSLEnabled=1\r\nDefaultPortHTTP=" + std::to_string(base) +
                              "\r\nDefaultPortHTTPS=" + std::to_string(base + 3) + "\r\n"
                        : "DefaultPort=" + std::to_string(base) + "\r\n");
    std::vector<std::unique_ptr<TProgramProcess>> running;
    for (int i = 0; i < 3; ++i) {
      const std::string id = std::string(c.Layout) + std::to_string(i);
      running.push_back(Launch({"-SESSION_ID=" + id}));
      ASSERT_TRUE(running.back()->WaitForOutput("listening")) << running.back()->Output();
      const int http = base + i;
      const int https = c.Split ? base + 3 + i : base + i;
      EXPECT_EQ(ReadFile(SessionFile(id)), "http=" + std::to_string(http) + "\r\nhttps=" +
                                               std::to_string(https) + "\r\n");
    }
  }
}

TEST_F(Instances, ASessionOnPortZeroAnnouncesThePortItGot) {
  for (const char* settings : {"DefaultPort=0\r\n", "SSLEnabled=1\r\nDefaultPort=0\r\nDefaultPortHTTP=0\r\n"
                                                    "DefaultPortHTTPS=0\r\n"}) {
    SCOPED_TRACE(settings);
    UseSettings(settings);
    auto p = Launch({"-SESSION_ID=zero"});
    ASSERT_TRUE(p->WaitForOutput("listening")) << p->Output();
    const std::string port = std::to_string(ListeningPort(p->Output()));
    ASSERT_NE(port, "0") << p->Output();
    EXPECT_EQ(ReadFile(SessionFile("zero")), "http=" + port + "\r\nhttps=" + port + "\r\n");
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
  }
}

TEST_F(Instances, AHundredSessionsListenOnDistinctPorts) {
  constexpr int kCount = 100;
  UseSettings("DefaultPort=" + std::to_string(FreeRange(kCount)) + "\r\n");
  std::vector<std::unique_ptr<TProgramProcess>> running;
  for (int i = 0; i < kCount; ++i) running.push_back(Launch({"-SESSION_ID=s" + std::to_string(i)}));
  std::set<int> ports;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(running[i]->WaitForOutput("listening", 120000)) << running[i]->Output();
    const int port = ListeningPort(running[i]->Output());
    EXPECT_EQ(SessionFilePort(ReadFile(SessionFile("s" + std::to_string(i))), "http"), port);
    EXPECT_EQ(HttpGet(port, "/files/index.html").Status, 200);
    ports.insert(port);
  }
  EXPECT_EQ(ports.size(), std::size_t(kCount));
}

TEST_F(Instances, PortSearchStopsAtTheHighestPort) {
  TPortHolder taken(65535);
  auto p = Launch({"-SESSION_ID=top", "-PORT=65535"});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Output().find("last port tried: 65535"), std::string::npos) << p->Output();
}

TEST_F(Instances, OrdinaryStartsAreGuardedSessionStartsAreNot) {
  auto first = Launch({});
  ASSERT_TRUE(first->WaitForOutput("listening")) << first->Output();
  auto second = Launch({});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(second->Output(), "");
  EXPECT_TRUE(first->Running());
  // A port above 0 makes a start that does not ask the guard.
  auto withPort = Launch({"-PORT=" + std::to_string(FreeLoopbackPort())});
  EXPECT_TRUE(withPort->WaitForOutput("listening")) << withPort->Output();
  first->Signal(SIGKILL);
  first->Wait();

  // After the crash, with a per-session instance running beside (never
  // counted), an ordinary start goes on; and again after that one's crash.
  auto session = Launch({"-SESSION_ID=beside", "-PORT=" + std::to_string(FreeLoopbackPort())});
  ASSERT_TRUE(session->WaitForOutput("listening")) << session->Output();
  for (int round = 0; round < 2; ++round) {
    auto ordinary = Launch({});
    ASSERT_TRUE(ordinary->WaitForOutput("listening")) << ordinary->Output();
    ordinary->Signal(SIGKILL);
    ordinary->Wait();
  }

  // The last ordinary instance to end cleanly leaves no block behind.
  const std::string block = Block();
  EXPECT_TRUE(Exists(block));  // left by the crash
  auto last = Launch({});
  ASSERT_TRUE(last->WaitForOutput("listening")) << last->Output();
  last->Signal(SIGTERM);
  EXPECT_EQ(last->Wait(), 0);
  EXPECT_FALSE(Exists(block));
}

// A block left by a process that is no instance of ours: the start goes on,
// and the block counts that start from then on.
TEST_F(Instances, ABlockOfAZombieAnotherAccountOrAnotherProgramCountsNothing) {
  if (!CanActAsNobody()) GTEST_SKIP() << "needs root to run a process as another account";
  // Another account's instance of this very program file, in a folder of its own.
  ::chmod(FProgram->Path().c_str(), 0755);
  TTempDir theirs;
  ::chown(theirs.Path().c_str(), kNobody, kNobody);
  auto other = StartAsNobody(Program(), {"-PORT=" + std::to_string(FreeLoopbackPort())},
                        {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + theirs.Path(),
                         "QUILLORA_DATA_DIR=" + theirs.Path(), "XDG_DATA_HOME=" + theirs.Path() + "xdg",
                         "XDG_RUNTIME_DIR=", "TMPDIR=" + theirs.Path(), "XDG_CACHE_HOME=" + theirs.Path()});
  ASSERT_TRUE(other->WaitForOutput("listening")) << other->Output();
  TProgramProcess sleeper("/bin/sleep", {"600"}, {});
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  while (ReadFile("/proc/" + std::to_string(zombie) + "/stat").find(") Z ") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);

  const struct {
    const char* Name;
    pid_t Pid;
  } cases[] = {
      {"a zombie", zombie},
      {"another account's instance of this program", other->Pid()},
      {"another program", sleeper.Pid()},
      {"a process that ended", ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteBlock(c.Pid, 1);
    auto first = Launch({});
    ASSERT_TRUE(first->WaitForOutput("listening")) << first->Output();
    auto second = Launch({});
    EXPECT_EQ(second->Wait(), 0);
    EXPECT_EQ(second->Output(), "");
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(), 0);
  }
  EXPECT_TRUE(other->Running()) << "the other account's instance was left alone";
  ::waitpid(zombie, nullptr, 0);
}

// Places another account can write first: the shared-memory folder, and the
// temporary folder where the private folder goes without $XDG_RUNTIME_DIR.
// Blocks made there, with their locks held, neither stop nor hang the user's
// start, and the guard still works from the next private place.
TEST_F(Instances, AnotherAccountsBlocksDoNotStopTheStart) {
  if (!CanActAsNobody()) GTEST_SKIP() << "needs root to run a process as another account";
  TTempDir outer;
  ::chmod(outer.Path().c_str(), 0755);
  const std::string temp = outer.Path() + "tmp/";
  std::filesystem::create_directory(temp);
  ::chmod(temp.c_str(), 01777);
  const std::string uid = std::to_string(::geteuid());
  const std::string theirs = temp + "quillora-http-" + uid;
  const std::string shm = "/dev/shm/" + TSingleInstanceGuard::BlockName(Program()) + "." + uid;
  ASSERT_EQ(RunAsNobody("mkdir -m 0777 " + theirs), 0);
  TNobodyHolder squat({"lock:" + theirs + "/" + TSingleInstanceGuard::BlockName(Program()), "lock:" + shm});
  ASSERT_TRUE(squat.Ready()) << squat.Output();
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=", "TMPDIR=" + temp,
                                     "XDG_CACHE_HOME=" + FData.Path() + "cache"};
  auto first = Launch({}, env);
  ASSERT_TRUE(first->WaitForOutput("listening")) << first->Output();
  EXPECT_NE(first->Output().find(theirs + "/ belongs to another account (uid 65534, nobody)"), std::string::npos)
      << first->Output();
  auto second = Launch({}, env);
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  EXPECT_TRUE(first->Running());
  ::unlink(shm.c_str());
}

TEST_F(Instances, AStuckLockOnTheBlockOnlyDelaysTheStart) {
  WriteBlock(0, 0);
  const int fd = ::open(Block().c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto p = Launch({});
  EXPECT_TRUE(p->WaitForOutput("listening")) << p->Output();
  EXPECT_NE(p->Output().find("the instance block " + Block() + " stays locked by another process; starting "
                             "without the single-instance check"),
            std::string::npos)
      << p->Output();
  ::close(fd);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// An upgrade renames a new program file over the running one: the running
// instance still counts for starts of the new file.
TEST_F(Instances, AnUpgradeInPlaceKeepsTheRunningInstanceCounted) {
  auto first = Launch({});
  ASSERT_TRUE(first->WaitForOutput("listening")) << first->Output();
  const std::string fresh = FProgram->Program() + ".new";
  std::filesystem::copy_file(ProgramBinary(), fresh);
  ::chmod(fresh.c_str(), 0755);
  ASSERT_EQ(::rename(fresh.c_str(), FProgram->Program().c_str()), 0);
  ASSERT_NE(ReadFile("/proc/" + std::to_string(first->Pid()) + "/maps").find("(deleted)"), std::string::npos);

  auto second = Launch({});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(second->Output(), "");
  EXPECT_TRUE(first->Running());
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_FALSE(Exists(Block()));
}

TEST_F(Instances, EarlyEnds) {
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    const char* Output;
  } cases[] = {
      {{"-PORT=-1"}, 2, "-PORT=-1: a port is a number from 1 to 65535"},
      {{"no-such-file", "exit"}, 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    auto p = Launch(c.Args);
    EXPECT_EQ(p->Wait(), c.Exit);
    EXPECT_NE(p->Output().find(c.Output), std::string::npos) << p->Output();
    EXPECT_EQ(p->Output().find("listening"), std::string::npos);
  }
}

// What a program run on a terminal of its own (a pseudo-terminal) showed,
// each answer typed once the next password prompt is there, and its exit
// code (-1 when it did not end). Each prompt holds "Password" once.
struct TTerminalRun {
  int ExitCode = -1;
  std::string Screen;
};
TTerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::vector<std::string>& answers) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  TTerminalRun run;
  if (pid < 0) return run;
  std::size_t answered = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the program ended (EIO once the terminal has no one left)
    run.Screen.append(buf, std::size_t(n));
    std::size_t prompts = 0;
    for (std::size_t at = run.Screen.find("Password"); at != std::string::npos;
         at = run.Screen.find("Password", at + 1))
      ++prompts;
    if (answered < answers.size() && prompts > answered) {
      const std::string line = answers[answered++] + "\n";
      if (::write(master, line.data(), line.size()) < 0) break;
    }
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  return run;
}

// A protected PKCS#12 file on the command line: its password is asked on the
// terminal, not shown as it is typed, a few times.
TEST_F(Instances, ACommandLineCertificateWithAPasswordAsksForIt) {
  const std::string d = FData.Path();
  const std::string p12 = MakePkcs12File(d, "asked.p12", "Asked Signer", "s3cret");
  const std::vector<std::string> env = EnvironmentWith(
      {"DISPLAY=", "WAYLAND_DISPLAY=", "QUILLORA_DATA_DIR=" + d, "XDG_DATA_HOME=" + d + "xdg",
       "XDG_RUNTIME_DIR=" + FRuntime.Path()});
  const std::string store = d + "xdg/Quillora/component/certificates";
  auto stored = [&] {
    int n = 0;
    if (std::filesystem::exists(store))
      for (const auto& e : std::filesystem::directory_iterator(store)) n += e.path().extension() == ".crt";
    return n;
  };
  struct Case {
    std::vector<std::string> typed;
    int stored;
    const char* said;
  } cases[] = {
      {{"wrong-1", "wrong-2", "wrong-3"}, 0, "The password does not open the certificate file"},
      {{"wrong-1", "s3cret"}, 1, "is protected by a password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.size());
    const TTerminalRun r = RunOnTerminal({Program(), p12, "EXIT"}, env, c.typed);
    EXPECT_EQ(r.ExitCode, 0) << r.Screen;
    EXPECT_NE(r.Screen.find(c.said), std::string::npos) << r.Screen;
    for (const auto& t : c.typed) EXPECT_EQ(r.Screen.find(t), std::string::npos) << "shown as typed: " << t;
    EXPECT_EQ(stored(), c.stored);
  }
}

TEST_F(Instances, ACertificateFileIsInstalledBeforeTheExit) {
  const std::string notACertificate = FData.Write("broken.p12", "not a PKCS#12 file");
  auto p = Launch({notACertificate, "EXIT"});
  EXPECT_EQ(p->Wait(), 0);
  // The component's refusal reaches the user; the exit code stays 0.
  EXPECT_NE(p->Output(), "");
  EXPECT_EQ(p->Output().find("listening"), std::string::npos);
}

TEST_F(Instances, AHeadlessInstanceLoadsItsLargeLibrariesOnlyWhenNeeded) {
  const int port = FreeLoopbackPort();
  UseSettings("DefaultPort=" + std::to_string(port) + "\r\nSSLEnabled=1\r\n");
  auto p = Launch({"-SESSION_ID=lean"});
  ASSERT_TRUE(p->WaitForOutput("listening")) << p->Output();
  const std::string maps = "/proc/" + std::to_string(p->Pid()) + "/maps";
  for (const char* library : {"libQt6", "libqpdf", "libPocoNetSSL", "memfd:QuilloraHttp"})
    EXPECT_EQ(ReadFile(maps).find(library), std::string::npos) << library;

  // A fetch over HTTPS (from its own static files, whose certificate the
  // system does not trust but the component knows as its own) loads the TLS
  // client module, which gets the server's answer.
  THttpCall call;
  call.Secure = true;
  call.Target = "/loaddocumentinmemory?f=https://127.0.0.1:" + std::to_string(port) + "/files/doc.pdf";
  const THttpReply reply = HttpRequest(port, call);
  EXPECT_NE(reply.Body.find("HTTP 404"), std::string::npos) << reply.Body;
  EXPECT_EQ(reply.Body.find("cannot be loaded"), std::string::npos) << reply.Body;
  EXPECT_NE(ReadFile(maps).find("memfd:QuilloraHttpTls.so"), std::string::npos);
  EXPECT_EQ(ReadFile(maps).find("libqpdf"), std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// The PDF signer and the HTTPS client are modules of their own: whichever
// the instance loads first, the other still loads and works beside it.
TEST_F(Instances, TheSignerAndTheHttpsClientWorkInOneRunInEitherOrder) {
  for (const bool signFirst : {true, false}) {
    SCOPED_TRACE(signFirst ? "sign first" : "fetch first");
    const int port = FreeLoopbackPort();
    UseSettings("DefaultPort=" + std::to_string(port) + "\r\nSSLEnabled=1\r\n");
    ASSERT_EQ(RunProgram({std::string(QL_SOURCE_DIR) + "/tools/make-demo", FProgram->Path()}).ExitCode, 0);
    auto p = Launch({"-SESSION_ID=both"});
    ASSERT_TRUE(p->WaitForOutput("listening")) << p->Output();
    const auto call = [&](const std::string& target) {
      THttpCall c;
      c.Secure = true;
      c.Target = target;
      return HttpRequest(port, c).Body;
    };
    const auto sign = [&] {
      const std::string body = call("/sign?f=" + FProgram->Path() + "files/demo/sample.pdf" +
                                    "&e=ManagedCertificate=Demo%20Signer;&p=demo");
      EXPECT_NE(body.find("\"success\":true"), std::string::npos) << body;
    };
    // Its own files over HTTPS, with a certificate the system does not trust
    // and the component knows as its own: the client module loaded and fetched.
    const auto fetch = [&] {
      const std::string body =
          call("/loaddocumentinmemory?f=https://127.0.0.1:" + std::to_string(port) + "/files/demo/sample.pdf");
      EXPECT_NE(body.find("\"success\":true"), std::string::npos) << body;
    };
    const std::string installed = call("/installmanagedcertificate?c=" + FProgram->Path() + "demo/demo-signer.p12&p=demo");
    ASSERT_NE(installed.find("\"success\":true"), std::string::npos) << installed;
    if (signFirst) {
      sign();
      fetch();
    } else {
      fetch();
      sign();
    }
    // Both again, once both are loaded.
    sign();
    fetch();
    const std::string maps = ReadFile("/proc/" + std::to_string(p->Pid()) + "/maps");
    EXPECT_NE(maps.find("memfd:QuilloraHttpPdf.so"), std::string::npos);
    EXPECT_NE(maps.find("memfd:QuilloraHttpTls.so"), std::string::npos);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
}

}  // namespace
