// The program's SignPdf: the signer itself lives in the PDF signer part with
// qpdf, loaded at the first signing.
#include <string>

#include "app/EmbeddedModule.h"
#include "app/PdfSignerModule.h"
#include "app/program/Parts.h"

namespace {

struct TLoaded {
  TSignPdf* Sign = nullptr;
  std::string Error;
};

const TLoaded& Loaded() {
  static const TLoaded loaded = [] {
    TLoaded l;
    if (void* handle = LoadEmbeddedModule(PdfSignerPartImage(), "QuilloraHttpPdf.so", l.Error)) {
      using TEntry = TSignPdf* (*)();
      if (auto entry = reinterpret_cast<TEntry>(EmbeddedModuleEntry(handle, kPdfSignerEntry, l.Error)))
        l.Sign = entry();
    }
    return l;
  }();
  return loaded;
}

}  // namespace

TqlxBytes SignPdf(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                  const TPdfSignOptions& options) {
  const TLoaded& l = Loaded();
  if (!l.Sign) throw EPdfSignError(qeSigningFailed, "The PDF signer cannot be loaded: " + l.Error);
  return l.Sign(document, signer, options);
}
