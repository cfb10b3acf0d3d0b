#include "bridge/MultipartParser.h"

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/MimeHeaders.h"
#include "bridge/TransferDecoding.h"
#include "common/Text.h"

namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

class TMultipartParser::TImpl {
 public:
  TImpl(const std::string& boundary, IMultipartSink& sink)
      : FDelimiter("--" + boundary), FSink(sink) {
    if (boundary.empty()) throw std::invalid_argument("multipart boundary is empty");
  }

  void Feed(const char* data, std::size_t size, bool eof) {
    if (FState == EState::Preamble) {
      const std::size_t used = ScanPreamble(data, size);
      data += used;
      size -= used;
      if (FState == EState::Preamble) {
        if (eof) FinishPreamble();
        return;
      }
    }
    if (FState == EState::Done) return;
    if (FState == EState::Content && !eof) FeedContentInPlace(data, size);
    if (size) FBuf.append(data, size);
    // Each step consumes from FBuf; stop when a state needs more input.
    for (;;) {
      const EState before = FState;
      if (FState == EState::Header) {
        ScanHeader(eof);
      } else if (FState == EState::Content) {
        FBuf.erase(0, ScanContent(FBuf.data(), FBuf.size(), eof));
      }
      if (FState == EState::Done) {
        FBuf.clear();
        return;
      }
      if (FState == before) return;
    }
  }

  bool Closed() const { return FClosed; }

 private:
  enum class EState { Preamble, Header, Content, Done };

