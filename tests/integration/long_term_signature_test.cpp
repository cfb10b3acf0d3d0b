// Long-term PAdES signatures over a real loopback TSA, OCSP responder and
// CRL server (tests/support/ValidationServer.h) with a test PKI made by the
// openssl command. Every level is checked by the outside tools where they
// reach (qpdf --check, pdfsig, openssl ts -verify, openssl ocsp, openssl
// crl) and by the component's own offline verifier.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "component/LongTermSignature.h"
#include "component/PdfVerifier.h"
#include "component/TimeStamp.h"
#include "support/LongTermChecks.h"
#include "support/PdfFixtures.h"
#include "support/TestHttp.h"
#include "support/ValidationServer.h"

namespace {
TqlxBytes Bytes(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }
std::string Text(const TqlxBytes& b) { return std::string(b.begin(), b.end()); }

std::string OnePagePdf() {
  const std::string content = "BT /F1 24 Tf 72 700 Td (Lasting contract) Tj ET";
  return PdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
                "/Resources << /Font << /F1 5 0 R >> >> >>",
                "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

const TSignatureLevel kLevels[] = {TSignatureLevel::BB, TSignatureLevel::BT, TSignatureLevel::BLT,
                                   TSignatureLevel::BLTA};

class LongTermSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TTempDir();
    Server = new TValidationServer();
    Pki = new TTestPki(MakeTestPki(*Dir, Server->Base()));
    Server->Use(*Pki);
  }
  static void TearDownTestSuite() {
    delete Server;
    delete Pki;
    delete Dir;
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

  static TTempDir* Dir;
  static TValidationServer* Server;
  static TTestPki* Pki;
};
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
