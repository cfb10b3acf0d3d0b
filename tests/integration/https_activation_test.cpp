// InstallTrustAnchor against real stores: the machine store in a temporary
// folder with a stand-in update command, the user store a real NSS database.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/HttpsActivation.h"
#include "bridge/ServerCertificates.h"
#include "platform/TrustStore.h"
#include "server/HTTPServerBase.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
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
    Stores.MachineUpdateCommand = {"touch", Marker()};
    Stores.MachineNeedsRoot = false;
    Stores.UserDatabase = Dir.Path() + "home/.pki/nssdb";
    Start("SSLEnabled=1\r\n");
  }
  // A server loaded from a settings file with these lines, and its set.
  void Start(const std::string& lines) {
    Certificates.reset();
    Server = std::make_unique<THTTPServerBase>(Dir.Path());
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\n" + lines);
    Server->LoadConfig("Setting.ini");
    Certificates = std::make_unique<TServerCertificateSet>(*Server);
  }
  TTrustAnchorResult Install(bool silent) {
    THttpsActivation activation(*Server, *Certificates, Messages, Stores);
    return activation.InstallTrustAnchor(silent);
  }
  std::string Marker() const { return Dir.Path() + "updated"; }
  std::string CA() { return Certificates->Bytes(TCertItem::CACert); }
  bool InMachine() { return TTrustStore(TTrustStoreAccess::LocalMachine, Stores).Contains(CA()); }
  bool InUser() { return TTrustStore(TTrustStoreAccess::CurrentUser, Stores).Contains(CA()); }
  void MachineRefuses() { Stores.MachineUpdateCommand = {"false"}; }
  void UserRefuses() { Stores.UserDatabase = Dir.Write("plain", "x") + "/nssdb"; }
};

TEST_F(TrustAnchor, NothingIsTouchedWithoutHttpsOrWithTheExternalCertificate) {
  for (const char* lines : {"SSLEnabled=0\r\n", "SSLEnabled=1\r\nExternalDNS=1\r\n",
                            "SSLEnabled=0\r\nExternalDNS=1\r\n"}) {
    SCOPED_TRACE(lines);
    Start(lines);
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
  EXPECT_EQ(Install(false), TTrustAnchorResult::InstalledMachine);
}

TEST_F(TrustAnchor, GoesToTheMachineStoreAndIsFoundTheSecondTime) {
  EXPECT_EQ(Install(false), TTrustAnchorResult::InstalledMachine);
  EXPECT_TRUE(InMachine());
  EXPECT_FALSE(fs::exists(Stores.UserDatabase));
  EXPECT_TRUE(Messages.Shown.empty());

  fs::remove(Marker());
  const auto before = std::distance(fs::directory_iterator(Stores.MachineFolder), {});
  EXPECT_EQ(Install(false), TTrustAnchorResult::Found);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_EQ(std::distance(fs::directory_iterator(Stores.MachineFolder), {}), before);
  EXPECT_FALSE(fs::exists(Stores.UserDatabase));
}

TEST_F(TrustAnchor, FallsBackToTheUserStoreAndSaysWhyUnlessSilent) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "shown");
    fs::remove_all(Stores.UserDatabase);
    Messages.Shown.clear();
    MachineRefuses();
    EXPECT_EQ(Install(silent), TTrustAnchorResult::InstalledUser);
    EXPECT_TRUE(InUser());
    EXPECT_FALSE(InMachine());
    if (silent) {
      EXPECT_TRUE(Messages.Shown.empty());
    } else {
      ASSERT_EQ(Messages.Shown.size(), 1u);
      EXPECT_EQ(Messages.Shown[0].rfind("AccessType LocalMachine: false failed", 0), 0u) << Messages.Shown[0];
    }
    // Found there the next time: nothing added, nothing said.
    Messages.Shown.clear();
    EXPECT_EQ(Install(false), TTrustAnchorResult::Found);
    EXPECT_TRUE(Messages.Shown.empty());
  }
}

TEST_F(TrustAnchor, BothStoresRefusingGivesBothMessagesUnlessSilent) {
  MachineRefuses();
  UserRefuses();
  EXPECT_EQ(Install(true), TTrustAnchorResult::Failed);
  EXPECT_TRUE(Messages.Shown.empty());
  EXPECT_EQ(Install(false), TTrustAnchorResult::Failed);
  ASSERT_EQ(Messages.Shown.size(), 2u);
  EXPECT_EQ(Messages.Shown[0].rfind("AccessType LocalMachine: ", 0), 0u) << Messages.Shown[0];
  EXPECT_EQ(Messages.Shown[1].rfind("AccessType CurrentUser: Cannot create", 0), 0u) << Messages.Shown[1];
}

TEST_F(TrustAnchor, FoundInTheMachineStoreLeavesTheUserStoreAlone) {
  TTrustStore(TTrustStoreAccess::LocalMachine, Stores).Add(CA(), "Preinstalled");
  fs::remove(Marker());
  EXPECT_EQ(Install(false), TTrustAnchorResult::Found);
  EXPECT_FALSE(fs::exists(Stores.UserDatabase));
  EXPECT_FALSE(fs::exists(Marker()));
}

TEST_F(TrustAnchor, AnUnreadableUserStoreCountsAsNotFound) {
  Dir.Write("home/.pki/nssdb/cert9.db", "not a database");
  EXPECT_EQ(Install(false), TTrustAnchorResult::InstalledMachine);
  EXPECT_TRUE(Messages.Shown.empty());
}
}  // namespace
