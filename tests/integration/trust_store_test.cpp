// The trust stores on real files and a real NSS database (certutil), with the
// machine store pointed at a temporary folder.
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "certs/Pem.h"
#include "certs/TrustStore.h"
#include "platform/RunProgram.h"
#include "support/TestCertificates.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
// Two certificates made once: RSA generation is the slow part.
const TTestCertificate& CertA() {
  static const TTestCertificate c = MakeSelfSigned("Trust Test A", "");
  return c;
}
const TTestCertificate& CertB() {
  static const TTestCertificate c = MakeSelfSigned("Trust Test B", "");
  return c;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  TTrustStoreConfig Config;

  void SetUp() override {
    Config.MachineFolder = Dir.Path() + "machine/ca-certificates/";
    Config.MachineUpdateCommand = {"touch", Marker()};
    Config.MachineNeedsRoot = false;
    Config.UserDatabase = Dir.Path() + "home/.pki/nssdb";
  }
  std::string Marker() const { return Dir.Path() + "updated"; }
  TTrustStore Machine() const { return TTrustStore(TTrustStoreAccess::LocalMachine, Config); }
  TTrustStore User() const { return TTrustStore(TTrustStoreAccess::CurrentUser, Config); }

  // The rows of certutil's listing of the user database.
  std::string Listing() const {
    return RunProgram({"certutil", "-L", "-d", "sql:" + Config.UserDatabase}).Out;
  }
  std::vector<fs::path> CrtFiles() const {
    std::vector<fs::path> out;
    if (!fs::exists(Config.MachineFolder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(Config.MachineFolder))
      if (e.path().extension() == ".crt") out.push_back(e.path());
    return out;
  }
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Pem, MatchesOpenSslAndReadsBackOnlyCertificates) {
  const std::string a = CertA().Cert, b = CertB().Cert;
  EXPECT_EQ(CertificateDerToPem(a), PemOf(a));
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"one", CertificateDerToPem(a), {a}},
      {"two with a key block between",
       PemOf(a) + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + PemOf(b), {a, b}},
      {"CR LF lines", [&] {
         std::string t;
         for (char c : PemOf(b)) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return t;
       }(), {b}},
      {"damaged block skipped",
       "-----BEGIN CERTIFICATE-----\n*not base64*\n-----END CERTIFICATE-----\n" + PemOf(b), {b}},
      {"unterminated block", PemOf(a) + "-----BEGIN CERTIFICATE-----\nAAAA\n", {a}},
      {"nothing", "just text", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CertificatesFromPem(c.text), c.expected) << c.name;
}

TEST_F(TrustStoreTest, UserStoreIsCreatedOnFirstAdditionAndTrustsTheCertificate) {
  EXPECT_FALSE(User().Contains(CertA().Cert));
  EXPECT_FALSE(fs::exists(Config.UserDatabase)) << "a lookup must not create the database";

  User().Add(CertA().Cert, "Test Anchor");
  EXPECT_TRUE(fs::exists(Config.UserDatabase + "/cert9.db"));
  struct stat st {};
  ASSERT_EQ(::stat(Config.UserDatabase.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, mode_t(0700));
  EXPECT_TRUE(User().Contains(CertA().Cert));
  EXPECT_FALSE(User().Contains(CertB().Cert));
  EXPECT_EQ(Count(Listing(), "Test Anchor"), 1) << Listing();
  EXPECT_NE(Listing().find("C,,"), std::string::npos) << Listing();
  // Nothing but the database is left in its folder.
  for (const auto& e : fs::directory_iterator(Config.UserDatabase))
    EXPECT_EQ(e.path().extension() == ".der", false) << e.path();

  User().Add(CertA().Cert, "Test Anchor");
  EXPECT_EQ(Count(Listing(), "Test Anchor"), 1) << Listing();
}

TEST_F(TrustStoreTest, UserStoreCountsOnlyAnEntryTrustedForServers) {
  User().Add(CertB().Cert, "Other");  // creates the database
  const std::string file = Dir.Write("a.der", CertA().Cert);
  const TProgramResult r = RunProgram(
      {"certutil", "-A", "-d", "sql:" + Config.UserDatabase, "-n", "stored only", "-t", ",,", "-i", file});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_FALSE(User().Contains(CertA().Cert));
  User().Add(CertA().Cert, "Test Anchor");
  EXPECT_TRUE(User().Contains(CertA().Cert));
}

TEST_F(TrustStoreTest, UserStoreDefaultsToTheHomeFolder) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", (Dir.Path() + "someone").c_str(), 1);
  Config.UserDatabase.clear();
  const std::string folder = User().UserDatabaseFolder();
  User().Add(CertA().Cert, "Test Anchor");
  const bool found = User().Contains(CertA().Cert);
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  EXPECT_EQ(folder, Dir.Path() + "someone/.pki/nssdb");
  EXPECT_TRUE(found);
  EXPECT_TRUE(fs::exists(folder + "/cert9.db"));
}

