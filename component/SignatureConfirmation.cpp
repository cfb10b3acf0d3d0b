/*
 * Holds one registered confirmation behind a mutex and hands out shared copies, so one replaced
 * during a Confirm stays alive until that caller lets go.
 */
#include "component/SignatureConfirmation.h"

#include <mutex>

namespace {
std::mutex gConfirmationLock;
std::shared_ptr<ISignatureConfirmation> gConfirmation;
}  // namespace

void RegisterSignatureConfirmation(std::shared_ptr<ISignatureConfirmation> confirmation) {
  std::lock_guard<std::mutex> g(gConfirmationLock);
  gConfirmation = std::move(confirmation);
}

std::shared_ptr<ISignatureConfirmation> RegisteredSignatureConfirmation() {
  std::lock_guard<std::mutex> g(gConfirmationLock);
  return gConfirmation;
}
