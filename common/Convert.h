#pragma once
// Reading of integers and switches from query parameters and settings.
//
// Threads: stateless; callable from any thread.
#include <cstdint>
#include <string>
#include <string_view>

// Reads a signed 32-bit integer: optional leading spaces, an optional sign,
// then decimal digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X".
// An empty text, any other character (trailing blanks included) or a value
// outside the 32-bit range gives `def`.
int32_t StrToIntDef(const std::string& text, int32_t def);

// A switch is on only when the whole value is exactly "1".
bool IsFlagOn(const std::string& v);

// An integer setting. Settings accept decimal and "0x" + hex; the one reading
// rule of StrToIntDef serves them (so "$1F" and "x1F" are read too), and the
// INI reader has already trimmed the value.
int32_t IniIntDef(const std::string& text, int32_t def);

// A Boolean setting: read as an integer with default 0 or 1; non-zero is true,
// so "2" is true and "yes" gives the default.
bool IniBoolDef(const std::string& text, bool def);

// The value of one hexadecimal digit, or -1.
int HexDigit(char c);
// The value of `count` hexadecimal digits at `pos`, or -1 when they are not all there.
int HexAt(std::string_view text, std::size_t pos, std::size_t count);
