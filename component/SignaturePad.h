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
// signer confirms or cancels, the pad's time-out passes, or until
// CloseSignaturePads; the pad draws on the UI thread.
#include <chrono>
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

// Who asks the signer for what: the pad names both.
struct TPadRequest {
  // As the user should read it: a web origin ("https://shop.example"), or a
  // description of a local caller.
  std::string Caller;
  std::string Document;  // the document's name; "" for the one in the component's memory
};

struct TPadResult {
  enum TEnd {
    Confirmed,  // Drawing holds the signature
    Cancelled,  // Cancel, the window closed, another capture open, or Close
    TimedOut,   // the signer did not confirm within TimeOut
  } End = Cancelled;
  TPadDrawing Drawing;
  std::chrono::milliseconds TimeOut{0};  // how long the pad waited (TimedOut)
};

class ISignaturePad {
 public:
  virtual ~ISignaturePad() = default;
  virtual TPadResult Capture(const TPadRequest& request) = 0;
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
