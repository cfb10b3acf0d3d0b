// Signing with a managed certificate through the real bridge over loopback:
// a PKCS#12 file made with the openssl command is installed with
// "/installmanagedcertificate", "/sign" signs the document in memory, and the
// memory files it lists are checked with pdfsig and qpdf --check. Refusals
// carry their own codes and leave the previous results in place.
#include <memory>

#include <gtest/gtest.h>

#include "Imports/QLComManager.h"
#include "bridge/QlHTTPServer.h"
#include "component/BuiltinComponent.h"
#include "support/BuiltinServerFixture.h"
#include "support/PdfFixtures.h"
#include "support/TestHttp.h"

namespace {
std::string OnePagePdf(const std::string& text) { return TextPagePdf(text); }

// A 2 x 2 red 24-bit BMP.
std::string RedBmp() {
  std::string b = "BM";
  // Appends the low `bytes` bytes of v, least significant first, as BMP fields are stored: 2835 is
  // 0x0B13, so le(2835, 4) appends 13 0B 00 00.
  auto le = [&b](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += char((v >> (8 * i)) & 255);
  };
  // The file size is 54 bytes of headers (14 + 40) plus 16 of pixels, and the second 54 is the
  // offset of the pixels.
  le(54 + 16, 4), le(0, 4), le(54, 4), le(40, 4), le(2, 4), le(2, 4), le(1, 2), le(24, 2);
  le(0, 4), le(16, 4), le(2835, 4), le(2835, 4), le(0, 4), le(0, 4);
  // A row is two pixels in blue, green, red order, 6 bytes, padded to 8 because BMP rows end on a
  // multiple of four. The length is passed because the literal starts with a NUL and would
  // otherwise give an empty string.
  for (int row = 0; row < 2; ++row) b += std::string("\0\0\xff\0\0\xff\0\0", 8);
  return b;
}

class BuiltinSigning : public TBuiltinServerTest {
 protected:
  // Makes a test authority and two certificates, then starts the server and installs both PKCS#12
  // files, so it has to run before a test's first command. A failing ASSERT leaves this function,
  // not the test body that called it.
  void Start(const std::string& profile) {
    const TRun made = Shell(
        "cd " + Dir.Path() +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Test CA'"
        " && openssl req -newkey rsa:2048 -nodes -keyout a.key -out a.csr -subj '/CN=Alice Example'"
        " && openssl x509 -req -in a.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 10 -out a.pem"
        " && openssl pkcs12 -export -in a.pem -inkey a.key -certfile ca.pem -passout pass:s3cret -out alice.p12"
        // A certificate that expired long ago, issued by the same authority.
        " && openssl req -newkey rsa:2048 -nodes -keyout old.key -out old.csr -subj '/CN=Old Example'"
        " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
        "policy=p\\ndefault_md=sha256\\n[p]\\ncommonName=supplied\\n' > ca.cnf && touch index.txt"
        " && echo 01 > serial && openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in old.csr"
        " -out old.pem -startdate 20200101000000Z -enddate 20200201000000Z -notext"
        " && openssl pkcs12 -export -in old.pem -inkey old.key -passout pass:s3cret -out old.p12");
    // The commands are joined with &&, so the first one that fails ends the chain and its status
    // arrives here.
    ASSERT_EQ(made.Status, 0) << made.Output;
    StartServer(profile);
    // The expired certificate has to install as well: its refusal is expected later, from "/sign"
    // with code 403.
    for (const char* p12 : {"alice.p12", "old.p12"})
      ASSERT_EQ(Command("/installmanagedcertificate?c=" + Dir.Path() + p12 + "&p=s3cret")["success"], true);
  }

