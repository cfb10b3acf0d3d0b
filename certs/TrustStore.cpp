#include "certs/TrustStore.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "certs/Pem.h"
#include "common/Text.h"
#include "platform/AtomicFile.h"
#include "platform/RunProgram.h"

namespace fs = std::filesystem;

namespace {

// A short stable digest of the certificate, so that its file and nickname are
// unique per certificate (a name, not a security check: lookups compare DER).
std::string ShortDigest(const std::string& der) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : der) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen hexadecimal digits and the terminating NUL; zero padding keeps the width fixed. Names
  // already in the stores contain this text, so a different calculation would stop Remove from
  // finding them.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The label with everything but letters, digits, "-" and "." made "_".
std::string FileNamePart(const std::string& label) {
  std::string out;
  for (char c : label) {
    // Slashes are replaced too, so a label cannot lead into another folder. Each byte is judged
    // alone: "My CA/1" becomes "My_CA_1", and a two-byte UTF-8 letter becomes two underscores.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    out += keep ? c : '_';
  }
  return out.empty() ? "certificate" : out;
}

// The first non-empty line of a program's complaint, for the error's text.
std::string Complaint(const TProgramResult& r) {
  for (const std::string* text : {&r.Err, &r.Out})
    for (std::string_view line : SplitLines(*text)) {
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      if (!line.empty()) return std::string(line);
    }
  return "exit status " + std::to_string(r.ExitCode);
}

// The file MachineAdd writes for the certificate.
std::string MachineFileOf(const std::string& folder, const std::string& der, const std::string& label) {
  // The label "My CA" gives "My_CA-", the sixteen digits and ".crt". The extension matters:
  // MachineContains passes over files with another one.
  return (fs::path(folder) / (FileNamePart(label) + "-" + ShortDigest(der) + ".crt")).string();
}

// The nickname UserAdd gives the certificate.
std::string NicknameOf(const std::string& der, const std::string& label) {
  return label + " " + ShortDigest(der);
}

// Turns exceptions from RunProgram into ETrustStoreError. A non-zero exit code is not an exception
// here: it comes back in the result, and the caller has to check it.
TProgramResult Run(const std::vector<std::string>& argv) {
  try {
    return RunProgram(argv);
  } catch (const std::exception& e) {
    throw ETrustStoreError(e.what());
  }
}

// Listings of the tools end their lines with CR LF or LF.
constexpr std::string_view kLineBlanks = " \t\r";

// One row of `certutil -L`: the nickname and its trust flags ("C,," and such).
struct TNssEntry {
  std::string Nickname;
  std::string Trust;
};

// The rows of the listing below its two heading lines. The trust flags are the
// last blank-free word of a row; the nickname is everything before them.
std::vector<TNssEntry> ParseNssListing(const std::string& listing);

// The entries of the database `db` ("sql:folder") whose certificate is `der`.
std::vector<TNssEntry> EntriesHolding(const std::string& db, const std::string& der,
                                      const std::string& certutil) {
  const TProgramResult list = Run({certutil, "-L", "-d", db});
  if (list.ExitCode != 0) throw ETrustStoreError("certutil -L failed: " + Complaint(list));
  std::vector<TNssEntry> out;
  for (const auto& entry : ParseNssListing(list.Out)) {
    // The listing shows nicknames and flags but no certificate bytes, so each entry is exported as
    // PEM by its nickname and compared as DER. This costs one more certutil run per entry.
    const TProgramResult pem = Run({certutil, "-L", "-d", db, "-a", "-n", entry.Nickname});
    if (pem.ExitCode != 0) continue;  // removed meanwhile
    for (const auto& c : CertificatesFromPem(pem.Out))
      if (c == der) {
        // The export for one nickname may hold several certificates; stopping at the first match
        // reports the entry once.
        out.push_back(entry);
        break;
      }
  }
  return out;
}

std::vector<TNssEntry> ParseNssListing(const std::string& listing) {
  std::vector<TNssEntry> out;
  for (const std::string_view raw : SplitLines(listing)) {
    const std::string line = Trim(raw, kLineBlanks);
    const std::size_t cut = line.find_last_of(" \t");
    if (cut == std::string::npos) continue;
    TNssEntry entry{Trim(line.substr(0, cut), kLineBlanks), line.substr(cut + 1)};
    if (entry.Trust.find(',') == std::string::npos) continue;  // a heading line
    if (entry.Nickname == "Certificate Nickname") continue;
    out.push_back(entry);
  }
  return out;
}
}  // namespace

