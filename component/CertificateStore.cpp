/*
 * Keeps managed certificates as pairs of PEM files in one folder, named after a digest of the
 * certificate. Install opens a PKCS#12 file, checks that key and certificate belong together,
 * encodes both and writes them as a pair. Entries reads the folder afresh for each operation, so
 * the disk is the only list. The public operations take FLock around their work on the folder,
 * while Entries and Remove expect it to be held already.
 */
#include "component/CertificateStore.h"

#include <algorithm>
#include <filesystem>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "common/Paths.h"
#include "component/ErrorCodes.h"
#include "component/Files.h"
#include "component/Profile.h"

namespace {
// Folder and files are accessible to their owner only, as they hold private keys.
constexpr mode_t kFolderMode = S_IRWXU;
constexpr mode_t kFileMode = S_IRUSR | S_IWUSR;

// Owns what PKCS12_parse hands out.
struct TParsed {
  // The null defaults matter: the destructor runs even when parsing filled nothing in, and the
  // OpenSSL free functions accept null.
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  STACK_OF(X509)* Chain = nullptr;
  ~TParsed() {
    EVP_PKEY_free(Key);
    X509_free(Cert);
    sk_X509_pop_free(Chain, X509_free);
  }
};

TStoreResult Refuse(int code, std::string message) {
  // OpenSSL queues errors per thread; leftovers could be mistaken for the failure of a later call.
  ERR_clear_error();
  return TStoreResult{false, code, std::move(message)};
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of the data, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(n > 0 ? n : 0));
}

TqlxBytes Bytes(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }

std::string EntryId(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), digest, &n);
  static const char* hex = "0123456789abcdef";
  std::string id;
  // The first 16 digest bytes give 32 hex digits; a byte 0xA3 becomes "a3". The same certificate
  // gets the same id, so installing it again overwrites its own files.
  for (unsigned int i = 0; i < n && i < 16; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 15];
  }
  return id;
}

bool PasswordOpensMac(PKCS12* p12, const std::string& password) {
  // Without a MAC there is nothing to check yet, and PKCS12_parse decides.
  if (!PKCS12_mac_present(p12)) return true;
  // PKCS#12 writers encode an empty password either as absent or as a zero-length string, and the
  // two give different MACs, so both are tried.
  if (password.empty())
    return PKCS12_verify_mac(p12, nullptr, 0) == 1 || PKCS12_verify_mac(p12, "", 0) == 1;
  return PKCS12_verify_mac(p12, password.c_str(), int(password.size())) == 1;
}
}  // namespace

TManagedCertificateStore::TManagedCertificateStore(std::string folder)
    : FFolder(NormalizeFolder(folder)) {}

