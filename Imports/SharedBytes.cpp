/*
 * Places bytes either in a sealed memory file or on the heap, and points FData and FSize at
 * whichever was used. The constructors try Seal for large input, then Populate; when Seal returns
 * false, the bytes go to FHeap. Seal sets the members only once every step has succeeded, so the
 * fallback starts from an untouched object.
 */
#include "Imports/SharedBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

TqlxByteBuffer::TqlxByteBuffer(TqlxBytes bytes, bool sealLarge) {
  if (sealLarge && bytes.size() >= kSealedFileFrom && Seal(bytes)) {
    TqlxBytes().swap(bytes);  // before the mapping is filled in: the bytes are held once
    Populate();
    return;
  }
  FHeap = std::move(bytes);
  FData = FHeap.data();
  FSize = FHeap.size();
}

TqlxByteBuffer::TqlxByteBuffer(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kSealedFileFrom && Seal(bytes)) {
    Populate();
    return;
  }
  FHeap.assign(bytes.begin(), bytes.end());
  FData = FHeap.data();
  FSize = FHeap.size();
}

TqlxByteBuffer::~TqlxByteBuffer() {
  // FFd tells the two storages apart: below 0, FHeap frees the bytes itself.
  if (FFd < 0) return;
  ::munmap(const_cast<std::uint8_t*>(FData), FSize);
  ::close(FFd);
}

void TqlxByteBuffer::Populate() {
  // A system without it maps the pages as they are read.
  ::madvise(const_cast<std::uint8_t*>(FData), FSize, MADV_POPULATE_READ);
}

bool TqlxByteBuffer::Seal(std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create("qlx-item", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += std::size_t(n);
    else if (n < 0 && errno == EINTR) continue;
    else break;  // no room (a memory limit): the heap keeps the bytes
  }
  void* map = MAP_FAILED;
  // Sealing comes after the complete contents, since F_SEAL_WRITE refuses later writes; a short
  // write skips it and ends in the heap fallback.
  if (done == bytes.size() &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  FFd = fd;
  FData = static_cast<const std::uint8_t*>(map);
  FSize = bytes.size();
  return true;
}
