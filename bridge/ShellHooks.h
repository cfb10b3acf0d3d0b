#pragma once
// What the commands need from the application shell: the slide-show refresh
// and the size of the monitor that holds the main window. The shell
// implements it; without a shell the bridge answers headless (no refresh,
// the component's monitor size).
//
// Threads: called on connection threads under the command lock; an
// implementation must marshal to its own thread when it needs to.

class IQlShell {
 public:
  virtual ~IQlShell() = default;
  // Restarts or stops the configured slide show, as after a change of the
  // server's state.
  virtual void RefreshDisplayManager() = 0;
  // Width and height in pixels of the monitor that holds the main window.
  virtual void MonitorSize(int& width, int& height) = 0;
};
