// The program's PDF functions: they live in the PDF signer module with qpdf,
// loaded at the first use.
#include "app/modules/Entries.h"
#include "app/program/Modules.h"

namespace {
const TPdfModule& PdfModule() {
  // The static keeps the outcome of the one load, failure included, so after a failed load later
  // calls throw the same message without trying again.
  static const TModuleFunction<const TPdfModule> module(PdfSignerModuleImage(), "QuilloraHttpPdf.so", kPdfSignerEntry);
  if (!module.Function) throw EPdfSignError(qeSigningFailed, "The PDF signer cannot be loaded: " + module.Error);
  return *module.Function;
}
}  // namespace

TqlxBytes SignPdf(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                  const TPdfSignOptions& options) {
  return PdfModule().Sign(document, signer, options);
}

TqlxBytes AppendPdfDss(std::span<const std::uint8_t> document, const TPdfDssData& data) {
  return PdfModule().AppendDss(document, data);
}

TqlxBytes AppendDocumentTimeStamp(std::span<const std::uint8_t> document, const TTimeStampFunction& stamp,
                                  std::size_t reserve) {
  return PdfModule().AppendTimeStamp(document, stamp, reserve);
}

TPdfSignatureSet ReadPdfSignatures(std::span<const std::uint8_t> pdf) {
  // PdfModule() is called inside the try, so a module that cannot be loaded is reported in
  // Problem, where the signing functions above throw. Exceptions other than EPdfSignError still
  // reach the caller.
  try {
    return PdfModule().ReadSignatures(pdf);
  } catch (const EPdfSignError& e) {
    TPdfSignatureSet out;
    out.Problem = e.what();
    return out;
  }
}
