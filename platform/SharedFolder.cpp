#include "platform/SharedFolder.h"

#include <sys/stat.h>

bool CreateSharedFolder(const std::string& path) {
  constexpr mode_t kShared = S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX;
  if (::mkdir(path.c_str(), kShared) != 0) return false;
  // mkdir applies the umask; the mode must be the full one.
  ::chmod(path.c_str(), kShared);
  return true;
}
