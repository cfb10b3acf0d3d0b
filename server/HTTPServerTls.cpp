// THTTPServerBase: the certificate and key an HTTPS activation serves.
#include "server/HTTPServerBase.h"

#include <fstream>
#include <sstream>

#include "certs/TlsContext.h"

namespace {
std::string ReadFileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + name + "\"");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
}  // namespace

// GetServerCertificate is asked first; the files are read only when it returns false.
TTlsCredentials THTTPServerBase::LoadTlsCredentials() {
  TTlsCredentials tls;
  std::ostringstream cert, key;
  if (GetServerCertificate(cert, key)) {
    tls.CertificateDer = cert.str();
    tls.KeyDer = key.str();
  } else {
    // Each name has its own fallback. The fallback names carry no folder, so they are looked up in
    // the process's current directory. A file that cannot be opened ends the load with an
    // exception.
    tls.CertificateDer = ReadFileBytes(FSSLCertFile.empty() ? "localhost.cer" : FSSLCertFile);
    tls.KeyDer = ReadFileBytes(FSSLCertKeyFile.empty() ? "localhost.key" : FSSLCertKeyFile);
  }
  return tls;
}
