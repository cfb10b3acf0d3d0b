#include "server/BodyReader.h"

#include <cstring>

#include "server/Connection.h"

namespace qlengine {

TBodyBuffer::TBodyBuffer(TConnection& c, std::function<void()> beforeFirstRead)
    : FConn(c), FBeforeFirstRead(std::move(beforeFirstRead)) {
  const auto& head = c.Head();
  FChunked = head.Chunked;
  switch (BodyFramingOf(head.Chunked, head.ContentLength)) {
    case TBodyFraming::Chunked: FState = TState::Framing; break;
    case TBodyFraming::Length: FRemaining = uint64_t(head.ContentLength); break;
    case TBodyFraming::None: FState = TState::Done; break;
  }
}

bool TBodyBuffer::Discard(std::size_t bound) {
  // A client still waiting to be told to send its body would take an
  // interim answer after the final one for a new reply.
  if (FBeforeFirstRead) return FState == TState::Done;
  if (FCut) return false;
  // A rest longer than the bound is not waited for at all.
  if (FState == TState::Data && !FChunked && FRemaining - std::min<uint64_t>(FRemaining, FConn.Buffered()) > bound)
    return false;
  try {
    std::size_t dropped = 0;
    while (dropped <= bound) {
      if (gptr() == egptr() && underflow() == traits_type::eof()) return !FCut;
      dropped += std::size_t(egptr() - gptr());
      setg(FBuf, FBuf, FBuf);
    }
  } catch (...) {
  }
  return false;
}

TBodyBuffer::int_type TBodyBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (FState != TState::Done) {
    if (FState == TState::Data) {
      const std::size_t n = Data(FBuf, sizeof FBuf);
      if (n == 0) return traits_type::eof();
      setg(FBuf, FBuf, FBuf + n);
      return traits_type::to_int_type(*gptr());
    }
    Step();
  }
  return traits_type::eof();
}

std::streamsize TBodyBuffer::xsgetn(char* s, std::streamsize n) {
  std::streamsize got = 0;
  while (got < n) {
    if (gptr() < egptr()) {
      const std::streamsize k = std::min<std::streamsize>(n - got, egptr() - gptr());
      std::memcpy(s + got, gptr(), std::size_t(k));
      gbump(int(k));
      got += k;
    } else if (FState == TState::Data && n - got >= std::streamsize(sizeof FBuf)) {
      const std::size_t k = Data(s + got, std::size_t(n - got));
      if (k == 0) break;
      got += std::streamsize(k);
    } else if (underflow() == traits_type::eof()) {
      break;
    }
  }
  return got;
}

std::size_t TBodyBuffer::Raw(char* into, std::size_t max) {
  if (FBeforeFirstRead) {
    auto f = std::move(FBeforeFirstRead);
    FBeforeFirstRead = nullptr;
    f();
  }
  return FConn.ReadSome(into, max);
}

std::size_t TBodyBuffer::Data(char* into, std::size_t max) {
  const std::size_t n = Raw(into, std::size_t(std::min<uint64_t>(max, FRemaining)));
  if (n == 0) {
    FState = TState::Done;
    FCut = true;
    if (FChunked) throw EBadRequest("The request body ended early");
    return 0;
  }
  FRemaining -= n;
  if (FChunked) FFraming.TakeData(n);
  if (FRemaining == 0) FState = FChunked ? TState::Framing : TState::Done;
  return n;
}

void TBodyBuffer::Step() {
  using TPart = TChunkedFraming::TPart;
  char c;
  while (FFraming.Part() != TPart::Data && FFraming.Part() != TPart::Done) {
    if (Raw(&c, 1) == 0) throw EBadRequest("The request body ended early");
    if (auto e = FFraming.TakeFramingByte(c)) throw EBadRequest(e.Text);
  }
  FRemaining = FFraming.DataLeft();
  FState = FFraming.Part() == TPart::Done ? TState::Done : TState::Data;
}

}  // namespace qlengine
