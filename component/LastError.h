#pragma once
// The built-in component's last error: the code of the last refusal, 0 after
// a call that succeeded. One per component, shared by the core and the
// working set: a page reads it from the core after a call on either.
//
// Threads: any; its own lock guards the code.
#include <mutex>

class TBuiltinLastError {
 public:
  // Returns `code == 0`, for use as a result.
  bool Set(int code) {
    std::lock_guard<std::mutex> g(FLock);
    FCode = code;
    return code == 0;
  }
  int Code() const {
    std::lock_guard<std::mutex> g(FLock);
    return FCode;
  }

 private:
  mutable std::mutex FLock;  // guards FCode
  int FCode = 0;
};
