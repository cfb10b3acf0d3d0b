/*
 * Builds the DER of a detached CAdES SignedData and loads the credentials that sign it. The
 * loaders turn PKCS#12 bytes, PEM files or a managed store entry into a TSignerCredentials.
 * BuildSignature fills an OpenSSL CMS structure, gets the signature value from the credentials'
 * Sign function or from SignWithKey, and puts it in by hand instead of letting OpenSSL sign. The
 * order matters: signed attributes first, then the value over them, then the time-stamp over the
 * value. With a null digest the same routine measures how much room a signature needs. Refusals
 * are thrown as EPdfSignError.
 */
#include "component/CmsSignature.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <strings.h>

#include "common/Paths.h"
#include "component/Certificates.h"
#include "component/Files.h"
#include "component/Profile.h"

// Defined here so that the header gets by with forward declarations of the OpenSSL types.
void TX509Free::operator()(X509* p) const { X509_free(p); }
void TKeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

namespace {
constexpr std::size_t kSha256Size = 32;

// One deleter with an overload per OpenSSL type, so that TOwned<T> picks the matching free
// function at compile time.
struct TFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(PKCS12* p) const { PKCS12_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
template <class T>
using TOwned = std::unique_ptr<T, TFree>;

// Empties this thread's OpenSSL error queue before throwing, so that a later OpenSSL call is not
// judged by errors left over from this one.
[[noreturn]] void Refuse(int code, const std::string& message) {
  ERR_clear_error();
  throw EPdfSignError(code, message);
}

// Copies the bytes, so the caller still has to free OpenSSL's buffer. A zero or negative length,
// OpenSSL's sign of failure, gives an empty string.
std::string Der(const std::uint8_t* data, int n) {
  return n > 0 ? std::string(reinterpret_cast<const char*>(data), std::size_t(n)) : std::string();
}

// DER lengths below 128 take one byte. Longer ones take a byte 0x80 plus the count of length
// bytes, then the length with its high byte first: 300 is 0x12C, so 82 01 2C is appended.
void AppendDerLength(std::string& out, std::size_t n) {
  if (n < 0x80) {
    out += char(n);
    return;
  }
  std::string bytes;
  for (; n; n >>= 8) bytes.insert(bytes.begin(), char(n & 0xff));
  out += char(0x80 | bytes.size());
  out += bytes;
}

// The signed attributes as DER "SET OF", which is what the signature covers:
// the members sorted by their encodings, as OpenSSL writes them out too.
std::string SignedAttributesDer(CMS_SignerInfo* si) {
  // Call this after the last signed attribute is set: one added later would not be covered by the
  // signature value, and verification would fail.
  std::vector<std::string> members;
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    unsigned char* buf = nullptr;
    const int n = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(si, i), &buf);
    if (n <= 0) Refuse(qeSigningFailed, "The signature's attributes cannot be encoded");
    members.push_back(Der(buf, n));
    OPENSSL_free(buf);
  }
  // std::string compares bytes as unsigned values, which is the order DER asks of a SET OF.
  std::sort(members.begin(), members.end());
  std::size_t length = 0;
  for (const std::string& m : members) length += m.size();
  // 0x31 is the tag of a SET. Inside the SignerInfo the attributes carry a context tag instead,
  // but the signature is defined over this form.
  std::string out(1, '\x31');
  AppendDerLength(out, length);
  for (const std::string& m : members) out += m;
  return out;
}

// RSASSA-PSS as this signer makes it: SHA-256, MGF1 with SHA-256, a salt of
// the digest's length.
constexpr int kPssSaltLength = int(kSha256Size);

// Returns the packed RSASSA-PSS-params, owned by the caller, or null when a step fails. The
// trailer field is left unset because its default value is not encoded in DER.
ASN1_STRING* PssParameters() {
  RSA_PSS_PARAMS* pss = RSA_PSS_PARAMS_new();
  X509_ALGOR* mgfHash = X509_ALGOR_new();
  ASN1_STRING* out = nullptr;
  if (pss && mgfHash && (pss->hashAlgorithm = X509_ALGOR_new()) && (pss->maskGenAlgorithm = X509_ALGOR_new()) &&
      (pss->saltLength = ASN1_INTEGER_new()) && ASN1_INTEGER_set(pss->saltLength, kPssSaltLength) == 1) {
    X509_ALGOR_set_md(pss->hashAlgorithm, EVP_sha256());
    X509_ALGOR_set_md(mgfHash, EVP_sha256());
    ASN1_STRING* packedHash = ASN1_item_pack(mgfHash, ASN1_ITEM_rptr(X509_ALGOR), nullptr);
    // On success X509_ALGOR_set0 takes over packedHash, and it is freed with pss; the else branch
    // frees it when that hand-over did not happen.
    if (packedHash && X509_ALGOR_set0(pss->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, packedHash) == 1)
      out = ASN1_item_pack(pss, ASN1_ITEM_rptr(RSA_PSS_PARAMS), nullptr);
    else
      ASN1_STRING_free(packedHash);
  }
  X509_ALGOR_free(mgfHash);
  RSA_PSS_PARAMS_free(pss);
  return out;
}