TEST_F(TrustStoreTest, UserStoreFailuresAreErrors) {
  struct Case {
    const char* name;
    std::function<void(TTrustStoreConfig&)> setup;
    const char* text;
  } cases[] = {
      {"database folder under a file",
       [&](TTrustStoreConfig& c) { c.UserDatabase = Dir.Write("plain", "x") + "/nssdb"; }, "Cannot create"},
      {"no certutil", [](TTrustStoreConfig& c) { c.Certutil = "/nonexistent/certutil"; }, "Cannot run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTrustStoreConfig config = Config;
    c.setup(config);
    const TTrustStore store(TTrustStoreAccess::CurrentUser, config);
    try {
      store.Add(CertA().Cert, "Test Anchor");
      ADD_FAILURE() << "no error";
    } catch (const ETrustStoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST_F(TrustStoreTest, MachineStoreWritesAPemFileAndRunsTheUpdate) {
  EXPECT_FALSE(Machine().Contains(CertA().Cert));
  Machine().Add(CertA().Cert, "Test Anchor");
  EXPECT_TRUE(fs::exists(Marker()));
  const auto files = CrtFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0].string()), PemOf(CertA().Cert));
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(Machine().Contains(CertA().Cert));
  EXPECT_FALSE(Machine().Contains(CertB().Cert));
}

TEST_F(TrustStoreTest, MachineStoreReadsEveryCrtFileBelowItsFolder) {
  Dir.Write("machine/ca-certificates/sub/bundle.crt", PemOf(CertB().Cert) + PemOf(CertA().Cert));
  Dir.Write("machine/ca-certificates/other.pem", PemOf(CertB().Cert));
  EXPECT_TRUE(Machine().Contains(CertA().Cert));
  fs::remove(Dir.Path() + "machine/ca-certificates/sub/bundle.crt");
  EXPECT_FALSE(Machine().Contains(CertB().Cert)) << "only .crt files count";
}

TEST_F(TrustStoreTest, MachineStoreRefusalLeavesNoFileBehind) {
  struct Case {
    const char* name;
    std::function<void(TTrustStoreConfig&)> setup;
    const char* text;
  } cases[] = {
      {"update fails", [](TTrustStoreConfig& c) { c.MachineUpdateCommand = {"false"}; }, "false failed"},
      {"update missing", [](TTrustStoreConfig& c) { c.MachineUpdateCommand = {"/nonexistent/update"}; },
       "Cannot run"},
      {"folder under a file",
       [&](TTrustStoreConfig& c) { c.MachineFolder = Dir.Write("plainfile", "x") + "/ca/"; }, "Cannot create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTrustStoreConfig config = Config;
    c.setup(config);
    const TTrustStore store(TTrustStoreAccess::LocalMachine, config);
    try {
      store.Add(CertA().Cert, "Test Anchor");
      ADD_FAILURE() << "no error";
    } catch (const ETrustStoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_TRUE(CrtFiles().empty());
    EXPECT_FALSE(store.Contains(CertA().Cert));
  }
}

TEST_F(TrustStoreTest, MachineStoreRefusesAnOrdinaryUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs as root";
  Config.MachineNeedsRoot = true;
  EXPECT_THROW(Machine().Add(CertA().Cert, "Test Anchor"), ETrustStoreError);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_TRUE(CrtFiles().empty());
}
}  // namespace

namespace {
TEST_F(TrustStoreTest, RemoveTakesOutOnlyWhatAddPutThere) {
  // The user's store: our entry goes; a certificate someone else put there
  // first keeps their name (NSS gives a certificate one nickname) and stays.
  const std::string file = Dir.Write("a.der", CertA().Cert);
  User().Add(CertB().Cert, "Test Anchor");
  ASSERT_EQ(RunProgram({"certutil", "-A", "-d", "sql:" + Config.UserDatabase, "-n", "their own", "-t",
                        "C,,", "-i", file})
                .ExitCode,
            0);
  User().Add(CertA().Cert, "Test Anchor");
  EXPECT_FALSE(User().Remove(CertA().Cert, "Test Anchor"));
  EXPECT_TRUE(User().Contains(CertA().Cert));
  EXPECT_TRUE(User().Remove(CertB().Cert, "Test Anchor"));
  EXPECT_FALSE(User().Contains(CertB().Cert));
  EXPECT_FALSE(User().Remove(CertB().Cert, "Test Anchor")) << "nothing left of ours";
  EXPECT_EQ(Count(Listing(), "their own"), 1) << Listing();

  // The machine store: our file goes and the update runs again; a bundle
  // holding the same certificate is not ours.
  Machine().Add(CertA().Cert, "Test Anchor");
  Dir.Write("machine/ca-certificates/bundle.crt", PemOf(CertA().Cert));
  fs::remove(Marker());
  EXPECT_TRUE(Machine().Remove(CertA().Cert, "Test Anchor"));
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_EQ(CrtFiles(), std::vector<fs::path>{fs::path(Config.MachineFolder) / "bundle.crt"});
  EXPECT_FALSE(Machine().Remove(CertA().Cert, "Test Anchor"));
  EXPECT_FALSE(TTrustStore(TTrustStoreAccess::CurrentUser, [&] {
                 TTrustStoreConfig c = Config;
                 c.UserDatabase = Dir.Path() + "none";
                 return c;
               }()).Remove(CertA().Cert, "Test Anchor"))
      << "a missing database holds nothing";
}

TEST_F(TrustStoreTest, FirefoxProfilesAreTheFoldersWithADatabaseInEveryPlaceFirefoxKeepsThem) {
  Config.Home = Dir.Path() + "home";
  Config.ConfigHome = Dir.Path() + "xdg-config";
  auto profile = [&](const std::string& relative) {
    Dir.Write(relative + "/cert9.db", "");
    return Dir.Path() + relative;
  };
  EXPECT_TRUE(FirefoxProfileFolders(Config).empty()) << "no Firefox at all";
  // The XDG folder of current Firefox, with a profile in a sub-folder that
  // only its profiles.ini names.
  const std::string xdg = profile("xdg-config/mozilla/firefox/x.default-esr");
  const std::string xdgNested = profile("xdg-config/mozilla/firefox/Profiles/n.work");
  Dir.Write("xdg-config/mozilla/firefox/profiles.ini",
            "[Install3B6073811A6ABF12]\nDefault=x.default-esr\n\n[Profile0]\nName=work\nIsRelative=1\n"
            "Path=Profiles/n.work\n\n[General]\nStartWithLastProfile=1\n");
  // The older folder: two profiles, one never started, and profiles.ini
  // naming one elsewhere and one that is gone.
  const std::string b = profile("home/.mozilla/firefox/b.default-esr");
  const std::string a = profile("home/.mozilla/firefox/a.default");
  Dir.Write("home/.mozilla/firefox/c.never-started/times.json", "{}");
  const std::string outside = profile("elsewhere/p");
  Dir.Write("home/.mozilla/firefox/profiles.ini",
            "[Profile0]\r\nName=a\r\nIsRelative=1\r\nPath=a.default\r\n\r\n[Profile1]\r\nName=x\r\n"
            "IsRelative=0\r\nPath=" + outside + "\r\n[Profile2]\r\nPath=gone\r\n");
  const std::string snapXdg = profile("home/snap/firefox/common/.config/mozilla/firefox/s.xdg");
  const std::string snap = profile("home/snap/firefox/common/.mozilla/firefox/s.default");
  const std::string flatXdg = profile("home/.var/app/org.mozilla.firefox/config/mozilla/firefox/f.xdg");
  const std::string flat = profile("home/.var/app/org.mozilla.firefox/.mozilla/firefox/f.default");
  EXPECT_EQ(FirefoxProfileFolders(Config),
            (std::vector<std::string>{xdg, xdgNested, a, b, outside, snapXdg, snap, flatXdg, flat}));
}

TEST(TrustStoreConfigHome, FollowsTheXdgRuleUnlessAHomeIsGiven) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  const std::string home = TrustStoreHome({});
  struct Case {
    const char* env;  // nullptr: unset
    const char* home;
    const char* configHome;
    std::string expected;
  } cases[] = {
      {"/x/config", "", "", "/x/config"},
      {"relative/ignored", "", "", home + "/.config"},
      {nullptr, "/h", "", "/h/.config"},
      {"/x/config", "/h", "", "/h/.config"},  // a given home is not the environment's user
      {"/x/config", "/h", "/c", "/c"},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv("XDG_CONFIG_HOME", c.env, 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    TTrustStoreConfig config;
    config.Home = c.home;
    config.ConfigHome = c.configHome;
    EXPECT_EQ(TrustStoreConfigHome(config), c.expected) << (c.env ? c.env : "(unset)") << " " << c.home;
  }
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}
}  // namespace
