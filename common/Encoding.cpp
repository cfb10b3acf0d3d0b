/*
 * Encodes and decodes Base64 and copies between streams and byte vectors. A source stream is
 * rewound and then encoded in one piece when its size is known and within the limit, otherwise
 * block by block. Both ways end in AppendBase64, which pads any input that is not a multiple of
 * three, so each block but the last must be made of whole triples. Stream failures throw
 * runtime_error, malformed Base64 invalid_argument.
 */
#include "common/Encoding.h"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends the Base64 form of `data`; a length that is not a multiple of 3 is
// only allowed for the last piece, which gets the padding.
void AppendBase64(const unsigned char* data, size_t size, std::string& out) {
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve(out.size() + (size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    // Eight bits fill one symbol and a third of the next, the rest being zero: "M" (77) gives 19
    // and 16, hence "TQ==".
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

// Reads up to `size` bytes; fewer only at the end of the stream.
size_t ReadBlock(std::istream& source, char* buffer, size_t size) {
  source.read(buffer, static_cast<std::streamsize>(size));
  // A short read at the end sets failbit and eofbit, which is normal here; only badbit is an
  // error.
  if (source.bad()) throw std::runtime_error("Cannot read the stream to encode");
  return static_cast<size_t>(source.gcount());
}

void Rewind(std::istream& source) {
  // A stream read to its end has failbit set, and seeking would fail until it is cleared.
  source.clear();
  source.seekg(0, std::ios::beg);
  if (source.fail()) throw std::runtime_error("Cannot rewind the stream to read");
}

// Size of the rest of the stream, or -1 when it cannot seek.
std::streamoff RemainingSize(std::istream& source) {
  const std::streampos here = source.tellg();
  if (here == std::streampos(-1)) return -1;
  source.seekg(0, std::ios::end);
  const std::streampos end = source.tellg();
  source.seekg(here);
  if (end == std::streampos(-1) || source.fail()) {
    // The caller falls back to reading in blocks, which needs a stream without error flags.
    source.clear();
    return -1;
  }
  return end - here;
}

void Write(std::ostream& target, const std::string& text) {
  target.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!target) throw std::runtime_error("Cannot write the encoded stream");
}

}  // namespace

TBytes StreamToBytes(std::istream& stream) {
  Rewind(stream);
  TBytes bytes;
  char buffer[65536];
  for (;;) {
    const size_t n = ReadBlock(stream, buffer, sizeof buffer);
    bytes.insert(bytes.end(), buffer, buffer + n);
    // A length that is an exact multiple of the buffer takes one more, empty read to end the loop.
    if (n < sizeof buffer) break;
  }
  stream.clear();
  return bytes;
}

void BytesToStream(const TBytes& bytes, std::ostream& stream) {
  stream.clear();
  stream.seekp(0, std::ios::beg);
  stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw std::runtime_error("Cannot write the bytes into the stream");
}

void EncodeBase64Stream(std::istream& source, std::iostream& target) {
  EncodeBase64Stream(source, target, kBase64WholeLimit, kBase64BlockSize);
}

void EncodeBase64Stream(std::istream& source, std::iostream& target, size_t wholeLimit,
                        size_t blockSize) {
  Rewind(source);
  const std::streamoff size = RemainingSize(source);
  std::string out;
  if (size >= 0 && static_cast<uint64_t>(size) <= wholeLimit) {
    std::string data(static_cast<size_t>(size), '\0');
    // The stream may deliver fewer bytes than measured; the unread tail must not be encoded as
    // zeros.
    data.resize(ReadBlock(source, data.data(), data.size()));
    AppendBase64(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    Write(target, out);
  } else {
    // Rounded down to a multiple of 3, and at least 3, so that padding cannot appear between
    // blocks: 1000 becomes 999.
    blockSize = blockSize < 3 ? 3 : blockSize / 3 * 3;
    std::string block(blockSize, '\0');
    for (;;) {
      const size_t n = ReadBlock(source, block.data(), blockSize);
      out.clear();
      AppendBase64(reinterpret_cast<const unsigned char*>(block.data()), n, out);
      Write(target, out);
      if (n < blockSize) break;
    }
  }
  target.clear();
  // Leaves the target ready to be read from its beginning.
  target.seekg(0, std::ios::beg);
  target.seekp(0, std::ios::beg);
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  AppendBase64(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return out;
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  size_t symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding is counted but not required: "TQ" decodes just as "TQ==" does.
      padded = true;
      ++symbols;
      continue;
    }
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else throw std::invalid_argument("Invalid character in Base64 text");
    if (padded) throw std::invalid_argument("Base64 data after padding");
    ++symbols;
    // Old bits may shift out at the top, since at most 12 are still pending. For "TQ==", 19 and 16
    // make 1232 in 12 bits; 1232 >> 4 = 77 is "M", and 4 zero bits remain.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A final group of one symbol carries no whole byte.
  if (symbols % 4 == 1 || bits >= 6) throw std::invalid_argument("Truncated Base64 text");
  return out;
}
