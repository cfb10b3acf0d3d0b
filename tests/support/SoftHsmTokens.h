#pragma once
// SoftHSM2 tokens made by a test, in a folder of its own: softhsm2.conf and
// the token store there, SOFTHSM2_CONF pointing at it for this process and
// the programs it starts. Keys are generated on the token (never
// extractable); their certificates are issued by a test CA made with openssl
// from the public key read back, and written to the token beside the key
// (same CKA_ID). Also the tests' own forwarding module (tests/modules/
// pkcs11_forward.c), which adds a PIN counter, a pinpad and removal.
#include <string>

#include "support/PdfFixtures.h"
#include "support/TestHttp.h"

class TSoftHsm {
 public:
  // Letters a signed document's hex or a log's numbers never hold by chance.
  static constexpr const char* kPin = "kq7Zpin4x";
  static constexpr const char* kSoPin = "5678";

  // Makes the folder's softhsm2.conf, token store and CA (CN=Token Test CA);
  // sets SOFTHSM2_CONF for this process.
  explicit TSoftHsm(const TTempDir& dir);

  static std::string Library();        // SoftHSM2's PKCS#11 module
  static std::string ForwardModule();  // the tests' forwarding module
  std::string Conf() const { return FFolder + "softhsm2.conf"; }
  std::string CaFile() const { return FFolder + "ca.pem"; }
  const std::string& Folder() const { return FFolder; }

  // A new initialised token; "" on success, else what the tool said.
  std::string MakeToken(const std::string& label, const std::string& pin = kPin);
  std::string DeleteToken(const std::string& label);
  // A key pair generated on the token (`keyType` as pkcs11-tool takes it:
  // "rsa:2048", "EC:prime256v1", "EC:secp384r1") with the id `idHex`, and a
  // certificate for its public key with the subject CN=`commonName` and the
  // extension lines `extensions` (openssl -extfile). `pss`: the certificate
  // names its RSA key as RSASSA-PSS. "" on success.
  std::string AddKey(const std::string& label, const std::string& idHex, const std::string& keyType,
                     const std::string& commonName,
                     const std::string& extensions = "keyUsage=critical,digitalSignature,nonRepudiation\n",
                     bool pss = false);
  // A certificate without a key on the token (the CA's own, say).
  std::string AddCertificate(const std::string& label, const std::string& idHex, const std::string& pemFile);
  // The PEM file of the certificate AddKey made for `idHex` on `label`.
  std::string CertificateFile(const std::string& label, const std::string& idHex) const;

 private:
  TRun Tool(const std::string& label, const std::string& args) const;

  std::string FFolder;
};
