#pragma once
// The certs room holds the program's certificate code in one place: minting
// the local set and keeping it on disk (here), DER to PEM for the trust
// stores, installing trust anchors, the viewer's facts and the TLS context a
// listener serves. It sits above platform (files, child programs) and below
// server, so the listener, the bridge and the shell all use one copy without
// the server reaching up into the bridge or the shell.
//
// TServerCertificateSet: the six DER items the HTTPS listener serves and the
// shell installs as trust anchor.
//
// The local part (CA certificate, "localhost" and "127.0.0.1" certificates,
// their shared key) is made for this installation on first need: a private CA
// issues both certificates and its private key is destroyed right after, so
// nothing can mint further certificates that this machine trusts. A local set
// found complete on disk is used as it is until less than kRenewalMargin of
// its validity is left; then it is replaced whole (a new CA: the old one
// cannot issue anything any more), at the first load and at every later check;
// a set missing some of its files is an error, so that provisioned files are
// never overwritten. The external-DNS certificate and key come from the
// administrator and are only read.
//
// Files live in the folder of setting "CertDir" (default "certs", relative to
// the server's main root), under the names of the per-item settings below.
// A program folder that several accounts run holds one such folder, made by
// whoever started HTTPS first: an account that cannot keep its local set
// there gets its own in a personal folder instead (SetPersonalFolder).
//
// Threads: one controlling thread (the one that activates the server and
// installs the trust anchor) uses the set; it is not shared.
#include <array>
#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// A local set with less than this left of any certificate's validity is renewed.
inline constexpr std::chrono::seconds kRenewalMargin = std::chrono::hours(24 * 30);

enum class TCertItem { CACert, Cert, CertNoLocalhost, CertKey, CertORV, CertKeyORV };

// How one item is named and where its file name is configured.
struct TCertItemInfo {
  const char* ItemName;     // "RC_HTTPS_CERT" and so on
  const char* Setting;      // key of section HTTPSERVER naming the file
  const char* DefaultFile;  // file name used when the setting is empty
  bool Secret;              // a private key: written 0600
};
const TCertItemInfo& CertItemInfo(TCertItem item);

// The folder setting and its default.
inline constexpr const char* kCertDirSetting = "CertDir";
inline constexpr const char* kCertDirDefault = "certs";

class TServerCertificateSet {
 public:
  // Reads a settings key afresh ("" when missing).
  using TConfigReader = std::function<std::string(const std::string& key)>;

  // `mainRoot` resolves a relative CertDir; `config` is asked on first use.
  TServerCertificateSet(std::string mainRoot, TConfigReader config);
  ~TServerCertificateSet();
  TServerCertificateSet(const TServerCertificateSet&) = delete;
  TServerCertificateSet& operator=(const TServerCertificateSet&) = delete;

  // Each property loads its item on first read (the local four together,
  // generating them when needed) and keeps it; every read returns the kept
  // stream rewound to 0. The stream belongs to the set. Throws
  // std::runtime_error naming the file when an item cannot be read or made.
  std::istream& CACertificate() { return Item(TCertItem::CACert); }
  std::istream& Certificate() { return Item(TCertItem::Cert); }
  std::istream& CertificateNOLOCALHOST() { return Item(TCertItem::CertNoLocalhost); }
  std::istream& CertificateKey() { return Item(TCertItem::CertKey); }
  std::istream& CertificateORV() { return Item(TCertItem::CertORV); }
  std::istream& CertificateKeyORV() { return Item(TCertItem::CertKeyORV); }
  std::istream& Item(TCertItem item);

  // The TLS server certificate and key for the next activation, chosen by the
  // settings read now: "ExternalDNS" exactly "1" gives the external-DNS pair;
  // otherwise "NoLocalhost" exactly "1" gives the 127.0.0.1 certificate, else
  // the localhost one, both with the local key; a local set due for renewal
  // is renewed first. Writes the whole DER items.
  void WriteServerCertificate(std::ostream& cert, std::ostream& key);

  // Loads the local set when not loaded yet, then renews it when it is due.
  // Returns true when this call renewed it (at the load or after). A renewal
  // that cannot be written while the set is still valid keeps the old one (it
  // is tried again at the next check); with an expired set it throws. The
  // external-DNS items are never touched.
  bool RenewLocalSetIfDue(std::chrono::seconds margin = kRenewalMargin);
  // The CA certificates (DER) that renewals replaced since the last call, for
  // removal from the trust stores; the list is emptied.
  std::vector<std::string> TakeReplacedCACertificates();

  // The whole item as bytes (loads it like the property does).
  std::string Bytes(TCertItem item);
  // The absolute file name the item is read from, per the current settings.
  std::string FileOf(TCertItem item) const;
  // This account's own folder for the local set ("" for none, the default).
  // It is used, and said once on standard error, when CertDir is relative
  // and its folder cannot hold this account's set: the folder belongs to
  // another account and holds no complete set this account may read, or it
  // is missing and this account may not make it. The external-DNS items stay
  // where the settings name them.
  void SetPersonalFolder(const std::string& folder);
  // True once this object has written a freshly generated local set.
  bool GeneratedLocalSet() const { return FGenerated; }

 private:
  // Returns true when the set read from disk was renewed.
  bool LoadLocalSet(std::chrono::seconds margin = kRenewalMargin);
  // Makes, writes and keeps a new local set; the old CA joins FReplacedCA.
  void RenewLocalSet(const std::vector<std::string>& files, std::vector<std::string>& bytes);
  // Renews when due; `bytes` (kLocalItems order) become the kept set's.
  bool RenewIfDue(const std::vector<std::string>& files, std::vector<std::string>& bytes,
                  std::chrono::seconds margin);
  std::string CertFolder() const;
  // The folder of the local set: CertFolder, or the personal folder.
  std::string LocalFolder() const;
  std::string ItemFile(TCertItem item, const std::string& folder) const;

  std::string FMainRoot;
  TConfigReader FConfig;
  std::string FPersonalFolder;
  mutable std::string FToldFolder;  // the configured folder last said to be passed over
  bool FGenerated = false;
  std::vector<std::string> FReplacedCA;
  // Loaded items by TCertItem order; null until first read.
  std::array<std::unique_ptr<std::istringstream>, 6> FItems;
};