TStoreResult TManagedCertificateStore::Install(const std::string& p12File,
                                               const std::string& password) {
  TqlxBytes file;
  try {
    file = ReadFileBytes(p12File);
  } catch (const EOleException&) {
    return Refuse(qeFileNotReadable, "The certificate file " + p12File + " cannot be read");
  }
  const unsigned char* p = file.data();
  // d2i_PKCS12 advances the pointer it is given, hence the separate `p`.
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(file.size()));
  if (!p12)
    return Refuse(qeNotACertificateFile, "The file " + p12File + " is not a PKCS#12 certificate file");
  TParsed parsed;
  const bool macOk = PasswordOpensMac(p12, password);
  const bool parsedOk =
      macOk && PKCS12_parse(p12, password.c_str(), &parsed.Key, &parsed.Cert, &parsed.Chain) == 1;
  // Freed before the checks so that each return below is covered; `parsed` owns its results
  // independently.
  PKCS12_free(p12);
  if (!parsedOk) return Refuse(qeWrongPassword, "The password does not open the certificate file");
  if (!parsed.Key || !parsed.Cert || X509_check_private_key(parsed.Cert, parsed.Key) != 1)
    return Refuse(qeNotACertificateFile, "The certificate file holds no certificate with its private key");

  std::string certPem, keyPem;
  {
    BIO* bio = BIO_new(BIO_s_mem());
    bool ok = bio && PEM_write_bio_X509(bio, parsed.Cert) == 1;
    // Chain certificates follow the owner's own in the same PEM text. `ok` carries the first
    // failure through the remaining steps, so both BIOs are still freed.
    for (int i = 0; ok && parsed.Chain && i < sk_X509_num(parsed.Chain); ++i)
      ok = PEM_write_bio_X509(bio, sk_X509_value(parsed.Chain, i)) == 1;
    if (ok) certPem = BioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    // The key is encrypted under the password of the PKCS#12 file; with an empty password the
    // cipher is null and the PEM is unencrypted.
    const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
    ok = ok && bio &&
         PEM_write_bio_PKCS8PrivateKey(bio, parsed.Key, cipher, password.c_str(),
                                       int(password.size()), nullptr, nullptr) == 1;
    if (ok) keyPem = BioText(bio);
    BIO_free(bio);
    if (!ok) return Refuse(qeNotACertificateFile, "The certificate or its key cannot be encoded");
  }
  const std::string id = EntryId(parsed.Cert);
  const TBuiltinCertificate described(parsed.Cert, kManagedReaderName, id);

  // Held across removal and both writes, so List and Uninstall on this object never meet a
  // half-replaced entry.
  std::lock_guard<std::mutex> guard(FLock);
  try {
    MakeFolders(FFolder, kFolderMode);
    // A certificate of the same name but another id is replaced, which keeps names unique. Entries
    // returns a finished list, so removing files does not disturb the loop.
    for (const TEntry& e : Entries())
      if (e.Id != id && e.Certificate->CertificateName() == described.CertificateName()) Remove(e.Id);
    // The key first: an entry counts only once its certificate is there too.
    WriteFileBytes(FFolder + id + ".key", Bytes(keyPem), kFileMode);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    WriteFileBytes(FFolder + id + ".crt", Bytes(certPem), kFileMode);
  } catch (const EOleException& e) {
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    // Takes back whichever half of the pair was written.
    Remove(id);
    return Refuse(qeStoreNotWritable, std::string("The certificate store cannot be written: ") + e.what());
  }
  return TStoreResult{true, 0, "The certificate \"" + described.CertificateName() + "\" was installed"};
}

TStoreResult TManagedCertificateStore::Uninstall(const std::string& name) {
  std::lock_guard<std::mutex> guard(FLock);
  bool found = false;
  // Goes through the whole list, so every entry of that name is removed.
  for (const TEntry& e : Entries()) {
    if (e.Certificate->CertificateName() != name) continue;
    Remove(e.Id);
    found = true;
  }
  if (!found) return Refuse(qeCertificateNotFound, "No managed certificate is named \"" + name + "\"");
  return TStoreResult{true, 0, ""};
}

std::vector<std::shared_ptr<TBuiltinCertificate>> TManagedCertificateStore::List() {
  std::lock_guard<std::mutex> guard(FLock);
  std::vector<std::shared_ptr<TBuiltinCertificate>> out;
  for (TEntry& e : Entries()) out.push_back(std::move(e.Certificate));
  return out;
}

// Call with FLock held; it does not lock, because std::mutex cannot be locked twice by one thread.
std::vector<TManagedCertificateStore::TEntry> TManagedCertificateStore::Entries() {
  std::vector<TEntry> entries;
  std::error_code ec;
  // With `ec`, a folder that does not exist yet gives an empty list instead of an exception.
  for (const auto& item : std::filesystem::directory_iterator(FFolder, ec)) {
    const auto path = item.path();
    if (path.extension() != ".crt") continue;
    const std::string id = path.stem().string();
    if (!FileExists(FFolder + id + ".key")) continue;
    try {
      entries.push_back({id, LoadCertificateFile(path.string(), kManagedReaderName)});
    } catch (const EOleException&) {
      // A damaged entry is left out of the list rather than hiding the others.
    }
  }
  // Directory order is unspecified; sorting by name, then id, makes the list repeatable.
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    if (a.Certificate->CertificateName() != b.Certificate->CertificateName())
      return a.Certificate->CertificateName() < b.Certificate->CertificateName();
    return a.Id < b.Id;
  });
  ERR_clear_error();
  return entries;
}

void TManagedCertificateStore::Remove(const std::string& id) {
  std::error_code ec;
  // The certificate goes first, the reverse of Install: a key left alone is not taken for an
  // entry. Errors are ignored, so a file already gone does no harm.
  std::filesystem::remove(FFolder + id + ".crt", ec);
  std::filesystem::remove(FFolder + id + ".key", ec);
}