std::string TrustStoreName(const std::string& der, const std::string& label) { return NicknameOf(der, label); }

std::string TrustStoreHome(const TTrustStoreConfig& config) {
  if (!config.Home.empty()) return config.Home;
  // An empty HOME counts as unset, and the password database is asked for the effective user
  // instead.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  throw ETrustStoreError("The user's home folder is not known");
}

TTrustStore::TTrustStore(TTrustStoreAccess access, TTrustStoreConfig config)
    : FAccess(access), FConfig(std::move(config)) {}

TTrustStore TTrustStore::FirefoxProfile(const std::string& profileFolder, TTrustStoreConfig config) {
  TTrustStore store(TTrustStoreAccess::FirefoxProfile, std::move(config));
  store.FProfileFolder = profileFolder;
  return store;
}

std::string TTrustStore::UserDatabaseFolder() const {
  // The profile's folder is taken before the configuration is looked at, so a configured
  // UserDatabase does not redirect a Firefox profile.
  if (FAccess == TTrustStoreAccess::FirefoxProfile) return FProfileFolder;
  if (!FConfig.UserDatabase.empty()) return FConfig.UserDatabase;
  return (fs::path(TrustStoreHome(FConfig)) / ".pki" / "nssdb").string();
}

std::string TTrustStore::Describe() const {
  switch (FAccess) {
    case TTrustStoreAccess::LocalMachine: return "machine store \"" + FConfig.MachineFolder + "\"";
    case TTrustStoreAccess::CurrentUser: break;
    case TTrustStoreAccess::FirefoxProfile: return "Firefox profile \"" + FProfileFolder + "\"";
  }
  // The text is meant for reports, so an unknown home folder only shortens it instead of throwing.
  try {
    return "user NSS database \"" + UserDatabaseFolder() + "\"";
  } catch (const ETrustStoreError&) {
    return "user NSS database";
  }
}

bool TTrustStore::Contains(const std::string& der) const {
  return FAccess == TTrustStoreAccess::LocalMachine ? MachineContains(der) : UserContains(der);
}

void TTrustStore::Add(const std::string& der, const std::string& label) const {
  if (FAccess == TTrustStoreAccess::LocalMachine) MachineAdd(der, label);
  else UserAdd(der, label);
}

bool TTrustStore::Remove(const std::string& der, const std::string& label) const {
  return FAccess == TTrustStoreAccess::LocalMachine ? MachineRemove(der, label) : UserRemove(der, label);
}

void TTrustStore::CheckRoot(const std::string& what) const {
  if (FConfig.MachineNeedsRoot && ::geteuid() != 0)
    throw ETrustStoreError("Permission denied: only root may " + what + " certificates in \"" +
                           FConfig.MachineFolder + "\"");
}

// Searches by content, not by name: a certificate counts wherever it lies below the folder, under
// any label and also inside a file holding several. MachineRemove is narrower and looks only at
// the file named from the label.
bool TTrustStore::MachineContains(const std::string& der) const {
  std::error_code ec;
  if (!fs::is_directory(FConfig.MachineFolder, ec)) return false;
  // update-ca-certificates takes every *.crt below the folder, sub-folders too.
  for (auto it = fs::recursive_directory_iterator(FConfig.MachineFolder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".crt") continue;
    std::string text;
    try {
      text = ReadWholeFile(it->path().string());
    } catch (const std::exception& e) {
      // A file that cannot be read ends the search with an error, since false would claim that the
      // certificate is not there.
      throw ETrustStoreError(e.what());
    }
    for (const auto& c : CertificatesFromPem(text))
      if (c == der) return true;
  }
  // The loop also ends when the walk itself fails. Without this test an unreadable folder would
  // look like one that lacks the certificate.
  if (ec) throw ETrustStoreError("Cannot read \"" + FConfig.MachineFolder + "\": " + ec.message());
  return false;
}

