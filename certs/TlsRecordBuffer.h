#pragma once
// Reply bytes of a TLS connection sealed into records held in a buffer of
// our own, so that one send carries many records and the bytes are copied
// once on their way, instead of one record per send through the stream's
// pair of record-sized buffers.
//
// Threads: one thread at a time, and only while no other operation uses the
// connection's SSL object.
#include <cstddef>
#include <memory>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

class TTlsRecordBuffer {
 public:
  // Holds at most `capacity` bytes of records (at least one full record).
  explicit TTlsRecordBuffer(std::size_t capacity);
  ~TTlsRecordBuffer();
  TTlsRecordBuffer(const TTlsRecordBuffer&) = delete;
  TTlsRecordBuffer& operator=(const TTlsRecordBuffer&) = delete;

  std::size_t Capacity() const { return FCapacity; }

  // Seals bytes from the start of `data` into records while they fit; returns
  // how many were taken (0: the buffer is full, send some first). Throws
  // std::runtime_error when TLS fails. Only within a TWriteSide.
  std::size_t Seal(const char* data, std::size_t size);

  // The sealed records not yet sent, and how much of them was sent.
  const char* Pending() const { return FData.get() + FSent; }
  std::size_t PendingSize() const { return FSize - FSent; }
  void Consumed(std::size_t n);

  // While it lives, the records SSL writes for `ssl` go into `buffer`; its
  // end gives the write side back as it was.
  class TWriteSide {
   public:
    TWriteSide(SSL* ssl, TTlsRecordBuffer& buffer);
    ~TWriteSide();
    TWriteSide(const TWriteSide&) = delete;
    TWriteSide& operator=(const TWriteSide&) = delete;

   private:
    SSL* FSsl;
    BIO* FOld;
    bool FReleasedBuffers;
    TTlsRecordBuffer& FBuffer;
  };

 private:
  static BIO_METHOD* Method();
  static int Write(BIO* bio, const char* data, std::size_t size, std::size_t* written);

  std::unique_ptr<char[]> FData;
  std::size_t FCapacity;
  std::size_t FSize = 0;  // bytes of records held, from FData
  std::size_t FSent = 0;  // of them, bytes sent already
  SSL* FSsl = nullptr;    // set within a TWriteSide
};
