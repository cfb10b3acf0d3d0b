#pragma once
// The signature pad window: a white canvas the signer draws on with the
// mouse, a touch screen or a pen (pressure from Qt's tablet events), with
// Confirm and Cancel. TQtSignaturePad hands it from the component's thread
// to the UI thread and waits there for the signer.
//
// Threads: TQtSignaturePad is made on the UI thread; Capture and Close may be
// called from any thread. The window lives on the UI thread only.
#include "app/desktop/UiQuestion.h"
#include "component/SignaturePad.h"

class QDialog;
class QObject;

class TQtSignaturePad : public ISignaturePad {
 public:
  TQtSignaturePad();
  ~TQtSignaturePad() override;
  std::optional<TPadDrawing> Capture(const std::string& title) override;
  void Close() override;

  // Window title and object names the tests look for.
  static constexpr const char* kWindowName = "signaturePad";
  static constexpr const char* kCanvasName = "padCanvas";
  static constexpr const char* kConfirmName = "padConfirm";
  static constexpr const char* kCancelName = "padCancel";

 private:
  TUiQuestion<TPadDrawing> FQuestion;  // one signer at a time
};
