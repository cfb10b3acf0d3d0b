/*
 * Converts certificates from DER bytes to PEM text and back, using the BEGIN and END marker lines
 * to find each block.
 */
#include "certs/Pem.h"

#include <stdexcept>

#include "common/Encoding.h"

namespace {
const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";
}  // namespace

std::string CertificateDerToPem(const std::string& der) {
  const std::string b64 = EncodeBase64(der);
  std::string pem = kBegin + "\n";
  // 200 Base64 characters give lines of 64, 64, 64 and 8; substr stops at the end by itself.
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + kEnd + "\n";
}

std::vector<std::string> CertificatesFromPem(const std::string& pem) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t b = pem.find(kBegin, pos);
    if (b == std::string::npos) break;
    const std::size_t body = b + kBegin.size();
    const std::size_t e = pem.find(kEnd, body);
    // A block without its END marker ends the search, so a cut-off text yields only the blocks
    // before it.
    if (e == std::string::npos) break;
    try {
      out.push_back(DecodeBase64(pem.substr(body, e - body)));
    } catch (const std::invalid_argument&) {
      // A damaged block is no certificate; the others still count.
    }
    pos = e + kEnd.size();
  }
  return out;
}
