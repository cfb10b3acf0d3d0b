/*
 * Drains a descriptor into a string through a stack buffer; bytes read before an error stay
 * appended.
 */
#include "common/FileIO.h"

#include <cerrno>
#include <unistd.h>

bool ReadFd(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    else if (n == 0) return true;
    else if (errno != EINTR) return false;
  }
}
