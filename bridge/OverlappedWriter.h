#pragma once
// Writes a file from a thread of its own while the caller receives the next
// bytes: the caller fills a ring of buffers, the thread writes the full ones
// in order, so receiving and writing overlap and a thread that is slow to be
// woken on a busy machine stalls neither side at once. A file smaller than
// one buffer is written by the caller at Finish and never wakes the thread.
//
// Threads: one caller thread uses a writer; the writer's thread only writes
// buffers handed to it and is started at the first full buffer.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

// Bytes per buffer (and per write call), and buffers in the ring. Small
// buffers are still in the shared cache when the thread writes them: with
// 2 MiB buffers the same writes took several times longer.
inline constexpr std::size_t kOverlappedWriteBlock = 256 * 1024;
inline constexpr int kOverlappedWriteBuffers = 16;

class TOverlappedWriter {
 public:
  explicit TOverlappedWriter(std::size_t blockSize = kOverlappedWriteBlock);
  // Waits for the writes in flight and ends the thread.
  ~TOverlappedWriter();
  TOverlappedWriter(const TOverlappedWriter&) = delete;
  TOverlappedWriter& operator=(const TOverlappedWriter&) = delete;

  // The file the next bytes go to; not owned. The previous file must be
  // finished or abandoned.
  void Begin(int fd);
  // Takes a copy of the bytes. Throws std::system_error with the errno of a
  // write of this file that failed.
  void Write(const char* data, std::size_t size);
  // Writes what is held and waits until every byte of the file is written.
  // Throws as Write.
  void Finish();
  // Drops what is held and waits for the writes in flight, so the file can
  // be closed; errors are forgotten.
  void Abandon();

 private:
  void Hand();      // the full buffer to the thread; the next one to fill
  void WaitIdle();  // no write in flight or queued
  void ThrowError();
  void Run();

  const std::size_t FBlock;
  // Caller only: the buffers are used in ring order; the one being filled
  // is (FNext + FQueued) modulo the count, never one the thread holds.
  std::unique_ptr<char[]> FBuffers[kOverlappedWriteBuffers];
  int FFill = 0;
  std::size_t FFilled = 0;  // bytes in the buffer being filled
  std::thread FThread;
  // Guarded by FLock.
  std::mutex FLock;
  std::condition_variable FChanged;
  int FFd = -1;
  int FNext = 0;        // the buffer the thread writes next
  int FQueued = 0;      // full buffers not yet written, the one being written included
  int FError = 0;       // errno of the first failed write of the file
  bool FStop = false;
};
