#pragma once
// The head of an HTTP/1.x request (request line and header fields), read
// strictly: whatever could frame the body in two ways, or hide a field from
// one reader and not another, is refused rather than guessed at.
//
// Threads: free functions without state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/HttpTypes.h"

// Limits on a request head; beyond them the answer is 414 or 431.
constexpr std::size_t kMaxMethodLength = 32;
constexpr std::size_t kMaxTargetLength = 16384;
constexpr std::size_t kMaxFieldNameLength = 256;
constexpr std::size_t kMaxFieldValueLength = 8192;
constexpr std::size_t kMaxFieldCount = 100;
constexpr std::size_t kMaxRequestLine = kMaxMethodLength + kMaxTargetLength + 16;
constexpr std::size_t kMaxHeadSize =
    kMaxRequestLine + kMaxFieldCount * (kMaxFieldNameLength + kMaxFieldValueLength + 4) + 2;

// Clear() below resets every field.
struct TRequestHead {
  std::string Method;
  std::string Target;
  std::string Version;  // "HTTP/1.0" or "HTTP/1.1"
  int Minor = 1;
  TNameValueList Headers;
  int64_t ContentLength = -1;  // -1: none given
  bool Chunked = false;
  bool KeepAliveAsked = false;  // what the version and Connection ask for
  bool ExpectContinue = false;

  // Empty again, keeping the room of its strings and lists for the next head.
  void Clear() {
    Method.clear();
    Target.clear();
    Version.clear();
    Minor = 1;
    Headers.Clear();
    ContentLength = -1;
    Chunked = false;
    KeepAliveAsked = false;
    ExpectContinue = false;
  }
};

// The refusal of a head: the status to answer and why.
struct THeadError {
  int Status = 0;  // 0: no error
  std::string Text;
  explicit operator bool() const { return Status != 0; }
};

// The length of the head at the start of `bytes` up to and including its empty
// line, or 0 while it is incomplete.
std::size_t HeadLength(std::string_view bytes);
// Checks an incomplete head against the limits: an error once it can no longer
// become an acceptable head.
THeadError CheckPartialHead(std::string_view bytes);
// Parses a complete head as HeadLength found it. Besides its syntax, HTTP/1.1
// asks for exactly one Host field (HTTP/1.0 may send none): 400 otherwise.
// A method the server does not implement is answered 501 (kMethods).
THeadError ParseRequestHead(std::string_view head, TRequestHead& out);

// The methods the server implements; every other one is answered 501 Not
// Implemented before anything else looks at the request.
inline constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};

// The authority (host and port) an absolute-form target ("http://host:port/x")
// names; empty for any other form of target.
std::optional<std::string_view> TargetAuthority(std::string_view target);

// How the engine reads what follows a head and which document a target names.
// The traffic log's masker follows the same bytes without the engine and
// takes these rules from here, so the two read a request alike.

// Longest chunk size, in hexadecimal digits; a longer one is refused.
constexpr std::size_t kMaxChunkSizeDigits = 15;
// Longest chunk-size line (without its CR LF), and most trailer bytes.
constexpr std::size_t kMaxChunkLine = 256;
constexpr std::size_t kMaxTrailerSize = 8192;

enum class TBodyFraming { None, Length, Chunked };
// The body after a head: chunked, else a positive Content-Length (-1: none
// given), else no body at all, whatever the method.
TBodyFraming BodyFramingOf(bool chunked, int64_t contentLength);
// The size a chunk-size line gives (without its CR LF): hexadecimal digits,
// then the end of the line or ";" and an extension.
THeadError ParseChunkSize(std::string_view line, uint64_t& size);
// The document a request target (origin or absolute form) names: its path up
// to "?" and then "#", percent-decoded, beginning with "/"; the query string
// after "?" goes to `query` when asked for. An error for a malformed escape or
// a NUL byte in the path.
THeadError TargetDocument(const std::string& target, std::string& document, std::string* query = nullptr);

// The framing of a chunked body, the one decoder of it: the engine's body
// reader, its check before a request runs and the traffic log's masker all
// follow a body through it. Its rules: size lines of kMaxChunkLine at most,
// each ended by CR LF, then the data, CR LF; the last chunk (size 0), trailer
// lines of kMaxTrailerSize in all, an empty line. The caller hands it the
// body's bytes: data as counted runs, every other byte one at a time.
// Loose, as the traffic log reads a body the engine may refuse so as to mask
// what it can: blanks and line ends before a size line and after a chunk's
// data are skipped, a line may end in LF alone, and a size ends at a blank.
//
// Threads: one body's, one thread at a time.
class TChunkedFraming {
 public:
  enum class TPart { SizeLine, Data, DataEnd, Trailer, Done };
  explicit TChunkedFraming(bool loose = false) : FLoose(loose) {}
  TPart Part() const { return FPart; }
  // In Data: the bytes of data before the framing goes on.
  uint64_t DataLeft() const { return FDataLeft; }
  // Takes `n` bytes of data, at most DataLeft().
  void TakeData(uint64_t n);
  // Takes one byte of framing (in any part but Data and Done). An error when
  // the framing is bad; nothing more may be fed then.
  THeadError TakeFramingByte(char c);

 private:
  THeadError EndOfLine();
  bool FLoose;
  TPart FPart = TPart::SizeLine;
  std::string FLine;  // the framing line being read, CR included
  uint64_t FDataLeft = 0;
  std::size_t FTrailer = 0;
};

// Follows a chunked body's framing as its bytes arrive, so that a body
// framed badly is refused before its request runs.
class TChunkCheck {
 public:
  // Follows the next bytes of the body; what follows its end is not looked
  // at. An error once the framing is bad.
  THeadError Feed(std::string_view bytes);
  // The body's end has been seen.
  bool Done() const { return FFraming.Part() == TChunkedFraming::TPart::Done; }
  // Bytes of the body followed so far.
  uint64_t Seen() const { return FSeen; }

 private:
  TChunkedFraming FFraming;
  uint64_t FSeen = 0;
};
