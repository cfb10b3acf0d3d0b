/*
 * Turns OpenSSL certificates into plain strings, times and flags. The constructor of
 * TBuiltinCertificate copies everything once, so later calls need neither the X509 nor OpenSSL.
 * LoadCertificateFile reads a file, parses it as PEM or DER, builds such an object and frees the
 * X509. Subject and Issuer hand out a new name object at each call.
 */
#include "component/Certificates.h"

#include <ctime>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/Paths.h"
#include "component/Files.h"

namespace {
class TBuiltinCertificateName : public IqlxCertificateName {
 public:
  explicit TBuiltinCertificateName(TNameParts p) : P(std::move(p)) {}
  std::string Country() override { return P.Country; }
  std::string StateOrProvince() override { return P.StateOrProvince; }
  std::string Locality() override { return P.Locality; }
  std::string Organization() override { return P.Organization; }
  std::string OrganizationUnit() override { return P.OrganizationUnit; }
  std::string CommonName() override { return P.CommonName; }
  std::string EmailAddress() override { return P.EmailAddress; }
  std::string SerialNumber() override { return P.SerialNumber; }
  std::string Name() override { return P.Name; }
  std::string Surname() override { return P.Surname; }

 private:
  // A copy of its own, so a name stays usable after its certificate is gone.
  const TNameParts P;
};

// The values of one attribute, joined with ", " when it occurs several times.
std::string Part(X509_NAME* name, int nid) {
  std::string out;
  // The search starts after the index it is given: -1 begins at the first entry, and passing i
  // finds the next one. Two organization units "A" and "B" give "A, B".
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    // A value that cannot be converted to UTF-8 is left out; no buffer was allocated for it, so
    // there is nothing to free.
    if (n < 0) continue;
    if (!out.empty()) out += ", ";
    out.append(reinterpret_cast<char*>(utf8), std::size_t(n));
    OPENSSL_free(utf8);
  }
  return out;
}

TNameParts Parts(X509_NAME* name) {
  TNameParts p;
  p.Country = Part(name, NID_countryName);
  p.StateOrProvince = Part(name, NID_stateOrProvinceName);
  p.Locality = Part(name, NID_localityName);
  p.Organization = Part(name, NID_organizationName);
  p.OrganizationUnit = Part(name, NID_organizationalUnitName);
  p.CommonName = Part(name, NID_commonName);
  p.EmailAddress = Part(name, NID_pkcs9_emailAddress);
  p.SerialNumber = Part(name, NID_serialNumber);
  // Name holds the given name attribute, not the separate X.520 attribute called "name".
  p.Name = Part(name, NID_givenName);
  p.Surname = Part(name, NID_surname);
  return p;
}

TqlxDateTime Time(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or unreadable time gives the default TqlxDateTime instead of an exception, so the
  // certificate can still be listed.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return TqlxDateTime{};
  // ASN1_TIME_to_tm yields UTC, which timegm expects; mktime would shift the time by the local
  // zone.
  return TqlxDateTime(std::chrono::seconds(timegm(&tm)));
}
}  // namespace

TBuiltinCertificate::TBuiltinCertificate(X509* cert, const std::string& reader,
                                         const std::string& fallbackName)
    : FReader(reader) {
  FSubject = Parts(X509_get_subject_name(cert));
  FIssuer = Parts(X509_get_issuer_name(cert));
  FValidFrom = Time(X509_get0_notBefore(cert));
  FValidTo = Time(X509_get0_notAfter(cert));
  // Without a key-usage extension nothing states non-repudiation.
  FNotRepudiation = (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) &&
                    (X509_get_key_usage(cert) & KU_NON_REPUDIATION);
  FIsDemo = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
  FName = FSubject.CommonName.empty() ? fallbackName : FSubject.CommonName;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // If the digest fails, the fingerprint stays empty.
  if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < length; ++i) {
      // A colon goes before every byte but the first: 0x0A, 0xFF becomes "0A:FF", and the 32 bytes
      // of SHA-256 give 95 characters.
      if (i) FFingerprint += ':';
      FFingerprint += kHex[digest[i] >> 4];
      FFingerprint += kHex[digest[i] & 15];
    }
  }
}

std::shared_ptr<IqlxCertificateName> TBuiltinCertificate::Subject() {
  return std::make_shared<TBuiltinCertificateName>(FSubject);
}

std::shared_ptr<IqlxCertificateName> TBuiltinCertificate::Issuer() {
  return std::make_shared<TBuiltinCertificateName>(FIssuer);
}

std::shared_ptr<IqlxCertificate> TBuiltinCertificates::Item(int index) {
  // Valid indexes run from 0 to Count() - 1, so an empty list refuses every one.
  if (index < 0 || std::size_t(index) >= FItems.size())
    throw EOleException("Certificate index " + std::to_string(index) + " is out of range");
  return FItems[std::size_t(index)];
}

std::shared_ptr<TBuiltinCertificate> LoadCertificateFile(const std::string& path,
                                                         const std::string& reader) {
  const TqlxBytes bytes = ReadFileBytes(path);
  X509* cert = nullptr;
  // The BIO reads straight from `bytes` without copying, so it must be freed before they go.
  if (BIO* bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()))) {
    cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  if (!cert) {
    // DER is tried only after PEM found nothing. d2i_X509 moves the pointer it is given, hence the
    // separate `p`.
    const unsigned char* p = bytes.data();
    cert = d2i_X509(nullptr, &p, long(bytes.size()));
  }
  if (!cert) throw EOleException("The file " + path + " holds no certificate");
  std::string stem = ExtractFileName(path);
  // The file name without its extension becomes the certificate's name when the subject has no
  // common name.
  stem = stem.substr(0, stem.size() - ExtractFileExt(stem).size());
  auto described = std::make_shared<TBuiltinCertificate>(cert, reader, stem);
  // The description holds copies only, so the X509 can go now.
  X509_free(cert);
  return described;
}
