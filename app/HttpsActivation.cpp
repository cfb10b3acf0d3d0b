#include "app/HttpsActivation.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "certs/ServerCertificates.h"
#include "common/Convert.h"
#include "server/HTTPServerBase.h"

using TState = TStoreOutcome::TState;

THttpsActivation::THttpsActivation(THTTPServerBase& server, TServerCertificateSet& certificates,
                                   IQlMessages& messages, TTrustStoreConfig stores)
    : FServer(server), FCertificates(certificates), FMessages(messages), FStores(std::move(stores)) {}

bool THttpsActivation::LocalSetInUse() const {
  return FServer.SSLEnabled() && !IsFlagOn(FServer.GetConfig("ExternalDNS"));
}

// Tries the machine store and then each store passed in, for every replaced certificate. Only
// actual removals and refusals are reported; a store that did not hold the certificate leaves no
// entry.
void THttpsActivation::RemoveReplacedAnchors(const std::vector<TTrustStore>& stores) {
  const TTrustStore machine(TTrustStoreAccess::LocalMachine, FStores);
  for (const std::string& old : FCertificates.TakeReplacedCACertificates()) {
    std::vector<const TTrustStore*> all = {&machine};
    for (const auto& s : stores) all.push_back(&s);
    for (const TTrustStore* store : all) {
      try {
        if (store->Remove(old, kTrustAnchorLabel)) FReport.push_back({store->Describe(), TState::Removed, {}});
      } catch (const std::exception& e) {
        // The old CA's key is gone, so a copy left behind can vouch for nothing new.
        FReport.push_back({store->Describe(), TState::Refused, e.what()});
      }
    }
  }
}

TTrustAnchorResult THttpsActivation::InstallTrustAnchor(bool Silent) {
  // Cleared before the early return, so a NotNeeded result leaves no entries from an earlier run.
  FReport.clear();
  if (!LocalSetInUse()) return TTrustAnchorResult::NotNeeded;
  // Read before any store is touched: if this throws, the stores are as they were.
  const std::string ca = FCertificates.Bytes(TCertItem::CACert);

  // The user's stores: the NSS database, then each Firefox profile.
  std::vector<TTrustStore> user = {TTrustStore(TTrustStoreAccess::CurrentUser, FStores)};
  try {
    for (const auto& folder : FirefoxProfileFolders(FStores))
      user.push_back(TTrustStore::FirefoxProfile(folder, FStores));
  } catch (const std::exception&) {
    // No home folder: the user database's own error below says so.
  }
  // Runs before the Found return below, so old certificates are taken out even when the current
  // one is already everywhere.
  RemoveReplacedAnchors(user);

  // Runs parallel to the user list. With the database holding the certificate and one profile
  // lacking it, this is {true, false}, all is false, and the last loop adds only to the second
  // store.
  std::vector<bool> present;
  bool all = true;
  for (const auto& store : user) {
    bool in = false;
    try {
      in = store.Contains(ca);
    } catch (const std::exception&) {
      // An unreadable store counts as not holding it; the addition says why.
    }
    present.push_back(in);
    all = all && in;
  }
  if (all) {
    for (const auto& store : user) FReport.push_back({store.Describe(), TState::Present, {}});
    return TTrustAnchorResult::Found;
  }

  // A refusal here is reported but does not change the result, which depends on the user stores
  // alone; without root a refusal is the normal case.
  const TTrustStore machine(TTrustStoreAccess::LocalMachine, FStores);
  try {
    if (machine.Contains(ca)) {
      FReport.push_back({machine.Describe(), TState::Present, {}});
    } else {
      machine.Add(ca, kTrustAnchorLabel);
      FReport.push_back({machine.Describe(), TState::Added, {}});
    }
  } catch (const std::exception& e) {
    FReport.push_back({machine.Describe(), TState::Refused, e.what()});
    if (!Silent) FMessages.ShowMessage(std::string("AccessType LocalMachine: ") + e.what());
  }

  TTrustAnchorResult result = TTrustAnchorResult::Installed;
  for (std::size_t i = 0; i < user.size(); ++i) {
    if (present[i]) {
      FReport.push_back({user[i].Describe(), TState::Present, {}});
      continue;
    }
    try {
      user[i].Add(ca, kTrustAnchorLabel);
      FReport.push_back({user[i].Describe(), TState::Added, {}});
    } catch (const std::exception& e) {
      // One refusal settles the result as Failed, yet the loop goes on to the remaining stores.
      result = TTrustAnchorResult::Failed;
      std::string text = e.what();
      if (user[i].Access() == TTrustStoreAccess::FirefoxProfile) text = user[i].Describe() + ": " + text;
      FReport.push_back({user[i].Describe(), TState::Refused, e.what()});
      if (!Silent) FMessages.ShowMessage("AccessType CurrentUser: " + text);
    }
  }
  return result;
}

bool THttpsActivation::RenewCertificatesIfDue(bool Silent, std::chrono::seconds margin) {
  // The first test short-circuits, so nothing is renewed while HTTPS is off or the external
  // certificate is in use.
  if (!LocalSetInUse() || !FCertificates.RenewLocalSetIfDue(margin)) return false;
  // A stopped server stays stopped; only a running one is cycled to take up the new set. The
  // return value tells of the renewal, not of whether the stores accepted the new certificate.
  if (FServer.Active()) {
    FServer.SetActive(false);
    FServer.SetActive(true);
  }
  InstallTrustAnchor(Silent);
  return true;
}

bool TStdErrMessages::AskPassword(const std::string& prompt, std::string& password) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  termios old{};
  const bool quiet = ::tcgetattr(tty, &old) == 0;
  if (quiet) {
    termios silent = old;
    silent.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(tty, TCSANOW, &silent);
  }
  const std::string ask = prompt + " ";
  bool ok = ::write(tty, ask.data(), ask.size()) == ssize_t(ask.size());
  password.clear();
  char c = 0;
  ssize_t n = 0;
  while (ok && (n = ::read(tty, &c, 1)) == 1 && c != '\n' && c != '\r') password += c;
  ok = ok && n == 1;  // an end of input is no answer
  if (quiet) ::tcsetattr(tty, TCSANOW, &old);
  if (::write(tty, "\n", 1) < 0) ok = false;
  ::close(tty);
  return ok;
}
