#include "certs/ServerCertificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "certs/CertificateGenerator.h"
#include "common/Convert.h"
#include "common/Paths.h"
#include "common/SystemError.h"
#include "platform/AtomicFile.h"
#include "platform/SharedFolder.h"

namespace {
// Indexed by the numeric value of TCertItem, so the rows must keep the order of that enum.
const TCertItemInfo kItems[] = {
    {"RC_HTTPS_CA_CERT", "CertCAFile", "ca.cer", false},
    {"RC_HTTPS_CERT", "CertLocalhostFile", "localhost.cer", false},
    {"RC_HTTPS_CERT_NOLOCALHOST", "CertNoLocalhostFile", "127.0.0.1.cer", false},
    {"RC_HTTPS_CERT_KEY", "CertKeyFile", "localhost.key", true},
    {"RC_HTTPS_CERT_ORV", "CertExternalFile", "external.cer", false},
    {"RC_HTTPS_CERT_KEY_ORV", "CertExternalKeyFile", "external.key", true},
};

// The items made per installation, in the order they are written: the CA
// certificate last, so a set interrupted while being written lacks it.
const TCertItem kLocalItems[] = {TCertItem::CertKey, TCertItem::Cert, TCertItem::CertNoLocalhost,
                                 TCertItem::CACert};

bool IsLocal(TCertItem item) {
  return item != TCertItem::CertORV && item != TCertItem::CertKeyORV;
}

std::size_t Index(TCertItem item) { return static_cast<std::size_t>(item); }
}  // namespace

const TCertItemInfo& CertItemInfo(TCertItem item) { return kItems[Index(item)]; }

TServerCertificateSet::TServerCertificateSet(std::string mainRoot, TConfigReader config)
    : FMainRoot(NormalizeFolder(mainRoot)), FConfig(std::move(config)) {}

TServerCertificateSet::~TServerCertificateSet() = default;

std::string TServerCertificateSet::CertFolder() const {
  // Asked again on each call, so a changed folder counts for the next FileOf, while items already
  // loaded stay as they are.
  std::string dir = FConfig(kCertDirSetting);
  if (dir.empty()) dir = kCertDirDefault;
  return ResolveFolder(FMainRoot, dir);
}

std::string TServerCertificateSet::ItemFile(TCertItem item, const std::string& folder) const {
  const TCertItemInfo& info = CertItemInfo(item);
  std::string name = FConfig(info.Setting);
  if (name.empty()) name = info.DefaultFile;
  return ResolveFileName(folder, name);
}

std::string TServerCertificateSet::FileOf(TCertItem item) const {
  return ItemFile(item, IsLocal(item) ? LocalFolder() : CertFolder());
}

void TServerCertificateSet::SetPersonalFolder(const std::string& folder) {
  FPersonalFolder = NormalizeFolder(folder);
}

namespace {
bool MayAccess(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// Why this account cannot keep the local set `files` in `folder`; "" when it
// can: its own folder, a set there that it may read (one an administrator
// provided), or a missing folder it may make.
std::string WhyNotThisAccounts(const std::string& folder, const std::vector<std::string>& files) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (st.st_uid == ::geteuid()) return "";
    bool readable = true;
    for (const std::string& f : files) readable = readable && MayAccess(f, R_OK);
    return readable ? "" : "it belongs to another account (" + AccountText(st.st_uid) + ")";
  }
  // Missing: it is made inside the nearest folder above it that exists.
  std::string above = folder;
  do {
    above = above.substr(0, above.find_last_of('/', above.size() - 2) + 1);
  } while (above.size() > 1 && ::stat(above.c_str(), &st) != 0);
  return MayAccess(above, W_OK | X_OK) ? "" : "this account may not make it in " + above;
}
}  // namespace

std::string TServerCertificateSet::LocalFolder() const {
  const std::string configured = CertFolder();
  const std::string setting = ExpandEnvVars(FConfig(kCertDirSetting));
  if (FPersonalFolder.empty() || configured == FPersonalFolder || (!setting.empty() && setting[0] == '/'))
    return configured;
  std::vector<std::string> files;
  for (TCertItem item : kLocalItems) files.push_back(ItemFile(item, configured));
  const std::string why = WhyNotThisAccounts(configured, files);
  if (why.empty()) return configured;
  if (FToldFolder != configured) {
    std::cerr << "QuilloraHttp: the certificate folder " << configured << " is not used: " << why
              << "; this account's local certificates are kept in " << FPersonalFolder << " instead"
              << std::endl;
    FToldFolder = configured;
  }
  return FPersonalFolder;
}

