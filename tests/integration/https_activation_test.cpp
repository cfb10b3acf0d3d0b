// InstallTrustAnchor against real stores: the machine store in a temporary
// folder with a stand-in update command, the user store and Firefox profiles
// real NSS databases under a temporary home.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/HttpsActivation.h"
#include "certs/ServerCertificates.h"
#include "certs/TrustStore.h"
#include "platform/RunProgram.h"
#include "server/HTTPServerBase.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
// Runs the installation of the server's CA certificate and checks its result code, the messages
// shown and the stores themselves. Start writes a settings file, loads a server from it and builds
// the certificate set on that server; Install then makes an activation from these and the current
// Stores. The checks open the stores again through the same Stores, so a test changes that shared
// configuration before it calls Install. A marker file tells whether the machine store's update
// command ran. The recorder collects messages over several calls until a test clears it.
struct TRecorder : IQlMessages {
  std::vector<std::string> Shown;
  void ShowMessage(const std::string& text) override { Shown.push_back(text); }
};

class TrustAnchor : public ::testing::Test {
 protected:
  TTempDir Dir;
  TTrustStoreConfig Stores;
  TRecorder Messages;
  std::unique_ptr<THTTPServerBase> Server;
  std::unique_ptr<TServerCertificateSet> Certificates;

  void SetUp() override {
    Stores.MachineFolder = Dir.Path() + "machine/";
    // The update command creates the marker file, so a test that removes the marker first can tell
    // from its return that the command ran again.
    Stores.MachineUpdateCommand = {"touch", Marker()};
    Stores.MachineNeedsRoot = false;
    Stores.Home = Dir.Path() + "home";
    Stores.UserDatabase = Dir.Path() + "home/.pki/nssdb";
    Start("SSLEnabled=1\r\n");
  }
  // A server loaded from a settings file with these lines, and its set.
  void Start(const std::string& lines) {
    // The activation was built from the set and the server, and the set reads its settings from
    // the server, so they go in that order before the server is replaced.
    FActivation.reset();
    Certificates.reset();
    Server = std::make_unique<THTTPServerBase>(Dir.Path());
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\n" + lines);
    Server->LoadConfig("Setting.ini");
    // The callback reaches the server through the fixture at the time of the call, so it reads the
    // settings of whichever server Start made last.
    Certificates = std::make_unique<TServerCertificateSet>(
        Server->MainRoot(), [this](const std::string& key) { return Server->GetConfig(key); });
  }
  // A fresh activation per call, so that changed Stores count; the last one stays for its report.
  TTrustAnchorResult Install(bool silent) {
    FActivation = std::make_unique<THttpsActivation>(*Server, *Certificates, Messages, Stores);
    return FActivation->InstallTrustAnchor(silent);
  }
  THttpsActivation& Activation() { return *FActivation; }
  // Declared after the server, the set, the messages and the stores it is built from, so it is
  // destroyed before them.
  std::unique_ptr<THttpsActivation> FActivation;
  std::string Marker() const { return Dir.Path() + "updated"; }
  std::string CA() { return Certificates->Bytes(TCertItem::CACert); }
  bool InMachine() { return TTrustStore(TTrustStoreAccess::LocalMachine, Stores).Contains(CA()); }
  bool InUser() { return TTrustStore(TTrustStoreAccess::CurrentUser, Stores).Contains(CA()); }
  // The command false ends with a non-zero exit code, so the update step fails whatever the folder
  // holds.
  void MachineRefuses() { Stores.MachineUpdateCommand = {"false"}; }
  // Puts the database below a plain file. No folder can be created there, so the user store fails
  // before any database exists.
  void UserRefuses() { Stores.UserDatabase = Dir.Write("plain", "x") + "/nssdb"; }
};

TEST_F(TrustAnchor, NothingIsTouchedWithoutHttpsOrWithTheExternalCertificate) {
  for (const char* lines : {"SSLEnabled=0\r\n", "SSLEnabled=1\r\nExternalDNS=1\r\n",
                            "SSLEnabled=0\r\nExternalDNS=1\r\n"}) {
    SCOPED_TRACE(lines);
    Start(lines);
    // The loud call matters as much as the silent one: NotNeeded must come without a message in
    // both.
    for (bool silent : {false, true}) EXPECT_EQ(Install(silent), TTrustAnchorResult::NotNeeded);
    EXPECT_FALSE(fs::exists(Stores.MachineFolder));
    EXPECT_FALSE(fs::exists(Stores.UserDatabase));
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_FALSE(fs::exists(Dir.Path() + "certs")) << "no set is made for nothing";
    EXPECT_TRUE(Messages.Shown.empty());
  }
}

