/*
 * Makes self-signed certificates with OpenSSL and reads names out of existing ones. Certificates
 * and keys pass between the functions as DER bytes in strings, so no OpenSSL object outlives a
 * call except those SignerOf hands over in the credentials. The makers throw when OpenSSL fails,
 * while the name readers answer with an empty result for input that is not a certificate.
 * MakePkcs12File works apart from the rest, through the openssl program and files on disk.
 */
#include "support/TestCertificates.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/RunProgram.h"

namespace {
// One deleter for the OpenSSL types used here; overload resolution picks the matching free
// function, so each unique_ptr below can share it.
struct TFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

// d2i_X509 moves the pointer it is given, so it gets a local one. The result is null when the
// bytes do not decode, which callers must check.
std::unique_ptr<X509, TFree> Parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, TFree>(d2i_X509(nullptr, &p, long(der.size())));
}

template <class T, class F>
std::string Encode(T* obj, F i2d) {
  // A null buffer makes the i2d function allocate one of the right size, which has to go back
  // through OPENSSL_free once copied.
  unsigned char* buf = nullptr;
  const int n = i2d(obj, &buf);
  if (n <= 0) throw std::runtime_error("encoding failed");
  std::string out(reinterpret_cast<char*>(buf), std::size_t(n));
  OPENSSL_free(buf);
  return out;
}
}  // namespace

TTestCertificate MakeSelfSigned(const std::string& commonName, const std::string& altName,
                                long fromSeconds, long toSeconds) {
  std::unique_ptr<EVP_PKEY, TFree> key(EVP_RSA_gen(2048));
  std::unique_ptr<X509, TFree> x(X509_new());
  if (!key || !x) throw std::runtime_error("openssl allocation failed");
  X509_set_version(x.get(), X509_VERSION_3);
  // The serial comes from the common name, so the same name gives the same serial within a run.
  // The mask keeps it to 31 bits and never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), long(std::hash<std::string>{}(commonName) & 0x7fffffff));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Subject and issuer must match for a self-signed certificate. The name is copied here, so the
  // common name has to be in it already.
  X509_set_issuer_name(x.get(), name);
  // Both offsets count from now and may be negative: -7200 and -3600 make a certificate that
  // expired an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), toSeconds);
  X509_set_pubkey(x.get(), key.get());
  if (!altName.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is its own issuer, hence the same pointer twice.
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altName.c_str());
    if (!ext) throw std::runtime_error("bad alt name " + altName);
    // X509_add_ext stores a copy, so the extension made here is still freed below.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above.
  if (!X509_sign(x.get(), key.get(), EVP_sha256())) throw std::runtime_error("sign failed");
  return {Encode(x.get(), i2d_X509), Encode(key.get(), i2d_PrivateKey)};
}

std::string CommonNameOf(const std::string& der) {
  auto x = Parse(der);
  if (!x) return {};
  char buf[256] = {};
  // A negative result means there is no common name. Text beyond 255 bytes is cut to fit the
  // buffer and its terminator.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, buf, sizeof buf) < 0)
    return {};
  return buf;
}

std::vector<std::string> AltNamesOf(const std::string& der) {
  std::vector<std::string> out;
  auto x = Parse(der);
  if (!x) return out;
  std::unique_ptr<GENERAL_NAMES, TFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    // The entry still belongs to names and must not be freed on its own.
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         std::size_t(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      const unsigned char* a = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back("IP:" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                    std::to_string(a[2]) + "." + std::to_string(a[3]));
    }
  }
  return out;
}

std::string PemOf(const std::string& der) {
  auto x = Parse(der);
  std::unique_ptr<BIO, TFree> bio(BIO_new(BIO_s_mem()));
  if (!x || !PEM_write_bio_X509(bio.get(), x.get())) throw std::runtime_error("not a certificate");
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before the BIO goes.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

std::string FirstCertificateOfPem(const std::string& text) {
  // The BIO only reads from text and keeps no copy, so text must outlive it.
  std::unique_ptr<BIO, TFree> bio(BIO_new_mem_buf(text.data(), int(text.size())));
  std::unique_ptr<X509, TFree> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) return {};
  return Encode(x.get(), i2d_X509);
}

std::string MakePkcs12File(const std::string& folder, const std::string& name, const std::string& commonName,
                           const std::string& password) {
  // The PEM files stay in the folder beside the result: name "a.p12" also leaves "a.p12.key.pem"
  // and "a.p12.cert.pem".
  const std::string key = folder + name + ".key.pem", cert = folder + name + ".cert.pem", p12 = folder + name;
  if (RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                  "30", "-subj", "/CN=" + commonName})
              .ExitCode != 0 ||
      RunProgram({"openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-passout", "pass:" + password, "-out",
                  p12})
              .ExitCode != 0)
    throw std::runtime_error("openssl could not make " + p12);
  return p12;
}

// Decodes both parts again, so the credentials own objects of their own. d2i_AutoPrivateKey works
// out the key's type from the encoding. Nothing is thrown here: a part that does not decode is
// left null.
TSignerCredentials SignerOf(const TTestCertificate& made) {
  TSignerCredentials s;
  const auto* c = reinterpret_cast<const unsigned char*>(made.Cert.data());
  s.Certificate.reset(d2i_X509(nullptr, &c, long(made.Cert.size())));
  const auto* k = reinterpret_cast<const unsigned char*>(made.Key.data());
  s.Key.reset(d2i_AutoPrivateKey(nullptr, &k, long(made.Key.size())));
  return s;
}
