// TTrafficMasker (SecretMask.h): the requests of one connection followed as
// they arrive, for the traffic log.
#include "server/SecretMask.h"

#include "common/HttpTypes.h"
#include "common/Text.h"
#include "server/MaskParsing.h"
#include "server/RequestHead.h"

using namespace qlmask;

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
