#include "server/TlsReadSide.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace qlengine {

BIO_METHOD* TTlsReadSide::Method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "body records");
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_read_ex(m, &TTlsReadSide::Read);
    BIO_meth_set_write_ex(m, &TTlsReadSide::Write);
    BIO_meth_set_ctrl(m, &TTlsReadSide::Control);
    return m;
  }();
  return method;
}

TTlsReadSide::TTlsReadSide(SSL* ssl, int fd) : FSsl(ssl), FFd(fd) {
  FBio = BIO_new(Method());
  if (!FBio) throw std::bad_alloc();
  BIO_set_data(FBio, this);
  FOldRead = SSL_get_rbio(ssl);
  FOldWrite = SSL_get_wbio(ssl);
  // The stream's BIOs stay alive (SSL drops its references) and come back
  // at the end; SSL holds one reference to ours for each side.
  BIO_up_ref(FOldRead);
  BIO_up_ref(FOldWrite);
  BIO_up_ref(FBio);
  BIO_up_ref(FBio);
  SSL_set0_rbio(ssl, FBio);
  // What SSL writes meanwhile (an alert) goes straight out, in order.
  SSL_set0_wbio(ssl, FBio);
  // The read buffer is (re)made this large the next time SSL needs one; it
  // is given back once empty (the stream releases SSL's buffers).
  SSL_set_default_read_buffer_len(ssl, kTlsReadAhead);
  SSL_set_read_ahead(ssl, 1);
}

TTlsReadSide::~TTlsReadSide() {
  SSL_set_read_ahead(FSsl, 0);
  SSL_set_default_read_buffer_len(FSsl, 0);
  SSL_set0_rbio(FSsl, FOldRead);
  SSL_set0_wbio(FSsl, FOldWrite);
  BIO_free(FBio);
}

int TTlsReadSide::Read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* self = static_cast<TTlsReadSide*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // What the stream took from the socket before comes first.
  if (BIO_ctrl_pending(self->FOldRead) > 0) {
    const int n = BIO_read(self->FOldRead, data, int(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0) {
      *read = std::size_t(n);
      return 1;
    }
  }
  for (;;) {
    const ssize_t n = ::recv(self->FFd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      *read = std::size_t(n);
      return 1;
    }
    if (n == 0) {
      self->FEof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    else self->FError = errno;
    return 0;
  }
}

int TTlsReadSide::Write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* self = static_cast<TTlsReadSide*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(self->FFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *written = std::size_t(n);
      return 1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    else if (n < 0) self->FError = errno;
    return 0;
  }
}

long TTlsReadSide::Control(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<TTlsReadSide*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return self->FEof ? 1 : 0;
    default: return 0;
  }
}

}  // namespace qlengine
