/*
 * Maps each server certificate item to a file and hands out its bytes as an in-memory stream, read
 * on first use and kept from then on. Loading goes through Item: the external certificate and key
 * are read one at a time and must exist, while the four local items come from LoadLocalSet, which
 * reads, or generates and writes, all of them together. WriteServerCertificate picks the
 * certificate and key the settings call for. File names are worked out from the settings through
 * FConfig at the moment of loading.
 */
#include "bridge/ServerCertificates.h"

#include <stdexcept>
#include <vector>

#include "bridge/CertificateGenerator.h"
#include "common/Convert.h"
#include "common/Paths.h"
#include "platform/AtomicFile.h"
#include "server/HTTPServerBase.h"

namespace {
// Index turns the enumerator into a row number, so the rows must stay in the order of TCertItem.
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

// The reader keeps a reference to the server, so the server must outlive this set.
TServerCertificateSet::TServerCertificateSet(const THTTPServerBase& server)
    : TServerCertificateSet(server.MainRoot(),
                            [&server](const std::string& key) { return server.GetConfig(key); }) {}

TServerCertificateSet::~TServerCertificateSet() = default;

std::string TServerCertificateSet::CertFolder() const {
  std::string dir = FConfig(kCertDirSetting);
  if (dir.empty()) dir = kCertDirDefault;
  return ResolveFolder(FMainRoot, dir);
}

std::string TServerCertificateSet::FileOf(TCertItem item) const {
  const TCertItemInfo& info = CertItemInfo(item);
  std::string name = FConfig(info.Setting);
  if (name.empty()) name = info.DefaultFile;
  return ResolveFileName(CertFolder(), name);
}

std::istream& TServerCertificateSet::Item(TCertItem item) {
  // Held by reference, so the slot is seen as filled here once LoadLocalSet has stored the whole
  // local set.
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
  // Earlier readers share this stream and may have left it at its end; clear comes first because
  // seekg does nothing while the fail bit is set.
  slot->clear();
  slot->seekg(0);
  return *slot;
}

std::string TServerCertificateSet::Bytes(TCertItem item) {
  Item(item);
  return FItems[Index(item)]->str();
}

void TServerCertificateSet::WriteServerCertificate(std::ostream& cert, std::ostream& key) {
  TCertItem certItem = TCertItem::CertORV, keyItem = TCertItem::CertKeyORV;
  // ExternalDNS wins over NoLocalhost; with it off, either local certificate goes out with the
  // same key, CertKey.
  if (!IsFlagOn(FConfig("ExternalDNS"))) {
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

void TServerCertificateSet::LoadLocalSet() {
  std::vector<std::string> files, missing;
  for (TCertItem item : kLocalItems) {
    files.push_back(FileOf(item));
    if (!FileExists(files.back())) missing.push_back(files.back());
  }

  std::vector<std::string> bytes;
  // With all four files missing a new set is made; with one to three missing the call throws
  // instead of overwriting those that are left.
  bool generate = missing.size() == files.size();
  if (!generate && !missing.empty()) {
    std::string text = "The server certificate set is incomplete; missing:";
    for (const auto& m : missing) text += " \"" + m + "\"";
    throw std::runtime_error(text);
  }
  if (!generate) {
    for (const auto& f : files) bytes.push_back(ReadWholeFile(f));
    // Its CA key is gone, so an expired set cannot be renewed, only replaced.
    for (std::size_t i = 0; i < files.size(); ++i)
      if (kLocalItems[i] != TCertItem::CertKey && CertificateExpired(bytes[i])) generate = true;
  }
  if (generate) {
    const TGeneratedLocalSet made = GenerateLocalCertificateSet();
    bytes.clear();
    // Follows the order of files, so bytes[i] belongs to files[i].
    for (TCertItem item : kLocalItems) {
      switch (item) {
        case TCertItem::CertKey: bytes.push_back(made.Key); break;
        case TCertItem::Cert: bytes.push_back(made.Cert); break;
        case TCertItem::CertNoLocalhost: bytes.push_back(made.CertNoLocalhost); break;
        default: bytes.push_back(made.CACert); break;
      }
    }
    // FItems is filled only after the last write, so a failure here leaves the local slots empty
    // and the next request for one starts over from the files on disk.
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string folder = ExtractFilePath(files[i]);
      if (!folder.empty() && !DirectoryExists(folder) && !ForceFolders(folder))
        throw std::runtime_error("Cannot create the folder \"" + folder + "\"");
      WriteFileAtomically(files[i], bytes[i], CertItemInfo(kLocalItems[i]).Secret ? 0600 : 0644);
    }
    FGenerated = true;
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    FItems[Index(kLocalItems[i])] = std::make_unique<std::istringstream>(std::move(bytes[i]));
}
