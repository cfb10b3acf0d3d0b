#pragma once
// "QuilloraHttp --verify FILE.pdf [--trust CA.pem ...]": the offline
// verifier of component/PdfVerifier.h on the command line. Prints the report
// and ends: 0 when every signature and document time-stamp verifies, 1 when
// one does not (or there is none), 2 for a wrong command line or a file that
// cannot be read. Starts no server and no window.
#include <ostream>

#include "app/CommandLine.h"

int RunVerifyCommand(const TCommandLine& line, std::ostream& out, std::ostream& err);
