// Real browsers trust the bridge's HTTPS exactly when the trust anchor is
// installed. InstallTrustAnchor runs as an ordinary user (nobody, when the
// tests run as root) with a fresh home, against the real machine store, which
// refuses; headless chromium (no certificate-error switch) and Debian's
// firefox-esr then browse as that user.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Imports/QLComManager.h"
#include "app/HttpsActivation.h"
#include "bridge/QlHTTPServer.h"
#include "certs/CertificateGenerator.h"
#include "certs/ServerCertificates.h"
#include "certs/TrustStore.h"
#include "platform/RunProgram.h"
#include "support/FakeComponent.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
// The page calls the client script's version() and keeps the reply.
const char* const kPage = R"(<!doctype html>
<html><head><script src="QLSIGN.JS"></script></head><body><script>
qlsign.callback = function (reply) { window.qlReply = reply; };
qlsign.version();
</script></body></html>
)";
// A local page that includes the client script from the server, as a web
// page does, and turns green when it loads and red when the browser refuses
// it; a screenshot's colour says which.
std::string ProbePage(const std::string& scriptUrl) {
  return "<!doctype html><html><body style=\"background:#808080\">probe\n<script src=\"" + scriptUrl +
         "\" onload=\"document.body.style.background='#00ff00'\" "
         "onerror=\"document.body.style.background='#ff0000'\"></script>\n</body></html>\n";
}

const uid_t kNobody = 65534;

// Messages of a job, one line each, into a file.
struct TFileMessages : IQlMessages {
  std::string File;
  explicit TFileMessages(std::string file) : File(std::move(file)) {}
  void ShowMessage(const std::string& text) override { std::ofstream(File, std::ios::app) << text << "\n"; }
};

class BrowserTrust : public ::testing::Test {
 protected:
  TTempDir Root;  // the program folder
  TTempDir Home;  // the browser user's home
  const bool AsNobody = ::geteuid() == 0;
  std::shared_ptr<TFakeComponent> Fake = TFakeComponent::Create();
  std::unique_ptr<TQLComManager> Com;
  std::unique_ptr<TQlHTTPServer> Server;