// The file has to be in place before the update command runs, as the command builds the bundle
// from the folder. If the command cannot be started or reports failure, the file is deleted again
// before the error is thrown.
void TTrustStore::MachineAdd(const std::string& der, const std::string& label) const {
  CheckRoot("add");
  std::error_code ec;
  fs::create_directories(FConfig.MachineFolder, ec);
  if (ec) throw ETrustStoreError("Cannot create \"" + FConfig.MachineFolder + "\": " + ec.message());
  const std::string file = MachineFileOf(FConfig.MachineFolder, der, label);
  try {
    WriteFileAtomically(file, CertificateDerToPem(der), 0644);
  } catch (const std::exception& e) {
    throw ETrustStoreError(e.what());
  }
  // With no update command configured, writing the file is the whole addition.
  if (FConfig.MachineUpdateCommand.empty()) return;
  TProgramResult r;
  try {
    r = RunProgram(FConfig.MachineUpdateCommand);
  } catch (const std::exception& e) {
    ::unlink(file.c_str());
    throw ETrustStoreError(e.what());
  }
  if (r.ExitCode != 0) {
    // Not in the system bundle, so not trusted: the folder must not claim it is.
    ::unlink(file.c_str());
    throw ETrustStoreError(FConfig.MachineUpdateCommand[0] + " failed: " + Complaint(r));
  }
}

bool TTrustStore::UserContains(const std::string& der) const {
  const std::string folder = UserDatabaseFolder();
  std::error_code ec;
  // cert9.db is the file of an NSS database in the "sql:" format; without it there is nothing to
  // list, and certutil is not run.
  if (!fs::exists(fs::path(folder) / "cert9.db", ec)) return false;
  for (const auto& entry : EntriesHolding("sql:" + folder, der, FConfig.Certutil)) {
    // Only a root trusted for TLS server certificates makes browsers accept ours.
    const std::string ssl = entry.Trust.substr(0, entry.Trust.find(','));
    // Only the first field, the one for TLS, is examined, and case matters. "C,," and "CT,," count
    // as trusted; ",C," has an empty first field and does not, nor does "c,,", which marks a valid
    // authority without trust.
    if (ssl.find('C') != std::string::npos) return true;
  }
  return false;
}

// Makes sure a database exists, puts the DER bytes into a temporary file beside it, and has
// certutil import that file. The file is deleted on success, on a failed import and when certutil
// cannot be started.
void TTrustStore::UserAdd(const std::string& der, const std::string& label) const {
  const std::string folder = UserDatabaseFolder();
  const std::string db = "sql:" + folder;
  std::error_code ec;
  if (!fs::exists(fs::path(folder) / "cert9.db", ec)) {
    if (FAccess == TTrustStoreAccess::FirefoxProfile)
      throw ETrustStoreError("No certificate database in \"" + folder + "\"");
    fs::create_directories(folder, ec);
    if (ec) throw ETrustStoreError("Cannot create \"" + folder + "\": " + ec.message());
    ::chmod(folder.c_str(), 0700);
    // Without --empty-password certutil would ask for a password, and nobody is there to answer.
    const TProgramResult r = Run({FConfig.Certutil, "-N", "-d", db, "--empty-password"});
    if (r.ExitCode != 0) throw ETrustStoreError("certutil -N failed: " + Complaint(r));
  }
  // certutil reads the certificate from a file; a private one, removed after.
  const std::string file =
      (fs::path(folder) / (".import-" + ShortDigest(der) + "-" + std::to_string(::getpid()) + ".der"))
          .string();
  try {
    // The process id in the name keeps two processes that add the same certificate from sharing
    // one import file.
    WriteFileAtomically(file, der, 0600);
  } catch (const std::exception& e) {
    throw ETrustStoreError(e.what());
  }
  const std::string nickname = NicknameOf(der, label);
  TProgramResult r;
  try {
    // "C,," trusts the certificate as an issuer of TLS server certificates and leaves the e-mail
    // and code signing fields empty. UserContains looks for this very C.
    r = Run({FConfig.Certutil, "-A", "-d", db, "-n", nickname, "-t", "C,,", "-i", file});
  } catch (...) {
    ::unlink(file.c_str());
    throw;
  }
  ::unlink(file.c_str());
  if (r.ExitCode != 0) throw ETrustStoreError("certutil -A failed: " + Complaint(r));
}

// Computes the one file name that MachineAdd would have used and does not search the folder. The
// file is deleted only if it holds exactly one certificate and that one equals the given bytes.
bool TTrustStore::MachineRemove(const std::string& der, const std::string& label) const {
  const std::string file = MachineFileOf(FConfig.MachineFolder, der, label);
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  std::string text;
  try {
    text = ReadWholeFile(file);
  } catch (const std::exception& e) {
    throw ETrustStoreError(e.what());
  }
  const auto held = CertificatesFromPem(text);
  if (held.size() != 1 || held[0] != der) return false;  // not the file we wrote
  // Root is demanded only once there is something to delete, so an ordinary user gets false, not
  // an error, when the file is absent or holds something else.
  CheckRoot("remove");
  // remove returns false without an error when the file has vanished meanwhile; that passes as
  // removed, and the bundle is still rebuilt.
  if (!fs::remove(file, ec) && ec)
    throw ETrustStoreError("Cannot remove \"" + file + "\": " + ec.message());
  if (FConfig.MachineUpdateCommand.empty()) return true;
  const TProgramResult r = Run(FConfig.MachineUpdateCommand);
  if (r.ExitCode != 0)
    throw ETrustStoreError(FConfig.MachineUpdateCommand[0] + " failed: " + Complaint(r));
  return true;
}

