/*
 * Reads numbers strictly, giving the caller's default or -1 for malformed text; the INI readers go
 * through StrToIntDef, and the hexadecimal parsing rests on HexDigit.
 */
#include "common/Convert.h"

namespace {


}  // namespace

int32_t StrToIntDef(const std::string& text, int32_t def) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int radix = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    radix = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    radix = 16;
    i += 2;
  }
  // A sign or prefix with no digits after it, such as "-" or "0x", gives the default.
  if (i == text.size()) return def;
  // Magnitude up to 2^31, so that the lowest negative number fits.
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = HexDigit(text[i]);
    // HexDigit knows a to f as well, so the radix test rejects them in decimal: "1F" gives the
    // default, "$1F" gives 31.
    if (d < 0 || d >= radix) return def;
    value = value * radix + d;
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    if (value > limit) return def;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool IsFlagOn(const std::string& v) { return v == "1"; }

int32_t IniIntDef(const std::string& text, int32_t def) { return StrToIntDef(text, def); }

bool IniBoolDef(const std::string& text, bool def) { return IniIntDef(text, def ? 1 : 0) != 0; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int HexAt(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int d = HexDigit(text[pos + i]);
    if (d < 0) return -1;
    // For "%41" with pos 1 and count 2: 4, then 4 * 16 + 1 = 65.
    value = value * 16 + d;
  }
  return value;
}
