#pragma once
// The two places where this machine keeps trusted root certificates:
//  - the machine store: the system CA folder, turned into the system bundle by
//    update-ca-certificates; only root may add to it;
//  - the user store: the user's NSS database (what Chromium and other NSS
//    programs read), reached through certutil;
//  - each Firefox profile's own NSS database (Firefox reads neither of the
//    others), reached the same way.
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
  // The user's home folder; empty means $HOME (or the password database's).
  std::string Home;
  // The user's configuration folder; empty means $XDG_CONFIG_HOME when that
  // is an absolute path and Home was not given, else Home/.config.
  std::string ConfigHome;
  // The NSS database folder; empty means Home/.pki/nssdb.
  std::string UserDatabase;
  // The NSS tool (looked up in PATH unless it holds a "/").
  std::string Certutil = "certutil";
};

enum class TTrustStoreAccess { LocalMachine, CurrentUser, FirefoxProfile };

// A store could not be read or refused an addition; the text says why.
class ETrustStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TTrustStore {
 public:
  // The machine's or the user's store.
  TTrustStore(TTrustStoreAccess access, TTrustStoreConfig config);
  // The NSS database of the Firefox profile in `profileFolder`.
  static TTrustStore FirefoxProfile(const std::string& profileFolder, TTrustStoreConfig config);

  TTrustStoreAccess Access() const { return FAccess; }
  // The NSS database folder this store uses (user store or profile), with no
  // "sql:" prefix.
  std::string UserDatabaseFolder() const;
  // Which store this is, for reports: its kind and folder.
  std::string Describe() const;

  // True when the store trusts exactly this certificate (DER). A store that does
  // not exist yet holds nothing. In the user store only an entry trusted as an
  // issuer of server certificates counts. Throws ETrustStoreError when the
  // store cannot be read.
  bool Contains(const std::string& der) const;

  // Adds the certificate (DER) as a trusted root under a name derived from
  // `label` and the certificate's fingerprint. The user database is created
  // (empty password) when missing; a profile's never is (Firefox makes it).
  // Throws ETrustStoreError, leaving the store as it was, when the addition fails.
  void Add(const std::string& der, const std::string& label) const;

  // Removes what Add(der, label) put there: machine files and NSS entries named
  // from `label` that hold exactly this certificate; entries of the same
  // certificate under other names are someone else's and stay. Returns whether
  // anything was removed. Throws ETrustStoreError when the store cannot be
  // read or changed (the machine store: unless root).
  bool Remove(const std::string& der, const std::string& label) const;

 private:
  bool MachineContains(const std::string& der) const;
  bool UserContains(const std::string& der) const;
  void MachineAdd(const std::string& der, const std::string& label) const;
  void UserAdd(const std::string& der, const std::string& label) const;
  bool MachineRemove(const std::string& der, const std::string& label) const;
  bool UserRemove(const std::string& der, const std::string& label) const;
  void CheckRoot(const std::string& what) const;

  TTrustStoreAccess FAccess;
  TTrustStoreConfig FConfig;
  std::string FProfileFolder;  // FirefoxProfile only
};

// The name the stores give the certificate added under `label`: the label and
// a short digest of the certificate ("Quillora HTTP Local Server CA
// 1f2e3d4c5b6a7988"), the name the user finds in the browsers' lists.
std::string TrustStoreName(const std::string& der, const std::string& label);

// The user's home folder per the configuration. Throws ETrustStoreError when
// it is not known.
std::string TrustStoreHome(const TTrustStoreConfig& config);

// The user's configuration folder per the configuration (see ConfigHome).
// Throws ETrustStoreError when the home folder is needed and not known.
std::string TrustStoreConfigHome(const TTrustStoreConfig& config);

// The folders where Firefox keeps its profiles and profiles.ini: the XDG one
// that current Firefox (Debian's firefox-esr too) makes on a fresh home,
// ~/.mozilla/firefox of older ones, and the snap's and the flatpak's, each
// in both forms. In this order; whether they exist is not checked.
std::vector<std::string> FirefoxProfileRoots(const TTrustStoreConfig& config);

// The Firefox profile folders of the user that hold an NSS database
// (cert9.db): every folder directly below a root of FirefoxProfileRoots and
// every profile a root's profiles.ini names (relative to that root, or
// absolute with IsRelative=0). Each folder once, in a stable order.
std::vector<std::string> FirefoxProfileFolders(const TTrustStoreConfig& config);
