#include "common/UploadMark.h"

#include <sys/xattr.h>

#include <cerrno>
#include <system_error>

void MarkAsUpload(int fd) {
  if (::fsetxattr(fd, kUploadMarkName, "1", 1, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "fsetxattr");
}

bool IsMarkedUpload(int fd) {
  // Asked for its size only: whatever value it holds, the file is an upload.
  return fd >= 0 && ::fgetxattr(fd, kUploadMarkName, nullptr, 0) >= 0;
}
