/*
 * Turns one DER certificate into labelled text lines. DescribeCertificate parses the bytes once
 * and passes parts of the X509 object to small formatters. Names, times and extensions are printed
 * by OpenSSL into a memory BIO that Text turns into a string, while serial number and fingerprint
 * go through ColonHex. The parts belong to the X509 object and are valid only while it lives.
 */
#include "certs/CertificateDescription.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {
struct TFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

// Whatever OpenSSL wrote into a memory BIO.
std::string Text(const std::function<void(BIO*)>& write) {
  std::unique_ptr<BIO, TFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  write(bio.get());
  char* data = nullptr;
  // The BIO keeps ownership of `data`, so the bytes are copied into a string before the BIO is
  // freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, std::size_t(n)) : std::string();
}

// "CN = x, O = y" the way people read a name: most specific part first.
std::string Name(const X509_NAME* name) {
  return Text([&](BIO* b) {
    // Without ASN1_STRFLGS_ESC_MSB, non-ASCII letters stay UTF-8 instead of becoming backslash
    // escapes; XN_FLAG_DN_REV reverses the stored order of the name's parts.
    X509_NAME_print_ex(b, name, 0, (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_DN_REV);
  });
}

std::string Time(const ASN1_TIME* t) {
  return Text([&](BIO* b) { ASN1_TIME_print(b, t); });
}

std::string ColonHex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The colon goes before each byte but the first: 0x0A 0xFF gives "0A:FF", and no bytes give an
    // empty string.
    if (i) out += ':';
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// An extension's value as OpenSSL words it ("Certificate Sign, CRL Sign"); empty when absent.
std::string Extension(X509* x, int nid) {
  const int at = X509_get_ext_by_NID(x, nid, -1);
  if (at < 0) return {};
  X509_EXTENSION* ext = X509_get_ext(x, at);
  // X509V3_EXT_print returns 0 for an extension it does not know or cannot decode; the raw value
  // is then printed instead.
  std::string text = Text([&](BIO* b) {
    if (!X509V3_EXT_print(b, ext, 0, 0)) ASN1_STRING_print(b, X509_EXTENSION_get_data(ext));
  });
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (X509_EXTENSION_get_critical(ext)) text += " (critical)";
  return text;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> DescribeCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, TFree> x(d2i_X509(nullptr, &p, long(der.size())));
  // d2i_X509 moves `p` past what it parsed, so comparing it with the end also refuses a
  // certificate followed by extra bytes.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    // Empties the thread's OpenSSL error queue, so that a later call does not report this failure
    // as its own.
    ERR_clear_error();
    throw std::invalid_argument("Not a DER certificate");
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Subject", Name(X509_get_subject_name(x.get())));
  out.emplace_back("Issuer", Name(X509_get_issuer_name(x.get())));
  out.emplace_back("Valid from", Time(X509_get0_notBefore(x.get())));
  out.emplace_back("Valid until", Time(X509_get0_notAfter(x.get())));

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  out.emplace_back("Serial number", ColonHex(ASN1_STRING_get0_data(serial), std::size_t(ASN1_STRING_length(serial))));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(x.get(), EVP_sha256(), digest, &length);
  out.emplace_back("SHA-256 fingerprint", ColonHex(digest, length));

  std::string key = "none";
  // The key belongs to the certificate and is not freed here; "none" stays when OpenSSL cannot
  // decode it.
  if (EVP_PKEY* pub = X509_get0_pubkey(x.get()))
    key = std::string(OBJ_nid2ln(EVP_PKEY_get_base_id(pub))) + ", " + std::to_string(EVP_PKEY_get_bits(pub)) + " bits";
  out.emplace_back("Public key", key);

  const std::string usage = Extension(x.get(), NID_key_usage);
  // This line is always present, since a missing key usage extension means no restriction; the
  // three below are left out when absent.
  out.emplace_back("Key usage", usage.empty() ? "not restricted" : usage);
  for (const auto& [nid, label] : {std::pair<int, const char*>{NID_ext_key_usage, "Extended key usage"},
                                   {NID_basic_constraints, "Basic constraints"},
                                   {NID_subject_alt_name, "Alternative names"}}) {
    const std::string value = Extension(x.get(), nid);
    if (!value.empty()) out.emplace_back(label, value);
  }
  return out;
}
