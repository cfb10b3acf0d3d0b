#pragma once
// TOpenFileCache: the files that requests name, kept open for a moment, so
// that a file asked for again and again is opened about once a second
// instead of once per request. Every request still sees the file as it is
// now: a stat per request gives its size and time, and a file whose identity
// (device, inode) or inode change time differs from when it was opened (it
// was replaced, written, its rights changed) is opened anew. Anything but a
// regular file of at most kMaxSize is opened as before, every time.
//
// Threads: one cache per I/O thread, used on that thread only.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/HttpTypes.h"

class TOpenFileCache {
 public:
  // How long a descriptor is reused after its open.
  static constexpr std::chrono::milliseconds kHold{1000};
  static constexpr std::size_t kMaxEntries = 32;
  // Larger files are opened per request: their open costs little beside
  // their sending, and the last close of a large removed file, which frees
  // its blocks, must not fall on an I/O thread.
  static constexpr int64_t kMaxSize = 256 * 1024;

  // `name` opened, or shown through a descriptor opened earlier.
  std::shared_ptr<const TOpenFile> Open(std::string name);
  // Lets go of the entries opened longer than kHold ago (all with `all`).
  void Purge(bool all = false);
  bool Empty() const { return FEntries.empty(); }

 private:
  struct TEntry {
    std::shared_ptr<const TOpenFile> File;  // owns the descriptor; its identity and change time at the open
    std::chrono::steady_clock::time_point Opened;
  };
  std::vector<TEntry> FEntries;
};
