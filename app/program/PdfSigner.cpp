// The program's SignPdf: the signer itself lives in the PDF signer module with
// qpdf, loaded at the first signing.
#include "app/modules/Entries.h"
#include "app/program/Modules.h"

TqlxBytes SignPdf(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                  const TPdfSignOptions& options) {
  static const TModuleFunction<TSignPdf> module(PdfSignerModuleImage(), "QuilloraHttpPdf.so", kPdfSignerEntry);
  if (!module.Function) throw EPdfSignError(qeSigningFailed, "The PDF signer cannot be loaded: " + module.Error);
  return module.Function(document, signer, options);
}
