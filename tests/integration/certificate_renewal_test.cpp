// Renewal of the local certificate set over a real listener, real files and
// real NSS databases: a set with ten days left is replaced at the start and by
// the daily check while running, and the trust stores follow.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/HttpsActivation.h"
#include "bridge/QlHTTPServer.h"
#include "certs/CertificateGenerator.h"
#include "certs/ServerCertificates.h"
#include "certs/TrustStore.h"
#include "platform/RunProgram.h"
#include "support/TestCertificates.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
// Keeps each text it is handed, so a test can check afterwards that no message was shown, as the
// first renewal test does after installing the trust anchor.
struct TRecorder : IQlMessages {
  std::vector<std::string> Shown;
  void ShowMessage(const std::string& text) override { Shown.push_back(text); }
};

class Renewal : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: Activation goes before the Server it was built on, and
  // both go before Root, whose folder they were given.
  TTempDir Root;
  TTrustStoreConfig Stores;
  TRecorder Messages;
  std::unique_ptr<TQlHTTPServer> Server;
  std::unique_ptr<THttpsActivation> Activation;
  std::string Profile;
  const TTestCertificate External = MakeSelfSigned("ext.example.test", "DNS:ext.example.test");

  void SetUp() override {
    Stores.MachineFolder = Root.Path() + "machine/";
    // The program `true` exits with 0 and does nothing, so the update step succeeds without any
    // effect on the machine.
    Stores.MachineUpdateCommand = {"true"};
    Stores.MachineNeedsRoot = false;  // as when run by root
    Stores.Home = Root.Path() + "home";
    Profile = Root.Path() + "home/.mozilla/firefox/x.default-esr";
    fs::create_directories(Profile);
    // certutil needs the folder to exist before it makes the database. The empty password avoids a
    // prompt, and a fatal failure here keeps the test body from running.
    ASSERT_EQ(RunProgram({"certutil", "-N", "-d", "sql:" + Profile, "--empty-password"}).ExitCode, 0);
    Root.Write("certs/external.cer", External.Cert);
    Root.Write("certs/external.key", External.Key);
  }
  // Writes the set under the default names. Both server certificates belong to the same key, which
  // is why three certificates need just one key file.
  void WriteSet(const TGeneratedLocalSet& set) {
    Root.Write("certs/ca.cer", set.CACert);
    Root.Write("certs/localhost.cer", set.Cert);
    Root.Write("certs/127.0.0.1.cer", set.CertNoLocalhost);
    Root.Write("certs/localhost.key", set.Key);
  }
  // Port 0 lets the system pick a free port, read back through BoundPorts. `lines` lands inside
  // the [HTTPSERVER] section, so it must hold complete key lines ending in CRLF. The settings are
  // loaded before the listener opens.
  void Start(const std::string& lines = "SSLEnabled=1\r\n") {
    Root.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n" + lines);
    Server = std::make_unique<TQlHTTPServer>(Root.Path(), Root.Path() + "sessions/");
    Server->LoadConfig("Setting.ini");
    Server->SetActive(true);
    Activation = std::make_unique<THttpsActivation>(*Server, Server->Certificates(), Messages, Stores);
  }
  std::vector<TTrustStore> AllStores() const {
    return {TTrustStore(TTrustStoreAccess::LocalMachine, Stores),
            TTrustStore(TTrustStoreAccess::CurrentUser, Stores), TTrustStore::FirefoxProfile(Profile, Stores)};
  }
  // Which of the three stores hold the certificate, as "machine user profile" flags.
  std::string HeldBy(const std::string& der) const {
    // One digit per store in the order of AllStores: a certificate held by the machine and the
    // profile but not by the user gives "101".
    std::string out;
    for (const auto& s : AllStores()) out += s.Contains(der) ? "1" : "0";
    return out;
  }
  // curl fetches the client script over HTTPS, checking the chain against `ca`.
  bool Trusts(const std::string& ca) const {
    const std::string file = Root.Write("check-ca.pem", PemOf(ca));
    const std::string url =
        "https://localhost:" + std::to_string(Server->BoundPorts().at(0)) + "/files/QLSIGN.JS";
    // Exit code 0 needs a verified chain and, through --fail, a status below 400. False may
    // therefore have other causes, so the tests pair a refused CA with an accepted one.
    return RunProgram({"curl", "-sS", "--fail", "-o", "/dev/null", "--max-time", "60", "--cacert", file, url})
               .ExitCode == 0;
  }
  std::string CA() { return Server->Certificates().Bytes(TCertItem::CACert); }
};

