#pragma once
// A TLS body read in large pieces: while a TTlsReadSide lives, SSL reads its
// records straight from the socket, as many as one recv brings (up to
// kTlsReadAhead bytes), and decrypts them in its own read buffer, instead of
// one record per recv through the stream's pair of record-sized buffers.
// Bytes the stream had taken from the socket and SSL had not read yet are
// read first; bytes SSL read ahead stay in SSL, where the stream's next read
// finds them, so the stream and the side can take turns on one connection.
//
// Threads: one thread at a time, and only while no other operation uses the
// connection's SSL object.
#include <cstddef>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace qlengine {

// The most ciphertext one read of the socket takes.
inline constexpr std::size_t kTlsReadAhead = 256 * 1024;
// The most plaintext one record carries.
inline constexpr std::size_t kTlsRecordPlain = 16 * 1024;

class TTlsReadSide {
 public:
  // `fd` is the connection's non-blocking socket.
  TTlsReadSide(SSL* ssl, int fd);
  ~TTlsReadSide();
  TTlsReadSide(const TTlsReadSide&) = delete;
  TTlsReadSide& operator=(const TTlsReadSide&) = delete;

  // The peer closed its sending side (with or without close_notify).
  bool PeerEnded() const { return FEof; }
  // The errno of the last failed recv or send, 0 when none failed.
  int Error() const { return FError; }

 private:
  static BIO_METHOD* Method();
  static int Read(BIO* bio, char* data, std::size_t size, std::size_t* read);
  static int Write(BIO* bio, const char* data, std::size_t size, std::size_t* written);
  static long Control(BIO* bio, int cmd, long num, void* ptr);

  SSL* FSsl;
  int FFd;
  BIO* FBio = nullptr;
  BIO* FOldRead = nullptr;
  BIO* FOldWrite = nullptr;
  bool FEof = false;
  int FError = 0;
};

}  // namespace qlengine
