/*
 * Reserves a uniquely named file on construction, keeps only its path, and unlinks that path on
 * destruction.
 */
#include "bridge/TempPreviewFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/Paths.h"
#include "common/SystemError.h"

namespace {
constexpr const char* kPrefix = "~~";
constexpr const char* kSuffix = ".pdf";
}  // namespace

TTempPreviewFile::TTempPreviewFile() {
  const std::string pattern = NormalizeFolder(GetTempFolder()) + kPrefix + "XXXXXX" + kSuffix;
  // mkstemps replaces the X characters in place, so it needs a writable, terminated buffer; the
  // suffix length, 4 here, tells it where they end.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemps(name.data(), int(std::strlen(kSuffix)));
  if (fd < 0)
    throw std::runtime_error("Cannot create a temporary file in " + GetTempFolder() + ": " +
                             SystemErrorText(errno));
  ::close(fd);
  FPath = name.data();
}

TTempPreviewFile::~TTempPreviewFile() { ::unlink(FPath.c_str()); }
