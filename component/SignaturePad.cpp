/*
 * Keeps one registered pad behind a mutex and turns a drawing into text. CloseSignaturePads works
 * on shared copies, so neither registration lock is held while a Close runs.
 */
#include "component/SignaturePad.h"

#include <cstdio>
#include <mutex>

#include "component/SignatureConfirmation.h"

namespace {
std::mutex gPadLock;
std::shared_ptr<ISignaturePad> gPad;
}  // namespace

void RegisterSignaturePad(std::shared_ptr<ISignaturePad> pad) {
  std::lock_guard<std::mutex> g(gPadLock);
  gPad = std::move(pad);
}

std::shared_ptr<ISignaturePad> RegisteredSignaturePad() {
  std::lock_guard<std::mutex> g(gPadLock);
  return gPad;
}

void CloseSignaturePads() {
  if (auto pad = RegisteredSignaturePad()) pad->Close();
  if (auto confirmation = RegisteredSignatureConfirmation()) confirmation->Close();
}

std::string BiometricText(const TPadDrawing& drawing) {
  std::string text = "QLPAD 1 " + std::to_string(drawing.Width) + " " + std::to_string(drawing.Height) + "\n";
  char line[96];
  for (const TPadPoint& p : drawing.Points) {
    // Stroke 2 at 15 ms, x 10, y 20.5 and pressure 0.5 gives "2 15 10.0 20.5 0.500".
    std::snprintf(line, sizeof line, "%d %lld %.1f %.1f %.3f\n", p.Stroke, static_cast<long long>(p.Milliseconds),
                  p.X, p.Y, p.Pressure);
    text += line;
  }
  return text;
}