// OpenSSL leaves the algorithm to its own signing step, which we bypass; it
// would also name RSA by its key's identifier, rsaEncryption.
void SetSignatureAlgorithm(CMS_SignerInfo* si, const EVP_PKEY* publicKey) {
  X509_ALGOR* alg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &alg);
  if (!alg || !publicKey) Refuse(qeSigningFailed, "The signature cannot be made");
  // The certificate's public key decides, not the private key object. The choice must agree with
  // what ConfigureKeyContext sets, or a verifier would check with other parameters than the signer
  // used.
  switch (EVP_PKEY_get_base_id(publicKey)) {
    case EVP_PKEY_RSA:
      // RSA identifiers of this family carry an explicit NULL parameter, whereas the ECDSA one
      // below has its parameters absent (V_ASN1_UNDEF).
      X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr);
      break;
    case EVP_PKEY_RSA_PSS: {
      ASN1_STRING* params = PssParameters();
      // The parameters belong to alg once set0 succeeds, so they are freed here just on the
      // failure path.
      if (!params || X509_ALGOR_set0(alg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, params) != 1) {
        ASN1_STRING_free(params);
        Refuse(qeSigningFailed, "The RSA-PSS parameters cannot be encoded");
      }
      break;
    }
    case EVP_PKEY_EC:
      X509_ALGOR_set0(alg, OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr);
      break;
    default:
      Refuse(qeSigningFailed, "The certificate's key type cannot sign PDF documents here");
  }
}

// Signs with the parameters SetSignatureAlgorithm names.
bool ConfigureKeyContext(EVP_PKEY_CTX* pctx, const EVP_PKEY* key) {
  // Other keys keep OpenSSL's defaults, which for plain RSA is PKCS#1 v1.5 padding as
  // sha256WithRSAEncryption says.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA_PSS) return true;
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kPssSaltLength) == 1;
}

// Needs the final signature value in place, since the token covers the hash of that value. As an
// unsigned attribute it can be added afterwards without disturbing the signature.
void AddSignatureTimeStamp(CMS_SignerInfo* si, const TTimeStampFunction& stamp) {
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  std::uint8_t hash[kSha256Size];
  if (!value || !SHA256(ASN1_STRING_get0_data(value), std::size_t(ASN1_STRING_length(value)), hash))
    Refuse(qeSigningFailed, "The signature value cannot be hashed");
  const std::string token = stamp(hash);
  // The token is already DER, so it is passed as a ready SEQUENCE with its length and goes in
  // unchanged.
  if (CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                    int(token.size())) != 1)
    Refuse(qeSigningFailed, "The time-stamp cannot be added to the signature");
}