bool TTrustStore::UserRemove(const std::string& der, const std::string& label) const {
  const std::string folder = UserDatabaseFolder();
  std::error_code ec;
  if (!fs::exists(fs::path(folder) / "cert9.db", ec)) return false;
  const std::string db = "sql:" + folder;
  const std::string ours = NicknameOf(der, label);
  bool removed = false;
  for (const auto& entry : EntriesHolding(db, der, FConfig.Certutil)) {
    // Both the bytes and the nickname must match. The trust flags are not consulted, so our entry
    // is removed even if its trust was changed after the addition.
    if (entry.Nickname != ours) continue;
    const TProgramResult r = Run({FConfig.Certutil, "-D", "-d", db, "-n", entry.Nickname});
    if (r.ExitCode != 0) throw ETrustStoreError("certutil -D failed: " + Complaint(r));
    removed = true;
  }
  return removed;
}

std::string TrustStoreConfigHome(const TTrustStoreConfig& config) {
  if (!config.ConfigHome.empty()) return config.ConfigHome;
  // The XDG rule: a relative $XDG_CONFIG_HOME is ignored. A home given in the
  // configuration (tests, another user's folder) is not the environment's.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); config.Home.empty() && x && *x == '/') return x;
  return (fs::path(TrustStoreHome(config)) / ".config").string();
}

std::vector<std::string> FirefoxProfileRoots(const TTrustStoreConfig& config) {
  const fs::path home = TrustStoreHome(config);
  const fs::path snap = home / "snap/firefox/common";
  const fs::path flatpak = home / ".var/app/org.mozilla.firefox";
  return {(fs::path(TrustStoreConfigHome(config)) / "mozilla/firefox").string(),
          (home / ".mozilla/firefox").string(),
          (snap / ".config/mozilla/firefox").string(),
          (snap / ".mozilla/firefox").string(),
          (flatpak / "config/mozilla/firefox").string(),
          (flatpak / ".mozilla/firefox").string()};
}

namespace {
// The profile folders a profiles.ini names: each [Profile...] section's Path,
// taken inside `root` unless IsRelative=0 makes it absolute.
std::vector<fs::path> ProfilesNamedIn(const fs::path& root) {
  std::string ini;
  try {
    ini = ReadWholeFile((root / "profiles.ini").string());
  } catch (const std::exception&) {
    return {};
  }
  std::vector<fs::path> out;
  std::string path;
  bool relative = true;
  bool inProfile = false;
  auto flush = [&] {
    if (inProfile && !path.empty())
      out.push_back(relative || !fs::path(path).is_absolute() ? root / path : fs::path(path));
    path.clear();
    relative = true;
  };
  for (const std::string_view raw : SplitLines(ini)) {
    const std::string line = Trim(raw, kLineBlanks);
    if (!line.empty() && line[0] == '[') {
      flush();
      inProfile = line.rfind("[Profile", 0) == 0;
    } else if (line.rfind("Path=", 0) == 0) {
      path = line.substr(5);
    } else if (line.rfind("IsRelative=", 0) == 0) {
      relative = line.substr(11) != "0";
    }
  }
  flush();
  return out;
}
}  // namespace

std::vector<std::string> FirefoxProfileFolders(const TTrustStoreConfig& config) {
  std::vector<std::string> out;
  std::vector<fs::path> seen;
  auto consider = [&](const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / "cert9.db", ec)) return;
    const fs::path canonical = fs::weakly_canonical(folder, ec);
    for (const auto& s : seen)
      if (s == canonical) return;
    seen.push_back(canonical);
    out.push_back(folder.string());
  };
  for (const std::string& rootName : FirefoxProfileRoots(config)) {
    const fs::path root = rootName;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> children;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) children.push_back(it->path());
    std::sort(children.begin(), children.end());
    for (const auto& c : children) consider(c);
    // A profile may live in a sub-folder or elsewhere; profiles.ini knows.
    for (const auto& named : ProfilesNamedIn(root)) consider(named);
  }
  return out;
}
