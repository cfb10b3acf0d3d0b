// Long-term PAdES signatures over a real loopback TSA, OCSP responder and
// CRL server (tests/support/ValidationServer.h) with a test PKI made by the
// openssl command. Every level is checked by the outside tools where they
// reach (qpdf --check, pdfsig, openssl ts -verify, openssl ocsp, openssl
// crl) and by the component's own offline verifier.
#include <gtest/gtest.h>

#include <ctime>
#include <csignal>
#include <map>
#include <regex>

#include "component/LongTermSignature.h"
#include "component/PdfVerifier.h"
#include "component/TimeStamp.h"
#include "support/LongTermChecks.h"
#include "platform/RunProgram.h"
#include "support/PdfFixtures.h"
#include "support/ProgramProcess.h"
#include "support/TestHttp.h"
#include "support/ValidationServer.h"

namespace {
TqlxBytes Bytes(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }
std::string Text(const TqlxBytes& b) { return std::string(b.begin(), b.end()); }

std::string OnePagePdf() { return TextPagePdf("Lasting contract"); }

const TSignatureLevel kLevels[] = {TSignatureLevel::BB, TSignatureLevel::BT, TSignatureLevel::BLT,
                                   TSignatureLevel::BLTA};

class LongTermSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Setup = new TValidationSetup();
    Dir = &Setup->Dir;
    Server = &Setup->Server;
    Pki = &Setup->Pki;
  }
  static void TearDownTestSuite() {
    delete Setup;
    Setup = nullptr;
  }
  void SetUp() override {
    Server->SetTsaMode(TValidationServer::TTsaMode::Good);
    Server->SetOcspMode(TValidationServer::TOcspMode::Good);
  }

  static TSignerCredentials Signer(const std::string& kind) {
    return LoadSignerFromPemFiles(Pki->File(kind + ".chain.pem"), Pki->File(kind + ".key"), "");
  }
  static TLongTermSettings Settings() {
    TLongTermSettings s;
    s.Tsa.Url = Server->Base() + "/tsa";
    s.Tsa.CaFile = Pki->File("ca.pem");
    s.Limits.FetchTimeOut = std::chrono::milliseconds(3000);
    return s;
  }
  static TPdfSignOptions Options() {
    TPdfSignOptions o;
    o.SigningTime = std::time(nullptr);
    return o;
  }
  static std::string Sign(const std::string& kind, TSignatureLevel level, const std::string& pdf = OnePagePdf()) {
    return Text(SignPdfAtLevel(Bytes(pdf), Signer(kind), Options(), level, Settings()));
  }
  static TPdfReport Verify(const std::string& pdf) { return VerifyPdf(Bytes(pdf), {Pki->File("ca.pem")}); }
  static std::string File(const std::string& name, const std::string& bytes) { return Dir->Write(name, bytes); }

  // The outside tools' view of a signed document at `level`.
  static void ExpectOutsideToolsAgree(const std::string& pdf, TSignatureLevel level, const std::string& kind) {
    const std::string file = File("checked.pdf", pdf);
    const TRun check = Shell("qpdf --check " + file);
    EXPECT_EQ(check.Status, 0) << check.Output;
    const TRun sig = Shell("pdfsig " + file);
    EXPECT_NE(sig.Output.find("Signature Validation: Signature is Valid."), std::string::npos) << sig.Output;
    const std::vector<TSignatureParts> parts = SignaturesOf(pdf);
    ASSERT_EQ(parts.size(), level == TSignatureLevel::BLTA ? 2u : 1u);
    // The signature covers all of its revision: cut there, pdfsig sees the
    // whole document signed.
    const std::size_t end = std::size_t(parts[0].Range[2] + parts[0].Range[3]);
    const TRun revision = Shell("pdfsig " + File("revision.pdf", pdf.substr(0, end)));
    EXPECT_NE(revision.Output.find("Total document signed"), std::string::npos) << revision.Output;
    if (level < TSignatureLevel::BLT) {
      EXPECT_NE(sig.Output.find("Total document signed"), std::string::npos) << sig.Output;
    }

    const std::string chain = " -CAfile " + Pki->File("ca.pem") + " -untrusted " + Pki->File("tsa.pem");
    if (level >= TSignatureLevel::BT) {
      ASSERT_FALSE(parts[0].TimeStampToken.empty());
      const TRun ts = Shell("openssl ts -verify -token_in -in " + File("token.der", parts[0].TimeStampToken) +
                            " -data " + File("value.bin", parts[0].SignatureValue) + chain);
      EXPECT_EQ(ts.Status, 0) << ts.Output;
    } else {
      EXPECT_TRUE(parts[0].TimeStampToken.empty());
    }
    const TDssParts dss = DssOf(pdf);
    if (level >= TSignatureLevel::BLT) {
      EXPECT_EQ(dss.VriKeys.size(), 1u);
      EXPECT_FALSE(dss.Certs.empty());
      EXPECT_FALSE(dss.Ocsps.empty()) << "the signer's OCSP answer";
      EXPECT_FALSE(dss.Crls.empty()) << "the TSA has only a CRL";
      for (const std::string& ocsp : dss.Ocsps) {
        const TRun o = Shell("openssl ocsp -respin " + File("o.der", ocsp) + " -CAfile " + Pki->File("ca.pem") +
                             " -issuer " + Pki->File("ca.pem") + " -cert " + Pki->File(kind + ".pem") +
                             " -no_nonce");
        EXPECT_NE(o.Output.find("Response verify OK"), std::string::npos) << o.Output;
        EXPECT_NE(o.Output.find(": good"), std::string::npos) << o.Output;
      }
      for (const std::string& crl : dss.Crls) {
        const TRun c = Shell("openssl crl -inform DER -noout -in " + File("c.der", crl) + " -CAfile " +
                             Pki->File("ca.pem"));
        EXPECT_NE(c.Output.find("verify OK"), std::string::npos) << c.Output;
      }
    } else {
      EXPECT_TRUE(dss.Ocsps.empty() && dss.Crls.empty());
    }
    if (level == TSignatureLevel::BLTA) {
      EXPECT_EQ(parts[1].SubFilter, "/ETSI.RFC3161");
      EXPECT_EQ(std::size_t(parts[1].Range[2] + parts[1].Range[3]), pdf.size()) << "the last update";
      const TRun ts = Shell("openssl ts -verify -token_in -in " + File("doc.der", parts[1].Contents) + " -data " +
                            File("range.bin", parts[1].RangeBytes) + chain);
      EXPECT_EQ(ts.Status, 0) << ts.Output;
    }
  }

  static TValidationSetup* Setup;
  static TTempDir* Dir;
  static TValidationServer* Server;
  static TTestPki* Pki;
};
TValidationSetup* LongTermSignatureTest::Setup = nullptr;
TTempDir* LongTermSignatureTest::Dir = nullptr;
TValidationServer* LongTermSignatureTest::Server = nullptr;
TTestPki* LongTermSignatureTest::Pki = nullptr;

