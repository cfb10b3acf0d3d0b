// The certificate viewer: its facts against what openssl says of the same
// certificate, and the dialog built from them (offscreen Qt).
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <map>

#include <gtest/gtest.h>

#include "app/desktop/CertificateViewer.h"
#include "certs/CertificateGenerator.h"
#include "platform/RunProgram.h"
#include "support/TestCertificates.h"

namespace {
// The static is filled on the first call and reused, so the tests compare and draw one and the
// same CA and localhost pair.
const TGeneratedLocalSet& Set() {
  static const TGeneratedLocalSet set = GenerateLocalCertificateSet();
  return set;
}

// Turns the label and value list into a map for lookup by label; a label that occurs twice keeps
// its last value.
std::map<std::string, std::string> Facts(const std::string& der) {
  std::map<std::string, std::string> out;
  for (const auto& [label, value] : DescribeCertificate(der)) out[label] = value;
  return out;
}

// The value after "name=" in openssl's one-line answer.
std::string OpenSsl(const std::string& der, std::vector<std::string> options) {
  // No -in option is given, so openssl takes the certificate from its standard input.
  std::vector<std::string> argv = {"openssl", "x509", "-inform", "DER", "-noout"};
  argv.insert(argv.end(), options.begin(), options.end());
  const TProgramResult r = RunProgram(argv, der);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // An answer "serial=0A1B" gives "0A1B". Without a "=" find returns npos, npos + 1 wraps to 0 and
  // the whole answer is kept.
  std::string out = r.Out.substr(r.Out.find('=') + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The viewer separates the bytes of a serial number with colons and openssl's -serial does not, so
// they are dropped before comparing.
std::string WithoutColons(std::string s) {
  std::erase(s, ':');
  return s;
}

TEST(CertificateViewer, FactsAgreeWithOpenSsl) {
  struct Case {
    const char* name;
    std::string der;
    const char* subject;
    const char* usage;
    const char* extra;  // a label that must be there
  } cases[] = {
      {"CA", Set().CACert, "Quillora HTTP Local Server CA", "Certificate Sign, CRL Sign (critical)",
       "Basic constraints"},
      {"localhost", Set().Cert, "CN = localhost", "Digital Signature, Key Encipherment (critical)",
       "Alternative names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = Facts(c.der);
    // Looking up a missing label with [] gives an empty string, so an absent fact fails the
    // comparison instead of ending the test.
    EXPECT_NE(facts["Subject"].find(c.subject), std::string::npos) << facts["Subject"];
    EXPECT_NE(facts["Issuer"].find("Quillora HTTP Local Server CA"), std::string::npos) << facts["Issuer"];
    EXPECT_EQ(facts["SHA-256 fingerprint"], OpenSsl(c.der, {"-fingerprint", "-sha256"}));
    EXPECT_EQ(WithoutColons(facts["Serial number"]), OpenSsl(c.der, {"-serial"}));
    EXPECT_EQ(facts["Valid until"], OpenSsl(c.der, {"-enddate"}));
    EXPECT_EQ(facts["Valid from"], OpenSsl(c.der, {"-startdate"}));
    EXPECT_EQ(facts["Key usage"], c.usage);
    EXPECT_EQ(facts["Public key"], "rsaEncryption, 2048 bits");
    EXPECT_TRUE(facts.count(c.extra)) << c.extra;
  }
  // No key usage extension at all: nothing restricts the key.
  EXPECT_EQ(Facts(MakeSelfSigned("plain", "").Cert)["Key usage"], "not restricted");
}

TEST(CertificateViewer, RefusesWhatIsNoCertificate) {
  // The last two inputs are a real certificate cut after 100 bytes and a complete one with bytes
  // behind it: the whole input must be exactly one certificate.
  for (const std::string& bad : {std::string(), std::string("not DER"), Set().CACert.substr(0, 100),
                                Set().CACert + "trailing"}) {
    EXPECT_THROW(DescribeCertificate(bad), std::invalid_argument) << bad.size();
  }
}

TEST(CertificateViewer, DialogShowsEveryFactAndDrawsThem) {
  // Qt picks its platform when the application object is built, so this has to come first for a
  // machine without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to argc and argv for its whole life, so they are static rather
  // than temporaries.
  static int argc = 1;
  static char name[] = "viewer";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  TCertificateViewer viewer(Set().CACert);
  for (const auto& [label, value] : DescribeCertificate(Set().CACert)) {
    // Each value label carries its fact's label as object name, which is how findChild reaches it.
    auto* shown = viewer.findChild<QLabel*>(QString::fromStdString(label));
    ASSERT_NE(shown, nullptr) << label;
    EXPECT_EQ(shown->text().toStdString(), value);
  }
  // The dialog is never shown, so it gets its size here before it is drawn into the image.
  viewer.adjustSize();
  const QImage image = viewer.grab().toImage();
  ASSERT_FALSE(image.isNull());
  // Text is drawn: far more than a few pixels differ from the background.
  const QRgb background = image.pixel(2, 2);
  // The pixel at (2, 2) stands for the background; each pixel of another colour adds 1.
  int differing = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) differing += image.pixel(x, y) != background;
  EXPECT_GT(differing, 2000);
}
}  // namespace
