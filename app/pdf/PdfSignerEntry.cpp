// The entry of the PDF signer part. The part is linked with
// -Bsymbolic-functions, so this is its own SignPdf and not the program's,
// which loads the part and calls it.
#include "app/PdfSignerModule.h"

extern "C" TSignPdf* QuilloraPdfSigner() { return &SignPdf; }
