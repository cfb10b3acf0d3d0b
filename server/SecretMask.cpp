#include "server/SecretMask.h"

#include <cstdint>

#include "common/Convert.h"
#include "common/HttpTypes.h"
#include "common/Text.h"
#include "server/RequestHead.h"

namespace {
// Longest raw name read before its value is masked without a look.
constexpr std::size_t kMaxName = 4096;
// Longest header or chunk-size line followed; the server refuses longer ones.
constexpr std::size_t kMaxLine = 64 * 1024;
// Most header bytes held back until the head ends.
constexpr std::size_t kMaxHeldHead = 1024 * 1024;
// Deepest JSON nesting followed.
constexpr std::size_t kMaxJsonDepth = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool PlainNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Reads a Content-Length value more loosely than the engine (which takes
// digits only, giving the same value): blanks, an optional sign, then decimal
// digits among which "," is skipped. A request the engine refuses still has
// its body masked as a looser reader would frame it.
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
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (text[i] - '0');
  }
  length = negative ? -value : value;
  return true;
}

// The parameters of a header value ("type; a=b; c=\"d\""): each name,
// lower-cased, with its value unquoted.
std::vector<std::pair<std::string, std::string>> HeaderParameters(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string::npos && i < value.size()) {
    ++i;
    const std::size_t eq = value.find_first_of("=;", i);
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
      i = value.find(';', j);
    } else {
      i = value.find(';', j);
      v = Trim(value.substr(j, i == std::string::npos ? std::string::npos : i - j));
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// The media type of a Content-Type value, lower-cased.
std::string MediaType(const std::string& contentType) {
  return LowerCase(Trim(contentType.substr(0, contentType.find(';'))));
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

bool IsSecretFieldName(const std::string& name) {
  if (SameText(name, "p")) return true;
  for (unsigned char c : name)
    if (!PlainNameChar(c)) return true;
  return false;
}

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
    if (value.empty()) return;
    for (const auto& s : secrets)
      if (s.Value == value) return;
    secrets.push_back({value, false});
  };
  for (const auto& [name, value] : params.Items())
    if (SameText(name, "p")) add(value);
  for (const auto& value : added) add(value);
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
      const bool openStart = at == 0 || !IsWordChar(static_cast<unsigned char>(v.front())) ||
                             !IsWordChar(static_cast<unsigned char>(text[at - 1]));
      const std::size_t end = at + v.size();
      const bool openEnd = end == text.size() || !IsWordChar(static_cast<unsigned char>(v.back())) ||
                           !IsWordChar(static_cast<unsigned char>(text[end]));
      if (openStart && openEnd) {
        text.replace(at, v.size(), kSecretMask);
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
  if (c == '&') {
    Reset();
    out += c;
    return;
  }
  switch (FState) {
    case TState::Name:
      out += c;
      if (c == '=') {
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

std::string TTrafficMasker::Feed(const char* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  if (FState == TState::Passthrough) return out.assign(data, size);
  for (std::size_t i = 0; i < size; ++i) Step(data[i], out);
  return out;
}

// The head's header lines as held, with the length of a masked body shown
// as the mask: it would tell a secret's length. Bytes beyond the bound, and
// what follows them, go out as they come.
void TTrafficMasker::ReleaseHead(std::string& out) {
  if (!FHoldHead) return;
  FHoldHead = false;
  if (!FMaskLength) {
    out += FHeld;
    FHeld.clear();
    return;
  }
  bool inLength = false;
  for (std::size_t start = 0; start < FHeld.size();) {
    const std::size_t newline = FHeld.find('\n', start);
    const std::size_t end = newline == std::string::npos ? FHeld.size() : newline + 1;
    const std::string_view line = std::string_view(FHeld).substr(start, end - start);
    start = end;
    const bool folded = line[0] == ' ' || line[0] == '\t';
    const std::size_t colon = line.find(':');
    if (!folded) inLength = colon != std::string_view::npos && SameText(Trim(line.substr(0, colon)), "Content-Length");
    if (!inLength) {
      out += line;
      continue;
    }
    const std::string_view ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
    out += folded ? std::string_view(" ") : line.substr(0, colon + 1);
    if (!folded) out += ' ';
    out += kSecretMask;
    out += ending;
  }
  FHeld.clear();
}

void TTrafficMasker::NextRequest() {
  FState = TState::LineStart;
  FHoldHead = true;
  FHeld.clear();
  FMethod.clear();
  FLine.clear();
  FLastValue = nullptr;
  FContentType.clear();
  FContentLength.clear();
  FTransferEncoding.clear();
  FHaveContentType = FHaveContentLength = FHaveTransferEncoding = false;
  FBody = TBody::Plain;
  FRemaining = 0;
}

void TTrafficMasker::Step(char c, std::string& out) {
  switch (FState) {
    case TState::LineStart:
      out += c;
      if (!IsSpace(c)) {
        FMethod = c;
        FState = TState::Method;
      }
      return;
    case TState::Method:
      out += c;
      if (IsSpace(c)) FState = TState::BeforeTarget;
      else if (FMethod.size() < 64) FMethod += c;
      return;
    case TState::BeforeTarget:
      // The engine skips every blank, line ends included, before the target.
      if (IsSpace(c)) {
        out += c;
        return;
      }
      FState = TState::Path;
      [[fallthrough]];
    case TState::Path:
      if (IsSpace(c)) {
        FState = TState::RestOfLine;
        Step(c, out);
        return;
      }
      out += c;
      if (c == '?') {
        FParams.Reset();
        FState = TState::Query;
      }
      return;
    case TState::Query:
      if (IsSpace(c)) {
        FState = TState::RestOfLine;
        Step(c, out);
        return;
      }
      FParams.Put(c, out);
      return;
    case TState::RestOfLine:
      out += c;
      if (c == '\n') FState = TState::Header;
      return;
    case TState::Header:
      if (FHoldHead && FHeld.size() < kMaxHeldHead) {
        FHeld += c;
      } else {
        ReleaseHead(out);
        out += c;
      }
      if (c == '\n') {
        EndOfHeaderLine(out);
      } else if (FLine.size() < kMaxLine) {
        FLine += c;
      } else {
        ReleaseHead(out);
        FState = TState::Passthrough;
      }
      return;
    case TState::Fixed:
      BodyByte(c, out);
      if (--FRemaining == 0) NextRequest();
      return;
    case TState::Chunked:
      ChunkedByte(c, out);
      return;
    case TState::UntilClose:
      BodyByte(c, out);
      return;
    case TState::Passthrough:
      out += c;
      return;
  }
}

void TTrafficMasker::EndOfHeaderLine(std::string& out) {
  std::string line = std::move(FLine);
  FLine.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    StartBody(out);
    return;
  }
  if (line[0] == ' ' || line[0] == '\t') {
    if (FLastValue) *FLastValue = Trim(*FLastValue + " " + Trim(line));
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) {
    FLastValue = nullptr;  // the engine skips such a line and reads on
    return;
  }
  const std::string name = line.substr(0, colon);
  const std::string value = Trim(line.substr(colon + 1));
  FLastValue = nullptr;
  auto keep = [&](const char* wanted, bool& have, std::string& field) {
    if (have || !SameText(name, wanted)) return;
    have = true;
    field = value;
    FLastValue = &field;
  };
  keep("Content-Type", FHaveContentType, FContentType);
  keep("Content-Length", FHaveContentLength, FContentLength);
  keep("Transfer-Encoding", FHaveTransferEncoding, FTransferEncoding);
}

// Bodies are framed by the engine's rules: chunked first, then a positive
// length, else none, so the next request follows at once.
void TTrafficMasker::StartBody(std::string& out) {
  const std::string type = MediaType(FContentType);
  FBody = TBody::Plain;
  if (type == "application/x-www-form-urlencoded") {
    FBody = TBody::Form;
    FParams.Reset();
  } else if (StartsText("multipart/", type)) {
    for (const auto& [name, value] : HeaderParameters(FContentType))
      if (name == "boundary" && !value.empty()) {
        FBody = TBody::Multipart;
        FMultipart.Reset(value);
        break;
      }
  } else if (type == "application/json" || type == "text/json" ||
             (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0)) {
    FBody = TBody::Json;
    FJson.Reset();
  }
  FLine.clear();
  const bool chunked = FHaveTransferEncoding && SameText(FTransferEncoding, "chunked");
  int64_t length = -1;
  if (!chunked && FHaveContentLength && !LooseLength(FContentLength, length)) {
    ReleaseHead(out);
    FState = TState::Passthrough;  // the engine refuses the request
    return;
  }
  const TBodyFraming framing = BodyFramingOf(chunked, length);
  FMaskLength = FBody != TBody::Plain && framing == TBodyFraming::Length;
  ReleaseHead(out);
  switch (framing) {
    case TBodyFraming::Chunked:
      FChunks = TChunkedFraming(true);
      FState = TState::Chunked;
      return;
    case TBodyFraming::Length:
      FRemaining = length;
      FState = TState::Fixed;
      return;
    case TBodyFraming::None:
      break;
  }
  // A form posted without any framing is masked to the end of the
  // connection: the engine reads no body and refuses those bytes as the next
  // request, but they still reach the log.
  const bool bodiless = FMethod == "GET" || FMethod == "HEAD" || FMethod == "DELETE";
  if (FBody != TBody::Plain && !FHaveContentLength && !bodiless) FState = TState::UntilClose;
  else NextRequest();
}

void TTrafficMasker::ChunkedByte(char c, std::string& out) {
  using TPart = TChunkedFraming::TPart;
  if (FChunks.Part() == TPart::Data) {
    BodyByte(c, out);
    FChunks.TakeData(1);
    return;
  }
  // The size of a chunk of a masked body would tell a secret's length: its
  // line is held and shown as the mask (blank lines before it as they are).
  const bool held = FChunks.Part() == TPart::SizeLine && FBody != TBody::Plain;
  if (held && c != '\n') FLine += c;
  else if (!held) out += c;
  const THeadError bad = FChunks.TakeFramingByte(c);
  if (held && (c == '\n' || bad)) {
    bool blank = true;
    for (char b : FLine) blank = blank && IsSpace(b);
    if (blank && !bad) out += FLine;
    else out += std::string(kSecretMask) + (!FLine.empty() && FLine.back() == '\r' ? "\r" : "");
    if (c == '\n') out += c;
    FLine.clear();
  }
  if (bad) {
    // The engine refuses the body here; the rest is masked as the body's.
    FState = FBody != TBody::Plain ? TState::UntilClose : TState::Passthrough;
    return;
  }
  if (FChunks.Part() == TPart::Done) NextRequest();
}

void TTrafficMasker::BodyByte(char c, std::string& out) {
  switch (FBody) {
    case TBody::Plain: out += c; return;
    case TBody::Form: FParams.Put(c, out); return;
    case TBody::Multipart: FMultipart.Put(c, out); return;
    case TBody::Json: FJson.Put(c, out); return;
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
      if (FSecret && (FMatched > 0 || !restart) && !FMaskWritten) {
        out += kSecretMask;
        FMaskWritten = true;
      }
      FMatched = restart ? 1 : 0;
      return;
    }
    case TPhase::AfterDelimiter:
      out += c;
      if (c != '\n') {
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
  if (line.empty()) {
    FPhase = TPhase::Content;
    FMatched = 0;
    FMaskWritten = false;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || !SameText(Trim(line.substr(0, colon)), "Content-Disposition")) return;
  for (const auto& [name, value] : HeaderParameters(line.substr(colon + 1)))
    if ((name == "name" && IsSecretFieldName(value)) || name == "name*") FSecret = true;
}

void TJsonMasker::Reset() { *this = TJsonMasker(); }

void TJsonMasker::Put(char c, std::string& out) {
  if (FLost) {
    out += c;
    return;
  }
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
  if (FStringIsKey && FKey.size() <= kMaxName) FKey += c;
}

void TJsonMasker::Structural(char c) {
  const bool inObject = !FOpen.empty() && FOpen.back() == '{';
  if (IsSpace(c)) return;
  const bool afterKey = FAfterKey;
  FAfterKey = false;
  switch (c) {
    case '"':
      FInString = true;
      FEscape = false;
      FStringIsKey = inObject && FExpectKey;
      FKey.clear();
      FExpectKey = false;
      return;
    case '{':
    case '[':
      if (FOpen.size() == kMaxJsonDepth) {
        FLost = true;
        return;
      }
      FOpen.push_back(c);
      FExpectKey = c == '{';
      return;
    case '}':
    case ']':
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
