// The PDF signer over real files: documents made here (by hand and through
// qpdf), certificates and PKCS#12 files made with the openssl command, and
// the signed results checked by pdfsig, qpdf --check, openssl cms and a
// rendering by pdftoppm.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include "component/CertificateStore.h"
#include "component/PdfSigner.h"
#include "component/SpecimenImage.h"
#include "support/PdfFixtures.h"
#include "support/TestHttp.h"

namespace {
// Both conversions copy byte for byte, NUL bytes included, so the tests can search and cut a PDF
// as a string and still hand SignPdf the exact file.
TqlxBytes Bytes(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }
std::string Text(const TqlxBytes& b) { return std::string(b.begin(), b.end()); }

// /Length counts only `data`: the newline before "endstream" is left out. For kPageContent that
// gives 44.
std::string Stream(const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// The baseline is 700 points up an 842-point page, so row 142 from the top at 72 dpi. The
// appearance test counts stray marks only below row 160 and depends on this line staying above it.
// The tamper test needs the words uncompressed to find them.
const std::string kPageContent = "BT /F1 24 Tf 72 700 Td (Contract text) Tj ET";
const std::string kFontObj = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// One A4 page with a line of text and `info` as its document information.
std::string OnePagePdf(const std::string& info = "/Title (Contract)") {
  // References follow the position in the list, starting at 1, so an object inserted in the middle
  // shifts those after it. There are six objects here, which makes 7 the first free number; a case
  // in RefusalsCarryTheirOwnCode relies on that.
  return PdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
                "/Resources << /Font << /F1 5 0 R >> >> >>",
                Stream(kPageContent), kFontObj, "<< " + info + " >>"},
               " /Info 6 0 R");
}

// Two pages; the second has its annotations and the form its fields in
// indirect arrays, with a text field already there.
std::string FormPdf() {
  // Objects 6 and 8 look alike but have different jobs: 6 is the second page's /Annots, 8 is the
  // form's /Fields, and both list the text field 10. Neither page has a /MediaBox of its own, so
  // the size must be taken from the parent node 2.
  return PdfOf({"<< /Type /Catalog /Pages 2 0 R /AcroForm 7 0 R >>",
                "<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 /MediaBox [0 0 612 792] >>",
                "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
                Stream(kPageContent), kFontObj, "[10 0 R]", "<< /Fields 8 0 R /DA (/Helv 0 Tf 0 g) >>", "[10 0 R]",
                "<< /Type /Page /Parent 2 0 R /Annots 6 0 R /CropBox [10 10 400 500] >>",
                "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Name) /Rect [50 50 200 80] /P 9 0 R >>"});
}