std::istream& TServerCertificateSet::Item(TCertItem item) {
  // A reference into FItems: LoadLocalSet fills the array itself, so `slot` is set once it
  // returns.
  auto& slot = FItems[Index(item)];
  if (!slot) {
    if (IsLocal(item)) {
      LoadLocalSet();
    } else {
      const std::string file = FileOf(item);
      if (!FileExists(file))
        throw std::runtime_error(std::string("The file \"") + file + "\" of " +
                                 CertItemInfo(item).ItemName + " does not exist");
      slot = std::make_unique<std::istringstream>(ReadWholeFile(file));
    }
  }
  // An earlier read to the end leaves state bits set, and seekg does nothing on a failed stream,
  // so clear must come first.
  slot->clear();
  slot->seekg(0);
  return *slot;
}

std::string TServerCertificateSet::Bytes(TCertItem item) {
  // Called only to load the slot; str() then returns the whole content whatever the read position.
  Item(item);
  return FItems[Index(item)]->str();
}

void TServerCertificateSet::WriteServerCertificate(std::ostream& cert, std::ostream& key) {
  TCertItem certItem = TCertItem::CertORV, keyItem = TCertItem::CertKeyORV;
  if (!IsFlagOn(FConfig("ExternalDNS"))) {
    // Must run before the Item calls below: a renewal replaces the stream objects in FItems, and
    // references taken earlier would dangle.
    RenewLocalSetIfDue();
    certItem = IsFlagOn(FConfig("NoLocalhost")) ? TCertItem::CertNoLocalhost : TCertItem::Cert;
    keyItem = TCertItem::CertKey;
  }
  // Both items are loaded before anything is written, so a missing file
  // leaves the two streams empty.
  std::istream& c = Item(certItem);
  std::istream& k = Item(keyItem);
  cert << c.rdbuf();
  key << k.rdbuf();
}

namespace {
// True when any certificate of the local set (bytes in kLocalItems order) is due.
bool LocalSetDue(const std::vector<std::string>& bytes, std::chrono::seconds margin) {
  // The key is skipped because it has no dates. With 397 days of validity and a margin of 30, a
  // set becomes due about 367 days after it was made.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (kLocalItems[i] != TCertItem::CertKey && CertificateExpiresWithin(bytes[i], margin))
      return true;
  return false;
}

// The same test without a margin; RenewIfDue uses it to decide whether a failed renewal can be
// tolerated.
bool LocalSetExpired(const std::vector<std::string>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (kLocalItems[i] != TCertItem::CertKey && CertificateExpired(bytes[i])) return true;
  return false;
}

// The items of a generated set in kLocalItems order.
std::vector<std::string> InOrder(TGeneratedLocalSet made) {
  std::vector<std::string> out;
  for (TCertItem item : kLocalItems) {
    switch (item) {
      case TCertItem::CertKey: out.push_back(std::move(made.Key)); break;
      case TCertItem::Cert: out.push_back(std::move(made.Cert)); break;
      case TCertItem::CertNoLocalhost: out.push_back(std::move(made.CertNoLocalhost)); break;
      // CACert is the one remaining value in kLocalItems, so the default branch stands for it.
      default: out.push_back(std::move(made.CACert)); break;
    }
  }
  return out;
}

// Writes the whole set or, when any file fails, none of it: every item goes to
// a file beside its target first, and only then are they renamed into place.
void WriteLocalFiles(const std::vector<std::string>& files, const std::vector<std::string>& bytes) {
  std::vector<std::string> staged;
  try {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string folder = ExtractFilePath(files[i]);
      // The set holds a private key: its folder is the user's alone.
      if (!folder.empty() && !DirectoryExists(folder) && !ForcePrivateFolders(folder))
        throw std::runtime_error("Cannot create the folder \"" + folder + "\": " + SystemErrorText(errno));
      WriteFileAtomically(files[i] + ".new", bytes[i], CertItemInfo(kLocalItems[i]).Secret ? 0600 : 0644);
      staged.push_back(files[i] + ".new");
    }
  } catch (...) {
    for (const auto& f : staged) std::remove(f.c_str());
    throw;
  }
  // The CA certificate comes last, so a set interrupted here lacks it.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (std::rename(staged[i].c_str(), files[i].c_str()) != 0)
      throw std::runtime_error("Cannot replace \"" + files[i] + "\"");
}
}  // namespace