TEST_F(TrustAnchor, ExternalDNSOtherThanExactlyOneStillInstalls) {
  Start("SSLEnabled=1\r\nExternalDNS=true\r\n");
  EXPECT_EQ(Install(false), TTrustAnchorResult::Installed);
}

TEST_F(TrustAnchor, GoesToTheMachineAndTheUserStoreAndIsFoundTheSecondTime) {
  EXPECT_EQ(Install(false), TTrustAnchorResult::Installed);
  EXPECT_TRUE(InMachine());
  EXPECT_TRUE(InUser());
  EXPECT_TRUE(Messages.Shown.empty());

  fs::remove(Marker());
  // Counts the entries of the machine folder. An equal count after the second call shows that no
  // second copy was written under another name.
  const auto before = std::distance(fs::directory_iterator(Stores.MachineFolder), {});
  EXPECT_EQ(Install(false), TTrustAnchorResult::Found);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_EQ(std::distance(fs::directory_iterator(Stores.MachineFolder), {}), before);
  EXPECT_TRUE(Messages.Shown.empty());
}

TEST_F(TrustAnchor, MachineRefusalIsShownUnlessSilentAndTheUserStoreStillGetsIt) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "shown");
    // Without this the second round would find the anchor that the first round put into the user
    // store, and would return Found before it met the refusing machine store.
    fs::remove_all(Stores.UserDatabase);
    Messages.Shown.clear();
    MachineRefuses();
    EXPECT_EQ(Install(silent), TTrustAnchorResult::Installed);
    EXPECT_TRUE(InUser());
    EXPECT_FALSE(InMachine());
    if (silent) {
      EXPECT_TRUE(Messages.Shown.empty());
    } else {
      ASSERT_EQ(Messages.Shown.size(), 1u);
      // rfind with start position 0 can match only at the beginning, so this compares the prefix
      // and leaves the rest of the message open.
      EXPECT_EQ(Messages.Shown[0].rfind("AccessType LocalMachine: false failed", 0), 0u) << Messages.Shown[0];
    }
    // Found there the next time: nothing added, nothing said.
    Messages.Shown.clear();
    // The machine store still lacks the anchor here, so Found rests on the user store alone.
    EXPECT_EQ(Install(false), TTrustAnchorResult::Found);
    EXPECT_TRUE(Messages.Shown.empty());
  }
}

TEST_F(TrustAnchor, BothStoresRefusingGivesBothMessagesUnlessSilent) {
  MachineRefuses();
  UserRefuses();
  // The silent call comes first. As neither store took the anchor, the loud call meets the same
  // two failures and has to report them.
  EXPECT_EQ(Install(true), TTrustAnchorResult::Failed);
  EXPECT_TRUE(Messages.Shown.empty());
  EXPECT_EQ(Install(false), TTrustAnchorResult::Failed);
  ASSERT_EQ(Messages.Shown.size(), 2u);
  EXPECT_EQ(Messages.Shown[0].rfind("AccessType LocalMachine: ", 0), 0u) << Messages.Shown[0];
  EXPECT_EQ(Messages.Shown[1].rfind("AccessType CurrentUser: Cannot create", 0), 0u) << Messages.Shown[1];
}

TEST_F(TrustAnchor, TheMachineStoreAloneIsNotEnoughForTheBrowsers) {
  TTrustStore(TTrustStoreAccess::LocalMachine, Stores).Add(CA(), "Preinstalled");
  // Adding to the machine store by hand may run the update command too, so the marker is cleared
  // before the call under test.
  fs::remove(Marker());
  EXPECT_EQ(Install(false), TTrustAnchorResult::Installed);
  EXPECT_TRUE(InUser());
  EXPECT_FALSE(fs::exists(Marker())) << "the machine store already held it";
  EXPECT_EQ(std::distance(fs::directory_iterator(Stores.MachineFolder), {}), 1);
}

