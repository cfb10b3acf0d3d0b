#include "bridge/MimeHeaders.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

#include "common/Encoding.h"
#include "common/Text.h"
#include "common/Utf8.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view kHeaderBlanks = " \t\r\n";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts text in `charset` to UTF-8; nullopt when the charset is unknown or
// the text is not valid in it.
std::optional<std::string> ToUtf8(std::string charset, const std::string& bytes) {
  if (auto star = charset.find('*'); star != std::string::npos) charset.resize(star);
  if (SameText(charset, "utf-8") || SameText(charset, "us-ascii")) return SanitizeUtf8(bytes);
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == iconv_t(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  const std::size_t r = ::iconv(cd, &in, &inLeft, &o, &outLeft);
  ::iconv_close(cd);
  if (r == std::size_t(-1)) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

// Decodes the text of one encoded word; nullopt when it is malformed.
std::optional<std::string> DecodeWord(char encoding, const std::string& text) {
  if (encoding == 'B' || encoding == 'b') {
    try {
      return DecodeBase64(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (encoding != 'Q' && encoding != 'q') return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Parses "=?charset?X?text?=" at `pos`; on success returns the decoded text
// and sets `end` just after the word.
std::optional<std::string> EncodedWordAt(const std::string& s, std::size_t pos, std::size_t& end) {
  if (s.compare(pos, 2, "=?") != 0) return std::nullopt;
  const std::size_t q1 = s.find('?', pos + 2);
  if (q1 == std::string::npos || q1 == pos + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?')
    return std::nullopt;
  const std::size_t close = s.find("?=", q1 + 3);
  if (close == std::string::npos) return std::nullopt;
  const std::string text = s.substr(q1 + 3, close - q1 - 3);
  if (text.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  auto raw = DecodeWord(s[q1 + 1], text);
  if (!raw) return std::nullopt;
  auto utf8 = ToUtf8(s.substr(pos + 2, q1 - pos - 2), *raw);
  if (!utf8) return std::nullopt;
  end = close + 2;
  return utf8;
}

// Reads the parameter list after the first ";" of a header value, calling
// `visit(name, value)` for each until it returns true. Inside quotes a
// backslash escapes the next character, unless `literalFor(name)`.
template <class L, class F>
void ForEachParam(const std::string& v, L literalFor, F visit) {
  std::size_t i = v.find(';');
  while (i != std::string::npos && i < v.size()) {
    ++i;  // past ";"
    std::size_t nameEnd = i;
    while (nameEnd < v.size() && v[nameEnd] != '=' && v[nameEnd] != ';') ++nameEnd;
    const std::string name = Trim(v.substr(i, nameEnd - i), kHeaderBlanks);
    i = nameEnd;
    std::string value;
    if (i < v.size() && v[i] == '=') {
      ++i;
      while (i < v.size() && IsBlank(v[i])) ++i;
      if (i < v.size() && v[i] == '"') {
        const bool literal = literalFor(name);
        for (++i; i < v.size() && v[i] != '"'; ++i) {
          if (v[i] == '\\' && !literal && i + 1 < v.size()) ++i;
          value += v[i];
        }
        i = v.find(';', i);  // past the closing quote and anything after it
      } else {
        const std::size_t end = v.find(';', i);
        value = Trim(v.substr(i, end == std::string::npos ? std::string::npos : end - i), kHeaderBlanks);
        i = end;
      }
    } else if (i >= v.size()) {
      i = std::string::npos;
    }
    if (visit(name, value)) return;
  }
}

}  // namespace

std::optional<std::string> HeaderParam(const std::string& headerValue, const std::string& param,
                                       bool backslashLiteral) {
  std::optional<std::string> found;
  // A file name keeps its backslashes wherever it appears, so that a Windows
  // path before the wanted parameter cannot swallow the closing quote.
  auto literalFor = [&](const std::string& name) {
    return SameText(name, "filename") || (backslashLiteral && SameText(name, param));
  };
  ForEachParam(headerValue, literalFor, [&](const std::string& name, const std::string& value) {
    if (!SameText(name, param)) return false;
    found = value;
    return true;
  });
  return found;
}

std::string BoundaryOf(const std::string& contentType) {
  return HeaderParam(contentType, "boundary", false).value_or("");
}

std::string DecodeEncodedWords(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  bool lastWasWord = false;
  std::string pendingBlank;  // whitespace after an encoded word, dropped before the next one
  while (i < text.size()) {
    std::size_t end = 0;
    if (auto word = EncodedWordAt(text, i, end)) {
      if (!lastWasWord) out += pendingBlank;
      pendingBlank.clear();
      out += *word;
      i = end;
      lastWasWord = true;
      continue;
    }
    if (lastWasWord && IsBlank(text[i])) {
      pendingBlank += text[i++];
      continue;
    }
    out += pendingBlank;
    pendingBlank.clear();
    lastWasWord = false;
    out += text[i++];
  }
  return out + pendingBlank;
}

std::string PartFieldName(const TNameValueList& headers) {
  for (const auto& [name, value] : headers.Items()) {
    // In Content-Type the "name" parameter is a file name, whose backslashes stay.
    if (auto v = HeaderParam(value, "name", SameText(name, "Content-Type"))) return *v;
  }
  return {};
}

std::string PartFileName(const TNameValueList& headers) {
  std::optional<std::string> raw;
  for (const auto& [name, value] : headers.Items())
    if (SameText(name, "Content-Disposition")) {
      raw = HeaderParam(value, "filename", true);
      break;
    }
  if (!raw)
    for (const auto& [name, value] : headers.Items())
      if (SameText(name, "Content-Type")) {
        raw = HeaderParam(value, "name", true);
        break;
      }
  if (!raw) return {};
  // A name that is not UTF-8 is read as 8-bit characters, as header bytes
  // without a charset are: the file is stored under the very name the reply
  // gives, and distinct names stay distinct.
  if (SanitizeUtf8(*raw) != *raw) raw = Latin1ToUtf8(*raw);
  std::string fileName = SanitizeUtf8(DecodeEncodedWords(*raw));
  if (auto sep = fileName.find_last_of("/\\"); sep != std::string::npos)
    fileName.erase(0, sep + 1);
  for (char& c : fileName)
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  return fileName;
}
