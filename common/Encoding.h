#pragma once
// Byte arrays for the signing component and the Base64 encoding of streams.
//
// Threads: stateless; callable from any thread on streams it owns.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

using TBytes = std::vector<uint8_t>;

// Sources up to this size are encoded in one go; larger ones block by block,
// so they are never held whole in memory.
inline constexpr size_t kBase64WholeLimit = 100'000'000;
// Bytes read per block of a large source; a multiple of 3 so blocks join up.
inline constexpr size_t kBase64BlockSize = 3 * 1024 * 1024;

// All bytes of the stream from its beginning. Throws std::runtime_error when
// the stream cannot be read.
TBytes StreamToBytes(std::istream& stream);

// Writes the bytes into the stream from its beginning (the stream is not
// truncated). Throws std::runtime_error when the write fails.
void BytesToStream(const TBytes& bytes, std::ostream& stream);

// Writes the standard Base64 form (A-Z a-z 0-9 + /, "=" padding, no line
// breaks) of the whole source, read from its beginning, to the target at its
// put position, then rewinds the target (get and put position 0). Throws
// std::runtime_error when reading or writing fails.
void EncodeBase64Stream(std::istream& source, std::iostream& target);
// The same with the whole-source limit and block size chosen by the caller;
// `blockSize` is rounded down to a multiple of 3 (at least 3).
void EncodeBase64Stream(std::istream& source, std::iostream& target, size_t wholeLimit,
                        size_t blockSize);

// Standard Base64 with padding, no line breaks.
std::string EncodeBase64(std::string_view data);
// Decodes standard Base64; blanks and line breaks are skipped and padding may
// be missing. Throws std::invalid_argument on any other character or a
// truncated final group.
std::string DecodeBase64(std::string_view text);