TEST_F(Renewal, AStartRenewsASetWithTenDaysLeftAndMovesTheTrustAnchor) {
  // Ten days is inside the thirty-day margin that the RenewalMargin test pins down, so this set is
  // due at the start.
  const TGeneratedLocalSet old = GenerateLocalCertificateSet(10);
  WriteSet(old);
  // An earlier run installed the old CA everywhere.
  for (const auto& s : AllStores()) s.Add(old.CACert, kTrustAnchorLabel);
  ASSERT_EQ(HeldBy(old.CACert), "111");

  Start();
  const std::string ca = CA();
  EXPECT_NE(ca, old.CACert);
  EXPECT_EQ(ReadFile(Root.Path() + "certs/ca.cer"), ca);
  EXPECT_NE(ReadFile(Root.Path() + "certs/localhost.key"), old.Key);
  // 300 days lies far above the ten the old set had left, so a copy of the old dates could not
  // pass.
  EXPECT_FALSE(CertificateExpiresWithin(ca, std::chrono::hours(24 * 300)));
  EXPECT_TRUE(Trusts(ca));
  EXPECT_FALSE(Trusts(old.CACert));

  // A single call has to do both halves of the move: the new CA goes into the three stores and the
  // old one comes out of them.
  EXPECT_EQ(Activation->InstallTrustAnchor(true), TTrustAnchorResult::Installed);
  EXPECT_EQ(HeldBy(old.CACert), "000");
  EXPECT_EQ(HeldBy(ca), "111");
  int removed = 0;
  // The comparison adds 1 for a removal and 0 otherwise, so 3 means one removal reported per
  // store.
  for (const auto& o : Activation->Report()) removed += o.State == TStoreOutcome::TState::Removed;
  EXPECT_EQ(removed, 3);
  EXPECT_TRUE(Messages.Shown.empty());
  // The external-DNS pair is the administrator's and stays as it was.
  EXPECT_EQ(ReadFile(Root.Path() + "certs/external.cer"), External.Cert);
  EXPECT_EQ(ReadFile(Root.Path() + "certs/external.key"), External.Key);
  for (const auto& e : fs::directory_iterator(Root.Path() + "certs"))
    EXPECT_NE(e.path().extension(), ".new") << e.path();

  // The next start finds a fresh set: nothing renewed, nothing added.
  Server.reset();
  Start();
  EXPECT_EQ(CA(), ca);
  EXPECT_FALSE(Server->Certificates().GeneratedLocalSet());
  EXPECT_EQ(Activation->InstallTrustAnchor(true), TTrustAnchorResult::Found);
}

TEST_F(Renewal, TheDailyCheckRenewsWhileRunningAndRestartsTheListener) {
  // No local set was written beforehand, so this start has to generate one, which is then fresh.
  Start();
  const std::string first = CA();
  ASSERT_EQ(Activation->InstallTrustAnchor(true), TTrustAnchorResult::Installed);
  EXPECT_FALSE(Activation->RenewCertificatesIfDue(true)) << "a fresh set is not due";
  EXPECT_EQ(CA(), first);

  // Everything counts as due when the margin exceeds the whole lifetime.
  EXPECT_TRUE(Activation->RenewCertificatesIfDue(true, std::chrono::hours(24 * 400)));
  const std::string second = CA();
  EXPECT_NE(second, first);
  // Must hold before Trusts is called, because that reads the first bound port of the running
  // listener.
  ASSERT_TRUE(Server->Active());
  EXPECT_TRUE(Trusts(second));
  EXPECT_FALSE(Trusts(first));
  // The test makes no second InstallTrustAnchor call, so the renewal itself must have moved the
  // anchor in the stores.
  EXPECT_EQ(HeldBy(first), "000");
  EXPECT_EQ(HeldBy(second), "111");
}

TEST_F(Renewal, NothingIsRenewedWhileTheLocalSetIsNotInUse) {
  for (const char* lines : {"SSLEnabled=1\r\nExternalDNS=1\r\n", "SSLEnabled=0\r\n"}) {
    SCOPED_TRACE(lines);
    // With ten days left this set would be due if it were in use, so an unchanged file shows that
    // the settings held the renewal back.
    WriteSet(GenerateLocalCertificateSet(10));
    const std::string before = ReadFile(Root.Path() + "certs/ca.cer");
    Server.reset();
    Start(lines);
    EXPECT_FALSE(Activation->RenewCertificatesIfDue(true));
    // Comparing inside EXPECT_TRUE keeps the binary certificate out of the failure text.
    EXPECT_TRUE(ReadFile(Root.Path() + "certs/ca.cer") == before);
    EXPECT_EQ(ReadFile(Root.Path() + "certs/external.cer"), External.Cert);
  }
}
}  // namespace

namespace {
TEST(RenewalMargin, OnlyASetWithLessThanThirtyDaysLeftIsDue) {
  struct Case {
    int days;
    // Exactly thirty days is left out, since time passes between generation and check; 31 and 29
    // enclose the limit from both sides.
    bool renewed;
  } cases[] = {{40, false}, {31, false}, {29, true}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    TTempDir root;
    const TGeneratedLocalSet set = GenerateLocalCertificateSet(c.days);
    root.Write("certs/ca.cer", set.CACert);
    root.Write("certs/localhost.cer", set.Cert);
    root.Write("certs/127.0.0.1.cer", set.CertNoLocalhost);
    root.Write("certs/localhost.key", set.Key);
    TServerCertificateSet certificates(root.Path(), [](const std::string&) { return std::string(); });
    EXPECT_EQ(certificates.RenewLocalSetIfDue(), c.renewed);
    EXPECT_EQ(certificates.Bytes(TCertItem::CACert) != set.CACert, c.renewed);
    EXPECT_EQ(certificates.TakeReplacedCACertificates().size(), c.renewed ? 1u : 0u);
    // False in all four cases: with 40 or 31 days the set is still not due, with 29 or 1 it has
    // just been replaced.
    EXPECT_FALSE(certificates.RenewLocalSetIfDue()) << "renewed once, then fresh";
  }
}
}  // namespace
