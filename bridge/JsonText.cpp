/*
 * Turns reply values and raw bytes into JSON text. AppendJson recurses through objects and arrays,
 * appending to one string, and hands member names and texts to AppendJsonString, so names are
 * escaped like values. Large byte arrays take a separate path: ByteArrayTextSize adds up lengths
 * from a shared table and WriteByteArrayText copies from the same table. The reply's
 * Content-Length is computed from the first and its body written by the second, so the two must
 * change together.
 */
#include "bridge/JsonText.h"

#include <array>
#include <memory>

#include "common/Utf8.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnit(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// "n," for every byte value, so the array writer copies instead of formatting.
struct TByteTexts {
  // The texts have no terminator: "255," fills all four places, while "7," uses two and leaves
  // zeros behind. Length tells how many count.
  std::array<std::array<char, 4>, 256> Text{};
  std::array<uint8_t, 256> Length{};
  TByteTexts() {
    for (int b = 0; b < 256; ++b) {
      const std::string s = std::to_string(b) + ",";
      for (std::size_t i = 0; i < s.size(); ++i) Text[b][i] = s[i];
      Length[b] = uint8_t(s.size());
    }
  }
};
const TByteTexts& ByteTexts() {
  static const TByteTexts texts;
  return texts;
}

// Block written to the stream at a time.
constexpr std::size_t kArrayBlock = 256 * 1024;

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // The loop head does not advance pos; each branch must do so, or the loop never ends. NextUtf8
  // moves it past what it has read.
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b >= 32 && b <= 127) {
      if (b == '"') out += "\\\"";
      else if (b == '\\') out += "\\\\";
      else if (b == '/') out += "\\/";
      else out += char(b);
      ++pos;
      continue;
    }
    if (b < 32) {
      ++pos;
      switch (b) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: AppendUnit(out, b);
      }
      continue;
    }
    const char32_t c = NextUtf8(text, pos);
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      AppendUnit(out, unsigned(0xD800 + (v >> 10)));
      AppendUnit(out, unsigned(0xDC00 + (v & 0x3FF)));
    } else {
      AppendUnit(out, unsigned(c));
    }
  }
  out += '"';
}

void AppendJson(std::string& out, const TJson& value) {
  switch (value.type()) {
    case TJson::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        AppendJson(out, it.value());
      }
      out += '}';
      break;
    }
    case TJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, item);
      }
      out += ']';
      break;
    }
    case TJson::value_t::string: AppendJsonString(out, value.get_ref<const std::string&>()); break;
    case TJson::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case TJson::value_t::number_integer: out += std::to_string(value.get<int64_t>()); break;
    case TJson::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); break;
    // The library formats floating-point numbers; it writes null for NaN and infinity, which JSON
    // cannot express.
    case TJson::value_t::number_float: out += value.dump(); break;
    case TJson::value_t::binary: {
      out += '[';
      const auto& bytes = value.get_binary();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(unsigned(bytes[i]));
      }
      out += ']';
      break;
    }
    case TJson::value_t::null:
    case TJson::value_t::discarded: out += "null"; break;
  }
}

std::string JsonText(const TJson& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

std::size_t ByteArrayTextSize(const uint8_t* data, std::size_t size) {
  // Without this test the subtraction below would wrap around to a huge size. For the bytes 1, 2,
  // 255 the sum is 2 + 2 + 4, less one: 7, the length of "1,2,255".
  if (size == 0) return 0;
  const auto& texts = ByteTexts();
  std::size_t total = 0;
  for (std::size_t i = 0; i < size; ++i) total += texts.Length[data[i]];
  return total - 1;  // no comma after the last number
}

void WriteByteArrayText(std::ostream& out, const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const auto& texts = ByteTexts();
  std::unique_ptr<char[]> block(new char[kArrayBlock]);
  std::size_t used = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Tests for four free places even when the number is shorter, because the copy below always
    // writes four.
    if (used + 4 > kArrayBlock) {
      out.write(block.get(), std::streamsize(used));
      used = 0;
    }
    // Four bytes are always copied; only Length of them count.
    const auto& t = texts.Text[data[i]];
    char* p = block.get() + used;
    p[0] = t[0];
    p[1] = t[1];
    p[2] = t[2];
    p[3] = t[3];
    used += texts.Length[data[i]];
  }
  // Drops the last comma. It is surely in this block, since a number is copied after each flush,
  // so used is at least 2 here.
  out.write(block.get(), std::streamsize(used - 1));
}