TEST_F(LongTermSignatureTest, EachLevelPassesTheOutsideToolsAndTheVerifier) {
  for (const char* kind : {"rsa", "ec"})
    for (TSignatureLevel level : kLevels) {
      SCOPED_TRACE(std::string(kind) + " " + SignatureLevelName(level));
      const std::string pdf = Sign(kind, level);
      EXPECT_EQ(pdf.compare(0, OnePagePdf().size(), OnePagePdf()), 0) << "the original is a prefix";
      ExpectOutsideToolsAgree(pdf, level, kind);
      const TPdfReport report = Verify(pdf);
      EXPECT_TRUE(report.Verified) << ReportText(report);
      EXPECT_EQ(report.Level, SignatureLevelName(level)) << ReportText(report);
    }
}
}  // namespace

// Each fault shows at its own item of the verifier, and where an outside
// tool can tell, that tool says so too.
TEST_F(LongTermSignatureTest, FaultsAreReportedAtTheirItem) {
  const std::string good = Sign("rsa", TSignatureLevel::BLTA);
  ASSERT_TRUE(Verify(good).Verified);

  // A time-stamp over another value than the signature's.
  TTimeStampClient tsa(Settings().Tsa, Settings().Limits);
  TPdfSignOptions o = Options();
  o.SignatureTimeStamp = [&tsa](const std::uint8_t* digest) {
    std::uint8_t other[32];
    std::copy(digest, digest + 32, other);
    other[0] ^= 1;
    return tsa.Stamp(other);
  };
  const std::string otherStamp = Text(SignPdf(Bytes(OnePagePdf()), Signer("rsa"), o));

  // A DSS whose OCSP answer is about another certificate (Bob's).
  const std::string bTime = Sign("rsa", TSignatureLevel::BT);
  const std::string bobs = DssOf(Sign("ec", TSignatureLevel::BLT)).Ocsps.at(0);
  const TSignatureParts alice = SignaturesOf(bTime).at(0);
  TPdfDssData data;
  data.Certs = {DssOf(Sign("rsa", TSignatureLevel::BLT)).Certs};
  data.Ocsps = {bobs};
  TPdfDssData::TVri vri;
  vri.Key = Sha1Hex(alice.PaddedContents);
  vri.Ocsps = {0};
  data.Vri = {vri};
  const std::string otherOcsp = Text(AppendPdfDss(Bytes(bTime), data));

  std::string changed = good;
  changed[changed.find("Lasting contract")] = 'X';
  struct TCase {
    const char* Name;
    std::string Pdf;
    const char* Item;
    std::string OutsideCommand;  // must fail or say what it finds
    const char* OutsideSays;
  } cases[] = {
      {"a byte changed in the content", changed, "digest", "pdfsig " + File("changed.pdf", changed), "Digest Mismatch"},
      {"a time-stamp over another value", otherStamp, "time-stamp",
       "openssl ts -verify -token_in -in " + File("other.der", SignaturesOf(otherStamp).at(0).TimeStampToken) +
           " -data " + File("othervalue.bin", SignaturesOf(otherStamp).at(0).SignatureValue) + " -CAfile " +
           Pki->File("ca.pem") + " -untrusted " + Pki->File("tsa.pem"),
       "message imprint mismatch"},
      {"an OCSP answer about another certificate", otherOcsp, "DSS",
       "openssl ocsp -respin " + File("bob.der", bobs) + " -CAfile " + Pki->File("ca.pem") + " -issuer " +
           Pki->File("ca.pem") + " -cert " + Pki->File("rsa.pem") + " -no_nonce",
       "No Status found"},
      {"bytes appended after the last revision", good + "trailing garbage\n", "later revisions",
       "pdfsig " + File("appended.pdf", good + "trailing garbage\n"), "Not total document signed"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPdfReport report = Verify(c.Pdf);
    EXPECT_FALSE(report.Verified) << ReportText(report);
    ASSERT_FALSE(report.Signatures.empty());
    const TSignatureReport& first = report.Signatures.front();
    const auto failed = std::find_if(first.Items.begin(), first.Items.end(), [](const TVerifyItem& i) { return !i.Ok; });
    ASSERT_NE(failed, first.Items.end()) << ReportText(report);
    EXPECT_EQ(failed->Name, c.Item) << ReportText(report);
    const TRun outside = Shell(c.OutsideCommand);
    EXPECT_NE(outside.Output.find(c.OutsideSays), std::string::npos) << outside.Output;
  }
}

// Without the test CA as an anchor the time-stamp proves nothing, and the
// DSS item says so instead of claiming there is none.
TEST_F(LongTermSignatureTest, AnUntrustedTimeStampIsNamedWhyTheDssIsNotChecked) {
  const TPdfReport report = VerifyPdf(Bytes(Sign("rsa", TSignatureLevel::BLT)), {});
  EXPECT_FALSE(report.Verified) << ReportText(report);
  ASSERT_EQ(report.Signatures.size(), 1u);
  std::map<std::string, TVerifyItem> items;
  for (const TVerifyItem& i : report.Signatures.front().Items) items.emplace(i.Name, i);
  EXPECT_FALSE(items.at("time-stamp").Ok) << ReportText(report);
  EXPECT_EQ(items.at("DSS").Detail, "not checked: the time-stamp does not verify") << ReportText(report);
  const TPdfReport bb = VerifyPdf(Bytes(Sign("rsa", TSignatureLevel::BB)), {Pki->File("ca.pem")});
  for (const TVerifyItem& i : bb.Signatures.at(0).Items)
    if (i.Name == "DSS") EXPECT_EQ(i.Detail, "not checked: no time-stamp") << ReportText(bb);
}

TEST_F(LongTermSignatureTest, TimeStampAuthorityFailuresHaveTheirCodes) {
  using TMode = TValidationServer::TTsaMode;
  struct TCase {
    const char* Name;
    TMode Mode;
    std::function<void(TLongTermSettings&)> Change;
    int Code;
  } cases[] = {
      {"no authority set", TMode::Good, [](TLongTermSettings& s) { s.Tsa.Url.clear(); }, qeNoTimeStampAuthority},
      {"nobody listens", TMode::Good,
       [](TLongTermSettings& s) { s.Tsa.Url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/tsa"; },
       qeTimeStampUnavailable},
      {"an HTTP error", TMode::Good, [](TLongTermSettings& s) { s.Tsa.Url = Server->Base() + "/nothing"; },
       qeTimeStampUnavailable},
      {"no answer before the deadline", TMode::Silent,
       [](TLongTermSettings& s) { s.Limits.FetchTimeOut = std::chrono::milliseconds(300); }, qeTimeStampUnavailable},
      {"garbage", TMode::Garbage, nullptr, qeTimeStampRejected},
      {"a time-stamp of another value", TMode::OtherImprint, nullptr, qeTimeStampRejected},
      {"another nonce", TMode::OtherNonce, nullptr, qeTimeStampRejected},
      {"a policy the authority refuses", TMode::Good, [](TLongTermSettings& s) { s.Tsa.Policy = "1.2.3.4.5"; },
       qeTimeStampRejected},
      {"a chain to no anchor", TMode::Good, [](TLongTermSettings& s) { s.Tsa.CaFile.clear(); }, qeTimeStampRejected},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Server->SetTsaMode(c.Mode);
    TLongTermSettings settings = Settings();
    if (c.Change) c.Change(settings);
    try {
      SignPdfAtLevel(Bytes(OnePagePdf()), Signer("rsa"), Options(), TSignatureLevel::BT, settings);
      ADD_FAILURE() << "signed";
    } catch (const EPdfSignError& e) {
      EXPECT_EQ(e.Code(), c.Code) << e.what();
    }
  }
  // The password goes out in the request and never into a message.
  Server->SetTsaMode(TMode::Garbage);
  TLongTermSettings secret = Settings();
  secret.Tsa.User = "stamper";
  secret.Tsa.Password = "tsa-s3cret";
  try {
    SignPdfAtLevel(Bytes(OnePagePdf()), Signer("rsa"), Options(), TSignatureLevel::BT, secret);
  } catch (const EPdfSignError& e) {
    EXPECT_EQ(std::string(e.what()).find("tsa-s3cret"), std::string::npos) << e.what();
  }
}

TEST_F(LongTermSignatureTest, LargeTokensGetTheRoomTheyNeed) {
  Server->SetTsaMode(TValidationServer::TTsaMode::Large);
  const std::string pdf = Sign("rsa", TSignatureLevel::BLTA);
  const std::vector<TSignatureParts> parts = SignaturesOf(pdf);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_GT(parts[0].TimeStampToken.size(), 10000u) << "larger than the first reserve";
  const TPdfReport report = Verify(pdf);
  EXPECT_TRUE(report.Verified) << ReportText(report);
  EXPECT_EQ(report.Level, "B-LTA");
}

TEST_F(LongTermSignatureTest, ValidationDataIsRefusedUnlessVerified) {
  struct TCase {
    const char* Name;
    const char* Signer;
    TValidationServer::TOcspMode Ocsp;
    int Code;  // 0: signs
  } cases[] = {
      {"no OCSP or CRL address", "bare", TValidationServer::TOcspMode::Good, qeNoRevocationSource},
      {"revoked", "revoked", TValidationServer::TOcspMode::Good, qeCertificateRevoked},
      {"revoked, OCSP responder down: the CRL tells", "revoked", TValidationServer::TOcspMode::Down,
       qeCertificateRevoked},
      {"OCSP responder down: the CRL is taken", "rsa", TValidationServer::TOcspMode::Down, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Server->SetOcspMode(c.Ocsp);
    try {
      const std::string pdf = Sign(c.Signer, TSignatureLevel::BLT);
      EXPECT_EQ(c.Code, 0) << "signed";
      const TDssParts dss = DssOf(pdf);
      EXPECT_TRUE(dss.Ocsps.empty());
      EXPECT_EQ(dss.Crls.size(), 1u) << "one CRL for the signer and the TSA";
      const TPdfReport report = Verify(pdf);
      EXPECT_EQ(report.Level, "B-LT") << ReportText(report);
    } catch (const EPdfSignError& e) {
      EXPECT_EQ(e.Code(), c.Code) << e.what();
    }
  }
  // Below B-LT nothing asks about revocation.
  Server->SetOcspMode(TValidationServer::TOcspMode::Good);
  EXPECT_EQ(Verify(Sign("revoked", TSignatureLevel::BT)).Level, "B-T");
}

// A chain that can never get its validation data is refused before the
// signer is asked (a token's PIN) and before the TSA is: not after.
TEST_F(LongTermSignatureTest, AChainWithoutValidationSourcesIsRefusedBeforeTheSignerIsAsked) {
  TSignerCredentials orphan = Signer("rsa");
  orphan.Chain.clear();
  struct TCase {
    const char* Name;
    TSignerCredentials Credentials;
    const char* Says;
  } cases[] = {
      {"no OCSP or CRL address", Signer("bare"), "names neither an OCSP responder nor a CRL"},
      {"the issuer is not known", std::move(orphan), "is not known"},
  };
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int stamps = Server->Requests("/tsa");
    int asked = 0;
    TPdfSignOptions o = Options();
    o.BeforeSigning = [&asked](int) { ++asked; };
    try {
      SignPdfAtLevel(Bytes(OnePagePdf()), c.Credentials, o, TSignatureLevel::BLT, Settings());
      ADD_FAILURE() << "signed";
    } catch (const EPdfSignError& e) {
      EXPECT_EQ(e.Code(), qeNoRevocationSource) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(Server->Requests("/tsa"), stamps);
  }
}

TEST_F(LongTermSignatureTest, SignatureAlgorithmsAreNamedByTheirOwnIdentifiers) {
  struct TCase {
    const char* Kind;
    const char* Algorithm;
  } cases[] = {{"rsa", "sha256WithRSAEncryption"}, {"pss", "rsassaPss"}, {"ec", "ecdsa-with-SHA256"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Kind);
    const std::string pdf = Sign(c.Kind, TSignatureLevel::BT);
    const TSignatureParts sig = SignaturesOf(pdf).at(0);
    const std::string cms = File("sig.der", sig.Contents);
    const TRun print = Shell("openssl cms -cmsout -print -inform DER -in " + cms);
    const std::size_t info = print.Output.find("signatureAlgorithm:");
    ASSERT_NE(info, std::string::npos) << print.Output;
    EXPECT_NE(print.Output.substr(info, 120).find(c.Algorithm), std::string::npos) << print.Output.substr(info, 400);
    if (std::string(c.Kind) == "pss")  // MGF1 with SHA-256, a salt of 32 bytes
      EXPECT_TRUE(std::regex_search(print.Output.substr(info, 1200),
                                    std::regex("OBJECT\\s*:mgf1[\\s\\S]*OBJECT\\s*:sha256[\\s\\S]*INTEGER\\s*:20\\s")))
          << print.Output.substr(info, 1200);
    const TRun verify = Shell("openssl cms -verify -binary -inform DER -in " + cms + " -content " +
                              File("content.bin", sig.RangeBytes) + " -CAfile " + Pki->File("ca.pem") +
                              " -purpose any -out /dev/null");
    EXPECT_EQ(verify.Status, 0) << verify.Output;
    const TPdfReport report = Verify(pdf);
    EXPECT_EQ(report.Level, "B-T") << ReportText(report);
  }
}

// Documents signed before, raised without touching their revisions.
TEST_F(LongTermSignatureTest, SignedDocumentsAreExtended) {
  const std::string original = OnePagePdf();
  const std::string bb = Text(SignPdf(Bytes(original), Signer("rsa"), Options()));
  EXPECT_EQ(Verify(bb).Level, "B-B") << ReportText(Verify(bb));
  const std::string twice = Text(SignPdf(Bytes(bb), Signer("ec"), Options()));
  // As this signer made them before: the SignerInfo named RSA rsaEncryption
  // (the last sha256WithRSAEncryption of /Contents, which no byte range covers).
  std::string older = bb;
  const std::size_t oid = older.rfind("2A864886F70D01010B", std::size_t(SignaturesOf(bb).at(0).Range[2]));
  older.replace(oid, 18, "2A864886F70D010101");
  {
    const TPdfReport report = Verify(older);
    EXPECT_EQ(report.Level, "B-B") << ReportText(report);
    EXPECT_NE(ReportText(report).find("signature: rsaEncryption by CN=Alice Example"), std::string::npos)
        << ReportText(report);
  }

  struct TCase {
    const char* Name;
    std::string Pdf;
    TSignatureLevel Level;
    std::size_t NewRevisions;
  } cases[] = {
      {"B-B to B-LTA", bb, TSignatureLevel::BLTA, 3},  // time-stamp, DSS, time-stamp
      {"B-B from before, rsaEncryption, to B-LTA", older, TSignatureLevel::BLTA, 3},
      {"two B-B signatures to B-LT", twice, TSignatureLevel::BLT, 2},
      {"B-T to B-LT", Sign("rsa", TSignatureLevel::BT), TSignatureLevel::BLT, 1},
      {"B-LTA to B-LTA again", Sign("ec", TSignatureLevel::BLTA), TSignatureLevel::BLTA, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string extended = Text(ExtendPdfSignatures(Bytes(c.Pdf), c.Level, Settings()));
    EXPECT_EQ(extended.compare(0, c.Pdf.size(), c.Pdf), 0) << "earlier revisions untouched";
    const TPdfReport before = Verify(c.Pdf), after = Verify(extended);
    EXPECT_EQ(after.Revisions, before.Revisions + int(c.NewRevisions)) << ReportText(after);
    EXPECT_TRUE(after.Verified) << ReportText(after);
    EXPECT_EQ(after.Level, SignatureLevelName(c.Level)) << ReportText(after);
    const TRun sig = Shell("pdfsig " + File("extended.pdf", extended));
    EXPECT_NE(sig.Output.find("Signature #1:"), std::string::npos) << sig.Output;
    EXPECT_NE(sig.Output.substr(0, sig.Output.find("Signature #2:")).find("Signature is Valid."), std::string::npos)
        << sig.Output;
    EXPECT_EQ(Shell("qpdf --check " + File("extended.pdf", extended)).Status, 0);
  }

  std::string broken = bb;
  broken[broken.find("Lasting contract")] = 'X';
  struct TRefusal {
    const char* Name;
    std::string Pdf;
    TSignatureLevel Level;
    int Code;
  } refusals[] = {
      {"no signature", original, TSignatureLevel::BLTA, qeNothingToExtend},
      {"a signature that does not verify", broken, TSignatureLevel::BLTA, qeNothingToExtend},
      {"B-B adds nothing", bb, TSignatureLevel::BB, qeNothingToExtend},
      {"not a PDF", "no PDF here", TSignatureLevel::BLT, qePdfNotParsable},
  };
  for (const TRefusal& r : refusals) {
    SCOPED_TRACE(r.Name);
    try {
      ExtendPdfSignatures(Bytes(r.Pdf), r.Level, Settings());
      ADD_FAILURE() << "extended";
    } catch (const EPdfSignError& e) {
      EXPECT_EQ(e.Code(), r.Code) << e.what();
    }
  }
}

// The program as a user runs it: "/sign" at the profile's level and at the
// page's, an extension through "/sign", and "--verify" on what they made.
TEST_F(LongTermSignatureTest, TheProgramSignsAtEachLevelAndVerifiesOffline) {
  const int port = FreeLoopbackPort();
  TProgramFolder program("DefaultPort=" + std::to_string(port) + "\r\nFetchTimeOut=5000\r\n");
  program.Dir().Write("component-profile.json", R"({"signatureLevel": "B-LT", "timeStampAuthority": {"url": ")" +
                                                    Server->Base() + R"(/tsa", "caFile": ")" + Pki->File("ca.pem") +
                                                    R"("}})");
  TTempDir data;
  TProgramProcess p(program.Program(), {},
                    {"DISPLAY=", "WAYLAND_DISPLAY=", "QUILLORA_DATA_DIR=" + data.Path(),
                     "XDG_DATA_HOME=" + data.Path() + "xdg"});
  ASSERT_TRUE(p.WaitForOutput("listening")) << p.Output();
  const auto call = [&](const std::string& target) { return HttpGet(port, target).Body; };
  ASSERT_NE(call("/installmanagedcertificate?c=" + Pki->File("rsa.p12") + "&p=s3cret").find("\"success\":true"),
            std::string::npos);
  const std::string document = File("contract.pdf", OnePagePdf());
  const std::string bb = File("bb.pdf", Text(SignPdf(Bytes(OnePagePdf()), Signer("ec"), Options())));
  const auto verify = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ProgramBinary(), "--verify"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  };
  struct TCase {
    const char* Name;
    std::string Query;
    const char* Level;
  } cases[] = {
      {"the profile's level", "f=" + document + "&p=s3cret&e=ManagedCertificate%3DAlice%20Example%3B", "B-LT"},
      {"the page's level", "f=" + document + "&p=s3cret&e=ManagedCertificate%3DAlice%20Example%3BSignatureLevel%3Db-lta%3B",
       "B-LTA"},
      {"an earlier signature extended", "f=" + bb + "&e=ExtendSignatures%3D1%3BSignatureLevel%3DB-LTA%3B", "B-LTA"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string reply = call("/sign?a=0&" + c.Query);
    ASSERT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
    const std::string signedFile = File("signed.pdf", HttpGet(port, "/files/memory/signeddocument.pdf").Body);
    const TProgramResult r = verify({signedFile, "--trust", Pki->File("ca.pem")});
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(std::string("; level ") + c.Level + "\n"), std::string::npos) << r.Out;
  }
  const std::string refused = call("/sign?a=0&f=" + document +
                                   "&p=s3cret&e=ManagedCertificate%3DAlice%20Example%3BSignatureLevel%3DB-X%3B");
  EXPECT_NE(refused.find("\"errorCode\":416"), std::string::npos) << refused;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();

  // Without the anchor, a tampered file, a wrong command line.
  const std::string signedFile = Dir->Path() + "signed.pdf";
  std::string tampered = ReadFile(signedFile);
  tampered[tampered.find("Lasting contract")] = 'X';
  struct TRunCase {
    const char* Name;
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
  } runs[] = {
      {"no anchor", {signedFile}, 1, "FAIL  signer chain: self-signed certificate"},
      {"tampered", {File("tampered.pdf", tampered), "--trust", Pki->File("ca.pem")}, 1, "FAIL  digest"},
      {"no signature", {document}, 1, "no signature"},
      {"no file", {}, 2, "Usage"},
      {"unreadable", {Dir->Path() + "missing.pdf"}, 2, "cannot read"},
      {"unreadable anchor", {signedFile, "--trust", Dir->Path() + "missing.pem"}, 2, "cannot be read"},
  };
  for (const TRunCase& c : runs) {
    SCOPED_TRACE(c.Name);
    const TProgramResult r = verify(c.Args);
    EXPECT_EQ(r.ExitCode, c.Exit) << r.Out << r.Err;
    EXPECT_NE((r.Out + r.Err).find(c.Says), std::string::npos) << r.Out << r.Err;
  }
}

