#pragma once
// Undoing a part's Content-Transfer-Encoding piece by piece, so that a part
// never has to be held whole: base64 and quoted-printable are decoded, every
// other encoding passes the bytes through.
//
// Threads: one decoder belongs to the parser of one request.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class TTransferDecoder {
 public:
  // Receives the decoded bytes, in order, in pieces of any size.
  using TOutput = std::function<void(const char* data, std::size_t size)>;
  virtual ~TTransferDecoder() = default;
  // Takes the next piece of encoded content. Throws std::runtime_error on
  // content that cannot be decoded.
  virtual void Put(const char* data, std::size_t size) = 0;
  // The content has ended: writes what is still held.
  virtual void Finish() = 0;
};

// The decoder for the value of a Content-Transfer-Encoding header (ASCII case
// and surrounding blanks ignored; empty or unknown gives the pass-through).
std::unique_ptr<TTransferDecoder> MakeTransferDecoder(const std::string& encoding,
                                                      TTransferDecoder::TOutput output);
