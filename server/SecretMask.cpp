/*
 * Replaces secret values by a fixed mask in request text bound for the log and in reply texts. Two
 * name tests decide what is secret in url-encoded and multipart input, and lean towards masking
 * when a name is unclear. The three maskers are state machines fed one byte at a time: each Put
 * appends what may be shown to the output and keeps its place between calls, so input may be split
 * anywhere, and Reset prepares them for a new text. For replies, ReplySecrets first gathers the
 * values and MaskReplyText then applies them to each text.
 */
#include "server/SecretMask.h"

#include <cstdint>

#include "common/Convert.h"
#include "common/HttpTypes.h"
#include "common/Text.h"
#include "server/MaskParsing.h"
#include "server/RequestHead.h"

using namespace qlmask;

namespace {
// Longest raw name read before its value is masked without a look.
constexpr std::size_t kMaxName = 4096;
// Deepest JSON nesting followed.
constexpr std::size_t kMaxJsonDepth = 256;

bool PlainNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool IsWordChar(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80; }

// The text of a JSON string's raw content with its escapes undone (code
// points beyond ASCII as "?": they never read as "p").
std::string JsonUnescaped(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char e = raw[++i];
    if (e == 'u') {
      const int unit = HexAt(raw, i + 1, 4);
      out += unit >= 0 && unit < 0x80 ? char(unit) : '?';
      i += 4;
    } else {
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
    }
  }
  return out;
}
}  // namespace

namespace qlmask {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Reads a decimal length with optional leading space and sign, skipping commas: "1,234" gives 1234
// and "-5" gives -5. Trailing space or any other character makes it fail, and then length is left
// untouched.
bool LooseLength(const std::string& text, int64_t& length) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == ',') continue;
    if (text[i] < '0' || text[i] > '9') return false;
    // Keeps value * 10 + 9 within int64_t, whatever the next digit is. The price is that lengths
    // from 9223372036854775800 up are refused although the last few would fit.
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (text[i] - '0');
  }
  length = negative ? -value : value;
  return true;
}

// Text before the first semicolon is ignored, names are lowercased and duplicates are kept in
// order. For example, form-data; name="a;b"; x=1 gives (name, a;b) and (x, 1).
std::vector<std::pair<std::string, std::string>> HeaderParameters(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string::npos && i < value.size()) {
    ++i;
    const std::size_t eq = value.find_first_of("=;", i);
    // A parameter without "=" is dropped; i stays on its semicolon, which the next round steps
    // over, or becomes npos and ends the loop.
    if (eq == std::string::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = LowerCase(Trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && IsSpace(value[j])) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j];
      }
      // The search starts at the closing quote, so semicolons inside the quotes do not split the
      // value. An unclosed quote runs to the end of the text and ends the loop.
      i = value.find(';', j);
    } else {
      i = value.find(';', j);
      v = Trim(value.substr(j, i == std::string::npos ? std::string::npos : i - j));
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

std::string MediaType(const std::string& contentType) {
  return LowerCase(Trim(contentType.substr(0, contentType.find(';'))));
}

}  // namespace qlmask

bool IsSecretFieldName(const std::string& name) {
  if (SameText(name, "p")) return true;
  for (unsigned char c : name)
    if (!PlainNameChar(c)) return true;
  return false;
}

// Undoes %XX and %uXXXX escapes before testing the name, so "%70" and "%u0070" both count as "p".
// An escape that cannot be read makes the name secret at once.
bool IsSecretParamName(const std::string& rawName) {
  std::string name;
  for (std::size_t i = 0; i < rawName.size(); ++i) {
    const char c = rawName[i];
    if (c == '+') return true;  // a space
    if (c != '%') {
      name += c;
      continue;
    }
    if (i + 1 < rawName.size() && (rawName[i + 1] == 'u' || rawName[i + 1] == 'U')) {
      const int unit = HexAt(rawName, i + 2, 4);
      if (unit < 0 || unit >= 0x80) return true;
      name += char(unit);
      i += 5;
      continue;
    }
    const int v = HexAt(rawName, i + 1, 2);
    if (v < 0) return true;  // a "%" that stays
    // A byte of 0x80 or more is kept here and makes IsSecretFieldName answer true, since it is no
    // plain name character.
    name += char(v);
    i += 2;
  }
  return IsSecretFieldName(name);
}

std::string MaskSecretParams(const std::string& text) {
  TParamMasker masker;
  std::string out;
  out.reserve(text.size());
  for (char c : text) masker.Put(c, out);
  return out;
}

