#pragma once
// Certificates made by tests (self-signed, any validity window) and the few
// questions tests ask about a DER certificate.
#include <string>
#include <vector>

#include "component/CmsSignature.h"

struct TTestCertificate {
  std::string Cert;  // DER
  std::string Key;   // DER, PKCS #1
};

// A self-signed RSA 2048 certificate with the common name and one subject
// alternative name ("DNS:..." or "IP:..."; empty for none), valid from
// now + `fromSeconds` to now + `toSeconds`.
TTestCertificate MakeSelfSigned(const std::string& commonName, const std::string& altName,
                                long fromSeconds = -3600, long toSeconds = 86400);

// `folder` + `name`: a PKCS#12 file of a new self-signed certificate with
// that common name and its key, under `password` (made by openssl). Throws
// when it cannot be made.
std::string MakePkcs12File(const std::string& folder, const std::string& name, const std::string& commonName,
                           const std::string& password);

// The certificate and key of MakeSelfSigned as the PDF signer's credentials.
TSignerCredentials SignerOf(const TTestCertificate& made);

// The subject's common name ("" when none or not a certificate).
std::string CommonNameOf(const std::string& der);
// The subject alternative names as "DNS:localhost", "IP:127.0.0.1".
std::vector<std::string> AltNamesOf(const std::string& der);
// PEM text of a DER certificate and back (first certificate of the text).
std::string PemOf(const std::string& der);
std::string FirstCertificateOfPem(const std::string& text);
