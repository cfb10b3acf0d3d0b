// A real browser trusts the bridge's HTTPS exactly when the trust anchor is
// installed: headless chromium (no certificate-error switch) with HOME a fresh
// folder whose NSS database InstallTrustAnchor fills.
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Imports/QLComManager.h"
#include "app/HttpsActivation.h"
#include "bridge/QlHTTPServer.h"
#include "bridge/ServerCertificates.h"
#include "platform/RunProgram.h"
#include "support/FakeComponent.h"
#include "support/TestHttp.h"

namespace {
struct TRecorder : IQlMessages {
  std::vector<std::string> Shown;
  void ShowMessage(const std::string& text) override { Shown.push_back(text); }
};

// The page calls the client script's version() and keeps the reply.
const char* const kPage = R"(<!doctype html>
<html><head><script src="QLSIGN.JS"></script></head><body><script>
qlsign.callback = function (reply) { window.qlReply = reply; };
qlsign.version();
</script></body></html>
)";

class BrowserTrust : public ::testing::Test {
 protected:
  TTempDir Root;  // the program folder
  TTempDir Home;  // the browser user's home
  std::shared_ptr<TFakeComponent> Fake = TFakeComponent::Create();
  std::unique_ptr<TQLComManager> Com;
  std::unique_ptr<TQlHTTPServer> Server;
  TRecorder Messages;
  TTrustStoreConfig Stores;

  void SetUp() override {
    Fake->Version = "7.5.3-trust";
    Com = std::make_unique<TQLComManager>(Fake->Factory());
    Root.Write("files/trust.html", kPage);
    // The machine store refuses, as it does for an ordinary user, so the CA
    // goes to the user's NSS database, which chromium reads.
    Stores.MachineFolder = Root.Path() + "machine/";
    Stores.MachineUpdateCommand = {"false"};
    Stores.UserDatabase = Home.Path() + ".pki/nssdb";
  }
  void Start(const std::string& lines) {
    Root.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nSSLEnabled=1\r\n" + lines);
    Server = std::make_unique<TQlHTTPServer>(Root.Path(), Root.Path() + "sessions/");
    Server->LoadConfig("Setting.ini");
    Server->SetComManager(Com.get());
    Server->SetActive(true);
  }
  TTrustAnchorResult InstallTrustAnchor() {
    THttpsActivation activation(*Server, Server->Certificates(), Messages, Stores);
    return activation.InstallTrustAnchor(false);
  }
  // What chromium saw at https://host:port: {"script": ..., "reply": ...}.
  nlohmann::json Browse(const std::string& host) {
    const std::string base = "https://" + host + ":" + std::to_string(Server->BoundPorts().at(0));
    const TProgramResult r = RunProgram(
        {"node", std::string(QL_SOURCE_DIR) + "/tests/e2e/https_trust.js", base, "/files/trust.html"}, "",
        EnvironmentWith({"HOME=" + Home.Path()}));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    try {
      return nlohmann::json::parse(r.Out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not JSON: " << r.Out << r.Err;
      return nlohmann::json::object();
    }
  }
};

TEST_F(BrowserTrust, TrustedAfterInstallationUnderEachLocalName) {
  struct Case {
    const char* settings;
    const char* host;
  } cases[] = {{"", "localhost"}, {"NoLocalhost=1\r\n", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Start(c.settings);
    const TTrustAnchorResult first = InstallTrustAnchor();
    EXPECT_TRUE(first == TTrustAnchorResult::InstalledUser || first == TTrustAnchorResult::Found);
    const nlohmann::json seen = Browse(c.host);
    EXPECT_EQ(seen.value("script", ""), "ok") << seen.dump();
    ASSERT_TRUE(seen.contains("reply") && seen["reply"].is_object()) << seen.dump();
    EXPECT_EQ(seen["reply"].value("success", false), true) << seen.dump();
    EXPECT_EQ(seen["reply"].value("successMessage", ""), "7.5.3-trust") << seen.dump();
    // Once there, the anchor is found and nothing is added again.
    EXPECT_EQ(InstallTrustAnchor(), TTrustAnchorResult::Found);
    Server.reset();
  }
}

TEST_F(BrowserTrust, WithoutTheTrustAnchorTheScriptDoesNotLoad) {
  Start("");
  const nlohmann::json seen = Browse("localhost");
  EXPECT_NE(seen.value("script", "").find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos) << seen.dump();
  EXPECT_TRUE(!seen.contains("reply") || seen["reply"].is_null()) << seen.dump();
}
}  // namespace
