#pragma once
// TqlxByteBuffer: bytes made once and never changed, shared by whoever holds
// them (a memory item, each download and byte-array reply of it). A large
// buffer lives in a sealed memory file, mapped read-only: a download sends it
// from the file with sendfile, and no holder can change or resize it. Small
// buffers, and large ones where no such file can be made, stay on the heap.
//
// Threads: constant after construction; read from any number of threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

using TqlxBytes = std::vector<std::uint8_t>;

class TqlxByteBuffer {
 public:
  // From this size on the bytes go to a sealed memory file: below it a file
  // costs more to make than sendfile saves over a write from the heap.
  static constexpr std::size_t kSealedFileFrom = std::size_t(1) << 20;

  TqlxByteBuffer() = default;
  // `sealLarge` false keeps the bytes on the heap whatever their size (an
  // array made for one reply, which no download sends).
  explicit TqlxByteBuffer(TqlxBytes bytes, bool sealLarge = true);
  explicit TqlxByteBuffer(std::span<const std::uint8_t> bytes);
  ~TqlxByteBuffer();
  TqlxByteBuffer(const TqlxByteBuffer&) = delete;
  TqlxByteBuffer& operator=(const TqlxByteBuffer&) = delete;

  const std::uint8_t* data() const { return FData; }
  std::size_t size() const { return FSize; }
  bool empty() const { return FSize == 0; }
  const std::uint8_t* begin() const { return FData; }
  const std::uint8_t* end() const { return FData + FSize; }
  std::span<const std::uint8_t> Span() const { return {FData, FSize}; }
  // A copy the caller may change.
  TqlxBytes Bytes() const { return TqlxBytes(begin(), end()); }
  // The sealed memory file that holds the bytes from its offset 0; -1 when
  // they are on the heap.
  int Fd() const { return FFd; }

 private:
  // Moves the bytes into a sealed memory file; false (nothing changed) when
  // the system gives none.
  bool Seal(std::span<const std::uint8_t> bytes);
  // Maps the whole file in advance: the item shows in the process's memory
  // as it did on the heap, and readers of the bytes take no page faults.
  void Populate();

  TqlxBytes FHeap;  // the bytes, unless they are in the file
  int FFd = -1;
  const std::uint8_t* FData = nullptr;  // the heap's bytes or the mapping
  std::size_t FSize = 0;
};

// A byte array its holders share and nobody changes: a download keeps its
// bytes while a later command replaces the item it came from. Never null.
using TqlxSharedBytes = std::shared_ptr<const TqlxByteBuffer>;

inline TqlxSharedBytes MakeSharedBytes(TqlxBytes bytes) {
  return std::make_shared<const TqlxByteBuffer>(std::move(bytes));
}