  // Skips lines until one equals the delimiter; returns the bytes used. Lines
  // are not held: only how far the current line still matches is kept.
  std::size_t ScanPreamble(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (FSwallowLF) {
        FSwallowLF = false;
        if (c == '\n') continue;
      }
      if (IsLineEnd(c)) {
        const bool found = FLineMatches && FMatched == FDelimiter.size();
        FLineMatches = true;
        FMatched = 0;
        FSwallowLF = c == '\r';
        if (found) {
          FState = EState::Header;
          return i + 1;
        }
      } else if (FLineMatches && FMatched < FDelimiter.size() && c == FDelimiter[FMatched]) {
        ++FMatched;
      } else {
        FLineMatches = false;
      }
    }
    return size;
  }

  // The body ended in the preamble: a last line without its line break still
  // counts; the part header after it is then empty, which ends the message.
  void FinishPreamble() {
    if (FLineMatches && FMatched == FDelimiter.size()) {
      FState = EState::Done;
      return;
    }
    throw std::runtime_error("The request body has no line \"" + FDelimiter +
                             "\" opening the multipart form");
  }

  void ScanHeader(bool eof) {
    std::size_t i = 0;
    for (; i < FBuf.size(); ++i) {
      const char c = FBuf[i];
      if (FSwallowLF) {
        FSwallowLF = false;
        if (c == '\n') continue;
      }
      if (++FHeaderSize > kMaxPartHeaderSize)
        throw std::runtime_error("A part header of the multipart form is larger than " +
                                 std::to_string(kMaxPartHeaderSize) + " bytes");
      if (!IsLineEnd(c)) {
        FLine += c;
        continue;
      }
      FSwallowLF = c == '\r';
      if (!FLine.empty()) {
        AddHeaderLine();
        continue;
      }
      FBuf.erase(0, i + 1);
      BeginPart();
      return;
    }
    FBuf.clear();
    if (!eof) return;
    // No header at all means the message ended after the delimiter.
    if (FHeaderSize == 0) {
      FState = EState::Done;
      return;
    }
    throw std::runtime_error("The body ended inside a part header of the multipart form");
  }

  void AddHeaderLine() {
    if ((FLine[0] == ' ' || FLine[0] == '\t') && !FLines.empty()) {
      FLines.back().second.append(1, ' ').append(Trim(FLine));
    } else {
      const std::size_t colon = FLine.find(':');
      if (colon == std::string::npos) FLines.emplace_back(Trim(FLine), "");
      else
        FLines.emplace_back(Trim(FLine.substr(0, colon)), Trim(FLine.substr(colon + 1)));
    }
    FLine.clear();
  }

  void BeginPart() {
    TPartHeader header;
    for (auto& [name, value] : FLines) header.Headers.Add(std::move(name), std::move(value));
    FLines.clear();
    FHeaderSize = 0;
    FState = EState::Content;
    FContentStart = true;
    FSkipping = StartsText("multipart/", header.Headers.Get("Content-Type"));
    if (FSkipping) return;
    header.Name = PartFieldName(header.Headers);
    header.FileName = PartFileName(header.Headers);
    FDecoder = MakeTransferDecoder(header.Headers.Get("Content-Transfer-Encoding"),
                                   [this](const char* d, std::size_t n) { FSink.PartData(d, n); });
    FSink.BeginPart(header);
  }

  void Emit(const char* data, std::size_t count) {
    if (count == 0) return;
    if (!FSkipping) FDecoder->Put(data, count);
    FContentStart = false;
  }

  void EndPart() {
    if (!FSkipping) {
      FDecoder->Finish();
      FDecoder.reset();
      FSink.EndPart();
    }
  }

  // Content straight from the caller's piece: only what may begin a delimiter
  // is copied into FBuf, so large parts pass without an extra copy.
  void FeedContentInPlace(const char*& data, std::size_t& size) {
    const std::size_t join = 2 * FDelimiter.size() + 8;  // enough to decide any delimiter
    while (size > 0 && FState == EState::Content) {
      if (FBuf.empty()) {
        const std::size_t used = ScanContent(data, size, false);
        data += used;
        size -= used;
        return;  // the rest (a short tail, or what follows the part) goes to FBuf
      }
      const std::size_t k = std::min(size, join);
      FBuf.append(data, k);
      const std::size_t used = ScanContent(FBuf.data(), FBuf.size(), false);
      const std::size_t left = FBuf.size() - used;
      if (FState == EState::Content && left <= k) {
        // What is left came from this piece: scan it again where it lies.
        FBuf.clear();
        data += k - left;
        size -= k - left;
      } else {
        FBuf.erase(0, used);
        data += k;
        size -= k;
      }
    }
  }

  // 1: a line ends at `k` (line break or end of body), 0: it does not, -1:
  // more input is needed to tell.
  static int LineEndsAt(const char* p, std::size_t n, std::size_t k, bool eof) {
    if (k >= n) return eof ? 1 : -1;
    return IsLineEnd(p[k]) ? 1 : 0;
  }

  // Scans content in p[0, n); returns how many bytes were used (handed on, or
  // the delimiter line that ended the part). The rest must be offered again
  // with more input after it.
  std::size_t ScanContent(const char* p, std::size_t n, bool eof) {
    std::size_t start = 0;
    if (FSwallowLF) {  // the header's empty line ended with CR: a LF belongs to it
      if (n == 0 && !eof) return 0;
      if (n > 0 && p[0] == '\n') start = 1;
      FSwallowLF = false;
    }
    const std::string_view v(p + start, n - start);
    const std::size_t L = FDelimiter.size();
    std::size_t from = 0;
    for (;;) {
      // memmem skips ahead over content where a string_view search stops at
      // every '-' (about one byte in 256 of binary content).
      const void* at = from < v.size() ? ::memmem(v.data() + from, v.size() - from, FDelimiter.data(), L) : nullptr;
      if (!at) break;
      const std::size_t i = std::size_t(static_cast<const char*>(at) - v.data());
      from = i + 1;
      // The delimiter must begin a line; the line break before it is its own.
      std::size_t brk;
      if (i == 0) {
        if (!FContentStart) continue;
        brk = 0;
      } else if (v[i - 1] == '\n') {
        brk = (i >= 2 && v[i - 2] == '\r') ? 2 : 1;
      } else if (v[i - 1] == '\r') {
        brk = 1;
      } else {
        continue;
      }
      const std::size_t j = i + L;
      bool closing = false;
      int ends = LineEndsAt(v.data(), v.size(), j, eof);
      if (ends == 0) {
        if (j + 2 <= v.size()) {
          closing = v.compare(j, 2, "--") == 0;
          ends = closing ? LineEndsAt(v.data(), v.size(), j + 2, eof) : 0;
        } else if (v[j] == '-' && !eof) {
          ends = -1;
        }
      }
      if (ends == -1) {  // cannot tell yet: hand on what lies before it
        Emit(v.data(), i - brk);
        return start + i - brk;
      }
      if (ends == 0) continue;
      Emit(v.data(), i - brk);
      EndPart();
      std::size_t after = j + (closing ? 2 : 0);
      if (after < v.size()) {
        if (v[after] == '\r') {
          ++after;
          if (after < v.size()) {
            if (v[after] == '\n') ++after;
          } else {
            FSwallowLF = true;
          }
        } else if (v[after] == '\n') {
          ++after;
        }
      }
      FState = closing ? EState::Done : EState::Header;
      FClosed = closing;
      return start + std::min(after, v.size());
    }
    if (eof) {  // the body ended inside this part: it ends here
      Emit(v.data(), v.size());
      EndPart();
      FState = EState::Done;
      return n;
    }
    // Keep what could still be the start of a line break and a delimiter.
    const std::size_t keep = std::min(v.size(), L + 2);
    Emit(v.data(), v.size() - keep);
    return n - keep;
  }

  const std::string FDelimiter;
  IMultipartSink& FSink;
  EState FState = EState::Preamble;
  std::string FBuf;  // input not yet consumed (header or content states)
  bool FSwallowLF = false;  // the last line ended with CR; a LF next is part of it
  // Preamble: whether the current line still matches the delimiter, and how far.
  bool FLineMatches = true;
  std::size_t FMatched = 0;
  // Header being read: its lines so far and the current line.
  std::vector<std::pair<std::string, std::string>> FLines;
  std::string FLine;
  std::size_t FHeaderSize = 0;
  // Content being read.
  bool FContentStart = false;  // FBuf[0] is the first byte of the content
  bool FSkipping = false;      // a multipart/* part, not handed on
  std::unique_ptr<TTransferDecoder> FDecoder;
  bool FClosed = false;
};

