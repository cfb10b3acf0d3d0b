/*
 * Moves and erases secret text: the held bytes are overwritten with OPENSSL_cleanse, which the
 * compiler cannot drop, before the string is emptied.
 */
#include "component/PinTypes.h"

#include <openssl/crypto.h>

TSecretText::TSecretText(TSecretText&& other) noexcept : FText(std::move(other.FText)) { other.Wipe(); }

TSecretText& TSecretText::operator=(TSecretText&& other) noexcept {
  if (this != &other) {
    Wipe();
    FText = std::move(other.FText);
    other.Wipe();
  }
  return *this;
}

void TSecretText::Wipe() {
  if (!FText.empty()) OPENSSL_cleanse(FText.data(), FText.size());
  FText.clear();
}
