#pragma once
// The built-in component's settings, cursor, display and monitor objects.
// The machine has no dialogs: they answer false (not accepted). The cursor
// object keeps its state so that callers see what they set, and the monitor
// size comes from the profile. A slide show and the secondary monitors need
// the profile's signer display; without it showing slides and switching
// monitors throw EOleException with qeNoSignerDisplay, and nothing plays.
// The component's log records each slide show asked for (pictures with their
// formats, interval, refusals), each stop of a playing show and each change
// of the cursor constraint ("Slide show ...", "Cursor ..."), for the user.
//
// Threads: every object is callable from any thread; each guards its state
// with its own lock.
#include <memory>
#include <mutex>

#include "Imports/qlx_TLB.h"
#include "component/Context.h"

class TBuiltinSetting : public IqlxSetting {
 public:
  explicit TBuiltinSetting(std::shared_ptr<TBuiltinContext> context) : FContext(std::move(context)) {}
  bool ShowUI(int) override { return false; }
  bool ShowUIOnTop(int) override { return false; }
  bool ShowVideoOptions() override { return false; }
  // Keeps the XML document as the component's settings file (mode 0600).
  // Throws EOleException when the bytes are no XML document.
  void LoadFromXMLBuffer(const TqlxBytes& ABuffer) override;

 private:
  const std::shared_ptr<TBuiltinContext> FContext;
};

class TBuiltinGlobalSetting : public IqlxGlobalSetting {
 public:
  bool TerminalServerUseEmbeddedBroker() override;
  void SetTerminalServerUseEmbeddedBroker(bool value) override;

 private:
  std::mutex FLock;  // guards FBroker
  bool FBroker = false;
};

class TBuiltinCursorManager : public IqlxCursorManager {
 public:
  explicit TBuiltinCursorManager(std::shared_ptr<TBuiltinContext> context)
      : FContext(std::move(context)) {}
  bool Pause() override;
  void SetPause(bool value) override;
  bool Isolated() override;
  void SetIsolated(bool value) override;
  void PrimaryMonitorConstraints() override;
  void PrimaryMonitorConstraintsRemove() override;
  // The primary-monitor constraint is set.
  bool Constrained();

 private:
  void Constrain(bool on);

  const std::shared_ptr<TBuiltinContext> FContext;
  std::mutex FLock;  // guards the three flags
  bool FPause = false, FIsolated = false, FConstrained = false;
};

class TBuiltinDisplayManager : public IqlxDisplayManager {
 public:
  explicit TBuiltinDisplayManager(std::shared_ptr<TBuiltinContext> context)
      : FContext(std::move(context)) {}
  // Playing: a show with at least one image was started, not stopped, and is
  // not paused.
  bool IsPlaying() override;
  void Pause() override;
  void Resume() override;
  void ShowSlides(const TqlxDisplayImages& ASlides, int AIntervalTimeSec) override;
  void StopShow() override;
  bool AutoDetectTablet() override;
  void SetAutoDetectTablet(bool value) override;
  // The pictures and interval of the show started last; empty and 0 once
  // stopped or refused.
  TqlxDisplayImages Slides();
  int IntervalSec();

 private:
  const std::shared_ptr<TBuiltinContext> FContext;
  std::mutex FLock;  // guards every member below
  TqlxDisplayImages FSlides;
  int FInterval = 0;
  bool FShowing = false, FPaused = false, FAutoDetect = false;
};

class TBuiltinMonitorManager : public IqlxMonitorManager {
 public:
  explicit TBuiltinMonitorManager(std::shared_ptr<TBuiltinContext> context)
      : FContext(std::move(context)) {}
  void TurnOffAllSecondaryMonitors() override;
  void TurnOnAllSecondaryMonitors() override;
  int MonitorWidth() override { return FContext->Profile.MonitorWidth; }
  int MonitorHeight() override { return FContext->Profile.MonitorHeight; }

 private:
  const std::shared_ptr<TBuiltinContext> FContext;
};