  void SetUp() override {
    Fake->Version = "7.5.3-trust";
    Com = std::make_unique<TQLComManager>(Fake->Factory());
    Root.Write("files/trust.html", kPage);
    if (AsNobody) {
      ASSERT_EQ(::chown(Home.Path().c_str(), kNobody, kNobody), 0);
    }
  }
  void WriteSettings(const std::string& lines) {
    // The browser runs as nobody while the server may run as root.
    Root.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nSSLEnabled=1\r\n" +
                                  std::string(AsNobody ? "AllowOtherUsers=1\r\n" : "") + lines);
  }
  // The server, its certificate set loaded (a due set renewed) but not started.
  void Prepare(const std::string& lines) {
    WriteSettings(lines);
    Server = std::make_unique<TQlHTTPServer>(Root.Path(), Root.Path() + "sessions/");
    Server->LoadConfig("Setting.ini");
    Server->SetComManager(Com.get());
    Server->Certificates().Bytes(TCertItem::CACert);
  }
  void Start(const std::string& lines) {
    Prepare(lines);
    Server->SetActive(true);
  }
  std::string Port() const { return std::to_string(Server->BoundPorts().at(0)); }

  // Runs one job of BrowserTrustJob (below) as the browser user with HOME its
  // home, in a new process of this test program (a fork of this threaded
  // process could hang in its child); returns its exit status and appends
  // what it said to `said`. `env` tells the job what to do.
  int AsBrowserUser(std::vector<std::string> env, std::vector<std::string>* said = nullptr) {
    TTempDir box;
    if (AsNobody) {
      EXPECT_EQ(::chown(box.Path().c_str(), kNobody, kNobody), 0);
    }
    env.push_back("QL_TRUST_JOB_SAID=" + box.Path() + "said.txt");
    env.push_back("HOME=" + Home.Path());
    env.push_back("XDG_CONFIG_HOME=" + Home.Path() + ".config");
    std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=BrowserTrustJob.AsTheBrowserUser"};
    if (AsNobody) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const TProgramResult r = RunProgram(argv, "", EnvironmentWith(env));
    const std::string text = fs::exists(box.Path() + "said.txt") ? ReadFile(box.Path() + "said.txt") : "";
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (said) said->push_back(text.substr(start, end - start));
    }
    return r.ExitCode;
  }
  // InstallTrustAnchor from a click (messages shown), with the real stores, on
  // a copy of the program folder that the browser user may read; the
  // certificate set comes back from it (a set the job renewed included).
  TTrustAnchorResult InstallTrustAnchor(std::vector<std::string>& said) {
    TTempDir copy;
    fs::copy(Root.Path(), copy.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (AsNobody) {
      EXPECT_EQ(RunProgram({"chown", "-R", "65534:65534", copy.Path()}).ExitCode, 0);
    }
    const int code = AsBrowserUser({"QL_TRUST_JOB=install", "QL_TRUST_JOB_ROOT=" + copy.Path()}, &said);
    fs::copy(copy.Path() + "certs", Root.Path() + "certs", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    EXPECT_GE(code, 10) << code;
    return TTrustAnchorResult(code - 10);
  }
  // A program started as the browser user.
  TProgramResult RunAsBrowserUser(std::vector<std::string> argv) const {
    if (AsNobody) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return RunProgram(argv, "", EnvironmentWith({"HOME=" + Home.Path(), "XDG_CONFIG_HOME=" + Home.Path() + ".config"}));
  }
  // What chromium saw at https://host:port: {"script": ..., "reply": ...}.
  nlohmann::json Browse(const std::string& host) {
    const TProgramResult r = RunAsBrowserUser({"node", std::string(QL_SOURCE_DIR) + "/tests/e2e/https_trust.js",
                                               "https://" + host + ":" + Port(), "/files/trust.html"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    try {
      return nlohmann::json::parse(r.Out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not JSON: " << r.Out << r.Err;
      return nlohmann::json::object();
    }
  }
  void ExpectVersionReply(const nlohmann::json& seen) {
    EXPECT_EQ(seen.value("script", ""), "ok") << seen.dump();
    ASSERT_TRUE(seen.contains("reply") && seen["reply"].is_object()) << seen.dump();
    EXPECT_EQ(seen["reply"].value("success", false), true) << seen.dump();
    EXPECT_EQ(seen["reply"].value("successMessage", ""), "7.5.3-trust") << seen.dump();
  }
  bool InUserStore(const std::string& der) const {
    TTrustStoreConfig config;
    config.Home = Home.Path();
    return TTrustStore(TTrustStoreAccess::CurrentUser, config).Contains(der);
  }
  // The colour (RRGGBB) in the middle of firefox-esr's screenshot of the probe page.
  std::string FirefoxSees(const std::string& profile) {
    const std::string page = Home.Write("probe.html", ProbePage("https://localhost:" + Port() + "/files/QLSIGN.JS"));
    return FirefoxScreenshotColour({"--profile", profile}, "file://" + page);
  }
  // firefox-esr's screenshot of `url` as the browser user, with `options`
  // (none: the profile Firefox picks or makes itself); the colour in its middle.
  std::string FirefoxScreenshotColour(std::vector<std::string> options, const std::string& url,
                                      const std::string& keepAs = "") {
    const std::string shot = Home.Path() + "shot.png";
    fs::remove(shot);
    std::vector<std::string> argv = {"timeout", "180", "firefox-esr", "--headless", "--no-remote"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--screenshot", shot, url});
    const TProgramResult r = RunAsBrowserUser(argv);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    if (!keepAs.empty()) fs::copy_file(shot, keepAs, fs::copy_options::overwrite_existing);
    const TProgramResult px = RunProgram({"convert", shot, "-format", "%[hex:p{400,300}]", "info:"});
    EXPECT_EQ(px.ExitCode, 0) << px.Err;
    return px.Out.substr(0, 6);
  }
};

TEST_F(BrowserTrust, TrustedAfterInstallationUnderEachLocalName) {
  // A profile as Firefox leaves it, made by the browser user.
  const std::string profile = Home.Path() + ".mozilla/firefox/abc.default-esr";
  ASSERT_EQ(RunAsBrowserUser({"mkdir", "-p", profile}).ExitCode, 0);
  ASSERT_EQ(RunAsBrowserUser({"certutil", "-N", "-d", "sql:" + profile, "--empty-password"}).ExitCode, 0);
  struct Case {
    const char* settings;
    const char* host;
  } cases[] = {{"", "localhost"}, {"NoLocalhost=1\r\n", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Start(c.settings);
    std::vector<std::string> said;
    const TTrustAnchorResult first = InstallTrustAnchor(said);
    if (std::string(c.host) == "localhost") {
      EXPECT_EQ(first, TTrustAnchorResult::Installed);
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].rfind("AccessType LocalMachine: Permission denied", 0), 0u) << said[0];
      TTrustStoreConfig config;
      config.Home = Home.Path();
      EXPECT_TRUE(TTrustStore::FirefoxProfile(profile, config).Contains(
          Server->Certificates().Bytes(TCertItem::CACert)));
    } else {
      EXPECT_EQ(first, TTrustAnchorResult::Found) << "the same set, already trusted";
    }
    ExpectVersionReply(Browse(c.host));
    // Switched on again: nothing added, nothing shown.
    said.clear();
    EXPECT_EQ(InstallTrustAnchor(said), TTrustAnchorResult::Found);
    EXPECT_TRUE(said.empty()) << said[0];
    Server.reset();
  }
}

TEST_F(BrowserTrust, WithoutTheTrustAnchorTheScriptDoesNotLoad) {
  Start("");
  const nlohmann::json seen = Browse("localhost");
  EXPECT_NE(seen.value("script", "").find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos) << seen.dump();
  EXPECT_TRUE(!seen.contains("reply") || seen["reply"].is_null()) << seen.dump();
}

TEST_F(BrowserTrust, ASetWithTenDaysLeftIsRenewedAtTheStartAndStaysTrusted) {
  const TGeneratedLocalSet old = GenerateLocalCertificateSet(10);
  Root.Write("certs/ca.cer", old.CACert);
  Root.Write("certs/localhost.cer", old.Cert);
  Root.Write("certs/127.0.0.1.cer", old.CertNoLocalhost);
  Root.Write("certs/localhost.key", old.Key);
  // An earlier run trusted the old CA.
  const std::string oldCa = Home.Write("old-ca.cer", old.CACert);
  ASSERT_EQ(AsBrowserUser({"QL_TRUST_JOB=add", "QL_TRUST_JOB_CA=" + oldCa}), 0);
  ASSERT_TRUE(InUserStore(old.CACert));

  // The start, as the program makes it: the set is renewed on its first use,
  // and the activation after it takes the replaced CA out of the stores.
  WriteSettings("");
  std::vector<std::string> said;
  EXPECT_EQ(InstallTrustAnchor(said), TTrustAnchorResult::Installed);
  Start("");
  const std::string ca = Server->Certificates().Bytes(TCertItem::CACert);
  ASSERT_NE(ca, old.CACert);
  EXPECT_FALSE(InUserStore(old.CACert));
  EXPECT_TRUE(InUserStore(ca));
  ExpectVersionReply(Browse("localhost"));
}

TEST_F(BrowserTrust, FirefoxRefusesBeforeTheInstallationAndTrustsAfter) {
  if (RunProgram({"sh", "-c", "command -v firefox-esr"}).ExitCode != 0) GTEST_SKIP() << "no firefox-esr";
  Start("");
  // Firefox makes the profile and its certificate database on this first run.
  const std::string profile = Home.Path() + ".mozilla/firefox/fresh.default-esr";
  ASSERT_EQ(RunAsBrowserUser({"mkdir", "-p", profile}).ExitCode, 0);
  EXPECT_EQ(FirefoxSees(profile), "FF0000") << "the script of an untrusted server is refused";
  ASSERT_TRUE(fs::exists(profile + "/cert9.db"));

  std::vector<std::string> said;
  EXPECT_EQ(InstallTrustAnchor(said), TTrustAnchorResult::Installed);
  EXPECT_EQ(FirefoxSees(profile), "00FF00");
}

TEST_F(BrowserTrust, TheProfileFirefoxMakesOnAFreshHomeTrustsTheServerAfterTheSwitch) {
  if (RunProgram({"sh", "-c", "command -v firefox-esr"}).ExitCode != 0) GTEST_SKIP() << "no firefox-esr";
  Root.Write("files/green.html", "<!doctype html><html><body style=\"background:#00ff00\">trusted</body></html>\n");
  Start("");
  const std::string url = "https://localhost:" + Port() + "/files/green.html";
  // No profile named: Firefox makes its own wherever it keeps them today. (A
  // screenshot of the warning page itself never finishes, so the probe page
  // shows the refusal.)
  const std::string probe = Home.Write("probe.html", ProbePage("https://localhost:" + Port() + "/files/QLSIGN.JS"));
  EXPECT_EQ(FirefoxScreenshotColour({}, "file://" + probe), "FF0000") << "refused before the switch";
  std::vector<std::string> profiles;
  for (const auto& entry : fs::recursive_directory_iterator(Home.Path()))
    if (entry.path().filename() == "cert9.db") profiles.push_back(entry.path().parent_path().string());
  ASSERT_FALSE(profiles.empty()) << "Firefox made no profile";

  std::vector<std::string> said;
  EXPECT_EQ(InstallTrustAnchor(said), TTrustAnchorResult::Installed);
  TTrustStoreConfig config;
  config.Home = Home.Path();
  for (const auto& profile : profiles)
    EXPECT_TRUE(TTrustStore::FirefoxProfile(profile, config).Contains(Server->Certificates().Bytes(TCertItem::CACert)))
        << profile;
  EXPECT_EQ(FirefoxScreenshotColour({}, url, std::string(QL_BINARY_DIR) + "/firefox-fresh-home.png"), "00FF00")
      << "the page itself, no warning";
}
// The work a test does as the browser user, in a process of its own that
// AsBrowserUser starts; otherwise it does nothing.
TEST(BrowserTrustJob, AsTheBrowserUser) {
  const char* job = std::getenv("QL_TRUST_JOB");
  if (!job) return;
  if (::geteuid() == 0) std::_Exit(91);  // never the real machine store as root
  TFileMessages messages(std::getenv("QL_TRUST_JOB_SAID"));
  int code = 92;
  try {
    if (std::string(job) == "install") {
      const std::string root = std::getenv("QL_TRUST_JOB_ROOT");
      auto fake = TFakeComponent::Create();
      TQLComManager com(fake->Factory());
      TQlHTTPServer server(root, root + "sessions/");
      server.LoadConfig("Setting.ini");
      server.SetComManager(&com);
      THttpsActivation activation(server, server.Certificates(), messages);
      code = 10 + int(activation.InstallTrustAnchor(false));
    } else if (std::string(job) == "add") {
      TTrustStore(TTrustStoreAccess::CurrentUser, {}).Add(ReadFile(std::getenv("QL_TRUST_JOB_CA")), kTrustAnchorLabel);
      code = 0;
    }
  } catch (const std::exception& e) {
    messages.ShowMessage(std::string("exception: ") + e.what());
  }
  std::_Exit(code);
}
}  // namespace