TEST_F(LongTermSignatureTest, EveryInputFormReachesBLtaAndVerifies) {
  const std::string in = File("form-in.pdf", OnePagePdf());
  for (const char* args : {"--object-streams=generate", "--linearize", "--linearize --object-streams=generate"}) {
    SCOPED_TRACE(args);
    const std::string out = Dir->Path() + "form-out.pdf";
    ASSERT_EQ(Shell(std::string("qpdf ") + args + " " + in + " " + out).Status, 0);
    const std::string original = ReadFile(out);
    const std::string pdf = Sign("ec", TSignatureLevel::BLTA, original);
    EXPECT_EQ(Shell("qpdf --check " + File("form.pdf", pdf)).Status, 0);
    const TPdfReport report = Verify(pdf);
    EXPECT_TRUE(report.Verified) << ReportText(report);
    EXPECT_EQ(report.Level, "B-LTA") << ReportText(report);
    EXPECT_EQ(report.Revisions, 4) << ReportText(report);
  }
}

// A B-LTA document leaves no byte unprotected but the /Contents strings:
// any other byte changed fails verification, and nothing it does crashes.
TEST_F(LongTermSignatureTest, EveryByteOutsideTheContentsIsProtected) {
  const std::string good = Sign("ec", TSignatureLevel::BLTA);
  const std::vector<TSignatureParts> parts = SignaturesOf(good);
  const auto inGap = [&](std::size_t at) {
    for (const TSignatureParts& p : parts)
      if (at >= std::size_t(p.Range[1]) && at < std::size_t(p.Range[2])) return true;
    return false;
  };
  std::vector<std::size_t> outside;
  for (std::size_t at = 0; at < good.size(); ++at)
    if (!inGap(at)) outside.push_back(at);
  for (std::size_t i = 0; i < outside.size(); i += outside.size() / 150) {
    const std::size_t at = outside[i];
    std::string bad = good;
    bad[at] = char(bad[at] ^ 0x20);
    const TPdfReport report = Verify(bad);
    EXPECT_FALSE(report.Verified) << "byte " << at << " changed\n" << ReportText(report);
  }
}
