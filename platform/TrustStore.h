#pragma once
// The two places where this machine keeps trusted root certificates:
//  - the machine store: the system CA folder, turned into the system bundle by
//    update-ca-certificates; only root may add to it;
//  - the user store: the user's NSS database (what Chromium and other NSS
//    programs read), reached through certutil.
// Certificates are handed in and compared as DER bytes. External programs run
// from argument vectors, never through a shell.
//
// Threads: a TTrustStore holds only its configuration; calls on one store are
// not serialised against other processes using the same folder or database.
#include <stdexcept>
#include <string>
#include <vector>

// Where the stores live and which programs maintain them. The defaults are the
// real system; tests point every field somewhere harmless.
struct TTrustStoreConfig {
  // The system CA folder; files ending in ".crt" there hold PEM certificates.
  std::string MachineFolder = "/usr/local/share/ca-certificates/";
  // Run after a certificate was written to MachineFolder.
  std::vector<std::string> MachineUpdateCommand = {"update-ca-certificates"};
  // The machine store refuses additions unless the process runs as root.
  bool MachineNeedsRoot = true;
  // The NSS database folder; empty means $HOME/.pki/nssdb.
  std::string UserDatabase;
  // The NSS tool (looked up in PATH unless it holds a "/").
  std::string Certutil = "certutil";
};

enum class TTrustStoreAccess { LocalMachine, CurrentUser };

// A store could not be read or refused an addition; the text says why.
class ETrustStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TTrustStore {
 public:
  TTrustStore(TTrustStoreAccess access, TTrustStoreConfig config);

  TTrustStoreAccess Access() const { return FAccess; }
  // The NSS database folder this store uses (user store), with no "sql:" prefix.
  std::string UserDatabaseFolder() const;

  // True when the store trusts exactly this certificate (DER). A store that does
  // not exist yet holds nothing. In the user store only an entry trusted as an
  // issuer of server certificates counts. Throws ETrustStoreError when the
  // store cannot be read.
  bool Contains(const std::string& der) const;

  // Adds the certificate (DER) as a trusted root under a name derived from
  // `label` and the certificate's fingerprint. The user database is created
  // (empty password) when missing. Throws ETrustStoreError, leaving the store
  // as it was, when the addition fails.
  void Add(const std::string& der, const std::string& label) const;

 private:
  bool MachineContains(const std::string& der) const;
  bool UserContains(const std::string& der) const;
  void MachineAdd(const std::string& der, const std::string& label) const;
  void UserAdd(const std::string& der, const std::string& label) const;

  TTrustStoreAccess FAccess;
  TTrustStoreConfig FConfig;
};

// PEM form ("-----BEGIN CERTIFICATE-----", 64-column Base64) of a DER certificate.
std::string CertificateDerToPem(const std::string& der);
// Every certificate of a PEM text, as DER, in order; other blocks are skipped.
std::vector<std::string> CertificatesFromPem(const std::string& pem);
