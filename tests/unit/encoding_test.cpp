/*
 * Checks Base64 encoding and decoding and the conversions between streams and byte arrays. The
 * one-shot encoder is held to fixed vectors and then serves as the reference for the blockwise
 * stream encoder. Source and target positions matter throughout: several tests move a stream first
 * and expect the conversion to start at the beginning regardless.
 */
#include "common/Encoding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// The factor 131 is odd, so the low byte takes all 256 values before it repeats: 7, 138, 13 and so
// on. A size always gives the same data.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// The target must come back rewound so that a caller can read the result at once. EXPECT_EQ is
// used because a fatal ASSERT cannot stand in a function that returns a value.
std::string Encode(const std::string& data, size_t wholeLimit, size_t block) {
  std::stringstream source(data), target;
  source.seekg(static_cast<std::streamoff>(data.size() / 2));  // must read from the start anyway
  EncodeBase64Stream(source, target, wholeLimit, block);
  EXPECT_EQ(target.tellg(), 0);
  return target.str();
}

TEST(Base64, StandardVectors) {
  // The last vector splits into the six-bit groups 62, 63, 62, 63, which covers the two
  // non-alphanumeric characters + and /.
  const struct { std::string in, out; } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in), c.out) << c.in;
    EXPECT_EQ(Encode(c.in, kBase64WholeLimit, kBase64BlockSize), c.out) << c.in;
    EXPECT_EQ(DecodeBase64(c.out), c.in) << c.out;
  }
}

TEST(Base64, BlockwiseEncodingEqualsOneShot) {
  // Sizes around block edges, with the whole-source limit lowered below them.
  for (size_t size : {1u, 2u, 3u, 4u, 299u, 300u, 301u, 302u, 1000u}) {
    const std::string data = Bytes(size);
    const std::string once = EncodeBase64(data);
    // A block of 4 is no multiple of three; encoding such blocks separately would put padding
    // inside the text and differ from the one-shot result.
    for (size_t block : {3u, 4u, 30u, 300u, 3000u})
      EXPECT_EQ(Encode(data, 0, block), once) << "size " << size << " block " << block;
    EXPECT_EQ(Encode(data, size, 30), once) << "size " << size << " at the limit";
  }
}

TEST(Base64, EncodesFileStreamsAndRewindsTheTarget) {
  // mkstemp overwrites the X characters, so the name has to be a writable array.
  char name[] = "/tmp/ql_b64_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string data = Bytes(10000);
  std::stringstream source(data);
  {
    std::fstream target(name, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    EncodeBase64Stream(source, target, 999, 96);
    // Nothing seeks before this read, so it gets the full text only if the encoder rewound the
    // target. The extra parentheses keep the line from being parsed as a function declaration.
    std::string back((std::istreambuf_iterator<char>(target)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, EncodeBase64(data));
  }
  ::unlink(name);
}

TEST(Base64, DecodeSkipsBlanksAndRejectsGarbage) {
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(DecodeBase64("Zm8"), "fo");
  // "Z" carries six bits, too few for a byte, and "Zg==Zg==" has data after its padding. Padding
  // that is merely absent, as in "Zm8" above, is accepted.
  for (const char* bad : {"Zm9v!", "Z", "Zg==Zg==", "Zm9-", "Q==="})
    EXPECT_THROW(DecodeBase64(bad), std::invalid_argument) << bad;
}

TEST(ByteArrays, StreamsConvertFromTheirBeginning) {
  std::stringstream s("abcdef");
  s.get();
  s.get();
  EXPECT_EQ(StreamToBytes(s), (TBytes{'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_TRUE(StreamToBytes(*std::make_unique<std::stringstream>()).empty());

  std::stringstream out("123456");
  // The write position is ignored and the old content is not cut: two bytes replace "12" and
  // "3456" stays.
  out.seekp(4);
  BytesToStream(TBytes{'x', 'y'}, out);
  EXPECT_EQ(out.str(), "xy3456");
  const std::string big = Bytes(200000);
  std::stringstream bigStream(big);
  const TBytes bytes = StreamToBytes(bigStream);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), big);
}

}  // namespace
