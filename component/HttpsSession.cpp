#include "component/HttpsSession.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLException.h>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Failed checks are refused, since no certificate handler is installed that
// could accept them.
Poco::Net::Context::Ptr NewClientContext(bool systemAuthorities) {
  Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                       Poco::Net::Context::VERIFY_RELAXED, 9,
                                                       systemAuthorities);
  ctx->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
  return ctx;
}

Poco::Net::Context::Ptr SystemContext() {
  // Made once: loading the system's authorities is costly.
  static const Poco::Net::Context::Ptr context = NewClientContext(true);
  return context;
}

// A context whose only trust anchor is the certificate itself (a partial
// chain of one): no authority, and no other certificate, is accepted.
Poco::Net::Context::Ptr PinnedContext(const std::string& der) {
  static std::mutex lock;  // guards last
  static std::pair<std::string, Poco::Net::Context::Ptr> last;
  std::lock_guard guard(lock);
  if (last.second && last.first == der) return last.second;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  if (!cert) throw Poco::Net::SSLException("The server's own certificate cannot be read");
  Poco::Net::Context::Ptr ctx = NewClientContext(false);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->sslContext());
  const bool added = X509_STORE_add_cert(store, cert) == 1;
  X509_free(cert);
  if (!added) throw Poco::Net::SSLException("The server's own certificate cannot be trusted");
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The pin names the server; its host names need not match the URL's
  // spelling of a loopback address.
  ctx->enableExtendedCertificateVerification(false);
  last = {der, ctx};
  return ctx;
}

}  // namespace

std::unique_ptr<Poco::Net::HTTPClientSession> OpenHttpsSession(const std::string& host, std::uint16_t port,
                                                              const std::string& pinnedDer) {
  return std::make_unique<Poco::Net::HTTPSClientSession>(
      host, port, pinnedDer.empty() ? SystemContext() : PinnedContext(pinnedDer));
}
