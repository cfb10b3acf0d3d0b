/*
 * Wraps OpenSSL calls so that callers get standard strings and owning pointers in place of raw
 * buffers and handles. Certificate files pass through one reader, which the trust store also uses
 * for its extra anchors, beside a system bundle kept for the life of the process. The shared state
 * to watch is OpenSSL's per-thread error queue: reading certificates or building a store empties
 * it, so the text of an earlier failure must be fetched first.
 */
#include "component/CryptoItems.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "component/Files.h"

TSha256 Sha256(std::string_view data) {
  TSha256 out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string Sha1Hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {
// With a null buffer pointer, i2d allocates the output itself, so it is freed here after copying.
// A null item or a failed encoding gives an empty string.
template <class T, class F>
std::string Encode(T* item, F i2d) {
  unsigned char* buf = nullptr;
  const int n = item ? i2d(item, &buf) : 0;
  std::string out = n > 0 ? std::string(reinterpret_cast<const char*>(buf), std::size_t(n)) : std::string();
  OPENSSL_free(buf);
  return out;
}
}  // namespace

std::string DerOf(X509* cert) { return Encode(cert, i2d_X509); }
std::string DerOf(X509_CRL* crl) { return Encode(crl, i2d_X509_CRL); }

// d2i advances the pointer it is given, hence the local p; bytes after the certificate are not
// reported.
TX509Ptr CertificateFromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return TX509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

std::vector<TX509Ptr> ReadCertificateFile(const std::string& path) {
  std::string text;
  try {
    const TqlxBytes bytes = ReadFileBytes(path);
    text.assign(bytes.begin(), bytes.end());
  } catch (const std::exception&) {
    throw EPdfSignError(qeFileNotReadable, "The certificate file " + path + " cannot be read");
  }
  std::vector<TX509Ptr> out;
  TCrypto<BIO> bio(BIO_new_mem_buf(text.data(), int(text.size())));
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  if (out.empty())
    if (TX509Ptr der = CertificateFromDer(text)) out.push_back(std::move(der));
  // The PEM loop ends on a failed read, which leaves an error queued even on success; left there,
  // a later OpenSslError would report it.
  ERR_clear_error();
  if (out.empty()) throw EPdfSignError(qeFileNotReadable, "The file " + path + " holds no certificate");
  return out;
}

namespace {
// The system's bundle of authorities, read once: reading it takes longer
// than a time-stamp's round trip on loopback.
const std::vector<TX509Ptr>& SystemBundle() {
  static const std::vector<TX509Ptr> bundle = [] {
    std::vector<TX509Ptr> out;
    TCrypto<X509_STORE> store(X509_STORE_new());
    if (store && X509_STORE_load_file(store.get(), X509_get_default_cert_file()) == 1)
      if (STACK_OF(X509)* all = X509_STORE_get1_all_certs(store.get())) {
        while (sk_X509_num(all) > 0) out.emplace_back(sk_X509_shift(all));
        // The shifts moved each reference into out, so just the emptied stack is freed.
        sk_X509_free(all);
      }
    ERR_clear_error();
    return out;
  }();
  return bundle;
}
}  // namespace

TCrypto<X509_STORE> AnchorStore(const std::vector<std::string>& files, bool system) {
  TCrypto<X509_STORE> store(X509_STORE_new());
  if (system) {
    // The store takes its own reference, so the bundle keeps its certificates when the store is
    // freed.
    for (const TX509Ptr& c : SystemBundle()) X509_STORE_add_cert(store.get(), c.get());
    X509_STORE_load_path(store.get(), X509_get_default_cert_dir());  // looked up only when needed
  }
  for (const std::string& f : files)
    for (const TX509Ptr& c : ReadCertificateFile(f)) X509_STORE_add_cert(store.get(), c.get());
  ERR_clear_error();  // a certificate given twice
  return store;
}

// The entries share the callers' certificate objects through an added reference, which the stack's
// deleter drops again; null entries are skipped.
TCertStack CertStackOf(const std::vector<X509*>& certs) {
  TCertStack out(sk_X509_new_null());
  for (X509* c : certs)
    if (c && X509_up_ref(c) == 1) sk_X509_push(out.get(), c);
  return out;
}

std::string SubjectText(X509* cert) {
  if (!cert) return "(no certificate)";
  TCrypto<BIO> bio(BIO_new(BIO_s_mem()));
  // Without the ESC_MSB flag, non-ASCII letters stay readable UTF-8 instead of becoming escapes
  // such as \C3\A9.
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

// Compares names only; no signature is checked.
bool SelfIssued(X509* cert) {
  return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

std::time_t TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm would fill in the current time for null.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

std::string UtcText(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string OpenSslError(const std::string& fallback) {
  const char* data = nullptr;
  int flags = 0;
  // Takes the oldest queued error. data still belongs to the queue, so it is copied into out
  // before the queue is cleared.
  const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  std::string out = fallback;
  if (e) {
    const char* reason = ERR_reason_error_string(e);
    out = reason ? reason : fallback;
    if (data && (flags & ERR_TXT_STRING) && *data) out += std::string(" (") + data + ")";
  }
  ERR_clear_error();
  return out;
}