// The keys, certificates and work files live in one directory shared by the whole suite. The
// helpers write to fixed names there, such as check.pdf and qpdf-out.pdf, so a result has to be
// read before the next call overwrites it.
class PdfSignerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TTempDir();
    const std::string d = Dir->Path();
    // These extensions go into both signer certificates through -extfile below; they mark the keys
    // as meant for signatures.
    Dir->Write("signer.ext", "keyUsage=critical,digitalSignature,nonRepudiation\n");
    const std::string subj = " -subj '/CN=Test Signing CA' -addext basicConstraints=critical,CA:TRUE"
                             " -addext keyUsage=critical,keyCertSign,cRLSign";
    // The commands are joined by && so that the first failure decides the status. Inside the loop
    // "|| exit 1" does this, since otherwise a failure for rsa would be hidden by a success for
    // ec. rsa.p12 and ec.p12 carry the CA certificate too, nokey.p12 has a certificate alone, and
    // open.p12 has an empty password and no CA. The 30 days of validity are what the expiry cases
    // step outside of.
    TRun r = Shell("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30" +
                 subj +
                 " && openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj '/CN=Alice Example'"
                 " && openssl ecparam -name prime256v1 -genkey -noout -out ec.key"
                 " && openssl req -new -key ec.key -out ec.csr -subj '/CN=Bob Example'"
                 " && for k in rsa ec; do openssl x509 -req -in $k.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                 " -days 30 -out $k.pem -extfile signer.ext &&"
                 " openssl pkcs12 -export -in $k.pem -inkey $k.key -certfile ca.pem -passout pass:s3cret"
                 " -out $k.p12 || exit 1; done"
                 " && openssl pkcs12 -export -nokeys -in rsa.pem -passout pass:s3cret -out nokey.p12"
                 " && openssl pkcs12 -export -in ec.pem -inkey ec.key -passout pass: -out open.p12");
    ASSERT_EQ(r.Status, 0) << r.Output;
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }

  // The path is joined without a separator, so Path() has to end in one. Whether the file exists
  // is not checked.
  static std::string File(const std::string& name) { return Dir->Path() + name; }
  // The file is loaded anew on each call, so a caller owns its credentials and may move them away
  // or release the key, as the sign function test does.
  static TSignerCredentials Signer(const std::string& kind = "rsa") {
    return LoadSignerFromPkcs12(Bytes(ReadFile(File(kind + ".p12"))), "s3cret");
  }
  // Only the time is set. Taking it from the clock puts it inside the validity of certificates
  // made moments earlier; all other options keep their defaults.
  static TPdfSignOptions Options() {
    TPdfSignOptions o;
    o.SigningTime = std::time(nullptr);
    return o;
  }
  // A file made by qpdf from `pdf` with the given arguments.
  static std::string Qpdf(const std::string& pdf, const std::string& args) {
    const std::string in = Dir->Write("qpdf-in.pdf", pdf), out = File("qpdf-out.pdf");
    // `args` goes into the shell command as it stands, which is why a caller can pass '' for an
    // empty password. A failing qpdf marks the test as failed but does not stop it.
    const TRun r = Shell("qpdf " + args + " " + in + " " + out);
    EXPECT_EQ(r.Status, 0) << r.Output;
    return ReadFile(out);
  }
  static TRun Pdfsig(const std::string& pdf) { return Shell("pdfsig " + Dir->Write("check.pdf", pdf)); }

  // Every property a signed document must have, with `signatures` in it.
  static void ExpectValidlySigned(const std::string& original, const std::string& signedPdf, int signatures) {
    // Signing may only append, so the result must be longer than the input and begin with it
    // unchanged. Both are checked before the outside tools run, and a result that is not longer
    // ends this helper at once.
    ASSERT_GT(signedPdf.size(), original.size());
    EXPECT_EQ(signedPdf.compare(0, original.size(), original), 0) << "the original is not a prefix";
    const TRun sig = Pdfsig(signedPdf);
    EXPECT_EQ(sig.Status, 0) << sig.Output;
    const std::regex valid("Signature Validation: Signature is Valid\\.");
    // The empty braces stand for the end iterator, so `n` is the number of matches. Comparing it
    // with the exact number catches a signature that is missing as well as one that pdfsig judges
    // otherwise.
    const auto n = std::distance(std::sregex_iterator(sig.Output.begin(), sig.Output.end(), valid), {});
    EXPECT_EQ(n, signatures) << sig.Output;
    // Only the last signature covers the whole file.
    EXPECT_NE(sig.Output.rfind("Total document signed"), std::string::npos) << sig.Output;
    // Each signature is printed under its own "Signature #" heading, so a phrase after the last
    // heading belongs to the last signature. The check above must come with this one: a missing
    // phrase gives npos, which is greater than any position and would pass here.
    EXPECT_GT(sig.Output.rfind("Total document signed"), sig.Output.rfind("Signature #")) << sig.Output;
    const TRun check = Shell("qpdf --check " + Dir->Write("check.pdf", signedPdf));
    EXPECT_EQ(check.Status, 0) << check.Output;
    EXPECT_NE(check.Output.find("No syntax or stream encoding errors found"), std::string::npos) << check.Output;
  }

  // The last signature's CMS, from its /Contents.
  static std::string LastCms(const std::string& signedPdf) {
    // Updates are appended, so the last match belongs to the newest signature. The "<" keeps a
    // page's "/Contents 4 0 R" from matching.
    const std::size_t at = signedPdf.rfind("/Contents <");
    const std::size_t end = signedPdf.find('>', at);
    std::string der;
    // The 11 skips "/Contents <" itself. Each pair of hex digits becomes one byte, so "3082" gives
    // 0x30 and 0x82. Everything up to ">" is decoded, including any filler after the CMS.
    for (std::size_t i = at + 11; i + 1 < end; i += 2) der += char(std::stoi(signedPdf.substr(i, 2), nullptr, 16));
    return der;
  }

  static TTempDir* Dir;
};
TTempDir* PdfSignerTest::Dir = nullptr;

