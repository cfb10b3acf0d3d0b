#pragma once
// A PIN (or a key's password) as it travels from the user to a token, and
// what a token says of the tries left; free of PKCS#11 so the window's
// module can use them.
//
// Threads: a TSecretText belongs to one thread at a time.
#include <string>

// A PIN or password for one use; wiped when it goes (and when moved from).
class TSecretText {
 public:
  TSecretText() = default;
  explicit TSecretText(std::string text) : FText(std::move(text)) {}
  TSecretText(TSecretText&& other) noexcept;
  TSecretText& operator=(TSecretText&& other) noexcept;
  TSecretText(const TSecretText&) = delete;
  TSecretText& operator=(const TSecretText&) = delete;
  ~TSecretText() { Wipe(); }
  const std::string& Text() const { return FText; }
  bool Empty() const { return FText.empty(); }
  void Wipe();

 private:
  std::string FText;
};

// How much of the PIN's tries the token says are left: nothing said, few
// (a wrong PIN since the last right one), the last one, none.
enum class TPinTries { Unknown, Low, FinalTry, Locked };
