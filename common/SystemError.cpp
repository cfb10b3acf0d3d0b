#include "common/SystemError.h"

#include <cstring>

namespace {
// glibc offers either strerror_r: the GNU one returns the text (which may not
// be in the buffer), the POSIX one fills the buffer and returns a status.
[[maybe_unused]] const char* ResultText(const char* result, const char*) { return result; }
[[maybe_unused]] const char* ResultText(int, const char* buffer) { return buffer; }
}  // namespace

std::string SystemErrorText(int error) {
  char buffer[256] = "";
  return ResultText(::strerror_r(error, buffer, sizeof buffer), buffer);
}
