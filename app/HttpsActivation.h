#pragma once
// The shell's side of HTTPS: making sure the server's own CA certificate is a
// trusted root wherever HTTPS is on with the local certificates.
//
// Threads: the controlling (user-interface) thread only.
#include <iostream>
#include <string>

#include "platform/TrustStore.h"

class THTTPServerBase;
class TServerCertificateSet;

// Where the shell shows a message to the user; the window shows a message box,
// a headless start writes to standard error.
class IQlMessages {
 public:
  virtual ~IQlMessages() = default;
  virtual void ShowMessage(const std::string& text) = 0;
};

class TStdErrMessages : public IQlMessages {
 public:
  void ShowMessage(const std::string& text) override { std::cerr << text << std::endl; }
};

// What InstallTrustAnchor did.
enum class TTrustAnchorResult {
  NotNeeded,         // HTTPS off, or the external-DNS certificate in use
  Found,             // already trusted in the machine or the user store
  InstalledMachine,  // added to the machine store
  InstalledUser,     // the machine store refused; added to the user store
  Failed,            // both stores refused
};

// The store label under which the CA certificate is added.
inline constexpr const char* kTrustAnchorLabel = "Quillora HTTP Local Server CA";

class THttpsActivation {
 public:
  // Every argument must outlive this object.
  THttpsActivation(const THTTPServerBase& server, TServerCertificateSet& certificates,
                   IQlMessages& messages, TTrustStoreConfig stores = {});

  // When the server's SSLEnabled is on and setting "ExternalDNS" is not "1":
  // looks for the CA certificate in the machine store, then in the user store
  // (a failing user lookup counts as not found), and when it is in neither adds
  // it to the machine store, else to the user store. Each refusal is shown as
  // "AccessType LocalMachine: " / "AccessType CurrentUser: " + its text unless
  // `Silent`. Never removes anything. Throws when the CA certificate cannot be
  // read or made (and when the machine lookup itself fails).
  TTrustAnchorResult InstallTrustAnchor(bool Silent);

 private:
  const THTTPServerBase& FServer;
  TServerCertificateSet& FCertificates;
  IQlMessages& FMessages;
  TTrustStoreConfig FStores;
};
