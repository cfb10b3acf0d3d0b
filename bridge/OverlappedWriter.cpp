/*
 * Copies the caller's bytes into a ring of blocks, and a background thread writes each full block
 * to the current descriptor. Hand raises FQueued to pass a block on, Run lowers it once the block
 * is dealt with, and FChanged signals both under FLock. The partly filled last block stays with
 * the caller, which writes it in Finish. A failed background write waits in FError until the
 * caller's next Hand or Finish throws it.
 */
#include "bridge/OverlappedWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// Writes everything or gives the errno of the failure.
int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= std::size_t(n);
  }
  return 0;
}

}  // namespace

TOverlappedWriter::TOverlappedWriter(std::size_t blockSize) : FBlock(blockSize) {}

TOverlappedWriter::~TOverlappedWriter() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  FChanged.notify_all();
  FThread.join();
}

void TOverlappedWriter::Begin(int fd) {
  // Queued blocks must reach the previous descriptor before FFd changes, because Run reads FFd
  // anew for each block.
  WaitIdle();
  FFilled = 0;
  std::lock_guard lock(FLock);
  FFd = fd;
  FError = 0;
}

void TOverlappedWriter::Write(const char* data, std::size_t size) {
  while (size > 0) {
    if (!FBuffers[FFill]) FBuffers[FFill].reset(new char[FBlock]);  // pages are touched as filled
    const std::size_t n = std::min(size, FBlock - FFilled);
    std::memcpy(FBuffers[FFill].get() + FFilled, data, n);
    FFilled += n;
    data += n;
    size -= n;
    if (FFilled == FBlock) Hand();
  }
}

void TOverlappedWriter::Finish() {
  // The tail may only follow the last queued block, and that block's error is known only once the
  // queue is empty.
  WaitIdle();
  ThrowError();
  const std::size_t n = FFilled;
  FFilled = 0;
  if (n == 0) return;
  int fd;
  {
    std::lock_guard lock(FLock);
    fd = FFd;
  }
  if (const int e = WriteAll(fd, FBuffers[FFill].get(), n)) throw std::system_error(e, std::generic_category());
}

void TOverlappedWriter::Abandon() {
  WaitIdle();
  FFilled = 0;
  std::lock_guard lock(FLock);
  FError = 0;
}

void TOverlappedWriter::Hand() {
  ThrowError();
  if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  {
    std::unique_lock lock(FLock);
    ++FQueued;
    // The next buffer to fill must not be one the thread still holds.
    FChanged.notify_all();
    // At most 15 of the 16 buffers stay queued, so the one after FFill is free.
    FChanged.wait(lock, [this] { return FQueued < kOverlappedWriteBuffers; });
  }
  FFill = (FFill + 1) % kOverlappedWriteBuffers;
  FFilled = 0;
}

void TOverlappedWriter::WaitIdle() {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [this] { return FQueued == 0; });
}

void TOverlappedWriter::ThrowError() {
  std::lock_guard lock(FLock);
  if (FError) throw std::system_error(FError, std::generic_category());
}

void TOverlappedWriter::Run() {
  std::unique_lock lock(FLock);
  for (;;) {
    FChanged.wait(lock, [this] { return FStop || FQueued > 0; });
    // Checked after FQueued, so a stop still lets the queued blocks be written.
    if (FQueued == 0) return;  // stopping
    const char* data = FBuffers[FNext].get();
    const int fd = FFd;
    // After a failure the remaining blocks are only counted off, so callers waiting on FQueued
    // still wake.
    const bool skip = FError != 0;  // the file failed already
    lock.unlock();
    const int e = skip ? 0 : WriteAll(fd, data, FBlock);
    lock.lock();
    if (e && !FError) FError = e;
    FNext = (FNext + 1) % kOverlappedWriteBuffers;
    --FQueued;
    FChanged.notify_all();
  }
}
