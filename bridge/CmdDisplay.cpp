// The signer's display and the shell's part of it: the slide show, the
// component's dialogs, the monitor size, the secondary monitors.
#include "Imports/QLComManager.h"
#include "bridge/CommandContext.h"
#include "bridge/Commands.h"
#include "bridge/ShellHooks.h"

namespace {
// The format code every slide added here carries.
constexpr int kSlideFormat = 4;
// Seconds each slide is shown.
constexpr int kSlideIntervalSec = 10;

// A device the component lacks is refused like the other device work, with
// the component's message and code, not as an unexpected error.
template <class F>
void RefusableDeviceWork(TCommandContext& context, F&& work) {
  try {
    work();
  } catch (const EOleException& e) {
    if (e.ErrorCode() == 0) throw;
    context.Reply["success"] = false;
    context.Reply["errorMessage"] = e.what();
    context.Reply["errorCode"] = e.ErrorCode();
  }
}
}  // namespace

void CmdDisplayManager(TCommandContext& context) {
  const std::string action = context.Param("a");
  const std::string image = context.Param("i");
  const bool autoDetect = context.Flag("ad");
  if (context.Flag("raw")) context.RawMode = true;
  context.Reply["success"] = true;
  auto& display = *context.DisplayManager;
  if (SameText(action, "status")) {
    context.Reply["isPlaying"] = display.IsPlaying();
    context.RawText = "1";
  }
  if (SameText(action, "pause")) display.Pause();
  if (SameText(action, "resume")) display.Resume();
  if (SameText(action, "show")) {
    TqlxDisplayImages slides;
    slides.AddFromFile(image, kSlideFormat);
    display.SetAutoDetectTablet(autoDetect);
    RefusableDeviceWork(context, [&] { display.ShowSlides(slides, kSlideIntervalSec); });
  }
  if (SameText(action, "reset") && context.Shell) context.Shell->RefreshDisplayManager();
}

void CmdShowVideoOptions(TCommandContext& context) {
  if (context.Flag("raw")) context.RawMode = true;
  if (context.ComManager->QlxSetting()->ShowVideoOptions()) {
    context.Reply["success"] = true;
    context.RawText = "1";
  } else {
    // The settings object has no error code: a dialog closed or not shown.
    context.Fail("The video options were not accepted", kDeclinedCode);
  }
}

void CmdSettingShowUI(TCommandContext& context) {
  if (context.ComManager->QlxSetting()->ShowUIOnTop(0))
    context.Reply["success"] = true;
  else
    context.Fail("The settings were not accepted", kDeclinedCode);
}

void CmdMonitorInfo(TCommandContext& context) {
  if (context.Flag("raw")) context.RawMode = true;
  int width = 0;
  int height = 0;
  if (context.Shell) {
    context.Shell->MonitorSize(width, height);
  } else {
    // Headless: the monitor the component knows of.
    const auto monitors = context.ComManager->QlxMonitorManager();
    width = monitors->MonitorWidth();
    height = monitors->MonitorHeight();
  }
  context.Reply["success"] = true;
  context.Reply["monitorWidth"] = width;
  context.Reply["monitorHeight"] = height;
  context.RawText = std::to_string(width) + "|" + std::to_string(height);
}

void CmdTurnOffAllSecondaryMonitors(TCommandContext& context) {
  RefusableDeviceWork(context, [&] {
    context.ComManager->QlxMonitorManager()->TurnOffAllSecondaryMonitors();
    context.Reply["success"] = true;
  });
}

void CmdTurnOnAllSecondaryMonitors(TCommandContext& context) {
  RefusableDeviceWork(context, [&] {
    context.ComManager->QlxMonitorManager()->TurnOnAllSecondaryMonitors();
    context.Reply["success"] = true;
  });
}
