/*
 * Reads HTTP/1.x request heads and follows chunked bodies. HeadLength tells when a head is
 * complete, and CheckPartialHead judges one still arriving. ParseRequestHead then gives the first
 * line to ParseRequestLine, collects the other lines in Headers, and settles framing, Host and
 * keep-alive from that list. A refusal is a THeadError that converts to true, so the first one
 * found ends the parse. For bodies, TChunkCheck feeds TChunkedFraming, a state machine that keeps
 * its place between calls.
 */
#include "server/RequestHead.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/Convert.h"
#include "common/Text.h"

namespace {
// Takes an unsigned char so that bytes from 128 up compare as large values and are refused, not as
// negative ones.
bool IsTokenChar(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// The comma-separated elements of a field value, trimmed and lower-cased.
std::vector<std::string> ListElements(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "<=" an empty value, or the end after a trailing comma, still yields one empty element:
  // "a," gives "a" and "". The result is therefore never empty, which Frame relies on when it
  // calls back().
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    out.push_back(LowerCase(std::string(TrimView(value.substr(start, end - start)))));
    start = end + 1;
  }
  return out;
}

THeadError Refuse(int status, std::string text) { return THeadError{status, std::move(text)}; }

THeadError ParseRequestLine(std::string_view line, TRequestHead& out) {
  const std::size_t sp1 = line.find(' ');
  // Without a first space the search is skipped, since npos + 1 would wrap to 0 and start over.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: "GET /a b HTTP/1.1" has three and is refused, not split at a
  // guess.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Refuse(400, "Malformed request line");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || method.size() > kMaxMethodLength) return Refuse(400, "Invalid method");
  bool implemented = false;
  // The comparison is case-sensitive, so "get" is a valid token but ends in 501.
  for (const char* m : kMethods) implemented = implemented || method == m;
  if (!implemented) return Refuse(501, "Method not implemented");
  if (target.size() > kMaxTargetLength) return Refuse(414, "Request-URI Too Long");
  if (target.empty()) return Refuse(400, "Empty request target");
  for (unsigned char c : target)
    if (c < 33 || c == 127) return Refuse(400, "Invalid character in the request target");
  // The size test comes first because the tests after it index up to version[7]. A well-formed but
  // unsupported version such as "HTTP/2.0" passes here and gets 505 below.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(version[5])) ||
      !std::isdigit(static_cast<unsigned char>(version[7])))
    return Refuse(400, "Malformed HTTP version");
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1'))
    return Refuse(505, "HTTP Version Not Supported");
  out.Method.assign(method);
  out.Target.assign(target);
  out.Version.assign(version);
  out.Minor = version[7] - '0';
  return {};
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decides how the body is delimited, looking at all fields before judging, because a length and a
// coding may come in either order.
THeadError Frame(TRequestHead& out) {
  bool haveLength = false, haveCoding = false;
  std::string codings;
  for (const auto& [name, value] : out.Headers.Items()) {
    if (SameText(name, "Content-Length")) {
      // Digits only, at most 18 of them: no sign, no list, no overflow.
      if (!AllDigits(value) || value.size() > 18) return Refuse(400, "Malformed Content-Length");
      // At most 18 digits stay below the int64_t limit of about 9.2e18, so stoll cannot throw
      // here.
      const int64_t length = std::stoll(value);
      // Repeated fields are compared as numbers: "5" and "05" agree, "5" and "6" are refused.
      if (haveLength && length != out.ContentLength) return Refuse(400, "Differing Content-Length");
      out.ContentLength = length;
      haveLength = true;
    } else if (SameText(name, "Transfer-Encoding")) {
      // Several fields count as one list in their order: "gzip" followed by "chunked" becomes
      // "gzip,chunked", which ends in 501 below.
      codings += (haveCoding ? "," : "") + value;
      haveCoding = true;
    }
  }
  if (haveCoding) {
    if (haveLength) return Refuse(400, "Transfer-Encoding together with Content-Length");
    if (out.Minor == 0) return Refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    const auto elements = ListElements(codings);
    // Only a final "chunked" marks where the body ends, so "chunked, gzip" is refused with 400.
    if (elements.back() != "chunked") return Refuse(400, "The body's length is not framed");
    if (elements.size() != 1) return Refuse(501, "Transfer coding not supported");
    out.Chunked = true;
  }
  return {};
}
}  // namespace

