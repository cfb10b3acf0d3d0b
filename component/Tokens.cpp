/*
 * Joins PC/SC readers and PKCS#11 slots into one reader list, reads the signing certificates
 * reached through it, and gathers the issuer certificates that go with a signer. Readers() builds
 * the list and Certificates() walks whatever list it is handed, so a caller can work on one
 * snapshot. ManagedStoreCertificates() and ManagedChain() both rest on StoreChains(), which parses
 * the folder again at each call, while FindIssuers() gets its candidates from the caller.
 */
#include "component/Tokens.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <Poco/String.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/Paths.h"
#include "component/Files.h"
#include "component/PcscReaders.h"

namespace {
// OpenSC and the like name a card reader's slot after the reader, cut to the
// 64 characters of a slot description.
bool SlotOfReader(const TTokenSlot& token, const std::string& reader) {
  const std::string& d = token.SlotDescription;
  if (d.empty()) return false;
  // A prefix counts only from 60 characters on: a 64-character description matches an 80-character
  // reader name that begins with it, but a 20-character one must equal the name, so a short name
  // cannot claim a longer one's token.
  return d == reader || (d.size() >= 60 && reader.size() > d.size() && reader.compare(0, d.size(), d) == 0);
}
}  // namespace

std::vector<TTokenReader> TTokenDirectory::Readers() {
  std::vector<TTokenReader> readers;
  for (const TPcscReader& r : ListPcscReaders()) {
    TTokenReader reader;
    reader.Name = r.Name;
    reader.SmartCard = true;
    reader.ServiceId = "pcsc";
    reader.PcscReader = true;
    reader.CardPresent = r.CardPresent;
    readers.push_back(std::move(reader));
  }
  const std::size_t pcsc = readers.size();
  std::map<std::string, int> labels;
  // Set aside until the loop ends: the label counts must be complete before the first name is
  // built, and `readers` must not grow while `behind` points into it.
  std::vector<TTokenSlot> alone;
  for (TTokenSlot& token : FPkcs11->Tokens()) {
    auto behind = std::find_if(readers.begin(), readers.begin() + std::ptrdiff_t(pcsc),
                               [&](const TTokenReader& r) { return SlotOfReader(token, r.Name); });
    if (behind != readers.begin() + std::ptrdiff_t(pcsc)) {
      behind->Tokens.push_back(std::move(token));
    } else {
      ++labels[token.Label];
      alone.push_back(std::move(token));
    }
  }
  std::map<std::string, int> names;
  for (TTokenSlot& token : alone) {
    TTokenReader reader;
    reader.Name = token.Label.empty() ? token.SlotDescription : token.Label;
    // Two tokens labelled "Sign" with serials 01 and 02 become "Sign (01)" and "Sign (02)";
    // without serials they become "Sign" and "Sign #2".
    if (labels[token.Label] > 1 && !token.Serial.empty()) reader.Name += " (" + token.Serial + ")";
    // Still alike (no serial numbers): numbered in listing order.
    if (++names[reader.Name] > 1) reader.Name += " #" + std::to_string(names[reader.Name]);
    reader.SmartCard = token.HardwareSlot;
    reader.ServiceId = "pkcs11";
    // Moved last, because the name and SmartCard are read from `token` above.
    reader.Tokens.push_back(std::move(token));
    readers.push_back(std::move(reader));
  }
  return readers;
}

std::vector<TTokenCertificateEntry> TTokenDirectory::Certificates(const std::vector<TTokenReader>& readers) {
  std::vector<TTokenCertificateEntry> out;
  for (const TTokenReader& reader : readers)
    for (const TTokenSlot& token : reader.Tokens) {
      std::vector<TTokenCertificate> certificates;
      try {
        certificates = FPkcs11->SigningCertificates(token);
      } catch (const EPdfSignError&) {
        continue;  // gone since the listing, or unreadable: nothing to offer
      }
      for (TTokenCertificate& c : certificates) {
        TTokenCertificateEntry e;
        e.Listed = std::make_shared<TBuiltinCertificate>(c.Certificate.get(), reader.Name, c.Label);
        e.Token = token;
        e.KeyId = c.KeyId;
        // release() empties c.Certificate, so this must follow the get() above; from here the
        // entry's shared pointer frees the certificate.
        e.Certificate = std::shared_ptr<X509>(c.Certificate.release(), X509_free);
        out.push_back(std::move(e));
      }
    }
  return out;
}

std::vector<TX509Ptr> FindIssuers(X509* certificate, const std::vector<X509*>& candidates) {
  std::vector<TX509Ptr> chain;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  if (store && context && X509_STORE_set_default_paths(store) == 1) {
    // The store takes its own reference, so the caller still owns the candidates.
    for (X509* c : candidates) X509_STORE_add_cert(store, c);  // a duplicate is no harm
    if (X509_STORE_CTX_init(context, store, certificate, nullptr) == 1) {
      // For a leaf under an intermediate under a root, the chain receives the intermediate, then
      // the root, and stops there; the leaf itself is not included. A self-issued `certificate`
      // gives an empty chain.
      X509* current = certificate;
      // Bounded: a loop of cross-signed authorities must end.
      for (int depth = 0; depth < 10 && X509_check_issued(current, current) != X509_V_OK; ++depth) {
        X509* issuer = nullptr;
        if (X509_STORE_CTX_get1_issuer(&issuer, context, current) != 1 || !issuer) break;
        // get1 hands over a reference, which the chain now owns; that keeps `current` valid for
        // the next round.
        chain.emplace_back(issuer);
        current = issuer;
      }
    }
  }
  // The context refers to the store, so it goes first; both calls accept null.
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  ERR_clear_error();  // the system's folder may hold files that are not certificates
  return chain;
}

namespace {
// The chain files of the store, each as its certificates in order.
std::vector<std::vector<TX509Ptr>> StoreChains(const std::string& storeFolder) {
  std::vector<std::vector<TX509Ptr>> chains;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives an empty loop instead of an exception.
  for (const auto& item : std::filesystem::directory_iterator(NormalizeFolder(storeFolder), ec)) {
    if (item.path().extension() != ".crt") continue;
    TqlxBytes pem;
    try {
      pem = ReadFileBytes(item.path().string());
    } catch (const EOleException&) {
      continue;  // removed meanwhile, or damaged: not the one asked for
    }
    std::vector<TX509Ptr> chain;
    // The BIO reads straight from `pem` without copying, so the buffer must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    while (X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) chain.emplace_back(x);
    BIO_free(bio);
    // Files without a certificate are dropped; ManagedChain relies on this when it calls front().
    if (!chain.empty()) chains.push_back(std::move(chain));
  }
  // Reading past a file's last certificate leaves an error in OpenSSL's queue, which a later
  // caller could mistake for its own.
  ERR_clear_error();
  return chains;
}
}  // namespace

std::vector<TX509Ptr> ManagedStoreCertificates(const std::string& storeFolder) {
  std::vector<TX509Ptr> out;
  for (auto& chain : StoreChains(storeFolder))
    for (auto& c : chain) out.push_back(std::move(c));
  return out;
}

std::vector<TX509Ptr> ManagedChain(const std::string& storeFolder, const std::string& name) {
  // Only the first certificate of each file is compared, so an issuer's name finds nothing.
  // Directory order is unspecified: if two files match, either may be returned.
  for (auto& chain : StoreChains(storeFolder))
    if (Poco::icompare(TBuiltinCertificate(chain.front().get(), "", "").CertificateName(), name) == 0)
      return std::move(chain);
  return {};
}
