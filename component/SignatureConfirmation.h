#pragma once
// The user's own confirmation of a signature with a token or a managed
// certificate, and of a PIN check a page asks for: which site asks, which
// document, which certificate, with a field for the PIN (or the key's
// password) where one is needed. The component only declares it; the desktop
// shell implements it and registers it at start-up, so a headless program
// has none (a page's PIN is then used, within the limits of Core.cpp).
//
// Threads: Confirm is called from the component's thread and blocks until
// the user answers, or until CloseSignatureConfirmations; the window lives on
// the UI thread.
#include <memory>
#include <optional>
#include <string>

#include "Imports/qlx_TLB.h"
#include "component/PinTypes.h"

struct TConfirmationRequest {
  enum TPurpose { Signature, PinCheck } Purpose = Signature;
  // Who asks, as the user should read it: a web origin
  // ("https://shop.example"), or a description for a local caller.
  std::string Caller;
  std::string DocumentName;  // the file's name; empty: the document in memory
  int PageCount = 0;         // 0: not known
  std::string CertificateName, IssuerName;
  TqlxDateTime ValidTo{};
  std::string DeviceName;  // the reader or token, or the managed store
  enum TSecret { NoSecret, Pin, Password } Secret = Pin;
  bool Pinpad = false;  // the reader asks for the PIN itself: no field here
  TPinTries Tries = TPinTries::Unknown;
};

class ISignatureConfirmation {
 public:
  virtual ~ISignatureConfirmation() = default;
  // The PIN or password typed (empty without a field) once the user chose
  // Sign (or Check); nullopt after Cancel, closing the window, or Close.
  virtual std::optional<TSecretText> Confirm(const TConfirmationRequest& request) = 0;
  // Ends an open Confirm as a cancellation; callable from any thread.
  virtual void Close() = 0;
};

// Null unregisters.
void RegisterSignatureConfirmation(std::shared_ptr<ISignatureConfirmation> confirmation);
std::shared_ptr<ISignatureConfirmation> RegisteredSignatureConfirmation();
