#pragma once
// The on-screen signature pad: a window in which the signer draws with the
// mouse, a touch screen or a pen tablet. The component only declares it; the
// desktop shell implements it and registers it at start-up, so a headless
// program has none.
//
// Biometric data of a drawing (BiometricText), one line each, "\n" ended:
//   "QLPAD 1 <width> <height>"             the pad's size in pixels
//   "<stroke> <ms> <x> <y> <pressure>"     per point: stroke number from 1,
//                                          milliseconds since the first
//                                          point, position in pixels from the
//                                          top-left corner, pressure 0..1
//                                          (1 for a mouse or a touch)
//
// Threads: Capture is called from the component's thread and blocks until the
// signer confirms or cancels, or until CloseSignaturePads; the pad draws on
// the UI thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Imports/qlx_TLB.h"

struct TPadPoint {
  int Stroke = 1;
  std::int64_t Milliseconds = 0;
  double X = 0, Y = 0;
  double Pressure = 1;
};

struct TPadDrawing {
  TqlxBytes Bitmap;  // BMP of the drawing
  int Width = 0, Height = 0;
  std::vector<TPadPoint> Points;
};

class ISignaturePad {
 public:
  virtual ~ISignaturePad() = default;
  // The signer's drawing once confirmed; nullopt after Cancel or Close.
  virtual std::optional<TPadDrawing> Capture(const std::string& title) = 0;
  // Ends an open Capture as a cancellation; callable from any thread.
  virtual void Close() = 0;
};

// Null unregisters.
void RegisterSignaturePad(std::shared_ptr<ISignaturePad> pad);
std::shared_ptr<ISignaturePad> RegisteredSignaturePad();
// Closes the registered pad's open capture and the open signature
// confirmation (SignatureConfirmation.h), so a stop never waits for a signer.
void CloseSignaturePads();

std::string BiometricText(const TPadDrawing& drawing);
