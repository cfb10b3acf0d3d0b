#pragma once
// The request body as a stream the handler reads: by Content-Length or in
// decoded chunks with their trailers, read from the connection as asked for;
// and what is left of it read and dropped after the reply.
//
// Threads: the request thread that runs the request.
#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>

#include "server/EngineCommon.h"
#include "server/RequestHead.h"

namespace qlengine {

// The request body as the handler reads it: the bytes after the head, limited
// by Content-Length, or chunked and decoded.
class TBodyBuffer : public std::streambuf {
 public:
  TBodyBuffer(TConnection& c, std::function<void()> beforeFirstRead);

  // Reads and drops what is left of the body, up to `bound` bytes; true when
  // the body ended within it (the connection can then carry another request).
  bool Discard(std::size_t bound);

 protected:
  int_type underflow() override;

  // Large reads of the body go straight into the reader's buffer.
  std::streamsize xsgetn(char* s, std::streamsize n) override;

 private:
  enum class TState { Data, Framing, Done };

  // Raw bytes after the head; the first network read tells a client that
  // waits for it to go on.
  std::size_t Raw(char* into, std::size_t max);

  // Up to `max` bytes of the current data run; 0 where the client stopped
  // sending: the reader then sees the body end, and the connection closes
  // after the answer. A chunked body says where it ends, so stopping before
  // that is an error.
  std::size_t Data(char* into, std::size_t max);

  // Reads chunk framing up to the next data or the body's end.
  void Step();

  TConnection& FConn;
  std::function<void()> FBeforeFirstRead;
  bool FCut = false;  // the client stopped sending before the body's end
  TState FState = TState::Data;
  bool FChunked = false;
  uint64_t FRemaining = 0;  // of the body by length, or of the current chunk
  TChunkedFraming FFraming;
  char FBuf[kReadBlock];
};

}  // namespace qlengine
