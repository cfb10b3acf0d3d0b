/*
 * Puts a response on the wire. SendHeaders builds the head as one string and leaves it with
 * TReplyBuffer::Start, which only stores it; the next flush or body write carries it out, so a
 * small reply leaves in a single gathered write. Streamed text passes through the put area, Flush
 * and Body, while SendFile and SendHeld flush first, which keeps the order on the wire. These
 * three count body bytes in FSent, cut them to the declared length, and Framed later compares the
 * two. Fail refills a response whose header is still unwritten.
 */
#include "server/ReplyWriter.h"

#include <charconv>
#include <cstring>

#include "server/Connection.h"
#include "server/HTTPServerBase.h"
#include "server/Listeners.h"

namespace qlengine {

void TReplyBuffer::Start(std::string header, int64_t length, bool chunked) {
  FHeader = std::move(header);
  FDeclared = length;
  FChunked = chunked;
}

bool TReplyBuffer::SendFile(int fd, int64_t length) {
  // A chunked body needs a size line before its data, which this path does not write, so the
  // caller has to send the bytes another way.
  if (FChunked || !FConn.CanSendFile()) return false;
  Flush(nullptr, 0);
  uint64_t n = uint64_t(length);
  // The inner min keeps the unsigned subtraction from wrapping. Declared 100, sent 40, length 80:
  // n becomes 60.
  if (FDeclared >= 0) n = std::min(n, uint64_t(FDeclared) - std::min(FSent, uint64_t(FDeclared)));
  FStarted = true;
  // Counts what the connection reports, not what was asked, so a file that came up short leaves
  // Framed() false.
  FSent += FConn.SendFile(fd, n);
  return true;
}

bool TReplyBuffer::SendHeld(const THeldBytes& bytes) {
  if (FChunked) return false;
  Flush(nullptr, 0);
  std::size_t n = bytes.Size;
  if (FDeclared >= 0) n = std::size_t(std::min<uint64_t>(n, uint64_t(FDeclared) - std::min(FSent, uint64_t(FDeclared))));
  FStarted = true;
  FSent += n;
  FConn.WriteHeld(bytes, n);
  return true;
}

TReplyBuffer::int_type TReplyBuffer::overflow(int_type c) {
  // Must come before the switch of buffers: the flush sends what the small buffer holds, and Reset
  // then points the put area at FLarge.
  Flush(nullptr, 0);
  // A reply that outgrows the small buffer is gathered in a large one.
  if (FLarge.empty()) {
    FLarge.resize(kReplyBuffer);
    Reset();
  }
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize TReplyBuffer::xsputn(const char* s, std::streamsize n) {
  if (std::size_t(n) >= kReplyBuffer / 2) {
    Flush(s, std::size_t(n));  // large blocks go out without a copy
    return n;
  }
  return std::streambuf::xsputn(s, n);
}

void TReplyBuffer::Flush(const char* extra, std::size_t extraSize) {
  char* base = pbase();
  const std::size_t buffered = std::size_t(pptr() - base);
  // Reset only moves the pointers, so the bytes at `base` stay readable for Body; their count had
  // to be taken before it.
  Reset();
  Body(base, buffered, extra, extraSize);
}

void TReplyBuffer::Body(const char* a, std::size_t aSize, const char* b, std::size_t bSize) {
  // Bytes beyond the declared length would be read as the next reply.
  if (FDeclared >= 0) {
    // With 10 declared, 7 sent, aSize 2 and bSize 5, room is 3: all of `a` goes out and one byte
    // of `b`.
    const uint64_t room = uint64_t(FDeclared) - std::min(FSent, uint64_t(FDeclared));
    aSize = std::size_t(std::min<uint64_t>(aSize, room));
    bSize = std::size_t(std::min<uint64_t>(bSize, room - aSize));
  }
  const std::size_t total = aSize + bSize;
  FSent += total;
  TBuffers buffers;
  char chunkHead[24];
  if (!FHeader.empty()) buffers.push_back(asio::buffer(FHeader));
  // An empty chunk would read as the end of the body, so a flush without data writes no chunk
  // framing. 26 bytes give the size line "1A".
  if (FChunked && total > 0)
    buffers.push_back(asio::buffer(chunkHead, std::size_t(std::snprintf(chunkHead, sizeof chunkHead, "%zX\r\n", total))));
  if (aSize) buffers.push_back(asio::buffer(a, aSize));
  if (bSize) buffers.push_back(asio::buffer(b, bSize));
  if (FChunked && total > 0) buffers.push_back(asio::buffer("\r\n", 2));
  if (buffers.empty()) return;
  FStarted = true;
  FConn.Write(buffers);
  // Cleared only after the write, because `buffers` points into FHeader.
  FHeader.clear();
}

void TReplyBuffer::Send(const std::string& text) {
  TBuffers buffers;
  buffers.push_back(asio::buffer(text));
  FStarted = true;
  FConn.Write(buffers);
}

std::ostream& TEngineChannel::SendHeaders(TResponse& r) {
  const int status = r.ResponseNo;
  // One buffer for the whole head: no piece is built on its own.
  std::string h;
  h.reserve(512);
  char number[24];
  // The view points into `number`, so it has to be appended before the next call overwrites it.
  auto text = [&number](auto n) {
    return std::string_view(number, std::size_t(std::to_chars(number, number + sizeof number, n).ptr - number));
  };
  h.append(FHead.Version).append(" ").append(text(status)).append(" ");
  if (r.ResponseText.empty()) h.append(TResponse::StandardReason(status));
  else h.append(r.ResponseText);
  h.append("\r\n");
  auto add = [&h](std::string_view name, std::string_view value) {
    h.append(name).append(": ").append(value).append("\r\n");
  };
  const std::string type = r.WireContentType();
  if (!type.empty()) add("Content-Type", type);
  // These statuses never carry a body, nor its length.
  const bool bodyless = status < 200 || status == 204 || status == 304;
  int64_t length = bodyless ? 0 : r.ContentLength;
  bool chunked = false;
  if (!bodyless) {
    if (r.ContentLength >= 0) add("Content-Length", text(r.ContentLength));
    else if (FHead.Minor >= 1) {
      add("Transfer-Encoding", "chunked");
      chunked = true;
    } else {
      FKeepAlive = false;  // the end of the connection ends the body
    }
  }
  if (!r.ContentDisposition.empty()) add("Content-Disposition", r.ContentDisposition);
  if (!r.Location.empty()) add("Location", r.Location);
  if (r.LastModified) add("Last-Modified", HttpDate(*r.LastModified));
  if (r.CloseConnection) FKeepAlive = false;
  std::string_view connection = FKeepAlive ? "Keep-Alive" : "Close";
  for (const auto& [n, v] : r.CustomHeaders.Items()) {
    // The engine keeps one Connection header: a handler's value replaces its own.
    if (SameText(n, "Connection")) {
      connection = v;
      if (SameText(v, "close")) FKeepAlive = false;
    } else {
      add(n, v);
    }
  }
  add("Connection", connection);
  add("Date", HttpDate(r.Date ? *r.Date : std::chrono::system_clock::now()));
  if (!FEngine.Settings.SoftwareVersion.empty()) add("Server", FEngine.Settings.SoftwareVersion);
  for (const auto& cookie : Cookies) add("Set-Cookie", cookie);
  h += "\r\n";
  // A HEAD reply keeps the length fields of its head, but declares 0 unchunked bytes here, so
  // Framed() holds and End() adds no last chunk.
  if (!BodyWanted()) {
    length = 0;
    chunked = false;
  }
  FReply.Start(std::move(h), length, chunked);
  if (BodyWanted()) return FReplyStream;
  return FNull.emplace(&FNullBuffer);
}

// The error guard's answer when nothing of the reply has left yet; otherwise
// the connection is dropped.
void Fail(TResponse& response, int status, const std::string& text) {
  if (response.HeaderHasBeenWritten()) throw EConnectionLost(text);
  response.ResponseNo = status;
  response.ResponseText.clear();
  response.ContentType = "text/plain";
  response.ContentText = text;
  // Every other source of content is emptied too, so that the text is not sent with a leftover
  // stream, file name or length of the failed answer.
  response.ContentStream.reset();
  response.ContentHeld = THeldBytes{};
  response.ServeFileName.clear();
  response.ContentLength = -1;
  response.ContentDisposition.clear();
  response.Location.clear();
  response.CustomHeaders.Clear();
  response.CloseConnection = true;
  response.WriteContent();
}

}  // namespace qlengine
