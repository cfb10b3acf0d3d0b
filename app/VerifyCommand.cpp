/*
 * Checks one PDF for the command line: usage errors are settled before the file is read, the
 * report goes to `out` and messages go to `err`.
 */
#include "app/VerifyCommand.h"

#include "component/CmsSignature.h"
#include "component/Files.h"
#include "component/PdfVerifier.h"

int RunVerifyCommand(const TCommandLine& line, std::ostream& out, std::ostream& err) {
  if (!line.VerifyUsage.empty()) {
    err << "QuilloraHttp: " << line.VerifyUsage << "\nUsage: QuilloraHttp --verify FILE.pdf [--trust CA.pem ...]"
        << std::endl;
    return 2;
  }
  TqlxBytes pdf;
  try {
    pdf = ReadFileBytes(line.VerifyFile);
  } catch (const std::exception&) {
    err << "QuilloraHttp: cannot read " << line.VerifyFile << std::endl;
    return 2;
  }
  try {
    const TPdfReport report = VerifyPdf(pdf, line.TrustFiles);
    out << line.VerifyFile << "\n" << ReportText(report) << std::flush;
    // An unfavourable report is still a result (1); EPdfSignError means that no report came about
    // (2).
    return report.Verified ? 0 : 1;
  } catch (const EPdfSignError& e) {
    err << "QuilloraHttp: " << e.what() << std::endl;
    return 2;
  }
}
