// The program's SignPdf: the signer itself lives in the PDF signer part with
// qpdf, loaded at the first signing.
#include "app/parts/Entries.h"
#include "app/program/Parts.h"

TqlxBytes SignPdf(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                  const TPdfSignOptions& options) {
  static const TPartFunction<TSignPdf> part(PdfSignerPartImage(), "QuilloraHttpPdf.so", kPdfSignerEntry);
  if (!part.Function) throw EPdfSignError(qeSigningFailed, "The PDF signer cannot be loaded: " + part.Error);
  return part.Function(document, signer, options);
}
