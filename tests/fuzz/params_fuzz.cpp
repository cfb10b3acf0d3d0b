// Params decoding: whatever the bytes and the charset, names and values come
// out as valid UTF-8, one pair per non-empty item; text escaped byte by byte
// or as UTF-16 units decodes back to what was escaped.
#include <string>

#include "FuzzSupport.h"
#include "common/Utf8.h"
#include "server/Params.h"

namespace {

const char* const kCharsets[] = {
    "utf-8", "UTF8", "iso-8859-1", "", "us-ascii", "x-unknown-charset", "windows-1252",
    "windows-1251", "koi8-r", "shift_jis", "euc-jp", "iso-2022-jp", "gb18030", "big5",
    "euc-kr", "utf-16", "utf-16le", "utf-16be", "utf-32", "utf-7", "ibm037", "iso-8859-15",
    "macintosh", "tis-620", "cp437", "ucs-2"};

// %XX for every byte.
std::string EscapeBytes(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) out += std::string("%") + hex[c >> 4] + hex[c & 15];
  return out;
}

// %uXXXX for every UTF-16 unit of valid UTF-8 text.
std::string EscapeUnits(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  auto unit = [&](uint32_t u) {
    return std::string("%u") + hex[u >> 12 & 15] + hex[u >> 8 & 15] + hex[u >> 4 & 15] + hex[u & 15];
  };
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = NextUtf8(s, i);
    if (c >= 0x10000) {
      out += unit(0xD800 + ((c - 0x10000) >> 10));
      out += unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += unit(c);
    }
  }
  return out;
}

// Each byte as the character of that number.
std::string Latin1(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TFuzzInput in(data, size);
  const uint8_t pick = in.Byte();
  const std::size_t n = sizeof kCharsets / sizeof *kCharsets;
  const std::string charset = pick < n ? kCharsets[pick] : pick < 0xF0 ? kCharsets[pick % n] : in.Text(20);
  const std::string text = in.Rest();

  TNameValueList params;
  DecodeParams(text, charset, params);
  std::size_t items = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ++items;
    start = end + 1;
  }
  FUZZ_CHECK(params.Items().size() == items, "charset " + Shown(charset));
  for (const auto& [name, value] : params.Items()) {
    FUZZ_CHECK(IsValidUtf8(name), "charset " + Shown(charset) + " name " + Shown(name));
    FUZZ_CHECK(IsValidUtf8(value), "charset " + Shown(charset) + " value " + Shown(value));
  }

  // Escaped forms of valid text decode back to it.
  const std::string plain = DecodeParamText(text, "utf-8");
  FUZZ_CHECK(IsValidUtf8(plain), Shown(plain));
  FUZZ_CHECK(DecodeParamText(EscapeBytes(plain), "utf-8") == plain, Shown(plain));
  FUZZ_CHECK(DecodeParamText(EscapeUnits(plain), charset) == plain,
             "charset " + Shown(charset) + " text " + Shown(plain));
  FUZZ_CHECK(DecodeParamText(EscapeBytes(text), "iso-8859-1") == Latin1(text), Shown(text));
  return 0;
}