  // Signing must append to the file: the original bytes stay in front unchanged, and the signature
  // follows as an addition. pdfsig then judges the signature and qpdf the file structure.
  void ExpectValidlySigned(const std::string& original, const std::string& signedPdf) {
    ASSERT_GT(signedPdf.size(), original.size());
    EXPECT_EQ(signedPdf.compare(0, original.size(), original), 0) << "the original is not a prefix";
    const std::string file = Dir.Write("check.pdf", signedPdf);
    const TRun sig = Shell("pdfsig " + file);
    EXPECT_EQ(sig.Status, 0) << sig.Output;
    EXPECT_NE(sig.Output.find("Signature Validation: Signature is Valid."), std::string::npos) << sig.Output;
    EXPECT_NE(sig.Output.find("Signer Certificate Common Name: Alice Example"), std::string::npos)
        << sig.Output;
    // pdfsig prints this when the signature covers the whole file, so bytes left outside the
    // signed range fail here.
    EXPECT_NE(sig.Output.find("Total document signed"), std::string::npos) << sig.Output;
    const TRun check = Shell("qpdf --check " + file);
    EXPECT_EQ(check.Status, 0) << check.Output;
  }
};

// Decodes to "ManagedCertificate=Alice Example;". Encoding = and ; keeps the option list inside
// the one query parameter e, and the closing ; lets a test append further options.
const char* const kAlice = "e=ManagedCertificate%3DAlice%20Example%3B";

TEST_F(BuiltinSigning, PageNamesTheCertificateAndPdfsigVerifiesTheMemoryFiles) {
  Start("{}");
  const std::string original = OnePagePdf("Contract");
  const std::string file = Dir.Write("contract.pdf", original);

  const TJson reply = Command("/sign?f=" + file + "&a=0&p=s3cret&" + kAlice);
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_NE(reply["successMessage"].get<std::string>().find("Alice Example"), std::string::npos);
  EXPECT_EQ(reply.contains("specimens"), false) << "no handwritten part without a tablet";
  EXPECT_EQ(Memory("document.pdf"), original);
  const std::string signedPdf = Memory("signeddocument.pdf");
  ExpectValidlySigned(original, signedPdf);
  // Nothing is drawn by hand here, and the flat file is expected to be the same bytes as the
  // signed one.
  EXPECT_EQ(Memory("signeddocumentflat.pdf"), signedPdf);

  // A byte changed inside the signed range is what pdfsig reports.
  std::string changed = signedPdf;
  // Overwrites one letter in place, so the length and all offsets stay as they were. This needs
  // the page text to stand uncompressed in the file, as find must hit it.
  changed[changed.find("Contract")] = 'X';
  const TRun tampered = Shell("pdfsig " + Dir.Write("tampered.pdf", changed));
  EXPECT_EQ(tampered.Output.find("Signature is Valid."), std::string::npos) << tampered.Output;

  // A signed document can be signed again, at a given place.
  const TJson again = Command("/sign?f=" + Dir.Write("signed.pdf", signedPdf) + "&a=0&p=s3cret&" + kAlice +
                              "SignaturePosition%3D1,300,100,200,50%3BSignatureFieldName%3DSecond%3B");
  ASSERT_EQ(again["success"], true) << again.dump();
  const TRun both = Shell("pdfsig " + Dir.Write("both.pdf", Memory("signeddocument.pdf")));
  // pdfsig numbers the signatures it finds from 1, so a #2 shows that the first one is still in
  // the file.
  EXPECT_NE(both.Output.find("Signature #2"), std::string::npos) << both.Output;
  EXPECT_NE(both.Output.find("Signature Field Name: Second"), std::string::npos) << both.Output;
}

TEST_F(BuiltinSigning, RefusalsHaveTheirOwnCodesAndChangeNothing) {
  Start("{}");
  const std::string original = OnePagePdf("First");
  ASSERT_EQ(Command("/sign?f=" + Dir.Write("first.pdf", original) + "&a=0&p=s3cret&" + kAlice)["success"],
            true);
  // Results of a successful signing, against which each refusal below is compared.
  const std::string firstSigned = Memory("signeddocument.pdf");

  const std::string other = Dir.Write("other.pdf", OnePagePdf("Other"));
  // The user password is not empty, so the file cannot be opened without one.
  const TRun enc = Shell("qpdf --encrypt u o 256 -- " + other + " " + Dir.Path() + "encrypted.pdf");
  ASSERT_EQ(enc.Status, 0) << enc.Output;
  // The name ends in .pdf, so the refusal has to come from the content.
  const std::string notPdf = Dir.Write("note.pdf", "just some text, no PDF at all");
  struct Case {
    std::string query;
    int code;
  } cases[] = {
      {"f=" + other + "&p=wrong&" + kAlice, 201},
      {"f=" + other + "&p=s3cret&e=ManagedCertificate%3DNobody%3B", 203},
      {"f=" + other + "&p=s3cret&e=ManagedCertificate%3DOld%20Example%3B", 403},
      {"f=" + Dir.Path() + "encrypted.pdf&p=s3cret&" + kAlice, 402},
      {"f=" + notPdf + "&p=s3cret&" + kAlice, 401},
      {"f=" + other + "&p=s3cret&" + kAlice + "SignaturePosition%3D9,0,0,100,50%3B", 407},
  };
  // The cases run against one server in turn, so a refusal that altered the memory files would
  // also show in the cases after it.
  for (const Case& c : cases) {
    const TJson r = Command("/sign?a=0&" + c.query);
    EXPECT_EQ(r["success"], false) << c.query;
    EXPECT_EQ(r["errorCode"], c.code) << c.query << " " << r.dump();
    // An error message must not repeat the password that came with the request.
    EXPECT_EQ(r["errorMessage"].get<std::string>().find("s3cret"), std::string::npos);
    EXPECT_EQ(Memory("document.pdf"), original) << c.query;
    EXPECT_EQ(Memory("signeddocument.pdf"), firstSigned) << c.query;
  }
}

TEST_F(BuiltinSigning, ProfileNamesTheCertificateAndTheSpecimensAreKept) {
  // Written before the server starts, so that the bitmap is there when the profile naming it is
  // used.
  Dir.Write("s1.bmp", RedBmp());
  // The name is in lower case while the certificate says "Alice Example", so the match must ignore
  // case.
  Start(R"({"signingCertificate": {"name": "alice example", "password": "s3cret"},
            "simulatedSigner": {"specimens": [{"bitmap": "s1.bmp"}]}})");
  const std::string original = OnePagePdf("Profile");
  ASSERT_EQ(Command("/loaddocumentinmemory?f=" + Dir.Write("p.pdf", original))["success"], true);

  // An empty f signs the document loaded just before; certificate and password come from the
  // profile, as the request has neither.
  const TJson reply = Command("/sign?f=&a=0");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  ASSERT_EQ(reply["specimens"].size(), 1u) << reply.dump();
  EXPECT_EQ(Memory("Signature1.bmp"), RedBmp());
  EXPECT_NE(Memory("specimens.zip"), "404");
  const std::string signedPdf = Memory("signeddocument.pdf");
  ExpectValidlySigned(original, signedPdf);
  EXPECT_NE(signedPdf.find("/Subtype /Image"), std::string::npos) << "the specimen is the picture";
}
}  // namespace