TEST_F(PdfSignerTest, SignedDocumentsVerifyForEachInputFormAndKeyType) {
  const std::string plain = OnePagePdf();
  // The table is filled before the loop runs, so both Qpdf calls finish first; that works because
  // Qpdf returns the contents and not the shared file's name.
  struct TCase {
    const char* Name;
    std::string Pdf;
    const char* Key;
  } cases[] = {
      {"classic table", plain, "rsa"},
      {"cross-reference stream", Qpdf(plain, "--object-streams=generate"), "rsa"},
      {"linearized", Qpdf(plain, "--linearize"), "rsa"},
      {"form with indirect arrays", FormPdf(), "rsa"},
      {"elliptic-curve key", plain, "ec"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The same bytes serve as input here and as the expected prefix below, so a signer that
    // rewrote the file through qpdf would fail.
    const TqlxBytes out = SignPdf(Bytes(c.Pdf), Signer(c.Key), Options());
    ExpectValidlySigned(c.Pdf, Text(out), 1);
  }
}

TEST_F(PdfSignerTest, XrefOfTheUpdateHasTheFormOfTheLastOne) {
  const std::string streamPdf = Qpdf(OnePagePdf(), "--object-streams=generate");
  const std::string fromStream = Text(SignPdf(Bytes(streamPdf), Signer(), Options()));
  // The original has a cross-reference of its own, so only the appended bytes are searched.
  const std::string update = fromStream.substr(streamPdf.size());
  EXPECT_NE(update.find("/Type /XRef"), std::string::npos);
  // The newline in front matters: without it the search would also hit the end of "startxref".
  EXPECT_EQ(update.find("\nxref\n"), std::string::npos);

  const std::string fromTable = Text(SignPdf(Bytes(OnePagePdf()), Signer(), Options()));
  const std::string tableUpdate = fromTable.substr(OnePagePdf().size());
  EXPECT_NE(tableUpdate.find("\nxref\n"), std::string::npos);
  EXPECT_NE(tableUpdate.find("/Info 6 0 R"), std::string::npos) << "the information dictionary is kept";
}

TEST_F(PdfSignerTest, SigningAgainKeepsTheFirstSignatureValid) {
  const std::string pdf = OnePagePdf();
  TPdfSignOptions first = Options();
  // This name has an unmatched ")" and a backslash, the reason below an unmatched "(". Written
  // without escapes, either would end its PDF string too early or too late. The location adds a
  // letter outside ASCII.
  first.SignerName = "Ann (Legal) \\ Dept)";  // PDF string delimiters in every text
  first.Reason = "Approval (final";
  first.Location = "Zürich";
  const std::string once = Text(SignPdf(Bytes(pdf), Signer("rsa"), first));
  TPdfSignOptions second = Options();
  // The place is given as page, left, top, width and height, measured from the top left: here a
  // box of 200 x 50 points, 72 from both edges.
  second.Place = {1, 72, 72, 200, 50};
  const std::string twice = Text(SignPdf(Bytes(once), Signer("ec"), second));
  // The file already signed once is the original now. It must stay a prefix byte for byte, because
  // the first signature covers exactly those bytes, and pdfsig has to find both signatures valid.
  ExpectValidlySigned(once, twice, 2);
  // The second field needs a name different from the first one's, since fields of a form are told
  // apart by name.
  EXPECT_NE(twice.find("/T (Signature2)"), std::string::npos);
}

TEST_F(PdfSignerTest, ChangedByteInTheSignedRangeIsReported) {
  const std::string pdf = OnePagePdf();
  const std::string good = Text(SignPdf(Bytes(pdf), Signer(), Options()));
  struct TCase {
    const char* Name;
    std::size_t At;
  } cases[] = {
      {"in the original content", good.find("Contract text")},
      {"in the signature dictionary", good.find("/Name (") + 7},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string bad = good;
    // Flipping the lowest bit turns the "C" of "Contract" into "B". No length or offset changes,
    // so the file still parses and only the digest can give the change away.
    bad[c.At] ^= 0x01;
    const TRun sig = Pdfsig(bad);
    EXPECT_EQ(sig.Output.find("Signature is Valid"), std::string::npos) << sig.Output;
    // pdfsig must still reach a verdict. Without this check, output that mentions no signature at
    // all would pass the line above.
    EXPECT_NE(sig.Output.find("Signature Validation:"), std::string::npos) << sig.Output;
  }
}

TEST_F(PdfSignerTest, SignatureIsCadesBaselineWithChainAndSigningCertificateV2) {
  const std::string out = Text(SignPdf(Bytes(OnePagePdf()), Signer(), Options()));
  EXPECT_NE(out.find("/SubFilter /ETSI.CAdES.detached"), std::string::npos);
  EXPECT_NE(out.find("/Filter /Adobe.PPKLite"), std::string::npos);
  EXPECT_NE(out.find("/SigFlags 3"), std::string::npos);
  EXPECT_NE(out.find("/M (D:"), std::string::npos);
  const std::string cms = Dir->Write("sig.der", LastCms(out));
  const TRun print = Shell("openssl cms -cmsout -print -inform DER -in " + cms);
  ASSERT_EQ(print.Status, 0) << print.Output;
  EXPECT_NE(print.Output.find("id-smime-aa-signingCertificateV2"), std::string::npos) << print.Output;
  EXPECT_NE(print.Output.find("sha256"), std::string::npos);
  EXPECT_EQ(print.Output.find("signingTime"), std::string::npos) << "B-B keeps the time in /M only";
  EXPECT_NE(print.Output.find("CN=Test Signing CA"), std::string::npos) << "the issuer travels along";
  // The signature verifies against the CA over exactly the byte ranges.
  std::smatch m;
  // The groups are the length of the first range, then the start and length of the second. The
  // pattern allows spaces before the bracket, so the numbers may be padded to a fixed width.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("/ByteRange \\[0 (\\d+) (\\d+) (\\d+) *\\]")));
  const std::size_t a = std::stoul(m[1]), b = std::stoul(m[2]), c = std::stoul(m[3]);
  // The second range must end with the file. With [0 1000 9000 500], for example, the file would
  // have to be 9500 bytes long, and only bytes 1000 to 8999 would be left out.
  EXPECT_EQ(b + c, out.size());
  const std::string content = Dir->Write("content.bin", out.substr(0, a) + out.substr(b, c));
  // The CMS holds no content of its own, so the joined ranges are supplied with -content. -binary
  // prevents any conversion of line ends, which would change the digest, and -purpose any keeps
  // the result independent of the S/MIME mail purpose.
  const TRun verify = Shell("openssl cms -verify -binary -inform DER -in " + cms + " -content " + content +
                          " -CAfile " + File("ca.pem") + " -purpose any -out /dev/null");
  EXPECT_EQ(verify.Status, 0) << verify.Output;
}

// A picture of `w` x `h` pixels in a colour, as a 24-bit BMP.
std::string RedBmp(int w, int h) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and gets 16,
  // while a width of 40 needs 120 and gets no padding.
  const int stride = (w * 3 + 3) / 4 * 4;
  std::string b = "BM";
  auto u32 = [&b](std::uint32_t v) { for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xff); };
  auto u16 = [&b](std::uint16_t v) { b += char(v & 0xff); b += char(v >> 8); };
  // The comma operator runs these calls from left to right, so their order is the layout of the
  // header. The pixels start at 54, after 14 bytes of file header and 40 of picture header; a
  // picture of 40 x 20 makes a file of 54 + 120 * 20 = 2454 bytes.
  u32(54 + stride * h), u32(0), u32(54), u32(40), u32(w), u32(h), u16(1), u16(24), u32(0), u32(stride * h);
  u32(2835), u32(2835), u32(0), u32(0);
  for (int y = 0; y < h; ++y) {
    // Pixels are stored as blue, green, red, so this is pure red. The explicit length is needed
    // because the string would otherwise end at its first NUL.
    for (int x = 0; x < w; ++x) b += std::string("\x00\x00\xff", 3);
    b += std::string(std::size_t(stride - w * 3), '\0');
  }
  return b;
}

