/*
 * Builds X.509 certificates and RSA keys in memory with OpenSSL and hands them back as DER
 * strings; nothing here touches a file. Both generators make a key, pass it to the common issuing
 * routine with a list of extensions, and encode the result. In the local set one CA signs two
 * server certificates that share a key, while the demo signer signs itself and is packed with its
 * key into a PKCS#12 container. A failing OpenSSL step ends in an exception carrying the library's
 * reason, and smart pointers release the objects made so far. The expiry check stands apart and
 * answers false for unparsable input instead of throwing.
 */
#include "certs/CertificateGenerator.h"

#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {
const char* const kOrganisation = "Quillora HTTP Local Server";
const char* const kCAName = "Quillora HTTP Local Server CA";

// One deleter for several OpenSSL types: the overload is picked by pointer type, so each object
// reaches its own free function.
struct TFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree>;
using TCert = std::unique_ptr<X509, TFree>;

// OpenSSL's own reason for the failed step, as an exception.
[[noreturn]] void Fail(const std::string& step) {
  std::string text = "Cannot generate the certificates (" + step + ")";
  // Takes the oldest queued error, the one nearest the cause. The rest are cleared below, so a
  // later failure on this thread does not report them as its own.
  if (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": " + std::string(buf);
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

// OpenSSL signals failure with 0 or a negative number. Success need not be 1: X509_sign returns
// the signature's size.
void Check(int ok, const char* step) {
  if (ok <= 0) Fail(step);
}

TKey NewRsaKey() {
  TKey key(EVP_RSA_gen(kGeneratedKeyBits));
  if (!key) Fail("RSA key");
  return key;
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High four bits first: the byte 0xA7 gives "A7".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// 128 random bits, top bit clear so the serial stays positive.
void SetRandomSerial(X509* x) {
  unsigned char bytes[16];
  Check(RAND_bytes(bytes, sizeof bytes), "serial number");
  // BN_bin2bn reads big-endian, so the first byte holds the top bit: 0xFF becomes 0x7F.
  bytes[0] &= 0x7F;
  std::unique_ptr<BIGNUM, TFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) Fail("serial number");
}

void SetName(X509_NAME* name, const std::string& commonName, const char* organisation) {
  auto add = [&](const char* field, const std::string& value) {
    // The first -1 has the length taken up to the terminating NUL, the second appends the entry,
    // and 0 puts it in a name component of its own. O therefore precedes CN.
    Check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
          "name");
  };
  add("O", organisation);
  add("CN", commonName);
}

// A version 3 certificate for `subjectKey`, signed by `issuerKey`; `issuer`
// null makes it self-signed. Extensions are given in the configuration syntax.
TCert Issue(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
            int validityDays, const std::vector<std::pair<int, std::string>>& extensions,
            const char* organisation = kOrganisation) {
  TCert x(X509_new());
  if (!x) Fail("certificate");
  Check(X509_set_version(x.get(), X509_VERSION_3), "version");
  SetRandomSerial(x.get());
  SetName(X509_get_subject_name(x.get()), commonName, organisation);
  // The subject must be set by now, since a self-signed certificate copies it as its issuer.
  Check(X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer)
                                             : X509_get_subject_name(x.get())),
        "issuer");
  // An hour of slack for clocks that run a little behind; the whole period
  // stays within validityDays.
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), validityDays, -3600, nullptr))
    Fail("validity");
  // Must precede the extensions: the "hash" subject key identifier is computed from this key.
  Check(X509_set_pubkey(x.get(), subjectKey), "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The authority key identifier is taken from the issuer's subject key identifier. When
  // self-signed, the issuer is this same certificate, so the list must name the subject key
  // identifier first.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    std::unique_ptr<X509_EXTENSION, TFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so `ext` still frees its own.
    if (!ext || !X509_add_ext(x.get(), ext.get(), -1)) Fail(OBJ_nid2sn(nid));
  }
  // Signing comes last because the signature covers every field set above.
  Check(X509_sign(x.get(), issuerKey, EVP_sha256()), "signature");
  return x;
}

