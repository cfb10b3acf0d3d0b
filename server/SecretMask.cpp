#include "server/SecretMask.h"

#include <cstdint>

#include "common/Convert.h"
#include "common/HttpTypes.h"
#include "common/Text.h"
#include "server/RequestHead.h"

namespace {
// Longest raw name read before its value is masked without a look.
constexpr std::size_t kMaxName = 4096;
// Longest path followed; a longer one is treated as secret (the server refuses
// targets far shorter than this anyway).
constexpr std::size_t kMaxPath = 64 * 1024;
// Longest header or chunk-size line followed; the server refuses longer ones.
constexpr std::size_t kMaxLine = 64 * 1024;

const char* const kSecretDocuments[] = {"/installmanagedcertificate", "/verifydevice",
                                        "/showdocumenttothesigner", "/selectsignatureposition",
                                        "/sign"};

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
}  // namespace

bool IsSecretDocument(const std::string& document) {
  for (const char* d : kSecretDocuments)
    if (SameText(document, d)) return true;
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
  if (SameText(name, "p")) return true;
  for (unsigned char c : name)
    if (!PlainNameChar(c)) return true;
  return false;
}

std::string MaskSecretParams(const std::string& text) {
  TParamMasker masker;
  std::string out;
  out.reserve(text.size());
  for (char c : text) masker.Put(c, out);
  return out;
}

std::string MaskRequestParams(const std::string& document, const std::string& text) {
  return IsSecretDocument(document) ? MaskSecretParams(text) : text;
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

void TTrafficMasker::NextRequest() {
  FState = TState::LineStart;
  FMethod.clear();
  FPath.clear();
  FPathDone = false;
  FSecret = false;
  FLine.clear();
  FLastValue = nullptr;
  FContentType.clear();
  FContentLength.clear();
  FTransferEncoding.clear();
  FHaveContentType = FHaveContentLength = FHaveTransferEncoding = false;
  FMaskBody = false;
  FRemaining = 0;
}

void TTrafficMasker::EndOfPath() {
  if (FPathDone) return;
  FPathDone = true;
  std::string document;
  FSecret = FPath.size() >= kMaxPath || (!TargetDocument(FPath, document) && IsSecretDocument(document));
  FParams.Reset();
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
        EndOfPath();
        FState = TState::RestOfLine;
        Step(c, out);
        return;
      }
      out += c;
      if (c == '?') {
        EndOfPath();
        FState = TState::Query;
      } else if (FPath.size() < kMaxPath) {
        FPath += c;
      }
      return;
    case TState::Query:
      if (IsSpace(c)) {
        FState = TState::RestOfLine;
        Step(c, out);
        return;
      }
      if (FSecret) FParams.Put(c, out);
      else out += c;
      return;
    case TState::RestOfLine:
      out += c;
      if (c == '\n') FState = TState::Header;
      return;
    case TState::Header:
      out += c;
      if (c == '\n') EndOfHeaderLine();
      else if (FLine.size() < kMaxLine) FLine += c;
      else FState = TState::Passthrough;
      return;
    case TState::Fixed:
      BodyByte(c, out);
      if (--FRemaining == 0) NextRequest();
      return;
    case TState::ChunkSize:
      out += c;
      if (c == '\n') EndOfChunkSize();
      else if (FLine.size() < kMaxLine) FLine += c;
      else FState = TState::Passthrough;
      return;
    case TState::ChunkData:
      BodyByte(c, out);
      // The line end after the data is skipped with the blanks before the next size.
      if (--FRemaining == 0) FState = TState::ChunkSize;
      return;
    case TState::Trailer:
      out += c;
      if (c != '\n') {
        if (c != '\r') FLine += c;
        return;
      }
      if (FLine.empty()) NextRequest();
      FLine.clear();
      return;
    case TState::UntilClose:
      BodyByte(c, out);
      return;
    case TState::Passthrough:
      out += c;
      return;
  }
}

void TTrafficMasker::EndOfHeaderLine() {
  std::string line = std::move(FLine);
  FLine.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    StartBody();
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
void TTrafficMasker::StartBody() {
  FMaskBody = FSecret && StartsText("application/x-www-form-urlencoded", FContentType);
  FParams.Reset();
  FLine.clear();
  const bool chunked = FHaveTransferEncoding && SameText(FTransferEncoding, "chunked");
  int64_t length = -1;
  if (!chunked && FHaveContentLength && !LooseLength(FContentLength, length)) {
    FState = TState::Passthrough;  // the engine refuses the request
    return;
  }
  switch (BodyFramingOf(chunked, length)) {
    case TBodyFraming::Chunked:
      FState = TState::ChunkSize;
      return;
    case TBodyFraming::Length:
      FRemaining = length;
      FState = TState::Fixed;
      return;
    case TBodyFraming::None:
      break;
  }
  // A secret form posted without any framing is masked to the end of the
  // connection: the engine reads no body and refuses those bytes as the next
  // request, but they still reach the log.
  const bool bodiless = FMethod == "GET" || FMethod == "HEAD" || FMethod == "DELETE";
  if (FMaskBody && !FHaveContentLength && !bodiless) FState = TState::UntilClose;
  else NextRequest();
}

void TTrafficMasker::EndOfChunkSize() {
  std::string line = std::move(FLine);
  FLine.clear();
  // Blanks and line ends before the size are skipped (the CR LF after a
  // chunk's data among them), and the size ends at a blank: looser than the
  // engine, which takes the same size from every line it accepts.
  std::size_t begin = 0;
  while (begin < line.size() && IsSpace(line[begin])) ++begin;
  if (begin == line.size()) return;
  std::size_t end = begin;
  while (end < line.size() && !IsSpace(line[end])) ++end;
  uint64_t size = 0;
  if (ParseChunkSize(std::string_view(line).substr(begin, end - begin), size)) {
    FState = TState::Passthrough;  // the engine refuses the body
    return;
  }
  if (size == 0) {
    FState = TState::Trailer;
    return;
  }
  FRemaining = int64_t(size);
  FState = TState::ChunkData;
}

void TTrafficMasker::BodyByte(char c, std::string& out) {
  if (FMaskBody) FParams.Put(c, out);
  else out += c;
}