// One empty page of 595 x 842 points, with more entries for the page and the
// catalog and further objects from 4 on.
std::string BlankPagePdf(const std::string& page, const std::string& catalog = "",
                         const std::vector<std::string>& more = {}) {
  // `page` and `catalog` are pasted inside the dictionaries right after another entry, so they
  // have to begin with a space.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R" + catalog + " >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]" + page + " >>"};
  objects.insert(objects.end(), more.begin(), more.end());
  return PdfOf(objects);
}

// A page with an unsigned signature field, its own widget.
std::string EmptySignatureFieldPdf() {
  // Object 4 is field and widget in one and is listed by both the page and the form. Its rectangle
  // counts from the bottom of the page: 100 to 160 there is row 682 to 742 from the top.
  return BlankPagePdf(" /Annots [4 0 R]", " /AcroForm << /Fields [4 0 R] >>",
                      {"<< /FT /Sig /T (Approval) /Type /Annot /Subtype /Widget /Rect [300 100 500 160] /P 3 0 R >>"});
}

TEST_F(PdfSignerTest, AppearanceShowsSpecimenAndTextWhereAsked) {
  struct TCase {
    const char* Name;
    std::string Pdf;
    TPdfSignaturePlace Place;
    std::string FieldName;
    std::string Picture;
    // X1 and Y1 lie just outside the field. By default a box of 180 x 60 sits 24 points from the
    // right and bottom edges, which gives 391, 758 to 571, 818. Turned by 90 degrees the page
    // shows as 842 x 595, and the same corner gives 638, 511 to 818, 571.
    int X0, Y0, X1, Y1;  // expected field in pixels at 72 dpi, from the top left as shown
  } cases[] = {
      {"default place, BMP", OnePagePdf(), {}, "", RedBmp(40, 20), 595 - 24 - 180, 842 - 24 - 60, 595 - 24, 842 - 24},
      {"given place, PNG", OnePagePdf(), {1, 100, 50, 240, 80}, "", "", 100, 50, 340, 130},
      {"page shown turned by 90 degrees", BlankPagePdf(" /Rotate 90"), {}, "", RedBmp(40, 20), 842 - 24 - 180,
       595 - 24 - 60, 842 - 24, 595 - 24},
      {"page turned by 270, given place", BlankPagePdf(" /Rotate 270"), {1, 40, 30, 300, 90}, "", RedBmp(40, 20), 40,
       30, 340, 120},
      {"empty signature field of the document", EmptySignatureFieldPdf(), {}, "Approval", RedBmp(40, 20), 300,
       842 - 160, 500, 842 - 100},
  };
  // The PNG is the BMP converted by ImageMagick, with a transparent margin.
  Dir->Write("red.bmp", RedBmp(40, 20));
  // The border adds 4 pixels on each side, so the PNG is 48 x 28 with transparency around the red
  // part.
  ASSERT_EQ(Shell("convert " + File("red.bmp") + " -bordercolor none -border 4 " + File("red.png")).Status, 0);
  // The second case is left without a picture in the table and filled in here by index, so it has
  // to keep its position.
  cases[1].Picture = ReadFile(File("red.png"));
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPdfSignOptions o = Options();
    o.Place = c.Place;
    o.FieldName = c.FieldName;
    o.Specimen = Bytes(c.Picture);
    o.SignerName = "Zoë Example";
    const std::string out = Text(SignPdf(Bytes(c.Pdf), Signer(), o));
    ExpectValidlySigned(c.Pdf, out, 1);
    const std::string file = Dir->Write("look.pdf", out);
    // At 72 dpi one point becomes one pixel, so the expected fields can be compared with pixel
    // positions directly. -singlefile gives the plain name look.png, without a page number.
    ASSERT_EQ(Shell("pdftoppm -r 72 -png -singlefile " + file + " " + File("look")).Status, 0);
    const std::string png = ReadFile(File("look.png"));
    const TRasterImage img = DecodeSpecimenImage(TqlxBytes(png.begin(), png.end()));
    int red = 0, dark = 0, outsideMarks = 0;
    // The bounds start the wrong way round, so the first red pixel sets all four.
    int redX0 = img.Width, redX1 = 0, redY0 = img.Height, redY1 = 0;
    for (int y = 0; y < img.Height; ++y)
      for (int x = 0; x < img.Width; ++x) {
        // Three bytes per pixel, row by row from the top. They are read as unsigned so that bright
        // values do not compare as negative.
        const auto* p = reinterpret_cast<const unsigned char*>(&img.Rgb[(std::size_t(y) * img.Width + x) * 3]);
        const bool inside = x >= c.X0 && x < c.X1 && y >= c.Y0 && y < c.Y1;
        // The limits are loose because scaling and smoothing blend the colours at the edges; such
        // mixed pixels may count as neither red nor dark.
        const bool isRed = p[0] > 200 && p[1] < 60 && p[2] < 60, isDark = p[0] < 100 && p[1] < 100 && p[2] < 100;
        if (inside) {
          red += isRed, dark += isDark;
          if (isRed) redX0 = std::min(redX0, x), redX1 = std::max(redX1, x), redY0 = std::min(redY0, y),
                     redY1 = std::max(redY1, y);
        } else if (y > 160) {
          outsideMarks += isRed || isDark;  // below the page's own line of text
        }
      }
    EXPECT_GT(red, 200) << "the specimen is drawn in the field";
    EXPECT_GT(redX1 - redX0, redY1 - redY0) << "the specimen, twice as wide as high, stands upright";
    EXPECT_GT(dark, 50) << "the name and time are written in the field";
    EXPECT_EQ(outsideMarks, 0) << "nothing is drawn outside the field";
  }
}

