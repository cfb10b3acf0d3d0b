#pragma once
// Making the local certificate set with OpenSSL: a private CA that issues the
// "localhost" and "127.0.0.1" server certificates for one shared key, and is
// thrown away (with its private key) before the set is handed back; and the
// demonstration's signing certificate in a PKCS#12 file.
//
// Threads: stateless; any thread may call it.
#include <chrono>
#include <string>

// Lifetime of generated certificates: within what browsers accept for a
// server certificate (398 days at most).
inline constexpr int kGeneratedValidityDays = 397;
// RSA modulus size of generated keys.
inline constexpr int kGeneratedKeyBits = 2048;

// The DER items of one freshly generated local set; the CA's private key is
// gone by the time this returns.
struct TGeneratedLocalSet {
  std::string CACert;
  std::string Cert;             // CN and subject alternative name DNS localhost
  std::string CertNoLocalhost;  // CN and subject alternative name IP 127.0.0.1
  std::string Key;              // RSA key of both certificates, PKCS #1 DER
};
// `validityDays` is the lifetime of all three certificates.
TGeneratedLocalSet GenerateLocalCertificateSet(int validityDays = kGeneratedValidityDays);

// The demonstration's signer: a PKCS#12 file (DER) protected by `password`
// that holds a fresh RSA key and its self-signed certificate "Demo Signer"
// (organisation "Quillora demo", digital signature and non-repudiation),
// under the name "Demo Signer". A demonstration of its own for each user; no
// authority vouches for it.
inline constexpr const char* kDemoSignerName = "Demo Signer";
inline constexpr int kDemoSignerValidityDays = 825;
std::string GenerateDemoSignerPkcs12(const std::string& password);

// True when the DER certificate's validity ends within `margin` from now, or
// has ended (false when it cannot be parsed: such a file is served as it is
// and fails in the handshake).
bool CertificateExpiresWithin(const std::string& der, std::chrono::seconds margin);
inline bool CertificateExpired(const std::string& der) {
  return CertificateExpiresWithin(der, std::chrono::seconds(0));
}