// `digest` null: a signature value of the key's largest size, for measuring.
std::string BuildSignature(const TSignerCredentials& signer, const std::uint8_t* digest,
                           const TTimeStampFunction& stamp = {}) {
  // Key is required even when Sign makes the value: it then holds the public key, which sizes the
  // signature and is checked against the certificate.
  if (!signer.Certificate || !signer.Key) Refuse(qeNoPrivateKey, "The certificate has no private key");
  // CMS_PARTIAL keeps the structure open, so that signer, certificates and attributes can still be
  // added; CMS_DETACHED leaves the content out.
  TOwned<CMS_ContentInfo> cms(
      CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_DETACHED | CMS_PARTIAL | CMS_BINARY));
  if (!cms) Refuse(qeSigningFailed, "The signature cannot be made");
  // CMS_CADES makes OpenSSL add the signing-certificate-v2 attribute, and CMS_NOSMIMECAP leaves
  // out the S/MIME capabilities. CMS_PARTIAL keeps CMS_add1_signer from signing at once.
  const unsigned flags = CMS_PARTIAL | CMS_BINARY | CMS_CADES | CMS_NOSMIMECAP;
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), signer.Certificate.get(), signer.Key.get(), EVP_sha256(), flags);
  if (!si) Refuse(qeSigningFailed, "The certificate's key cannot make a CAdES signature");
  // CMS_add1_signer has already put in the signer's own certificate, so a chain that repeats it is
  // filtered here.
  for (const TX509Ptr& issuer : signer.Chain)
    if (X509_cmp(issuer.get(), signer.Certificate.get()) != 0 && CMS_add1_cert(cms.get(), issuer.get()) != 1)
      Refuse(qeSigningFailed, "The certificate chain cannot be added to the signature");
  ERR_clear_error();  // CMS_add1_cert reports a certificate given twice

  // When measuring, 32 zero bytes take the digest's place; the attribute then encodes to the same
  // size as a real one.
  const std::uint8_t zeros[kSha256Size] = {};
  if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) != 1 ||
      CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest ? digest : zeros,
                                  int(kSha256Size)) != 1)
    Refuse(qeSigningFailed, "The signature's attributes cannot be set");
  SetSignatureAlgorithm(si, X509_get0_pubkey(signer.Certificate.get()));

  // This is the largest value the key can give: 256 bytes for a 2048-bit RSA key, 72 for a DER
  // ECDSA value on P-256.
  std::size_t sigLength = std::size_t(EVP_PKEY_get_size(signer.Key.get()));
  // Allocated with OpenSSL's allocator because ASN1_STRING_set0 below hands the buffer to the CMS,
  // which frees it. Until then each way out has to free it here. When measuring, its zeros stay as
  // the value at full length.
  auto* sig = static_cast<unsigned char*>(OPENSSL_zalloc(sigLength));
  if (!sig) Refuse(qeSigningFailed, "Out of memory while signing");
  if (digest) {
    std::string value;
    try {
      const std::string attrs = SignedAttributesDer(si);
      // Both ways get the attributes' encoding, not a hash of it; hashing with SHA-256 is part of
      // signing.
      value = signer.Sign ? signer.Sign(attrs) : SignWithKey(signer.Key.get(), attrs);
    } catch (...) {
      OPENSSL_free(sig);
      throw;
    }
    // The size was reserved in the document before the key signed.
    if (value.empty() || value.size() > sigLength) {
      OPENSSL_free(sig);
      Refuse(qeSigningFailed, "The device's signature does not fit the certificate's key");
    }
    std::memcpy(sig, value.data(), value.size());
    // A shorter value is fine. An ECDSA value of 70 bytes where 72 were reserved just makes the
    // final DER a little smaller than the bound.
    sigLength = value.size();
  }
  ASN1_STRING_set0(CMS_SignerInfo_get0_signature(si), sig, int(sigLength));
  if (stamp && digest) AddSignatureTimeStamp(si, stamp);

  unsigned char* out = nullptr;
  // With a null pointer i2d allocates the output itself, hence the OPENSSL_free after the copy.
  const int n = i2d_CMS_ContentInfo(cms.get(), &out);
  if (n <= 0) Refuse(qeSigningFailed, "The signature cannot be encoded");
  std::string der = Der(out, n);
  OPENSSL_free(out);
  return der;
}

// Hands OpenSSL the password without ever prompting on a terminal.
int PasswordCallback(char* buf, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  // A password longer than OpenSSL's buffer is cut to its size. The returned length marks the end,
  // so no terminating zero is written.
  const int n = int(std::min<std::size_t>(password->size(), std::size_t(size)));
  std::memcpy(buf, password->data(), std::size_t(n));
  return n;
}

std::string ReadText(const std::string& path) {
  const TqlxBytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}
}  // namespace

TSignerCredentials LoadSignerFromPkcs12(const TqlxBytes& p12Bytes, const std::string& password) {
  const unsigned char* p = p12Bytes.data();
  TOwned<PKCS12> p12(d2i_PKCS12(nullptr, &p, long(p12Bytes.size())));
  if (!p12) Refuse(qeNotACertificateFile, "The file is not a PKCS#12 certificate file");
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  // Parsing checks the file's integrity code and decrypts its contents with the password; a
  // failure of either kind is reported as a wrong password.
  if (PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca) != 1)
    Refuse(qeWrongPassword, "The password does not open the certificate file");
  TSignerCredentials out;
  // Taken into owners before any check, so that the refusals below free them.
  out.Key.reset(key);
  out.Certificate.reset(cert);
  while (ca && sk_X509_num(ca) > 0) out.Chain.emplace_back(sk_X509_shift(ca));
  // The loop above shifted each certificate into Chain, which now owns it; what is left to free is
  // the empty stack.
  sk_X509_free(ca);
  // Without a key OpenSSL hands every certificate out as an issuer.
  if (!out.Certificate && out.Chain.empty())
    Refuse(qeNotACertificateFile, "The certificate file holds no certificate");
  // A file with certificates but no key also ends here: its Certificate is empty while Chain is
  // not.
  if (!out.Key || !out.Certificate || X509_check_private_key(out.Certificate.get(), out.Key.get()) != 1)
    Refuse(qeNoPrivateKey, "The certificate file holds no private key for its certificate");
  return out;
}

