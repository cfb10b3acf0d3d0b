#pragma once
// The shell's side of HTTPS: making sure the server's own CA certificate is
// trusted where the user's browsers look whenever HTTPS is on with the local
// certificates, and renewing the local certificate set before it expires.
//
// On Linux the browsers decide: Chromium reads the user's NSS database and
// Firefox each profile's own; the machine store serves curl and other OpenSSL
// programs. So the anchor counts as found only when the user's database and
// every Firefox profile hold it; it is added to the machine store where that
// is allowed (root) and always to the user's stores.
//
// Threads: the controlling (user-interface) thread only.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "certs/ServerCertificates.h"
#include "certs/TrustStore.h"

class THTTPServerBase;

// Where the shell shows a message to the user; the window shows a message box,
// a headless start writes to standard error.
class IQlMessages {
 public:
  virtual ~IQlMessages() = default;
  virtual void ShowMessage(const std::string& text) = 0;
  // Asks the user for a password with `prompt`, the answer not shown as it is
  // typed; false when nobody can be asked or the user cancelled.
  virtual bool AskPassword(const std::string& prompt, std::string& password) { return false; }
  // A start that ends here: shown as a message, and its line on standard
  // error too where the message goes elsewhere (a box).
  virtual void ShowStartFailure(const std::string& text) {
    std::cerr << "QuilloraHttp: " << text << std::endl;
    ShowMessage(text);
  }
};

// Messages on standard error; a password is asked on the terminal, when
// there is one.
class TStdErrMessages : public IQlMessages {
 public:
  void ShowMessage(const std::string& text) override { std::cerr << text << std::endl; }
  void ShowStartFailure(const std::string& text) override { ShowMessage(text); }
  bool AskPassword(const std::string& prompt, std::string& password) override;
};

// What InstallTrustAnchor did, on the whole.
enum class TTrustAnchorResult {
  NotNeeded,  // HTTPS off, or the external-DNS certificate in use
  Found,      // the user's database and every Firefox profile held it already
  Installed,  // every user store holds it now (the report says which were added)
  Failed,     // some user store refused it
};

// What happened in one store.
struct TStoreOutcome {
  enum class TState {
    Present,   // held the certificate already
    Added,     // the certificate was added
    Refused,   // the addition (or the removal) failed; Error says why
    Removed,   // a replaced CA certificate was taken out
  };
  std::string Store;  // TTrustStore::Describe()
  TState State = TState::Present;
  std::string Error;
};

// How often a running program checks whether the local set is due.
inline constexpr std::chrono::hours kRenewalCheckInterval{24};

// The store label under which the CA certificate is added.
inline constexpr const char* kTrustAnchorLabel = "Quillora HTTP Local Server CA";

class THttpsActivation {
 public:
  // Every argument must outlive this object; `certificates` is the set the
  // server serves (its GetServerCertificate reads it).
  THttpsActivation(THTTPServerBase& server, TServerCertificateSet& certificates,
                   IQlMessages& messages, TTrustStoreConfig stores = {});

  // When the server's SSLEnabled is on and setting "ExternalDNS" is not "1":
  // first takes every CA certificate that a renewal replaced out of the stores
  // this program put it in; then, unless the user's NSS database and every
  // Firefox profile hold the current CA certificate already, adds it to the
  // machine store (unless there), the user's database and each profile missing
  // it. A machine-store refusal is shown as "AccessType LocalMachine: " + its
  // text, a user-store refusal as "AccessType CurrentUser: " + its text, both
  // unless `Silent`. Throws when the CA certificate cannot be read or made.
  TTrustAnchorResult InstallTrustAnchor(bool Silent);

  // The daily (and start-up) check: when the local set is in use and less than
  // kRenewalMargin of it is left, a new set is made, an active server is
  // restarted on it through Active (its configuration, ports and component
  // stay), the old CA certificate is removed from the stores and the new one
  // installed as InstallTrustAnchor does. Returns true when it renewed.
  bool RenewCertificatesIfDue(bool Silent, std::chrono::seconds margin = kRenewalMargin);

  // Per store, what the last InstallTrustAnchor did (empty after NotNeeded).
  const std::vector<TStoreOutcome>& Report() const { return FReport; }

 private:
  bool LocalSetInUse() const;
  void RemoveReplacedAnchors(const std::vector<TTrustStore>& stores);

  THTTPServerBase& FServer;
  TServerCertificateSet& FCertificates;
  IQlMessages& FMessages;
  TTrustStoreConfig FStores;
  std::vector<TStoreOutcome> FReport;
};
