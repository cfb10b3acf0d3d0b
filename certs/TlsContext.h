#pragma once
// The TLS server context a listener serves its certificate with: the protocol
// versions and cipher suites this server accepts are decided here, once.
//
// Threads: stateless; a context it made may then be shared by connections.
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

// The server's certificate and private key, both DER.
struct TTlsCredentials {
  std::string CertificateDer;
  std::string KeyDer;
};

// A context for `tls`: TLS 1.2 and later, forward-secret AEAD suites only for
// TLS 1.2, no client certificate. Throws std::runtime_error when the
// certificate or the key is not DER, or the key does not match.
std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const TTlsCredentials& tls);
