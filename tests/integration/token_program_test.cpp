// The program itself (headless, from a program folder of its own) with a
// SoftHSM2 token: the token modules named in Setting.ini are the ones it
// loads, a page signs with the token's certificate, and the PIN is in none
// of the files the program wrote.
#include <gtest/gtest.h>

#include <Poco/URI.h>
#include <filesystem>

#include "support/BridgeFixture.h"
#include "support/PdfFixtures.h"
#include "support/ProgramProcess.h"
#include "support/SoftHsmTokens.h"

namespace {
std::string Encoded(const std::string& value) {
  std::string out;
  Poco::URI::encode(value, ";=&+# %", out);
  return out;
}

TEST(TokenProgram, ModulesOfTheSettingsSignAndThePinStaysOutOfTheFiles) {
  TTempDir dir;
  TSoftHsm hsm(dir);
  ASSERT_EQ(hsm.MakeToken("Office Token"), "");
  ASSERT_EQ(hsm.AddKey("Office Token", "01", "rsa:2048", "Olga Office"), "");
  // Only the modules named here (one that does not load among them): the
  // tests' forwarding module, which p11-kit does not know, in front of
  // SoftHSM2, which it does.
  TProgramFolder program("DefaultPort=0\r\nLogHttpActive=1\r\nOriginCheck=0\r\nPkcs11Registered=0\r\n"
                         "Pkcs11Modules=/nonexistent/vendor.so; " + TSoftHsm::ForwardModule() + "\r\n");
  dir.Write("p11state/.keep", "");
  program.Dir().Write("log/.keep", "");
  const std::string document =
      program.Dir().Write("contract.pdf", PdfOf({"<< /Type /Catalog /Pages 2 0 R >>",
                                                 "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"}));
  TProgramProcess run(program.Program(), {},
                      {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + dir.Path(), "XDG_DATA_HOME=" + dir.Path() + "data",
                       "XDG_CONFIG_HOME=" + dir.Path() + "config", "QUILLORA_DATA_DIR=" + dir.Path(),
                       "SOFTHSM2_CONF=" + hsm.Conf(), "PCSCLITE_CSOCK_NAME=" + dir.Path() + "no-pcscd.comm",
                       "QL_P11_TARGET=" + TSoftHsm::Library(), "QL_P11_STATE=" + dir.Path() + "p11state"});
  ASSERT_TRUE(run.WaitForOutput("listening on")) << run.Output();
  const int port = ListeningPort(run.Output());
  ASSERT_GT(port, 0);
  auto command = [&](const std::string& target) { return TBridgeFixture::Envelope(HttpGet(port, target).Body); };

  const TJson readers = command("/readers");
  ASSERT_EQ(readers["readers"].size(), 1u) << readers.dump();
  EXPECT_EQ(readers["readers"][0]["name"], "Office Token");
  const TJson signedReply =
      command("/sign?a=0&f=" + Encoded(document) + "&e=" + Encoded("CertificateReader=Office Token;") + "&p=" +
              Encoded(TSoftHsm::kPin));
  ASSERT_EQ(signedReply["success"], true) << signedReply.dump();
  const std::string pdf = dir.Write("signed.pdf", HttpGet(port, "/files/memory/signeddocument.pdf").Body);
  const TRun check = Shell("pdfsig " + pdf);
  EXPECT_NE(check.Output.find("Signature is Valid"), std::string::npos) << check.Output;
  EXPECT_NE(check.Output.find("Olga Office"), std::string::npos) << check.Output;
  EXPECT_EQ(ReadFile(dir.Path() + "p11state/logins"), "login\n") << "through the module of the settings";

  run.Signal(SIGTERM);
  run.Wait();
  std::string written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
    if (e.is_regular_file() && e.path().string().find("/softhsm/") == std::string::npos &&
        e.path().string().find("/p11state/") == std::string::npos)
      written += ReadFile(e.path().string());
  for (const auto& e : std::filesystem::recursive_directory_iterator(program.Path()))
    if (e.is_regular_file() && e.path().filename() != "QuilloraHttp") written += ReadFile(e.path().string());
  EXPECT_NE(written.find("/sign?"), std::string::npos) << "the traffic log was written";
  EXPECT_EQ(written.find(TSoftHsm::kPin), std::string::npos) << "the PIN is in a file the program wrote";
  EXPECT_EQ(run.Output().find(TSoftHsm::kPin), std::string::npos) << "the PIN is in the program's output";
}
}  // namespace
