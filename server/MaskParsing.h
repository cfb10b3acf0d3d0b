#pragma once
// The small parsers the maskers of SecretMask.h share: lengths, header
// parameters and media types read loosely, so that what the engine refuses
// is still masked where it can be.
//
// Threads: stateless; callable from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qlmask {

// Longest header or chunk-size line followed; the server refuses longer ones.
inline constexpr std::size_t kMaxLine = 64 * 1024;
// Most header bytes held back until the head ends.
inline constexpr std::size_t kMaxHeldHead = 1024 * 1024;

// Space, tab, CR, LF, VT, FF.
bool IsSpace(char c);

// Reads a Content-Length value more loosely than the engine (which takes
// digits only, giving the same value): blanks, an optional sign, then decimal
// digits among which "," is skipped. A request the engine refuses still has
// its body masked as a looser reader would frame it.
bool LooseLength(const std::string& text, int64_t& length);

// The parameters of a header value ("type; a=b; c=\"d\""): each name,
// lower-cased, with its value unquoted.
std::vector<std::pair<std::string, std::string>> HeaderParameters(const std::string& value);

// The media type of a Content-Type value, lower-cased.
std::string MediaType(const std::string& contentType);

}  // namespace qlmask
