/*
 * Hands the loading program the module's PDF functions as one table.
 */
#include "app/modules/Entries.h"

extern "C" const TPdfModule* QuilloraPdfSigner() {
  static const TPdfModule module{&SignPdf, &AppendPdfDss, &AppendDocumentTimeStamp, &ReadPdfSignatures};
  return &module;
}
