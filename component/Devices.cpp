/*
 * Keeps the state behind the settings, cursor, slide show and monitor objects, and turns away
 * display work when the profile has no signer display. Setters change flags under the object's own
 * lock and getters read them back under it. Cursor and slide show changes go on to the component's
 * log through Record, after the lock is released so that file work never holds up other callers.
 * Only the settings document is written to a file of its own; the other state lives in memory.
 */
#include "component/Devices.h"

#include <sys/stat.h>

#include "common/Paths.h"
#include "component/ErrorCodes.h"
#include "component/Files.h"

// Checks only the first byte after an optional UTF-8 mark and white space: EF BB BF 0A 3C moves i
// to 3, then 4, and passes on '<'. An empty or blank buffer throws before the disk is touched, so
// the previous settings stay. The bytes are stored as given, mark included.
void TBuiltinSetting::LoadFromXMLBuffer(const TqlxBytes& ABuffer) {
  std::size_t i = 0;
  if (ABuffer.size() >= 3 && ABuffer[0] == 0xEF && ABuffer[1] == 0xBB && ABuffer[2] == 0xBF) i = 3;
  while (i < ABuffer.size() && (ABuffer[i] == ' ' || ABuffer[i] == '\t' || ABuffer[i] == '\r' ||
                                ABuffer[i] == '\n'))
    ++i;
  if (i >= ABuffer.size() || ABuffer[i] != '<')
    throw EOleException("The settings are not an XML document");
  MakeFolders(ExtractFilePath(FContext->SettingsFile), S_IRWXU);
  WriteFileBytes(FContext->SettingsFile, ABuffer, S_IRUSR | S_IWUSR);
}

bool TBuiltinGlobalSetting::TerminalServerUseEmbeddedBroker() {
  std::lock_guard<std::mutex> g(FLock);
  return FBroker;
}

void TBuiltinGlobalSetting::SetTerminalServerUseEmbeddedBroker(bool value) {
  std::lock_guard<std::mutex> g(FLock);
  FBroker = value;
}

namespace {
// The records are for people reading the log: an unwritable log never fails
// the call it describes.
void Record(TBuiltinContext& context, const std::string& text) {
  try {
    AppendComponentLog(context, text);
  } catch (const EOleException&) {
  }
}

// Two pictures at 5 s give "Slide show of 2 picture(s), 5 s each: a (format 1); b (format 2)"; the
// colon comes only before the first picture.
std::string Describe(const TqlxDisplayImages& slides, int interval) {
  std::string text = "Slide show of " + std::to_string(slides.Count()) + " picture(s), " +
                     std::to_string(interval) + " s each";
  for (int i = 0; i < slides.Count(); ++i)
    text += (i ? "; " : ": ") + slides.Item(i).Filename + " (format " + std::to_string(slides.Item(i).Format) + ")";
  return text;
}
}  // namespace

bool TBuiltinCursorManager::Pause() {
  std::lock_guard<std::mutex> g(FLock);
  return FPause;
}

void TBuiltinCursorManager::SetPause(bool value) {
  std::lock_guard<std::mutex> g(FLock);
  FPause = value;
}

bool TBuiltinCursorManager::Isolated() {
  std::lock_guard<std::mutex> g(FLock);
  return FIsolated;
}

void TBuiltinCursorManager::SetIsolated(bool value) {
  std::lock_guard<std::mutex> g(FLock);
  FIsolated = value;
}

void TBuiltinCursorManager::PrimaryMonitorConstraints() { Constrain(true); }

void TBuiltinCursorManager::PrimaryMonitorConstraintsRemove() { Constrain(false); }

void TBuiltinCursorManager::Constrain(bool on) {
  bool changed;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Compared and set under one lock, so of two threads asking for the same change only one sees
    // it as new. Calls with true, true, false make two log lines.
    changed = FConstrained != on;
    FConstrained = on;
  }
  // The shell re-applies the constraint at every status refresh; the log keeps the changes.
  if (changed) Record(*FContext, on ? "Cursor kept on the primary monitor" : "Cursor free on every monitor");
}

bool TBuiltinCursorManager::Constrained() {
  std::lock_guard<std::mutex> g(FLock);
  return FConstrained;
}

bool TBuiltinDisplayManager::IsPlaying() {
  std::lock_guard<std::mutex> g(FLock);
  return FShowing && !FPaused;
}

void TBuiltinDisplayManager::Pause() {
  std::lock_guard<std::mutex> g(FLock);
  FPaused = true;
}

void TBuiltinDisplayManager::Resume() {
  std::lock_guard<std::mutex> g(FLock);
  FPaused = false;
}

namespace {
// The work text completes the sentence after "cannot", so callers pass a bare verb phrase.
void RequireSignerDisplay(const TBuiltinContext& context, const char* work) {
  if (!context.Profile.SignerDisplay)
    throw EOleException(std::string("No signer display is connected; the built-in component cannot ") + work,
                        qeNoSignerDisplay);
}
}  // namespace

// The description is built first because the refused, playing and empty outcomes all log it. A
// refusal leaves the method before any member changes.
void TBuiltinDisplayManager::ShowSlides(const TqlxDisplayImages& ASlides, int AIntervalTimeSec) {
  const std::string asked = Describe(ASlides, AIntervalTimeSec);
  try {
    // An empty show asks for nothing to be shown, which needs no display.
    if (ASlides.Count() > 0) RequireSignerDisplay(*FContext, "show a slide show");
  } catch (const EOleException& e) {
    Record(*FContext, asked + " - refused: " + e.what());
    // Rethrows the same exception, with its error code, once the refusal is logged.
    throw;
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FSlides = ASlides;
    FInterval = AIntervalTimeSec;
    // An empty list ends a show that was playing. Clearing FPaused as well means an earlier Pause
    // does not hold back a new show.
    FShowing = ASlides.Count() > 0;
    FPaused = false;
  }
  Record(*FContext, asked + (ASlides.Count() > 0 ? " - playing" : " - nothing to play"));
}

void TBuiltinDisplayManager::StopShow() {
  bool wasShowing;
  {
    std::lock_guard<std::mutex> g(FLock);
    wasShowing = FShowing;
    FSlides = TqlxDisplayImages();
    FInterval = 0;
    FShowing = false;
  }
  // Every stopped status refresh stops the show; only an ending show is news.
  if (wasShowing) Record(*FContext, "Slide show stopped");
}

TqlxDisplayImages TBuiltinDisplayManager::Slides() {
  std::lock_guard<std::mutex> g(FLock);
  return FSlides;
}

int TBuiltinDisplayManager::IntervalSec() {
  std::lock_guard<std::mutex> g(FLock);
  return FInterval;
}

bool TBuiltinDisplayManager::AutoDetectTablet() {
  std::lock_guard<std::mutex> g(FLock);
  return FAutoDetect;
}

void TBuiltinDisplayManager::SetAutoDetectTablet(bool value) {
  std::lock_guard<std::mutex> g(FLock);
  FAutoDetect = value;
}

// The declared display is simulated: switching it succeeds and changes nothing.
void TBuiltinMonitorManager::TurnOffAllSecondaryMonitors() {
  // A refusal here is not logged, unlike that of a slide show; the exception alone reports it.
  RequireSignerDisplay(*FContext, "switch secondary monitors off");
}

void TBuiltinMonitorManager::TurnOnAllSecondaryMonitors() {
  RequireSignerDisplay(*FContext, "switch secondary monitors on");
}
