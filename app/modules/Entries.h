#pragma once
// The entries of the modules that stand in for functions of the component
// (app/EmbeddedModule.h): the PDF signer with qpdf, the HTTPS client
// session with POCO's TLS library. Each entry has C linkage and returns the
// module's own function (the PDF module: its table of functions). The modules are linked with -Bsymbolic-functions, so
// that is the module's function and not the program's, which loads the module
// and calls it.
#include "component/HttpsSession.h"
#include "component/PdfRevisions.h"
#include "component/PdfSigner.h"

// The PDF module's functions, in one table.
struct TPdfModule {
  decltype(SignPdf)* Sign;
  decltype(AppendPdfDss)* AppendDss;
  decltype(AppendDocumentTimeStamp)* AppendTimeStamp;
  decltype(ReadPdfSignatures)* ReadSignatures;
};
inline constexpr const char* kPdfSignerEntry = "QuilloraPdfSigner";

using TOpenHttpsSession = decltype(OpenHttpsSession);
inline constexpr const char* kHttpsSessionEntry = "QuilloraHttpsSession";
