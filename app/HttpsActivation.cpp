#include "app/HttpsActivation.h"

#include "bridge/ServerCertificates.h"
#include "common/Convert.h"
#include "server/HTTPServerBase.h"

THttpsActivation::THttpsActivation(const THTTPServerBase& server,
                                   TServerCertificateSet& certificates, IQlMessages& messages,
                                   TTrustStoreConfig stores)
    : FServer(server), FCertificates(certificates), FMessages(messages), FStores(std::move(stores)) {}

TTrustAnchorResult THttpsActivation::InstallTrustAnchor(bool Silent) {
  if (!FServer.SSLEnabled() || IsFlagOn(FServer.GetConfig("ExternalDNS")))
    return TTrustAnchorResult::NotNeeded;
  const std::string ca = FCertificates.Bytes(TCertItem::CACert);
  const TTrustStore machine(TTrustStoreAccess::LocalMachine, FStores);
  const TTrustStore user(TTrustStoreAccess::CurrentUser, FStores);

  bool found = machine.Contains(ca);
  if (!found) {
    try {
      found = user.Contains(ca);
    } catch (const std::exception&) {
      found = false;
    }
  }
  if (found) return TTrustAnchorResult::Found;

  try {
    machine.Add(ca, kTrustAnchorLabel);
    return TTrustAnchorResult::InstalledMachine;
  } catch (const std::exception& e) {
    if (!Silent) FMessages.ShowMessage(std::string("AccessType LocalMachine: ") + e.what());
  }
  try {
    user.Add(ca, kTrustAnchorLabel);
    return TTrustAnchorResult::InstalledUser;
  } catch (const std::exception& e) {
    if (!Silent) FMessages.ShowMessage(std::string("AccessType CurrentUser: ") + e.what());
  }
  return TTrustAnchorResult::Failed;
}
