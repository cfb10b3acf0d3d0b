#pragma once
// OpenSSL objects as owned values, and the few conversions the time-stamp,
// revocation and verification code shares: DER in and out, certificate
// stores of trust anchors, hashes, times and error texts.
//
// Threads: stateless; an object belongs to the thread that made it.
#include <openssl/cms.h>
#include <openssl/ocsp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/CmsSignature.h"

struct TCryptoFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(TS_REQ* p) const { TS_REQ_free(p); }
  void operator()(TS_RESP* p) const { TS_RESP_free(p); }
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
  void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); }
  void operator()(OCSP_REQUEST* p) const { OCSP_REQUEST_free(p); }
  void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
  void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); }
  void operator()(OCSP_CERTID* p) const { OCSP_CERTID_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using TCrypto = std::unique_ptr<T, TCryptoFree>;
using TCertStack = TCrypto<STACK_OF(X509)>;

using TSha256 = std::array<std::uint8_t, 32>;
TSha256 Sha256(std::string_view data);
// Upper-case hexadecimal SHA-1, as the /VRI keys are written.
std::string Sha1Hex(std::string_view data);

std::string DerOf(X509* cert);
std::string DerOf(X509_CRL* crl);
// A copy of the certificate in DER; null when it is none.
TX509Ptr CertificateFromDer(std::string_view der);
// The certificates of a PEM or DER file, in order. Throws EPdfSignError
// (qeFileNotReadable) when the file cannot be read or holds none.
std::vector<TX509Ptr> ReadCertificateFile(const std::string& path);

// A store of trust anchors: the system's authorities when `system` (its
// bundle file read once per process, its folder looked up when needed), and
// the certificates of each file. Throws as ReadCertificateFile.
TCrypto<X509_STORE> AnchorStore(const std::vector<std::string>& files, bool system);
// A new stack holding copies of the certificates.
TCertStack CertStackOf(const std::vector<X509*>& certs);

// The subject as "CN=..., O=..." for messages.
std::string SubjectText(X509* cert);
// Whether the certificate is its own issuer (a root).
bool SelfIssued(X509* cert);
// Seconds since 1970 of an ASN.1 time; 0 when unreadable.
std::time_t TimeOf(const ASN1_TIME* t);
// "2026-12-21 10:09:27 UTC".
std::string UtcText(std::time_t when);

// The reason of the last OpenSSL error with its added data, and clears the
// queue; `fallback` when there is none.
std::string OpenSslError(const std::string& fallback);
