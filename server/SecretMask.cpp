#include "server/SecretMask.h"

#include <cstdint>

#include "common/Convert.h"
#include "common/HttpTypes.h"
#include "common/Text.h"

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

// The document the engine makes of a raw target's path part: the path of an
// absolute-form target, up to "#", percent-decoded, beginning with "/". An
// escape that is not well formed stays (the engine refuses such a request).
std::string DocumentOf(std::string path) {
  if (auto p = path.find("://"); p != std::string::npos && !path.empty() && path[0] != '/') {
    auto slash = path.find('/', p + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  if (auto h = path.find('#'); h != std::string::npos) path.resize(h);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const int v = path[i] == '%' ? HexAt(path, i + 1, 2) : -1;
    if (v >= 0) {
      out += char(v);
      i += 2;
    } else {
      out += path[i];
    }
  }
  if (out.empty() || out[0] != '/') out = "/" + out;
  return out;
}
// Reads a Content-Length value as the engine does: blanks, an optional sign,
// then decimal digits among which "," is skipped.
bool EngineLength(const std::string& text, int64_t& length) {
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
  FSecret = FPath.size() >= kMaxPath || IsSecretDocument(DocumentOf(FPath));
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

// Bodies are framed as the engine reads them: chunked first, then a length,
// none for GET, HEAD and DELETE, otherwise up to the end of the connection.
void TTrafficMasker::StartBody() {
  FMaskBody = FSecret && StartsText("application/x-www-form-urlencoded", FContentType);
  FParams.Reset();
  FLine.clear();
  if (FHaveTransferEncoding && SameText(FTransferEncoding, "chunked")) {
    FState = TState::ChunkSize;
    return;
  }
  if (FHaveContentLength) {
    int64_t length = -1;
    if (!EngineLength(FContentLength, length)) {
      FState = TState::Passthrough;  // the engine refuses the request
      return;
    }
    // A negative length gives no body at all.
    FRemaining = length;
    if (length <= 0) NextRequest();
    else FState = TState::Fixed;
    return;
  }
  if (FMethod == "GET" || FMethod == "HEAD" || FMethod == "DELETE") {
    NextRequest();
    return;
  }
  FState = TState::UntilClose;
}

void TTrafficMasker::EndOfChunkSize() {
  std::string line = std::move(FLine);
  FLine.clear();
  // The engine skips blanks and line ends before the size, so a blank line
  // only means the size is still to come.
  std::size_t begin = 0;
  while (begin < line.size() && IsSpace(line[begin])) ++begin;
  if (begin == line.size()) return;
  std::size_t end = begin;
  while (end < line.size() && end - begin < 8 && HexDigit(line[end]) >= 0) ++end;
  if (end == begin || (end < line.size() && !IsSpace(line[end]) && line[end] != ';')) {
    FState = TState::Passthrough;  // the engine refuses the body
    return;
  }
  int64_t size = 0;
  for (std::size_t i = begin; i < end; ++i) size = size * 16 + HexDigit(line[i]);
  if (size == 0) {
    FState = TState::Trailer;
    return;
  }
  FRemaining = size;
  FState = TState::ChunkData;
}

void TTrafficMasker::BodyByte(char c, std::string& out) {
  if (FMaskBody) FParams.Put(c, out);
  else out += c;
}
