// Shared byte buffers: large ones live in a memory file that nobody can
// write, grow or shrink; small ones stay on the heap; both give their bytes back.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "Imports/SharedBytes.h"

namespace {
TqlxBytes Pattern(std::size_t size) {
  TqlxBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 7 % 253);
  return bytes;
}

TEST(SharedBytes, LargeBuffersAreSealedFilesAndSmallOnesStayOnTheHeap) {
  const struct {
    std::size_t Size;
    bool Sealed;
  } cases[] = {{0, false}, {100, false}, {TqlxByteBuffer::kSealedFileFrom - 1, false},
               {TqlxByteBuffer::kSealedFileFrom, true}, {3 * TqlxByteBuffer::kSealedFileFrom + 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    const TqlxBytes bytes = Pattern(c.Size);
    const std::unique_ptr<const TqlxByteBuffer> made[] = {std::make_unique<const TqlxByteBuffer>(bytes),
                                                          std::make_unique<const TqlxByteBuffer>(std::span(bytes))};
    for (const auto& b : made) {
      EXPECT_EQ(b->size(), c.Size);
      EXPECT_TRUE(b->Bytes() == bytes);
      EXPECT_EQ(b->Fd() >= 0, c.Sealed);
      if (b->Fd() < 0) continue;
      const int seals = ::fcntl(b->Fd(), F_GET_SEALS);
      EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
      EXPECT_LT(::pwrite(b->Fd(), "x", 1, 0), 0);
      EXPECT_NE(::ftruncate(b->Fd(), 0), 0);
      std::uint8_t first = 0;
      EXPECT_EQ(::pread(b->Fd(), &first, 1, 0), 1);
      EXPECT_EQ(first, bytes[0]);
    }
  }
  // An array made for one reply stays on the heap, however large.
  EXPECT_EQ(TqlxByteBuffer(Pattern(TqlxByteBuffer::kSealedFileFrom), false).Fd(), -1);
}
}  // namespace