std::vector<TReplySecret> ReplySecrets(const TNameValueList& params, const std::vector<std::string>& added) {
  std::vector<TReplySecret> secrets;
  auto add = [&](const std::string& value) {
    // MaskReplyText searches for each value and looks at its first and last character, so an empty
    // one must not get in.
    if (value.empty()) return;
    for (const auto& s : secrets)
      if (s.Value == value) return;
    secrets.push_back({value, false});
  };
  for (const auto& [name, value] : params.Items())
    if (SameText(name, "p")) add(value);
  for (const auto& value : added) add(value);
  // Runs after both sources are gathered, so secrets added by a command are also checked against
  // the other parameters.
  for (auto& secret : secrets)
    for (const auto& [name, value] : params.Items())
      if (!SameText(name, "p") && value == secret.Value) secret.Echoed = true;
  return secrets;
}

void MaskReplyText(std::string& text, const std::vector<TReplySecret>& secrets) {
  for (const auto& secret : secrets)
    if (text == secret.Value) {
      text = kSecretMask;
      return;
    }
  for (const auto& secret : secrets) {
    if (!secret.Echoed) continue;
    const std::string& v = secret.Value;
    // A word of its own: no letter or digit joins it on a side where the
    // secret itself begins or ends with one.
    for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at)) {
      // With the secret "12", the text "PIN 12 bad" is masked but "123" is left alone, as the "3"
      // joins the match. Bytes from 0x80 up count as word characters, so a neighbouring UTF-8
      // letter joins it too.
      const bool openStart = at == 0 || !IsWordChar(static_cast<unsigned char>(v.front())) ||
                             !IsWordChar(static_cast<unsigned char>(text[at - 1]));
      const std::size_t end = at + v.size();
      const bool openEnd = end == text.size() || !IsWordChar(static_cast<unsigned char>(v.back())) ||
                           !IsWordChar(static_cast<unsigned char>(text[end]));
      if (openStart && openEnd) {
        text.replace(at, v.size(), kSecretMask);
        // Continues behind the mask: a secret such as "*" would otherwise be found inside the mask
        // again and the loop would not end.
        at += std::string_view(kSecretMask).size();
      } else {
        ++at;
      }
    }
  }
}

void TParamMasker::Reset() {
  FState = TState::Name;
  FName.clear();
  FNameTooLong = false;
  FMaskWritten = false;
}

void TParamMasker::Put(char c, std::string& out) {
  // A raw "&" ends the name or value in every state, and the mask is written only on a value's
  // first byte. So "p=1234&x=1" becomes "p=*****&x=1", while an empty "p=&" stays as it is.
  if (c == '&') {
    Reset();
    out += c;
    return;
  }
  switch (FState) {
    case TState::Name:
      out += c;
      if (c == '=') {
        // Decided once, at the first "="; later ones belong to the value.
        FState = (FNameTooLong || IsSecretParamName(FName)) ? TState::Secret : TState::Value;
      } else if (FName.size() < kMaxName) {
        FName += c;
      } else {
        FNameTooLong = true;
      }
      return;
    case TState::Value:
      out += c;
      return;
    case TState::Secret:
      if (!FMaskWritten) out += kSecretMask;
      FMaskWritten = true;
      return;
  }
}

void TMultipartMasker::Reset(const std::string& boundary) {
  FDelimiter = "\r\n--" + boundary;
  FPhase = TPhase::Content;
  // The first delimiter may open the body: as if a line end came before it.
  FMatched = 2;
  FSecret = false;
  FMaskWritten = false;
  FLine.clear();
  FLineTooLong = false;
}

void TMultipartMasker::Put(char c, std::string& out) {
  switch (FPhase) {
    case TPhase::Content: {
      // Secret content is held back even while it matches the delimiter, because only the full
      // match shows that those bytes were not content. The delimiter is then written in one piece.
      if (!FSecret) out += c;
      if (c == FDelimiter[FMatched]) {
        if (++FMatched < FDelimiter.size()) return;
        if (FSecret) out += FDelimiter;
        FPhase = TPhase::AfterDelimiter;
        FMatched = 0;
        FLine.clear();
        return;
      }
      // A boundary holds no CR: a delimiter can only start again here.
      const bool restart = c == '\r';
      // A mismatch proves that at least one content byte was seen, so the mask is due. An empty
      // secret part runs straight into its delimiter and gets none.
      if (FSecret && (FMatched > 0 || !restart) && !FMaskWritten) {
        out += kSecretMask;
        FMaskWritten = true;
      }
      // After "\r\r\n--" the first CR was content and the second begins the delimiter, so the
      // match resumes at 1 instead of 0.
      FMatched = restart ? 1 : 0;
      return;
    }
    case TPhase::AfterDelimiter:
      out += c;
      if (c != '\n') {
        // Two bytes are enough to tell the closing "--" from the line end or padding after an
        // ordinary delimiter.
        if (FLine.size() < 2) FLine += c;
        return;
      }
      FPhase = FLine == "--" ? TPhase::Epilogue : TPhase::Headers;
      FSecret = false;
      FLine.clear();
      FLineTooLong = false;
      return;
    case TPhase::Headers:
      out += c;
      if (c == '\n') return EndOfHeaderLine();
      if (FLine.size() < kMaxLine) FLine += c;
      else FLineTooLong = true;
      return;
    case TPhase::Epilogue:
      out += c;
      return;
  }
}

