#include "component/Devices.h"

#include <sys/stat.h>

#include "common/Paths.h"
#include "component/ErrorCodes.h"
#include "component/Files.h"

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

void TBuiltinCursorManager::PrimaryMonitorConstraints() {
  std::lock_guard<std::mutex> g(FLock);
  FConstrained = true;
}

void TBuiltinCursorManager::PrimaryMonitorConstraintsRemove() {
  std::lock_guard<std::mutex> g(FLock);
  FConstrained = false;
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
void RequireSignerDisplay(const TBuiltinContext& context, const char* work) {
  if (!context.Profile.SignerDisplay)
    throw EOleException(std::string("No signer display is connected; the built-in component cannot ") + work,
                        qeNoSignerDisplay);
}
}  // namespace

void TBuiltinDisplayManager::ShowSlides(const TqlxDisplayImages& ASlides, int) {
  // An empty show asks for nothing to be shown, which needs no display.
  if (ASlides.Count() > 0) RequireSignerDisplay(*FContext, "show a slide show");
  std::lock_guard<std::mutex> g(FLock);
  FSlides = ASlides;
  FShowing = ASlides.Count() > 0;
  FPaused = false;
}

void TBuiltinDisplayManager::StopShow() {
  std::lock_guard<std::mutex> g(FLock);
  FSlides = TqlxDisplayImages();
  FShowing = false;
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
  RequireSignerDisplay(*FContext, "switch secondary monitors off");
}

void TBuiltinMonitorManager::TurnOnAllSecondaryMonitors() {
  RequireSignerDisplay(*FContext, "switch secondary monitors on");
}
