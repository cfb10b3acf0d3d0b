/*
 * Builds a server-side OpenSSL context from a DER certificate and key held in memory. Protocol and
 * cipher limits are set first; then the certificate goes in before the key, because the closing
 * check compares the key with the certificate the context already holds. A certificate or key that
 * cannot be loaded throws, and the unique_ptr then frees the half-built context.
 */
#include "certs/TlsContext.h"

#include <stdexcept>

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> MakeTlsContext(const TTlsCredentials& tls) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // This list governs TLS 1.2 only; OpenSSL configures the TLS 1.3 suites through a separate call.
  SSL_CTX_set_cipher_list(native,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  static const unsigned char kSessionContext[] = "qlhttp";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);

  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local one.
  const auto* c = reinterpret_cast<const unsigned char*>(tls.CertificateDer.data());
  X509* x509 = d2i_X509(nullptr, &c, long(tls.CertificateDer.size()));
  if (!x509) throw std::runtime_error("The server certificate is not a DER certificate");
  const int certOk = SSL_CTX_use_certificate(native, x509);
  // The context holds its own reference, so ours is dropped whether or not the call succeeded.
  X509_free(x509);
  if (certOk != 1) throw std::runtime_error("The server certificate cannot be used");

  const auto* k = reinterpret_cast<const unsigned char*>(tls.KeyDer.data());
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &k, long(tls.KeyDer.size()));
  if (!pkey) throw std::runtime_error("The server key is not a DER private key");
  const int keyOk = SSL_CTX_use_PrivateKey(native, pkey);
  EVP_PKEY_free(pkey);
  if (keyOk != 1 || SSL_CTX_check_private_key(native) != 1)
    throw std::runtime_error("The server key does not match its certificate");
  return ctx;
}
