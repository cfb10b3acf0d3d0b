#include "support/DesktopSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <QApplication>

#include "platform/RunProgram.h"

extern char** environ;

namespace {
constexpr int kStartTimeoutMs = 30000;
}

std::string ScreenshotFolder() {
  const std::string dir = std::string(QL_TEST_BINARY_DIR) + "/screenshots/";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

pid_t TDesktopSession::Spawn(const std::vector<std::string>& argv, int stdoutFd) {
  // An inherited DISPLAY is dropped, so a child sees the new display or, in the case of the X
  // server itself, none. Strings and pointer arrays are finished before the fork, as allocating in
  // the child of a threaded program could deadlock.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
  if (!FDisplay.empty()) env.push_back("DISPLAY=" + FDisplay);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  // Forked by hand so the child gets a parent-death signal: a test binary that
  // crashes or is killed by its time-out never leaves an X server behind.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + a[0]);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come; a
    // changed parent id reveals this.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = stdoutFd >= 0 ? stdoutFd : ::open("/dev/null", O_WRONLY);
    const int err = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvpe(a[0].c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  FStarted.push_back(pid);
  return pid;
}

TDesktopSession::TDesktopSession(bool withTray) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (::poll(&p, 1, kStartTimeoutMs) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not come up");
  FDisplay = ":" + number;
  // The tray host docks only once a window manager runs, and an early one may
  // give up: start them in turn and start a part again when it has ended.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  const auto until = [&](const std::vector<std::string>& part, const std::function<bool()>& ready) {
    pid_t pid = Spawn(part);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error(part[0] + " did not come up");
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        FStarted.erase(std::find(FStarted.begin(), FStarted.end(), pid));  // reaped: never signal it again
        pid = Spawn(part);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  until({"openbox"},
        [&] { return Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; });
  if (!withTray) return;
  until({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "24",
         "--transparent", "false", "--tint", "0xffffff"},
        [&] { return Run({"xwininfo", "-root", "-tree"}).find("panel") != std::string::npos; });
}

TDesktopSession::~TDesktopSession() {
  // Latest first, so that the X server outlives its clients; each child is reaped before the next
  // is signalled.
  for (auto it = FStarted.rbegin(); it != FStarted.rend(); ++it) {
    ::kill(*it, SIGTERM);
    ::waitpid(*it, nullptr, 0);
  }
}

std::string TDesktopSession::Run(const std::vector<std::string>& argv) const {
  return RunProgram(argv, "", EnvironmentWith({"DISPLAY=" + FDisplay})).Out;
}

pid_t TDesktopSession::ActiveWindowPid() const {
  // atoi turns empty output into 0.
  return std::atoi(Run({"xdotool", "getactivewindow", "getwindowpid"}).c_str());
}

void TDesktopSession::Screenshot(const std::string& pngPath, const std::string& crop) const {
  const std::string xwd = pngPath + ".xwd";
  RunProgram({"xwd", "-root", "-silent", "-display", FDisplay, "-out", xwd});
  std::vector<std::string> convert{"convert", "xwd:" + xwd};
  // "+repage" discards the offset that the crop leaves in the picture's canvas.
  if (!crop.empty()) convert.insert(convert.end(), {"-crop", crop, "+repage"});
  convert.push_back(pngPath);
  RunProgram(convert);
  ::unlink(xwd.c_str());
}

bool Pump(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asked once more, as the last round of events may have fulfilled it.
  return done();
}

void UseDesktopAndFolders(const TDesktopSession& desktop, const std::string& dir) {
  ::setenv("DISPLAY", desktop.Display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir + "xdg").c_str(), 1);
  ::mkdir((dir + "data").c_str(), 0755);
  ::setenv("QUILLORA_DATA_DIR", (dir + "data").c_str(), 1);
  ::setenv("QUILLORA_SHARE_DIR", (dir + "share").c_str(), 1);
}
