#pragma once
// What the commands need from the application shell: the slide-show refresh
// and the size of the monitor that holds the main window. The shell
// implements it; without a shell the bridge answers headless (no refresh,
// the component's monitor size).
//
// Threads: called on connection threads under the command lock (AskOrigin
// on a request thread, outside it); an implementation must marshal to its own
// thread when it needs to.
#include <functional>
#include <string>

class IQlShell {
 public:
  virtual ~IQlShell() = default;
  // Restarts or stops the configured slide show, as after a change of the
  // server's state.
  virtual void RefreshDisplayManager() = 0;
  // Width and height in pixels of the monitor that holds the main window.
  virtual void MonitorSize(int& width, int& height) = 0;
  // Asks the user whether the web page origin may use the signing component
  // ("<origin> wants to use the signing component on this computer", Allow or
  // Deny). Returns at once; `answer` is called once, from any thread, with
  // the user's choice. A shell that cannot ask refuses.
  virtual void AskOrigin(const std::string& origin, std::function<void(bool allowed)> answer) {
    answer(false);
  }
};
