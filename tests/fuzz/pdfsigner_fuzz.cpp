// The PDF signer's input: whatever the bytes, the signer either refuses them
// with one of its codes or returns the document followed by its own update,
// and qpdf then reads the result without having to guess anything (no
// warning, no key it had to invent).
#include <openssl/evp.h>
#include <openssl/x509.h>
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>

#include <ctime>
#include <string>

#include "FuzzSupport.h"
#include "component/CmsSignature.h"
#include "component/PdfSigner.h"
#include "support/TestCertificates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Larger inputs only make each run slower without reaching other code.
  if (size > 64 * 1024) return 0;
  static const TSignerCredentials signer = SignerOf(MakeSelfSigned("Fuzz Signer", ""));
  TPdfSignOptions options;
  options.SigningTime = std::time(nullptr);
  const std::string in(reinterpret_cast<const char*>(data), size);
  TqlxBytes out;
  try {
    out = SignPdf({data, size}, signer, options);
  } catch (const EPdfSignError& e) {
    FUZZ_CHECK(e.Code() >= 400 && e.Code() < 500, Shown(in) + ": " + e.what());
    return 0;
  }
  const std::string signedPdf(out.begin(), out.end());
  FUZZ_CHECK(signedPdf.compare(0, in.size(), in) == 0, "the original is not a prefix");
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.setAttemptRecovery(false);
  try {
    pdf.processMemoryFile("signed", signedPdf.data(), signedPdf.size());
    pdf.getAllObjects();
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, Shown(in) + ": the signed document does not read back: " + e.what());
  }
  FUZZ_CHECK(!pdf.anyWarnings(), Shown(in) + ": " + pdf.getWarnings().front().getMessageDetail());
  FUZZ_CHECK(signedPdf.find("/QPDFFake") == std::string::npos, Shown(in));
  return 0;
}
