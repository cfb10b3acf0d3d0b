// Documents shown to the signer: a preview to confirm, and the choice of a
// signature position. A memory document is shown through a temporary copy
// that is deleted on every path.
#include <memory>
#include <span>

#include "bridge/CommandContext.h"
#include "bridge/Commands.h"
#include "bridge/SignerPause.h"
#include "bridge/TempPreviewFile.h"

namespace {

struct TMemoryPdf {
  const char* FileName;
  const char* Description;  // for the message when it is not held
  bool (IqlxMemory::*Exists)();
  void (IqlxMemory::*Save)(const std::string&);
};

constexpr TMemoryPdf kMemoryPdfs[] = {
    {"document.pdf", "document", &IqlxMemory::DocumentExists, &IqlxMemory::SaveDocumentToFile},
    {"signeddocument.pdf", "signed document", &IqlxMemory::SignedDocumentExists,
     &IqlxMemory::SaveSignedDocumentToFile},
    {"signeddocumentflat.pdf", "flattened signed document", &IqlxMemory::SignedDocumentFlatExists,
     &IqlxMemory::SaveSignedDocumentFlatToFile},
};

// The file the component is to open for `f`. When f names one of the
// `accepted` memory documents (its memory URL or its bare name, any letter
// case), that document is written to a new preview file kept in `preview`,
// or "" is returned, with the failure in the reply, when it is not held. Any
// other f is returned unchanged; an empty one is a failure too.
std::string ResolvePdf(TCommandContext& context, const std::string& f,
                       std::span<const TMemoryPdf> accepted,
                       std::unique_ptr<TTempPreviewFile>& preview) {
  if (f.empty()) {
    context.Fail("No document was named", kNothingNamedCode);
    return {};
  }
  for (const auto& pdf : accepted) {
    if (!SameText(f, context.MemoryBaseUrl() + pdf.FileName) && !SameText(f, pdf.FileName)) continue;
    const auto memory = context.Core->Memory();
    if (!((*memory).*pdf.Exists)()) {
      context.Fail(std::string("No ") + pdf.Description + " is held in memory", kItemNotHeldCode);
      return {};
    }
    preview = std::make_unique<TTempPreviewFile>();
    ((*context.Core->Memory()).*pdf.Save)(preview->Path());
    return preview->Path();
  }
  return f;
}

}  // namespace

void CmdShowDocumentToTheSigner(TCommandContext& context) {
  const std::string f = context.Param("f");
  const std::string password = context.Param("p");
  context.AddSecret(password);
  const std::string okCaption = context.Param("bo");
  const std::string cancelCaption = context.Param("bc");
  const bool primary = context.Flag("pm");
  // Declared outside the paused block: deleted after the resume, also on errors.
  std::unique_ptr<TTempPreviewFile> preview;
  WithSignerPaused(context, true, [&] {
    const std::string file = ResolvePdf(context, f, kMemoryPdfs, preview);
    if (file.empty()) return;
    if (context.Core->ShowDocumentToTheSigner(file, password, okCaption, cancelCaption, primary))
      context.Reply["success"] = true;
    else
      context.FailWithComponentCode("The document was not confirmed by the signer");
  });
}

void CmdSelectSignaturePosition(TCommandContext& context) {
  const std::string f = context.Param("f");
  const std::string password = context.Param("p");
  context.AddSecret(password);
  std::unique_ptr<TTempPreviewFile> preview;
  const std::string file = ResolvePdf(context, f, std::span(kMemoryPdfs, 1), preview);
  if (file.empty()) return;
  const auto rect = context.Core->GetAdvancedSignaturePositionFromFile(file, password);
  if (!rect) {
    context.FailWithComponentCode("No signature position was chosen");
    return;
  }
  context.Reply["success"] = true;
  TJson position = TJson::object();
  position["top"] = rect->Top();
  position["left"] = rect->Left();
  position["width"] = rect->Width();
  position["height"] = rect->Height();
  position["page"] = rect->Page();
  position["fieldname"] = rect->FieldName();
  context.Reply["position"] = std::move(position);
}
