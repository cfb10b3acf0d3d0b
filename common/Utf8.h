#pragma once
// UTF-8 in both directions: the texts inside the program are UTF-8, the
// wire speaks bytes of other charsets and UTF-16 code units.
//
// Threads: stateless; callable from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF
// appends U+FFFD instead.
void AppendUtf8(std::string& out, char32_t c);

// Reads the character that starts at `pos` and advances `pos` past it. A byte
// that does not start a well-formed sequence (overlong forms, surrogates and
// values above U+10FFFF included) gives U+FFFD and advances by one byte.
char32_t NextUtf8(std::string_view text, std::size_t& pos);

// The text with every ill-formed byte replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);

// Each byte as the character of the same number (ISO-8859-1).
std::string Latin1ToUtf8(std::string_view bytes);