TSignerCredentials LoadSignerFromPemFiles(const std::string& chainFile, const std::string& keyFile,
                                          const std::string& password) {
  TSignerCredentials out;
  std::string chain, key;
  try {
    chain = ReadText(chainFile);
  } catch (const EOleException&) {
    Refuse(qeFileNotReadable, "The certificate file " + chainFile + " cannot be read");
  }
  try {
    key = ReadText(keyFile);
  } catch (const EOleException&) {
    Refuse(qeNoPrivateKey, "The certificate has no private key");
  }
  {
    TOwned<BIO> bio(BIO_new_mem_buf(chain.data(), int(chain.size())));
    // Reading stops at the first block that does not parse as a certificate or at the end of the
    // text. The first certificate becomes the signer's, later ones its issuers. The error that
    // ends the loop is cleared further down.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (!out.Certificate)
        out.Certificate.reset(x);
      else
        out.Chain.emplace_back(x);
    }
  }
  if (!out.Certificate) Refuse(qeNotACertificateFile, "The file " + chainFile + " holds no certificate");
  {
    TOwned<BIO> bio(BIO_new_mem_buf(key.data(), int(key.size())));
    out.Key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, const_cast<std::string*>(&password)));
  }
  // The word appears both in the PKCS#8 header of an encrypted key and in the older Proc-Type
  // line. It must be looked for before the text is wiped, and it tells a wrong password from a
  // file without a usable key.
  const bool encrypted = key.find("ENCRYPTED") != std::string::npos;
  OPENSSL_cleanse(key.data(), key.size());
  if (!out.Key && encrypted) Refuse(qeWrongPassword, "The password does not open the certificate's key");
  if (!out.Key || X509_check_private_key(out.Certificate.get(), out.Key.get()) != 1)
    Refuse(qeNoPrivateKey, "The certificate has no private key");
  ERR_clear_error();
  return out;
}

TSignerCredentials LoadManagedSigner(const std::string& storeFolder, const std::string& name,
                                     const std::string& password) {
  const std::string folder = NormalizeFolder(storeFolder);
  std::error_code ec;
  // A folder that cannot be opened gives an empty iteration through ec, and so the "not found"
  // refusal instead of a filesystem exception.
  for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
    if (item.path().extension() != ".crt") continue;
    try {
      // Names ignore case, as in a certificate selection.
      if (::strcasecmp(LoadCertificateFile(item.path().string(), kManagedReaderName)->CertificateName().c_str(),
                       name.c_str()) != 0)
        continue;
    } catch (const EOleException&) {
      continue;  // a damaged entry is not the one asked for
    }
    // The first match in directory order is taken, and its refusals go to the caller without
    // trying further entries. The key lies beside the certificate: "a.crt" goes with "a.key".
    return LoadSignerFromPemFiles(item.path().string(), folder + item.path().stem().string() + ".key", password);
  }
  Refuse(qeCertificateNotFound, "No managed certificate is named \"" + name + "\"");
}

void CheckSignerUsable(const TSignerCredentials& signer, std::time_t when) {
  if (!signer.Certificate || !signer.Key || X509_check_private_key(signer.Certificate.get(), signer.Key.get()) != 1)
    Refuse(qeNoPrivateKey, "The certificate has no private key");
  // X509_cmp_time gives -1 for an equal time too, so the very second of notAfter counts as
  // expired, while the second of notBefore is already valid.
  if (X509_cmp_time(X509_get0_notAfter(signer.Certificate.get()), &when) < 0)
    Refuse(qeCertificateExpired, "The certificate has expired");
  if (X509_cmp_time(X509_get0_notBefore(signer.Certificate.get()), &when) > 0)
    Refuse(qeCertificateNotYetValid, "The certificate is not valid yet");
}

std::string MakeCadesSignature(const TSignerCredentials& signer, const std::uint8_t* digest,
                               const TTimeStampFunction& stamp) {
  // The digest must not be null here: BuildSignature reads null as a request to measure and would
  // return a structure with an all-zero signature value.
  return BuildSignature(signer, digest, stamp);
}

std::string SignWithKey(EVP_PKEY* key, std::string_view toBeSigned) {
  TOwned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(toBeSigned.data());
  // pctx belongs to md and is not freed separately. The padding has to be set after the init and
  // before the first EVP_DigestSign.
  if (!md || !key || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      !ConfigureKeyContext(pctx, key) || EVP_DigestSign(md.get(), nullptr, &length, data, toBeSigned.size()) != 1)
    Refuse(qeSigningFailed, "The private key cannot sign");
  std::string value(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(value.data()), &length, data, toBeSigned.size()) != 1)
    Refuse(qeSigningFailed, "The private key cannot sign");
  // The first call reported the largest possible length and the second the real one, which for
  // ECDSA varies from signature to signature.
  value.resize(length);
  return value;
}

std::size_t CadesSignatureSizeBound(const TSignerCredentials& signer) {
  // The lengths are all fixed but the signature value's, measured at its largest.
  return BuildSignature(signer, nullptr).size();
}