TEST_F(PdfSignerTest, EmptySignatureFieldIsSignedInPlace) {
  const std::string pdf = EmptySignatureFieldPdf();
  TPdfSignOptions o = Options();
  o.FieldName = "Approval";
  const std::string out = Text(SignPdf(Bytes(pdf), Signer(), o));
  ExpectValidlySigned(pdf, out, 1);
  // Objects 3 and 4 also stand in the original, so only the appended part can show which of them
  // were written again.
  const std::string update = out.substr(pdf.size());
  EXPECT_NE(update.find("\n4 0 obj\n"), std::string::npos) << "the field gets its value";
  EXPECT_EQ(update.find("\n3 0 obj\n"), std::string::npos) << "the page already lists the widget";
  EXPECT_NE(Pdfsig(out).Output.find("Signature Field Name: Approval"), std::string::npos);
  // Once signed, the field takes no second signature.
  try {
    // `o` still names the field "Approval", which has a value by now, so the refusal comes from
    // the field's state and not from a wrong name.
    SignPdf(Bytes(out), Signer(), o);
    ADD_FAILURE() << "signed twice";
  } catch (const EPdfSignError& e) {
    EXPECT_EQ(e.Code(), qeBadSignaturePlace) << e.what();
  }
}

TEST_F(PdfSignerTest, RefusalsCarryTheirOwnCode) {
  const std::string pdf = OnePagePdf();
  // /P 1 in the DocMDP parameters forbids any change to the certified document, so even an
  // appended signature has to be refused.
  const std::string locked =
      PdfOf({"<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 4 0 R >> >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>",
             "<< /Type /Sig /Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /P 1 >> >>] >>"});
  // /P 2 permits filling in forms and signing. The replacement has the same length, so the offsets
  // in the cross-reference stay right.
  const std::string certifiedForForms = std::regex_replace(locked, std::regex("/P 1"), "/P 2");
  const TSignerCredentials signer = Signer();
  using TChange = std::function<void(TPdfSignOptions&)>;
  const TChange none = [](TPdfSignOptions&) {};
  // Several cases differ from a good file in one point only. Renaming object 5 to 9 keeps every
  // offset. The reference to 7 dangles in the original and would come to mean the first object
  // added. The rectangle reaches 500 + 200 = 700 on a page 595 wide, though its bottom at 800
  // still fits. The cut BMP keeps its 54-byte header and 46 bytes of pixels.
  struct TCase {
    const char* Name;
    std::string Pdf;
    TChange Change;
    int Code;
  } cases[] = {
      {"not a PDF", "hello, world", none, qePdfNotParsable},
      {"bytes before the header", "junk\n" + pdf, none, qePdfNotParsable},
      {"truncated", pdf.substr(0, pdf.size() / 2), none, qePdfNotParsable},
      {"damaged cross-reference", std::regex_replace(pdf, std::regex("startxref\n\\d+"), "startxref\n12"), none,
       qePdfNotParsable},
      // qpdf reads these, guessing: the update would build on its guess.
      {"a key without its value", OnePagePdf("/Title (Contract) /Author"), none, qePdfNotParsable},
      {"an object that is not where the cross-reference says",
       std::regex_replace(pdf, std::regex("\n5 0 obj"), "\n9 0 obj"), none, qePdfNotParsable},
      {"a reference to the number the signature takes", OnePagePdf("/Title (Contract) /Extra 7 0 R"), none,
       qePdfNotParsable},
      {"encrypted with a user password", Qpdf(pdf, "--encrypt user owner 256 --"), none, qePdfEncrypted},
      {"encrypted, empty user password", Qpdf(pdf, "--encrypt '' owner 256 --"), none, qePdfEncrypted},
      {"certified without changes", locked, none, qePdfLocked},
      {"no page 2", pdf, [](TPdfSignOptions& o) { o.Place.Page = 2; }, qeBadSignaturePlace},
      {"rectangle off the page", pdf, [](TPdfSignOptions& o) { o.Place = {1, 500, 700, 200, 100}; },
       qeBadSignaturePlace},
      {"named field is no signature field", FormPdf(), [](TPdfSignOptions& o) { o.FieldName = "Name"; },
       qeBadSignaturePlace},
      {"picture neither PNG nor BMP", pdf, [](TPdfSignOptions& o) { o.Specimen = Bytes("GIF89a...."); },
       qeBadSpecimenPicture},
      {"truncated BMP", pdf, [](TPdfSignOptions& o) { o.Specimen = Bytes(RedBmp(40, 20).substr(0, 100)); },
       qeBadSpecimenPicture},
      {"time after the certificate's end", pdf, [](TPdfSignOptions& o) { o.SigningTime += 365 * 86400; },
       qeCertificateExpired},
      {"time before the certificate's start", pdf, [](TPdfSignOptions& o) { o.SigningTime -= 86400; },
       qeCertificateNotYetValid},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      // Fresh options for each case keep one change from leaking into the next; `signer` can be
      // shared because it is const.
      TPdfSignOptions o = Options();
      c.Change(o);
      SignPdf(Bytes(c.Pdf), signer, o);
      ADD_FAILURE() << "signed";
    } catch (const EPdfSignError& e) {
      EXPECT_EQ(e.Code(), c.Code) << e.what();
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  // Certified for form filling and signing: a further signature is fine.
  ExpectValidlySigned(certifiedForForms, Text(SignPdf(Bytes(certifiedForForms), signer, Options())), 1);
}

TEST_F(PdfSignerTest, CredentialsFromPkcs12AndFromTheManagedStore) {
  struct TCase {
    const char* Name;
    std::string File;
    std::string Password;
    int Code;  // 0: loads
  } cases[] = {
      {"right password", File("rsa.p12"), "s3cret", 0},
      {"wrong password", File("rsa.p12"), "guess", qeWrongPassword},
      {"certificate without key", File("nokey.p12"), "s3cret", qeNoPrivateKey},
      {"not PKCS#12", File("rsa.pem"), "s3cret", qeNotACertificateFile},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      const TSignerCredentials s = LoadSignerFromPkcs12(Bytes(ReadFile(c.File)), c.Password);
      // Only a file that loaded gets here, so a case that expects a refusal fails on its nonzero
      // code.
      EXPECT_EQ(c.Code, 0);
      // The file holds two certificates, but the signer's own is kept apart, which leaves the CA
      // alone in the chain.
      EXPECT_EQ(s.Chain.size(), 1u) << "the CA comes along";
    } catch (const EPdfSignError& e) {
      EXPECT_EQ(e.Code(), c.Code) << e.what();
    }
  }

  // The store keeps the chain and the key, encrypted under the file's
  // password when it has one: the same password opens it again.
  TTempDir storeDir;
  TManagedCertificateStore store(storeDir.Path());
  ASSERT_TRUE(store.Install(File("rsa.p12"), "s3cret").Ok);
  ASSERT_TRUE(store.Install(File("open.p12"), "").Ok);
  // A stored signer is found by the common name of its certificate, and its password is the one
  // its PKCS#12 file had.
  const TSignerCredentials managed = LoadManagedSigner(storeDir.Path(), "Alice Example", "s3cret");
  EXPECT_EQ(managed.Chain.size(), 1u);
  ExpectValidlySigned(OnePagePdf(), Text(SignPdf(Bytes(OnePagePdf()), managed, Options())), 1);
  EXPECT_TRUE(LoadManagedSigner(storeDir.Path(), "Bob Example", "").Key) << "a key stored without password";
  struct TRefusal {
    const char* Name;
    std::string Certificate, Password;
    int Code;
  } refusals[] = {
      {"wrong password", "Alice Example", "guess", qeWrongPassword},
      {"no password for an encrypted key", "Alice Example", "", qeWrongPassword},
      {"no such certificate", "Carol Example", "s3cret", qeCertificateNotFound},
  };
  for (const TRefusal& r : refusals) {
    SCOPED_TRACE(r.Name);
    try {
      LoadManagedSigner(storeDir.Path(), r.Certificate, r.Password);
      ADD_FAILURE() << "opened";
    } catch (const EPdfSignError& e) {
      EXPECT_EQ(e.Code(), r.Code) << e.what();
    }
  }
  // With the key files gone the certificates are still found, so the refusal must speak of the key
  // and not of the certificate. This step has to stay last, as no signer can be loaded from the
  // store afterwards.
  for (const auto& e : std::filesystem::directory_iterator(storeDir.Path()))
    if (e.path().extension() == ".key") std::filesystem::remove(e.path());
  try {
    LoadManagedSigner(storeDir.Path(), "Alice Example", "s3cret");
    ADD_FAILURE() << "opened without a key";
  } catch (const EPdfSignError& e) {
    EXPECT_EQ(e.Code(), qeNoPrivateKey) << e.what();
  }
}
// Credentials whose key stays behind a sign function, as on a token: Key
// holds only the certificate's public key.
TSignerCredentials BehindSignFunction(TSignerCredentials inMemory, TSignFunction sign) {
  TSignerCredentials out;
  out.Certificate = std::move(inMemory.Certificate);
  // This reads the certificate from `out`, so it must follow the move above. X509_get_pubkey
  // returns a reference of the caller's own, which Key takes over. The private key stays in
  // `inMemory` and goes away with it.
  out.Key.reset(X509_get_pubkey(out.Certificate.get()));
  out.Chain = std::move(inMemory.Chain);
  out.Sign = std::move(sign);
  return out;
}

