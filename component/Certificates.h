#pragma once
// Certificates as the built-in component lists them: the ten name parts of
// subject and issuer, validity, the non-repudiation and demonstration flags,
// and the name and reader under which the component knows them.
//
// Threads: a TBuiltinCertificate is constant after construction.
#include <memory>
#include <string>
#include <vector>

#include "Imports/qlx_TLB.h"

typedef struct x509_st X509;

struct TNameParts {
  std::string Country, StateOrProvince, Locality, Organization, OrganizationUnit, CommonName,
      EmailAddress, SerialNumber, Name, Surname;
};

class TBuiltinCertificate : public IqlxCertificate {
 public:
  // Reads everything it reports from `cert` (not kept). The name is the
  // subject's common name, or `fallbackName` when it has none. A certificate
  // is a demonstration one when it is self-issued (subject equals issuer):
  // no authority vouches for it.
  TBuiltinCertificate(X509* cert, const std::string& reader, const std::string& fallbackName);

  std::shared_ptr<IqlxCertificateName> Subject() override;
  std::shared_ptr<IqlxCertificateName> Issuer() override;
  bool NotRepudiation() override { return FNotRepudiation; }
  TqlxDateTime ValidFrom() override { return FValidFrom; }
  TqlxDateTime ValidTo() override { return FValidTo; }
  bool IsDemo() override { return FIsDemo; }

  std::string ReaderName() override { return FReader; }
  std::string Sha256Fingerprint() override { return FFingerprint; }

  const std::string& CertificateName() const { return FName; }

 private:
  TNameParts FSubject, FIssuer;
  bool FNotRepudiation = false;
  TqlxDateTime FValidFrom{}, FValidTo{};
  bool FIsDemo = false;
  std::string FName, FReader, FFingerprint;
};

class TBuiltinCertificates : public IqlxCertificates {
 public:
  explicit TBuiltinCertificates(std::vector<std::shared_ptr<TBuiltinCertificate>> items)
      : FItems(std::move(items)) {}
  int Count() override { return int(FItems.size()); }
  std::shared_ptr<IqlxCertificate> Item(int index) override;

 private:
  const std::vector<std::shared_ptr<TBuiltinCertificate>> FItems;
};

// The first certificate of a PEM or DER file. Throws EOleException naming the
// file when it cannot be read or holds no certificate.
std::shared_ptr<TBuiltinCertificate> LoadCertificateFile(const std::string& path,
                                                         const std::string& reader);