std::size_t HeadLength(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

THeadError CheckPartialHead(std::string_view bytes) {
  // What is there of the method must be a token: a TLS hello or other binary
  // noise is refused at once instead of waiting for a line end.
  const std::size_t methodEnd = std::min(bytes.find(' '), bytes.size());
  // A CR is tolerated as the very last byte, since its LF may come with the next read.
  for (std::size_t i = 0; i < methodEnd; ++i)
    if (!IsTokenChar(static_cast<unsigned char>(bytes[i])) && !(bytes[i] == '\r' && i + 1 == methodEnd))
      return Refuse(400, "Malformed request line");
  const std::size_t lineEnd = bytes.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    if (bytes.size() <= kMaxRequestLine) return {};
    // A method and a space followed by a target that never ends is a long URL.
    const std::size_t sp = bytes.find(' ');
    if (sp != std::string_view::npos && sp <= kMaxMethodLength && IsToken(bytes.substr(0, sp)))
      return Refuse(414, "Request-URI Too Long");
    return Refuse(400, "Malformed request line");
  }
  if (bytes.size() > kMaxHeadSize) return Refuse(431, "Request Header Fields Too Large");
  const std::size_t lastLine = bytes.rfind("\r\n");
  // Measures the unfinished last line. The 2 leaves room for the colon and one blank.
  if (bytes.size() - (lastLine + 2) > kMaxFieldNameLength + kMaxFieldValueLength + 2)
    return Refuse(431, "Request Header Fields Too Large");
  return {};
}

THeadError ParseRequestHead(std::string_view head, TRequestHead& out) {
  // `out` may still hold an earlier request; without this its fields would mix with the new ones.
  out.Clear();
  std::size_t pos = 0;
  bool first = true;
  std::size_t fields = 0;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) return Refuse(400, "Malformed request head");
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    // Lines are cut at CR LF, so a CR or LF found inside one stands alone.
    for (unsigned char c : line)
      if (c == '\r' || c == '\n' || c == 0) return Refuse(400, "Stray control character in the head");
    if (first) {
      first = false;
      if (line.size() > kMaxRequestLine) return Refuse(414, "Request-URI Too Long");
      if (auto e = ParseRequestLine(line, out)) return e;
      continue;
    }
    if (line.empty()) break;  // the end of the head
    // The bound CheckPartialHead puts on a line still arriving, blanks
    // included: a head must not pass or fail by how it was cut into reads.
    if (line.size() > kMaxFieldNameLength + kMaxFieldValueLength + 2)
      return Refuse(431, "Request Header Fields Too Large");
    if (line[0] == ' ' || line[0] == '\t') return Refuse(400, "Folded header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Refuse(400, "Header line without a name");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimView(line.substr(colon + 1));
    // A blank before the colon fails here too, because "Host " is not a token.
    if (!IsToken(name)) return Refuse(400, "Invalid header name");
    if (name.size() > kMaxFieldNameLength || value.size() > kMaxFieldValueLength || ++fields > kMaxFieldCount)
      return Refuse(431, "Request Header Fields Too Large");
    for (unsigned char c : value)
      if (c < 32 && c != '\t') return Refuse(400, "Control character in a header value");
    out.Headers.Add(std::string(name), std::string(value));
  }
  // Reached only with an empty `head`; an empty first line has already failed in ParseRequestLine.
  if (first) return Refuse(400, "Empty request");
  if (auto e = Frame(out)) return e;
  std::size_t hosts = 0;
  for (const auto& [name, value] : out.Headers.Items()) hosts += SameText(name, "Host") ? 1 : 0;
  if (hosts > 1) return Refuse(400, "More than one Host");
  if (hosts == 0 && out.Minor >= 1) return Refuse(400, "No Host");

  bool close = false, keepAlive = false;
  for (const auto& [name, value] : out.Headers.Items())
    if (SameText(name, "Connection"))
      for (const auto& token : ListElements(value)) {
        if (token == "close") close = true;
        if (token == "keep-alive") keepAlive = true;
      }
  // HTTP/1.1 stays open unless told otherwise, HTTP/1.0 closes unless it asks for keep-alive, and
  // "close" wins when both tokens are present.
  out.KeepAliveAsked = !close && (out.Minor >= 1 || keepAlive);
  out.ExpectContinue = out.Minor >= 1 && SameText(out.Headers.Get("Expect"), "100-continue");
  return {};
}

TBodyFraming BodyFramingOf(bool chunked, int64_t contentLength) {
  if (chunked) return TBodyFraming::Chunked;
  return contentLength > 0 ? TBodyFraming::Length : TBodyFraming::None;
}

THeadError ParseChunkSize(std::string_view line, uint64_t& size) {
  std::size_t digits = 0;
  size = 0;
  while (digits < line.size() && HexDigit(line[digits]) >= 0) {
    // Fifteen digits fill 60 bits, so the multiplication below cannot overflow. Leading zeros
    // count as digits. "1a;x" gives 26.
    if (digits == kMaxChunkSizeDigits) return Refuse(400, "Chunk size too large");
    size = size * 16 + uint64_t(HexDigit(line[digits]));
    ++digits;
  }
  if (digits == 0 || (digits < line.size() && line[digits] != ';')) return Refuse(400, "Bad chunk size");
  return {};
}

