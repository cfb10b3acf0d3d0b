#pragma once
// A push parser for multipart form bodies. It takes the body in pieces of any
// size as they arrive and hands each part's header and decoded content to a
// sink, holding no more than a part header and a few bytes of lookahead.
//
// Rules: lines end at CR LF, a lone LF or a lone CR. Lines before the first
// one equal to "--" + boundary (exactly, case-sensitive) are skipped. A part
// header ends at an empty line; lines beginning with a space or tab continue
// the previous header line. A part's content ends at the line break before the
// next delimiter line ("--" + boundary, or "--" + boundary + "--" for the last
// part). Content-Transfer-Encoding base64 and quoted-printable are undone. A
// part whose Content-Type is multipart/* is skipped.
//
// Threads: one parser and its sink belong to one request's thread.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "common/HttpTypes.h"

// A part header may be no larger than this: a header is held whole, and one
// that never ends must not fill the memory.
inline constexpr std::size_t kMaxPartHeaderSize = 1024 * 1024;
// Bytes read from a body stream per step.
inline constexpr std::size_t kMultipartReadBlock = 1024 * 1024;

struct TPartHeader {
  TNameValueList Headers;  // "Name: value" lines, continuations joined
  std::string Name;        // the first "name" parameter of the header lines
  std::string FileName;    // the file-name rule's result; empty for a plain field
};

// Receives the parts in body order. An exception thrown here leaves the parser.
class IMultipartSink {
 public:
  virtual ~IMultipartSink() = default;
  virtual void BeginPart(const TPartHeader& header) = 0;
  // The next piece of the current part's decoded content.
  virtual void PartData(const char* data, std::size_t size) = 0;
  // The current part is complete (at a delimiter, or where the body ended).
  virtual void EndPart() = 0;
};

class TMultipartParser {
 public:
  // `boundary` must not be empty.
  TMultipartParser(const std::string& boundary, IMultipartSink& sink);
  ~TMultipartParser();
  TMultipartParser(const TMultipartParser&) = delete;
  TMultipartParser& operator=(const TMultipartParser&) = delete;

  // The next piece of the body. Input after the closing delimiter is ignored.
  void Feed(const char* data, std::size_t size);
  // The body has ended. Throws std::runtime_error when no opening delimiter
  // was found or a part header was cut off; a part cut off in its content is
  // ended where the body ends.
  void Finish();

  // True once the closing delimiter was met.
  bool Closed() const;

 private:
  class TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Reads the whole body through a parser for the content type's boundary;
// true when the closing delimiter was met. Throws std::runtime_error when the
// content type has no boundary, when the body ends before `expectedLength`
// bytes (when that is not -1), and whatever the parser or the sink throws.
// Input after the closing delimiter is read and discarded, so the connection
// stays usable.
bool ParseMultipartBody(std::istream& body, const std::string& contentType,
                        IMultipartSink& sink, int64_t expectedLength = -1);
