#pragma once
// The signature pad window: a white canvas the signer draws on with the
// mouse, a touch screen or a pen (pressure from Qt's tablet events), above a
// "Sign here" line, with Clear, Cancel and Confirm. It stays above other
// windows, names who asks and for which document, and closes by itself when
// the signer has not confirmed within the time-out (setting
// "SignaturePadTimeOut" in milliseconds, default two minutes), showing the
// time left. TQtSignaturePad hands it from the component's thread to the UI
// thread and waits there for the signer.
//
// Threads: TQtSignaturePad is made on the UI thread; Capture and Close may be
// called from any thread. The window lives on the UI thread only.
#include <chrono>

#include "app/ProgramLayout.h"
#include "app/desktop/UiQuestion.h"
#include "component/SignaturePad.h"

class QDialog;
class QObject;

class TQtSignaturePad : public ISignaturePad {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeOut{std::chrono::minutes(2)};

  // The layout's settings give the time-out (read at each capture, so a
  // change in Options counts for the next one) and its translation file the
  // texts, in the window's language. A default layout: the built-in texts
  // and the default time-out.
  explicit TQtSignaturePad(TProgramLayout layout = {});
  ~TQtSignaturePad() override;
  TPadResult Capture(const TPadRequest& request) override;
  void Close() override;

  // "SignaturePadTimeOut" of the layout's settings; kDefaultTimeOut when it
  // is missing or not a number above 0.
  std::chrono::milliseconds TimeOut() const;

  // Window title and object names the tests look for.
  static constexpr const char* kWindowName = "signaturePad";
  static constexpr const char* kCanvasName = "padCanvas";
  static constexpr const char* kHeaderName = "padHeader";
  static constexpr const char* kTimeLeftName = "padTimeLeft";
  static constexpr const char* kClearName = "padClear";
  static constexpr const char* kConfirmName = "padConfirm";
  static constexpr const char* kCancelName = "padCancel";

 private:
  const TProgramLayout FLayout;
  TUiQuestion<TPadDrawing> FQuestion;  // one signer at a time
};
