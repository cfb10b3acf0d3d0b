#pragma once
// The entries of the modules that stand in for one function of the component
// each (app/EmbeddedModule.h): the PDF signer with qpdf, the HTTPS client
// session with POCO's TLS library. Each entry has C linkage and returns the
// module's own function. The modules are linked with -Bsymbolic-functions, so
// that is the module's function and not the program's, which loads the module
// and calls it.
#include "component/HttpsSession.h"
#include "component/PdfSigner.h"

using TSignPdf = decltype(SignPdf);
inline constexpr const char* kPdfSignerEntry = "QuilloraPdfSigner";

using TOpenHttpsSession = decltype(OpenHttpsSession);
inline constexpr const char* kHttpsSessionEntry = "QuilloraHttpsSession";