std::optional<std::string_view> TargetAuthority(std::string_view target) {
  const auto p = target.find("://");
  if (p == std::string_view::npos || target.empty() || target[0] == '/') return std::nullopt;
  const std::string_view rest = target.substr(p + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

THeadError TargetDocument(const std::string& target, std::string& document, std::string* query) {
  std::string_view rest = target;
  // An absolute-form target carries scheme and host in front of the path.
  if (TargetAuthority(rest)) {
    const auto slash = rest.find('/', rest.find("://") + 3);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Split before decoding, so an escaped "?" stays in the path: "/a%3Fb?c" gives the document
  // "/a?b" and the query "c". The query is handed over undecoded.
  const std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (query && q != std::string_view::npos) query->assign(rest.substr(q + 1));
  if (auto h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  document.clear();
  document.reserve(path.size() + 1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      const int value = HexAt(path, i + 1, 2);
      if (value < 0) return Refuse(400, "Invalid escape in URL");
      c = char(value);
      i += 2;
    }
    // Tested after decoding, so it catches "%00" as well as a raw NUL.
    if (c == '\0') return Refuse(400, "Invalid character in URL");
    document += c;
  }
  if (document.empty() || document[0] != '/') document.insert(0, 1, '/');
  return {};
}

void TChunkedFraming::TakeData(uint64_t n) {
  // `n` must not exceed FDataLeft, or the unsigned count would wrap. Loose framing goes straight
  // to SizeLine, where the skipping of blanks swallows the line end after the data.
  FDataLeft -= n;
  if (FDataLeft == 0) FPart = FLoose ? TPart::SizeLine : TPart::DataEnd;
}

THeadError TChunkedFraming::TakeFramingByte(char c) {
  const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
  if (FLoose && FPart == TPart::SizeLine && FLine.empty() && blank) return {};
  if (c != '\n') {
    FLine += c;
    const std::size_t limit = FPart == TPart::SizeLine ? kMaxChunkLine : FPart == TPart::Trailer ? kMaxTrailerSize : 0;
    // The extra byte is room for the CR. In DataEnd the limit is 0, so nothing but a single byte
    // may come before the LF.
    if (FLine.size() > limit + 1) return Refuse(400, FPart == TPart::Trailer ? "Trailer too large" : "Chunk line too long");
    return {};
  }
  return EndOfLine();
}

THeadError TChunkedFraming::EndOfLine() {
  std::string line = std::move(FLine);
  // A moved-from string has no guaranteed content, so it is cleared before the next line is
  // gathered.
  FLine.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  else if (!FLoose) return Refuse(400, "Bad chunk framing");
  switch (FPart) {
    case TPart::SizeLine: {
      uint64_t size = 0;
      if (FLoose) line = line.substr(0, line.find_first_of(" \t"));
      if (auto e = ParseChunkSize(line, size)) return e;
      FDataLeft = size;
      FPart = size == 0 ? TPart::Trailer : TPart::Data;
      return {};
    }
    case TPart::DataEnd:
      if (!line.empty()) return Refuse(400, "Bad chunk framing");
      FPart = TPart::SizeLine;
      return {};
    case TPart::Trailer:
      // Adds up the trailer lines without their line ends; TakeFramingByte bounds only the single
      // line.
      FTrailer += line.size();
      if (FTrailer > kMaxTrailerSize) return Refuse(400, "Trailer too large");
      if (line.empty()) FPart = TPart::Done;
      return {};
    default:
      return {};
  }
}

THeadError TChunkCheck::Feed(std::string_view bytes) {
  using TPart = TChunkedFraming::TPart;
  // Each pass consumes at least one byte, as DataLeft() is above 0 throughout Data. For
  // "5\r\nhello\r\n0\r\n\r\n" three framing bytes, a run of five and seven more framing bytes
  // bring FSeen to 15.
  for (std::size_t i = 0; i < bytes.size() && FFraming.Part() != TPart::Done;) {
    if (FFraming.Part() == TPart::Data) {
      const std::size_t n = std::size_t(std::min<uint64_t>(FFraming.DataLeft(), bytes.size() - i));
      FFraming.TakeData(n);
      FSeen += n;
      i += n;
      continue;
    }
    ++FSeen;
    if (auto e = FFraming.TakeFramingByte(bytes[i++])) return e;
  }
  return {};
}
