#include "certs/TlsRecordBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {
// The most plaintext one record carries, and the room kept free for the
// record it becomes (header, nonce, tag, and a key update riding along).
constexpr std::size_t kRecordPlain = 16 * 1024;
constexpr std::size_t kRecordRoom = kRecordPlain + 1024;

}  // namespace

BIO_METHOD* TTlsRecordBuffer::Method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "reply records");
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_write_ex(m, &TTlsRecordBuffer::Write);
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  return method;
}

TTlsRecordBuffer::TTlsRecordBuffer(std::size_t capacity)
    : FData(std::make_unique_for_overwrite<char[]>(std::max(capacity, kRecordRoom))),
      FCapacity(std::max(capacity, kRecordRoom)) {}

TTlsRecordBuffer::~TTlsRecordBuffer() = default;

void TTlsRecordBuffer::Consumed(std::size_t n) {
  FSent += std::min(n, PendingSize());
  if (FSent == FSize) FSent = FSize = 0;
}

int TTlsRecordBuffer::Write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* self = static_cast<TTlsRecordBuffer*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->FCapacity - self->FSize < size) {
    BIO_set_retry_write(bio);
    return 0;
  }
  std::memcpy(self->FData.get() + self->FSize, data, size);
  self->FSize += size;
  *written = size;
  return 1;
}

std::size_t TTlsRecordBuffer::Seal(const char* data, std::size_t size) {
  if (!FSsl) throw std::logic_error("TLS records sealed outside a write side");
  std::size_t taken = 0;
  while (taken < size && FCapacity - FSize >= kRecordRoom) {
    std::size_t n = 0;
    ERR_clear_error();
    const int ok = SSL_write_ex(FSsl, data + taken, std::min(size - taken, kRecordPlain), &n);
    if (ok == 1) {
      taken += n;
      continue;
    }
    // Short of room after all: the same bytes are offered again once sent.
    if (SSL_get_error(FSsl, 0) == SSL_ERROR_WANT_WRITE) break;
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string("The reply could not be encrypted: ") + text);
  }
  return taken;
}

TTlsRecordBuffer::TWriteSide::TWriteSide(SSL* ssl, TTlsRecordBuffer& buffer)
    : FSsl(ssl), FOld(SSL_get_wbio(ssl)), FBuffer(buffer) {
  BIO* records = BIO_new(Method());
  if (!records) throw std::runtime_error("No memory for the reply's TLS records");
  BIO_set_data(records, &buffer);
  // The stream's own write side stays alive (SSL drops its reference) and
  // comes back at the end, unchanged: it holds no bytes between operations.
  BIO_up_ref(FOld);
  SSL_set0_wbio(ssl, records);
  // A record buffer given back after each record would be allocated anew for the next.
  FReleasedBuffers = (SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0;
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  buffer.FSsl = ssl;
}

TTlsRecordBuffer::TWriteSide::~TWriteSide() {
  FBuffer.FSsl = nullptr;
  if (FReleasedBuffers) SSL_set_mode(FSsl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set0_wbio(FSsl, FOld);  // frees the records' BIO
}
