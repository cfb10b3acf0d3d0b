// The demonstration machine that tools/run prepares: tools/make-demo fills a
// program folder, and README's example profile (the one tools/run installs)
// then starts, lists the card's certificate, signs with the simulated signer
// and installs the demo PKCS#12; a missing file stops the start naming the
// member and the file.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "component/BuiltinComponent.h"
#include "platform/RunProgram.h"
#include "support/ProgramProcess.h"
#include "support/TestHttp.h"

namespace {
std::string ReadmeExampleProfile() {
  const std::string readme = ReadFile(std::string(QL_SOURCE_DIR) + "/README.md");
  const auto section = readme.find("### The machine profile");
  const auto open = readme.find("```json\n", section);
  const auto close = readme.find("```", open + 8);
  if (section == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  return readme.substr(open + 8, close - open - 8);
}

TEST(DemoProfile, ReadmeExampleStartsAndSignsInAPreparedFolder) {
  TTempDir dir;
  const TProgramResult made = RunProgram({std::string(QL_SOURCE_DIR) + "/tools/make-demo", dir.Path()});
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  const std::string profile = ReadmeExampleProfile();
  ASSERT_FALSE(profile.empty());
  EXPECT_EQ(ReadFile(std::string(QL_SOURCE_DIR) + "/resources/program/component-profile.json"), profile)
      << "tools/run installs the profile README shows";
  dir.Write("component-profile.json", profile);

  auto factory = CreateBuiltinComponentFactory(dir.Path());
  auto core = factory->CreateCore();
  std::string message;
  auto certificates = core->GetCertificates(TqlxCertificateToken{}, message);
  ASSERT_EQ(certificates->Count(), 1);
  EXPECT_EQ(certificates->Item(0)->Subject()->CommonName(), "Demo Signer");

  ASSERT_TRUE(core->Execute(dir.Path() + "files/demo/sample.pdf", -1, 1, "BiometricData=1;", message))
      << message;
  auto memory = core->Memory();
  EXPECT_EQ(memory->Specimens()->Count(), 2);
  EXPECT_TRUE(memory->Specimens()->Item(1)->HasPhoto());
  const TqlxBytes signedPdf = memory->GetSignedDocumentBuffer();
  EXPECT_EQ(std::string(signedPdf.begin(), signedPdf.end()), ReadFile(dir.Path() + "demo/signed.pdf"));
  // Pictures a browser shows as they are.
  const TqlxBytes bitmap = memory->Specimens()->Item(0)->SpecimenBitmap();
  EXPECT_EQ(std::string(bitmap.begin(), bitmap.begin() + 2), "BM");

  EXPECT_TRUE(core->InstallManagedCertificate(dir.Path() + "demo/demo-signer.p12", "demo", message))
      << message;
  // A second run keeps what the first one made.
  const std::string key = ReadFile(dir.Path() + "demo/demo-signer.p12");
  ASSERT_EQ(RunProgram({std::string(QL_SOURCE_DIR) + "/tools/make-demo", dir.Path()}).ExitCode, 0);
  EXPECT_EQ(ReadFile(dir.Path() + "demo/demo-signer.p12"), key);

  std::filesystem::remove(dir.Path() + "demo/card-cert.pem");
  try {
    CreateBuiltinComponentFactory(dir.Path());
    ADD_FAILURE() << "started without the card's certificate";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("certificates[0].file"), std::string::npos) << what;
    EXPECT_NE(what.find("demo/card-cert.pem"), std::string::npos) << what;
  }
}
// tools/run prepares its folder again while the program from it still runs
// (a second tools/run): the program file is replaced, the instance goes on.
TEST(DemoProfile, AFolderIsPreparedAgainWhileItsProgramRuns) {
  TTempDir dir;
  const std::string folder = dir.Path() + "dist/", prepare = std::string(QL_SOURCE_DIR) + "/tools/prepare-program";
  ASSERT_EQ(RunProgram({prepare, folder, ProgramBinary()}).ExitCode, 0);
  dir.Write("dist/Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n");
  TProgramProcess running(folder + "QuilloraHttp", {"--headless"},
                          {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + dir.Path(),
                           "XDG_CONFIG_HOME=" + dir.Path() + "config", "XDG_DATA_HOME=" + dir.Path() + "xdg",
                           "QUILLORA_DATA_DIR=" + dir.Path()});
  ASSERT_TRUE(running.WaitForOutput("listening")) << running.Output();
  const TProgramResult again = RunProgram({prepare, folder, ProgramBinary()});
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(ReadFile(folder + "QuilloraHttp"), ReadFile(ProgramBinary()));
  EXPECT_FALSE(std::filesystem::exists(folder + ".QuilloraHttp.new"));
  EXPECT_EQ(HttpGet(ListeningPort(running.Output()), "/version").Status, 200) << "the instance still serves";
}
}  // namespace
