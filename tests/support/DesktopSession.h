#pragma once
// A desktop for the window tests: Xvfb on a display it picks itself
// (-displayfd), openbox as window manager and trayer as system tray. Ended,
// by the process ids it started, with the object.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class TDesktopSession {
 public:
  // Throws std::runtime_error when a part does not come up. Without
  // `withTray` the desktop has no system tray.
  explicit TDesktopSession(bool withTray = true);
  ~TDesktopSession();
  TDesktopSession(const TDesktopSession&) = delete;
  TDesktopSession& operator=(const TDesktopSession&) = delete;

  // ":<n>"
  const std::string& Display() const { return FDisplay; }
  // Runs an X client (xdotool, xwininfo ...) on this display; its output.
  std::string Run(const std::vector<std::string>& argv) const;
  // The process id of the window the window manager calls active; 0 when none.
  pid_t ActiveWindowPid() const;
  // Screenshot of the whole screen, or of one part of it, as PNG.
  void Screenshot(const std::string& pngPath, const std::string& crop = "") const;

 private:
  pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd = -1);
  std::vector<pid_t> FStarted;
  std::string FDisplay;
};

// Where the tests leave their screenshots: <build>/screenshots/.
std::string ScreenshotFolder();

// Runs Qt's event loop until `done` holds or `ms` pass; the final `done`.
bool Pump(const std::function<bool()>& done, int ms = 10000);

// Points the program at the desktop (DISPLAY) and its runtime, configuration,
// data and shared folders into `dir` (with a trailing "/").
void UseDesktopAndFolders(const TDesktopSession& desktop, const std::string& dir);