TEST_F(PdfSignerTest, SignFunctionMakesTheSignatureValueInPlaceOfTheKey) {
  const std::string pdf = OnePagePdf();
  for (const char* kind : {"rsa", "ec"}) {
    SCOPED_TRACE(kind);
    // The private key comes from a separate load of the same file and stays with the test.
    // `signer` has only the public half, so a valid signature can come from nowhere but the
    // function.
    std::shared_ptr<EVP_PKEY> key(Signer(kind).Key.release(), EVP_PKEY_free);
    int calls = 0;
    std::string signedBytes;
    // The function captures the locals by reference, which works because `signer` does not outlive
    // this round of the loop.
    const TSignerCredentials signer = BehindSignFunction(Signer(kind), [&](std::string_view toBeSigned) {
      ++calls;
      // The view is copied, since the bytes behind it need not last beyond the call and are
      // compared later.
      signedBytes = toBeSigned;
      std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      // This is the largest size a signature can have. EVP_DigestSign takes it as the room
      // available and replaces it with the length really used.
      std::size_t n = std::size_t(EVP_PKEY_get_size(key.get()));
      std::string sig(n, '\0');
      // The function is given the bytes themselves and not their digest, so the SHA-256 step
      // belongs here.
      EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
      EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                               reinterpret_cast<const unsigned char*>(toBeSigned.data()), toBeSigned.size()),
                1);
      // An elliptic-curve signature is DER with a varying length, often shorter than the maximum;
      // the unused bytes must not end up in the CMS.
      sig.resize(n);
      return sig;
    });
    const std::string out = Text(SignPdf(Bytes(pdf), signer, Options()));
    ExpectValidlySigned(pdf, out, 1);
    EXPECT_EQ(calls, 1) << "one device signature per document";
    EXPECT_EQ(signedBytes[0], '\x31') << "the signed attributes, a DER SET";
    // Inside the CMS the attributes carry another tag than the SET tag they are signed under.
    // Leaving out two bytes drops the tag and the first length byte, and the rest must match
    // exactly.
    EXPECT_NE(LastCms(out).find(signedBytes.substr(2)), std::string::npos) << "what was signed is in the CMS";
  }

  // The device's refusal reaches the caller unchanged; a value longer than
  // the key's would not fit the space reserved for it.
  struct TCase {
    const char* Name;
    TSignFunction Sign;
    int Code;
  } cases[] = {
      {"device refuses", [](std::string_view) -> std::string { throw EPdfSignError(4242, "The token was removed"); },
       4242},
      {"value too long", [](std::string_view) { return std::string(4096, 'x'); }, qeSigningFailed},
      {"no value", [](std::string_view) { return std::string(); }, qeSigningFailed},
  };
  // The loop variable is not const because the function is moved out of the case.
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      // The default signer is RSA with 2048 bits, whose signatures take 256 bytes; the 4096 bytes
      // of the second case are far beyond that.
      SignPdf(Bytes(pdf), BehindSignFunction(Signer(), std::move(c.Sign)), Options());
      ADD_FAILURE() << "signed";
    } catch (const EPdfSignError& e) {
      EXPECT_EQ(e.Code(), c.Code) << e.what();
    }
  }
}
}  // namespace
