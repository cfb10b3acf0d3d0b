// "/sign" at the long-term levels through the real bridge and the built-in
// component, against the loopback TSA, OCSP responder and CRL server: every
// failure of the time-stamp authority or of the validation data answers its
// own code and leaves the working set as it was.
#include <gtest/gtest.h>

#include "component/SignatureConfirmation.h"
#include "support/BuiltinServerFixture.h"
#include "support/PdfFixtures.h"
#include "support/SoftHsmTokens.h"
#include "support/ValidationServer.h"

namespace {
std::string OnePagePdf(const std::string& text) { return TextPagePdf(text); }

class LongTermSignCommand : public TBuiltinServerTest {
 protected:
  static void SetUpTestSuite() { Setup = new TValidationSetup(); }
  static void TearDownTestSuite() {
    delete Setup;
    Setup = nullptr;
  }

  // The profile's authority at `path` of the loopback server, with a password.
  void Start(const std::string& path) {
    StartServer(R"({"timeStampAuthority": {"url": ")" + Setup->Server.Base() + path +
                    R"(", "user": "stamper", "password": "tsa-s3cret", "caFile": ")" + Setup->Pki.File("ca.pem") + R"("}})",
                "FetchTimeOut=500\r\n");
    for (const char* who : {"rsa", "revoked"})
      ASSERT_EQ(Command("/installmanagedcertificate?c=" + Setup->Pki.File(std::string(who) + ".p12") + "&p=s3cret")["success"],
                true);
  }

  static TValidationSetup* Setup;
};
TValidationSetup* LongTermSignCommand::Setup = nullptr;

TEST_F(LongTermSignCommand, FailuresHaveTheirCodesAndLeaveTheWorkingSet) {
  Start("/tsa");
  const std::string first = OnePagePdf("First");
  const std::string alice = "&p=s3cret&e=ManagedCertificate%3DAlice%20Example%3BSignatureLevel%3D";
  ASSERT_EQ(Command("/sign?a=0&f=" + Dir.Write("first.pdf", first) + alice + "B-T%3B")["success"], true);
  const std::string firstSigned = Memory("signeddocument.pdf");
  ASSERT_NE(firstSigned, "404");
  EXPECT_EQ(Setup->Server.LastAuthorization(), "Basic c3RhbXBlcjp0c2EtczNjcmV0") << "stamper:tsa-s3cret";

  using TMode = TValidationServer::TTsaMode;
  const std::string other = Dir.Write("other.pdf", OnePagePdf("Other"));
  struct TCase {
    const char* Name;
    TMode Mode;
    std::string Query;
    int Code;
  } cases[] = {
      {"the authority is silent past the deadline", TMode::Silent, alice + "B-T%3B", 411},
      {"the authority answers garbage", TMode::Garbage, alice + "B-T%3B", 412},
      {"a time-stamp of another value", TMode::OtherImprint, alice + "B-LTA%3B", 412},
      {"a revoked signer at B-LT", TMode::Good, "&p=s3cret&e=ManagedCertificate%3DMallory%20Example%3BSignatureLevel%3DB-LT%3B", 415},
      {"no such level", TMode::Good, alice + "C%3B", 416},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Setup->Server.SetTsaMode(c.Mode);
    const TJson r = Command("/sign?a=0&f=" + other + c.Query);
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_EQ(r["errorCode"], c.Code) << r.dump();
    EXPECT_EQ(r["errorMessage"].get<std::string>().find("tsa-s3cret"), std::string::npos) << r.dump();
    EXPECT_EQ(Memory("document.pdf"), first);
    EXPECT_EQ(Memory("signeddocument.pdf"), firstSigned);
  }
  Setup->Server.SetTsaMode(TMode::Good);
}

// A time-stamp larger than the room first reserved has the signature made
// again with more room: a token is asked twice, with the same PIN, and no
// try of its PIN is spent on an empty one.
TEST_F(LongTermSignCommand, ALargeTimeStampSignsAgainWithTheSameSecret) {
  TSoftHsm hsm(Dir);
  ASSERT_EQ(hsm.MakeToken("Card"), "");
  ASSERT_EQ(hsm.AddKey("Card", "01", "rsa:2048", "Card Key"), "");
  ::setenv("QL_P11_TARGET", TSoftHsm::Library().c_str(), 1);
  ::setenv("QL_P11_STATE", (Dir.Path() + "p11state/").c_str(), 1);
  Dir.Write("p11state/.keep", "");
  Options.Pkcs11Modules = {TSoftHsm::ForwardModule()};
  Options.Pkcs11Registered = false;
  Start("/tsa");
  Setup->Server.SetTsaMode(TValidationServer::TTsaMode::Large);
  const TJson r = Command("/sign?a=0&f=" + Dir.Write("token.pdf", OnePagePdf("Token")) + "&p=" + TSoftHsm::kPin +
                          "&e=CertificateReader%3DCard%3BSignatureLevel%3DB-T%3B");
  Setup->Server.SetTsaMode(TValidationServer::TTsaMode::Good);
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(ReadFile(Dir.Path() + "p11state/logins"), "login\nlogin\n") << "the signature was made twice";
  EXPECT_EQ(ReadFile(Dir.Path() + "p11state/tries"), "3\n") << "a try of the PIN was spent";
  const TRun sig = Shell("pdfsig " + Dir.Write("token-signed.pdf", Memory("signeddocument.pdf")) + " 2>&1");
  EXPECT_NE(sig.Output.find("Signature is Valid."), std::string::npos) << sig.Output;

  // The same for a managed key whose password the user types in the window.
  struct TUser : ISignatureConfirmation {
    std::optional<TSecretText> Confirm(const TConfirmationRequest&) override { return TSecretText("s3cret"); }
    void Close() override {}
  };
  RegisterSignatureConfirmation(std::make_shared<TUser>());
  Setup->Server.SetTsaMode(TValidationServer::TTsaMode::Large);
  const TJson managed = Command("/sign?a=0&f=" + Dir.Write("managed.pdf", OnePagePdf("Managed")) +
                                "&e=ManagedCertificate%3DAlice%20Example%3BSignatureLevel%3DB-T%3B");
  Setup->Server.SetTsaMode(TValidationServer::TTsaMode::Good);
  RegisterSignatureConfirmation(nullptr);
  EXPECT_EQ(managed["success"], true) << managed.dump();
}

TEST_F(LongTermSignCommand, AnAuthorityThatCannotBeReached) {
  struct TCase {
    const char* Name;
    std::string Profile;
    int Code;
  } cases[] = {
      {"none in the profile", "{}", 410},
      {"nobody listens", R"({"timeStampAuthority": {"url": "http://127.0.0.1:)" + std::to_string(FreeLoopbackPort()) +
                             R"(/tsa"}})",
       411},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    StartServer(c.Profile);
    ASSERT_EQ(Command("/installmanagedcertificate?c=" + Setup->Pki.File("rsa.p12") + "&p=s3cret")["success"], true);
    const TJson r = Command("/sign?a=0&f=" + Dir.Write("d.pdf", OnePagePdf("Down")) +
                            "&p=s3cret&e=ManagedCertificate%3DAlice%20Example%3BSignatureLevel%3DB-T%3B");
    EXPECT_EQ(r["errorCode"], c.Code) << r.dump();
    EXPECT_EQ(Memory("signeddocument.pdf"), "404") << "nothing in memory";
  }
}
}  // namespace