TMultipartParser::TMultipartParser(const std::string& boundary, IMultipartSink& sink)
    : FImpl(std::make_unique<TImpl>(boundary, sink)) {}
TMultipartParser::~TMultipartParser() = default;
void TMultipartParser::Feed(const char* data, std::size_t size) { FImpl->Feed(data, size, false); }
void TMultipartParser::Finish() { FImpl->Feed(nullptr, 0, true); }
bool TMultipartParser::Closed() const { return FImpl->Closed(); }

bool ParseMultipartBody(std::istream& body, const std::string& contentType, IMultipartSink& sink,
                        int64_t expectedLength) {
  const std::string boundary = BoundaryOf(contentType);
  if (boundary.empty())
    throw std::runtime_error("The request body is not a multipart form (no boundary in \"" +
                             contentType + "\")");
  TMultipartParser parser(boundary, sink);
  std::unique_ptr<char[]> block(new char[kMultipartReadBlock]);
  int64_t total = 0;
  while (body) {
    body.read(block.get(), std::streamsize(kMultipartReadBlock));
    const std::streamsize n = body.gcount();
    if (n <= 0) break;
    total += n;
    if (!parser.Closed()) parser.Feed(block.get(), std::size_t(n));
  }
  if (body.bad()) throw std::runtime_error("The request body could not be read");
  if (expectedLength >= 0 && total < expectedLength)
    throw std::runtime_error("The request body ended after " + std::to_string(total) + " of " +
                             std::to_string(expectedLength) + " bytes");
  parser.Finish();
  return parser.Closed();
}