TEST_F(TrustAnchor, AnUnreadableUserStoreCountsAsNotFoundAndItsRefusalIsShown) {
  // The text stands where NSS keeps its certificate database. The lookup fails on it, and so does
  // the later attempt to add.
  Dir.Write("home/.pki/nssdb/cert9.db", "not a database");
  EXPECT_EQ(Install(false), TTrustAnchorResult::Failed);
  EXPECT_TRUE(InMachine());
  ASSERT_EQ(Messages.Shown.size(), 1u);
  EXPECT_EQ(Messages.Shown[0].rfind("AccessType CurrentUser: certutil -A failed", 0), 0u) << Messages.Shown[0];
}

// A Firefox profile as Firefox leaves it: a folder with its own NSS database.
std::string MakeProfile(const TTempDir& dir, const std::string& relative) {
  const std::string folder = dir.Path() + relative;
  fs::create_directories(folder);
  // certutil -N creates a new database, the sql: prefix selects the SQLite format with cert9.db,
  // and the empty password keeps it from asking for one.
  const TProgramResult r = RunProgram({"certutil", "-N", "-d", "sql:" + folder, "--empty-password"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  return folder;
}

TEST_F(TrustAnchor, EveryFirefoxProfileGetsItAndEachResultIsReported) {
  const std::vector<std::string> profiles = {
      MakeProfile(Dir, "home/.mozilla/firefox/abcd.default-esr"),
      MakeProfile(Dir, "home/snap/firefox/common/.mozilla/firefox/snap.default"),
      MakeProfile(Dir, "home/.var/app/org.mozilla.firefox/.mozilla/firefox/flat.default")};
  // A folder without a database stands for a profile that was never used. It must neither get a
  // database nor keep the second call from returning Found.
  fs::create_directories(Dir.Path() + "home/.mozilla/firefox/never-started");
  EXPECT_EQ(Install(false), TTrustAnchorResult::Installed);
  for (const auto& p : profiles) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(TTrustStore::FirefoxProfile(p, Stores).Contains(CA()));
    // Searches the report of the latest activation for an entry that names this profile and has
    // the state Added; an entry with another state does not count.
    bool reported = false;
    for (const auto& o : Activation().Report())
      reported = reported || (o.Store == "Firefox profile \"" + p + "\"" && o.State == TStoreOutcome::TState::Added);
    EXPECT_TRUE(reported);
  }
  EXPECT_FALSE(fs::exists(Dir.Path() + "home/.mozilla/firefox/never-started/cert9.db"));
  EXPECT_EQ(Install(false), TTrustAnchorResult::Found);

  // A new profile alone makes the anchor missing again; only it is added to.
  const std::string fresh = MakeProfile(Dir, "home/.mozilla/firefox/new.default");
  fs::remove(Marker());
  EXPECT_EQ(Install(false), TTrustAnchorResult::Installed);
  EXPECT_TRUE(TTrustStore::FirefoxProfile(fresh, Stores).Contains(CA()));
  // The machine store already held the anchor, so its update command had no reason to run for the
  // new profile.
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_TRUE(Messages.Shown.empty());
}

TEST_F(TrustAnchor, AProfileThatRefusesIsNamedAndTheOthersStillGetIt) {
  const std::string good = MakeProfile(Dir, "home/.mozilla/firefox/good.default");
  const std::string bad = Dir.Path() + "home/.mozilla/firefox/bad.default";
  Dir.Write("home/.mozilla/firefox/bad.default/cert9.db", "damaged");
  // One refusing profile makes the whole result Failed, although the user store and the other
  // profile took the anchor. A refusing machine store alone still gives Installed.
  EXPECT_EQ(Install(false), TTrustAnchorResult::Failed);
  EXPECT_TRUE(InUser());
  EXPECT_TRUE(TTrustStore::FirefoxProfile(good, Stores).Contains(CA()));
  ASSERT_EQ(Messages.Shown.size(), 1u);
  EXPECT_EQ(Messages.Shown[0].rfind("AccessType CurrentUser: Firefox profile \"" + bad + "\": ", 0), 0u)
      << Messages.Shown[0];
}
}  // namespace