std::string Der(X509* x) {
  unsigned char* buf = nullptr;
  // With a null buffer pointer OpenSSL allocates the output itself, so it has to be released with
  // OpenSSL's own function.
  const int n = i2d_X509(x, &buf);
  if (n <= 0) Fail("certificate encoding");
  std::string out(reinterpret_cast<char*>(buf), std::size_t(n));
  OPENSSL_free(buf);
  return out;
}

// The key in its type-specific form: PKCS #1 RSAPrivateKey for RSA.
std::string Der(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const int n = i2d_PrivateKey(key, &buf);
  if (n <= 0) Fail("key encoding");
  std::string out(reinterpret_cast<char*>(buf), std::size_t(n));
  // Wipes the buffer before freeing it, as it holds the private key; the returned string is still
  // a plain copy.
  OPENSSL_clear_free(buf, std::size_t(n));
  return out;
}

std::vector<std::pair<int, std::string>> ServerExtensions(const std::string& altName) {
  return {{NID_basic_constraints, "critical,CA:FALSE"},
          {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
          {NID_ext_key_usage, "serverAuth"},
          {NID_subject_alt_name, altName},
          {NID_subject_key_identifier, "hash"},
          {NID_authority_key_identifier, "keyid:always"}};
}
}  // namespace

TGeneratedLocalSet GenerateLocalCertificateSet(int validityDays) {
  TGeneratedLocalSet set;
  // Made outside the block because it outlives the CA key and serves both server certificates.
  TKey serverKey = NewRsaKey();
  {
    // The CA key lives only inside this block: freeing it clears its private
    // numbers, and it is never encoded or written anywhere.
    TKey caKey = NewRsaKey();
    // Four bytes become eight hex digits: 0A FF 00 31 ends the CA's name with "0AFF0031".
    unsigned char id[4];
    Check(RAND_bytes(id, sizeof id), "CA name");
    // A name of its own per installation, so that two generations never look
    // like one issuer to a trust store.
    TCert ca = Issue(caKey.get(), std::string(kCAName) + " " + Hex(id, sizeof id), nullptr,
                     caKey.get(), validityDays,
                     {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"},
                      {NID_authority_key_identifier, "keyid:always"}});
    TCert local = Issue(serverKey.get(), "localhost", ca.get(), caKey.get(), validityDays,
                        ServerExtensions("DNS:localhost"));
    TCert loopback = Issue(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), validityDays,
                           ServerExtensions("IP:127.0.0.1"));
    set.CACert = Der(ca.get());
    set.Cert = Der(local.get());
    set.CertNoLocalhost = Der(loopback.get());
  }
  set.Key = Der(serverKey.get());
  return set;
}

std::string GenerateDemoSignerPkcs12(const std::string& password) {
  TKey key = NewRsaKey();
  TCert cert = Issue(key.get(), kDemoSignerName, nullptr, key.get(), kDemoSignerValidityDays,
                     {{NID_basic_constraints, "critical,CA:FALSE"},
                      {NID_key_usage, "critical,digitalSignature,nonRepudiation"},
                      {NID_subject_key_identifier, "hash"}},
                     "Quillora demo");
  // No further certificates are included, and the zeros leave encryption algorithms and iteration
  // counts to the library's defaults.
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create(password.c_str(), kDemoSignerName, key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0),
      PKCS12_free);
  if (!p12) Fail("PKCS#12 file");
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS12(p12.get(), &buf);
  if (n <= 0) Fail("PKCS#12 encoding");
  std::string out(reinterpret_cast<char*>(buf), std::size_t(n));
  OPENSSL_free(buf);
  return out;
}

bool CertificateExpiresWithin(const std::string& der, std::chrono::seconds margin) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, hence the separate variable `p`.
  TCert x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) {
    // Otherwise the parse error would stay queued and turn up as the reason of a later, unrelated
    // failure.
    ERR_clear_error();
    return false;
  }
  time_t when = std::time(nullptr) + time_t(margin.count());
  // X509_cmp_time is negative when the end is at or before `when`, and 0 on an error, which thus
  // counts as not expiring. With ten days left, a 30-day margin gives true and a zero margin
  // false.
  return X509_cmp_time(X509_get0_notAfter(x.get()), &when) < 0;
}