void TMultipartMasker::EndOfHeaderLine() {
  std::string line = std::move(FLine);
  FLine.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A line it cannot read may name the field: the part counts as secret.
  if (FLineTooLong) FSecret = true;
  FLineTooLong = false;
  // The blank line ends the headers. FSecret keeps what they decided until the line after the next
  // delimiter.
  if (line.empty()) {
    FPhase = TPhase::Content;
    FMatched = 0;
    FMaskWritten = false;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || !SameText(Trim(line.substr(0, colon)), "Content-Disposition")) return;
  // FSecret is only ever raised here, so a later header cannot undo it. The extended form "name*"
  // is not decoded and counts as secret.
  for (const auto& [name, value] : HeaderParameters(line.substr(colon + 1)))
    if ((name == "name" && IsSecretFieldName(value)) || name == "name*") FSecret = true;
}

void TJsonMasker::Reset() { *this = TJsonMasker(); }

void TJsonMasker::Put(char c, std::string& out) {
  if (FLost) {
    out += c;
    return;
  }
  // The mask goes out at the first byte of the value, quoted so that the output stays JSON even
  // for a number or object. That byte is then swallowed below: {"p": 12, "x": 1} becomes {"p":
  // "*****", "x": 1}.
  if (FSecretAhead && !IsSpace(c)) {
    FSecretAhead = false;
    FInSecret = true;
    FSecretDepth = 0;
    FSecretInString = FSecretEscape = false;
    out += '"';
    out += kSecretMask;
    out += '"';
  }
  if (FInSecret) {
    // Brackets and commas inside a string must not change the depth or end the value.
    if (FSecretInString) {
      if (FSecretEscape) FSecretEscape = false;
      else if (c == '\\') FSecretEscape = true;
      else if (c == '"') FSecretInString = false;
      return;
    }
    if (c == '"') {
      FSecretInString = true;
      return;
    }
    if (c == '{' || c == '[') {
      ++FSecretDepth;
      return;
    }
    const bool closing = c == '}' || c == ']';
    if (FSecretDepth > 0) {
      if (closing) --FSecretDepth;
      return;
    }
    // At depth 0 only a comma or the container's closing bracket ends the value, so space after it
    // is swallowed as well.
    if (!closing && c != ',') return;
    FInSecret = false;  // the value ended: the character belongs to its container
  }
  out += c;
  if (!FInString) return Structural(c);
  if (FEscape) {
    FEscape = false;
  } else if (c == '\\') {
    FEscape = true;
  } else if (c == '"') {
    FInString = false;
    if (FStringIsKey) {
      FAfterKey = true;
      FKeySecret = FKey.size() <= kMaxName && SameText(JsonUnescaped(FKey), "p");
    }
    return;
  }
  // The key may grow one byte past the limit, which is what marks it as too long.
  if (FStringIsKey && FKey.size() <= kMaxName) FKey += c;
}

void TJsonMasker::Structural(char c) {
  const bool inObject = !FOpen.empty() && FOpen.back() == '{';
  if (IsSpace(c)) return;
  // Cleared by each byte other than space, so "p" : 1 is still recognised while a colon anywhere
  // else is not taken to follow a key.
  const bool afterKey = FAfterKey;
  FAfterKey = false;
  switch (c) {
    case '"':
      FInString = true;
      FEscape = false;
      // A string is a key only after "{" or after a comma in an object, so the "p" in ["p", 1] or
      // {"x": "p"} masks nothing.
      FStringIsKey = inObject && FExpectKey;
      FKey.clear();
      FExpectKey = false;
      return;
    case '{':
    case '[':
      // The container after the 256th is not pushed, and from then on Put copies every byte
      // unchanged.
      if (FOpen.size() == kMaxJsonDepth) {
        FLost = true;
        return;
      }
      FOpen.push_back(c);
      FExpectKey = c == '{';
      return;
    case '}':
    case ']':
      // The bracket type is not compared with the opener, and a surplus closing bracket is
      // ignored.
      if (!FOpen.empty()) FOpen.pop_back();
      FExpectKey = false;
      return;
    case ',':
      FExpectKey = inObject;
      return;
    case ':':
      if (afterKey && FKeySecret) FSecretAhead = true;
      return;
    default:
      return;
  }
}
