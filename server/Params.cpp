/*
 * Turns url-encoded text into UTF-8 names and values. DecodeParams cuts the raw text into items
 * and passes each side to DecodeParamText, which undoes the escapes and collects plain bytes until
 * BytesToUtf8 can convert a whole run. That function picks the conversion from the charset name,
 * which CharsetOf can extract from a content type.
 */
#include "server/Params.h"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/Convert.h"
#include "common/Text.h"
#include "common/Utf8.h"

namespace {



bool IsUtf8(const std::string& charset) { return SameText(charset, "utf-8") || SameText(charset, "utf8"); }

// An empty name counts as Latin-1, which makes it the default. With us-ascii, bytes from 0x80 up
// are also read as Latin-1 characters.
bool IsLatin1(const std::string& charset) {
  return charset.empty() || SameText(charset, "iso-8859-1") || SameText(charset, "latin1") ||
         SameText(charset, "iso8859-1") || SameText(charset, "us-ascii");
}

// Converts bytes of a charset the system's converter knows; false when it knows
// none of that name. Invalid input bytes become U+FFFD.
bool ConvertWithIconv(const std::string& bytes, const std::string& charset, std::string& out) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, ::iconv_close);
  // iconv advances a non-const input pointer, so it works on a copy of the bytes.
  std::vector<char> in(bytes.begin(), bytes.end());
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char buffer[1024];
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, std::size_t(outPtr - buffer));
    if (r == std::size_t(-1)) {
      // E2BIG only means the 1024-byte buffer is full; its content is already appended, so the
      // loop resumes with the remaining input.
      if (errno == E2BIG) continue;
      // An invalid or truncated sequence: one replacement, then go on after it.
      AppendUtf8(out, kReplacementChar);
      ++inPtr;
      --inLeft;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return true;
}

std::string BytesToUtf8(const std::string& bytes, const std::string& charset) {
  if (bytes.empty()) return {};
  if (IsUtf8(charset)) return SanitizeUtf8(bytes);
  if (IsLatin1(charset)) return Latin1ToUtf8(bytes);
  std::string out;
  if (ConvertWithIconv(bytes, charset, out)) return out;
  // Reached when iconv_open rejected the charset name, so unknown charsets still yield text.
  return Latin1ToUtf8(bytes);
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string CharsetOf(const std::string& contentType) {
  std::size_t pos = 0;
  // The search starts at the first ";", so the media type itself is never taken for a parameter.
  // The first charset parameter decides, even with an empty value.
  while ((pos = contentType.find(';', pos)) != std::string::npos) {
    ++pos;
    const std::size_t end = contentType.find(';', pos);
    const std::string item = contentType.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos && SameText(Trim(item.substr(0, eq)), "charset")) {
      std::string value = Trim(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return {};
}

std::string DecodeParamText(const std::string& text, const std::string& charset) {
  std::string out;
  std::string bytes;  // pending bytes, read in the charset when a code unit or the end comes
  // Bytes are converted as a run because one character may span several escapes: in UTF-8, %C3%A9
  // is a single letter. A %uXXXX is already a character, so the pending run must be written before
  // it to keep the order.
  const auto flush = [&] {
    out += BytesToUtf8(bytes, charset);
    bytes.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    if (c != '%') {
      bytes += c;
      continue;
    }
    if (i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
      const int unit = HexAt(text, i + 2, 4);
      if (unit < 0) {
        bytes += c;
        continue;
      }
      flush();
      // Moves to the last hex digit; the loop's own increment then steps past the six-character
      // escape.
      i += 5;
      if (IsHighSurrogate(unit) && i + 2 < text.size() && text[i + 1] == '%' &&
          (text[i + 2] == 'u' || text[i + 2] == 'U')) {
        const int low = HexAt(text, i + 3, 4);
        if (IsLowSurrogate(low)) {
          // For %uD83D%uDE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          AppendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
          i += 6;
          continue;
        }
      }
      AppendUtf8(out, char32_t(unit));  // a lone surrogate becomes U+FFFD here
      continue;
    }
    const int value = HexAt(text, i + 1, 2);
    if (value < 0) {
      bytes += c;
      continue;
    }
    bytes += char(value);
    i += 2;
  }
  flush();
  return out;
}

void DecodeParams(const std::string& text, const std::string& charset, TNameValueList& params) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    if (!item.empty()) {
      // Splitting happens before decoding, so %26 and %3D in a value stay data. Only the first "="
      // separates: "a=b=c" gives "a" and "b=c".
      const std::size_t eq = item.find('=');
      if (eq == std::string::npos)
        params.Add(DecodeParamText(item, charset), "");
      else
        params.Add(DecodeParamText(item.substr(0, eq), charset), DecodeParamText(item.substr(eq + 1), charset));
    }
    start = end + 1;
  }
}