void TServerCertificateSet::RenewLocalSet(const std::vector<std::string>& files,
                                          std::vector<std::string>& bytes) {
  // Generating and writing can both throw; no member changes until they have succeeded, so a
  // failure leaves the loaded set in use.
  std::vector<std::string> made = InOrder(GenerateLocalCertificateSet());
  WriteLocalFiles(files, made);
  // `bytes` is empty when the first set is made and there is no old CA to record. Otherwise the
  // old certificate has to be saved here, before the assignment below overwrites it.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (kLocalItems[i] == TCertItem::CACert && !bytes.empty()) FReplacedCA.push_back(bytes[i]);
  bytes = std::move(made);
  for (std::size_t i = 0; i < files.size(); ++i)
    FItems[Index(kLocalItems[i])] = std::make_unique<std::istringstream>(bytes[i]);
  FGenerated = true;
}

bool TServerCertificateSet::LoadLocalSet(std::chrono::seconds margin) {
  std::vector<std::string> files, missing;
  for (TCertItem item : kLocalItems) {
    files.push_back(FileOf(item));
    if (!FileExists(files.back())) missing.push_back(files.back());
  }
  std::vector<std::string> bytes;
  // No file at all means a first run, so a set is made; the result is false because nothing
  // existing was renewed.
  if (missing.size() == files.size()) {
    RenewLocalSet(files, bytes);
    return false;
  }
  // If only ca.cer is absent, for example, this throws instead of generating, which would
  // overwrite the other three files.
  if (!missing.empty()) {
    std::string text = "The server certificate set is incomplete; missing:";
    for (const auto& m : missing) text += " \"" + m + "\"";
    throw std::runtime_error(text);
  }
  // All files are read before a slot is filled, so a read that throws leaves FItems unchanged.
  for (const auto& f : files) bytes.push_back(ReadWholeFile(f));
  for (std::size_t i = 0; i < files.size(); ++i)
    FItems[Index(kLocalItems[i])] = std::make_unique<std::istringstream>(bytes[i]);
  // The slots already hold the set from disk, so it can be served when a renewal fails before the
  // set has expired.
  return RenewIfDue(files, bytes, margin);
}

bool TServerCertificateSet::RenewIfDue(const std::vector<std::string>& files,
                                       std::vector<std::string>& bytes, std::chrono::seconds margin) {
  if (!LocalSetDue(bytes, margin)) return false;
  try {
    // `bytes` is reassigned only after the files are written, so in the handler it still holds the
    // old set, whose expiry decides between rethrowing and carrying on.
    RenewLocalSet(files, bytes);
  } catch (const std::exception&) {
    // Still valid for a while: serve it and try again at the next check.
    if (LocalSetExpired(bytes)) throw;
    return false;
  }
  return true;
}

bool TServerCertificateSet::RenewLocalSetIfDue(std::chrono::seconds margin) {
  // The four local slots are filled together, so the CA slot alone tells whether the set is
  // loaded.
  if (!FItems[Index(TCertItem::CACert)]) return LoadLocalSet(margin);
  std::vector<std::string> files, bytes;
  for (TCertItem item : kLocalItems) {
    // Names follow the current settings while the bytes come from memory, so a renewal writes to
    // wherever the settings point now.
    files.push_back(FileOf(item));
    bytes.push_back(FItems[Index(item)]->str());
  }
  return RenewIfDue(files, bytes, margin);
}

std::vector<std::string> TServerCertificateSet::TakeReplacedCACertificates() {
  // Moves the list out and leaves an empty one, so each replaced certificate is handed over once.
  return std::exchange(FReplacedCA, {});
}
