// "/sign": the component signs one document; the results stay in its memory
// and are listed as memory URLs.
#include "bridge/CallerText.h"
#include "bridge/CommandContext.h"
#include "bridge/Commands.h"
#include "bridge/SignOptions.h"
#include "bridge/SignerPause.h"

namespace {

void PutResults(TCommandContext& context) {
  const std::string& m = context.MemoryBaseUrl();
  const int count = context.Core->Memory()->Specimens()->Count();
  if (count > 0) {
    context.Reply["specimens"] = TJson::array();
    const auto specimens = context.Core->Memory()->Specimens();
    const int again = specimens->Count();
    for (int i = 0; i < again; ++i) {
      TJson item = TJson::object();
      const std::string n = std::to_string(i + 1);
      item["signature"] = m + "Signature" + n + ".bmp";
      if (specimens->Item(i)->HasPhoto()) item["photo"] = m + "Photo" + n + ".jpg";
      context.Reply["specimens"].push_back(std::move(item));
    }
  }
  if (context.Core->Memory()->DocumentExists()) context.Reply["document"] = m + "document.pdf";
  if (context.Core->Memory()->SignedDocumentExists())
    context.Reply["signedDocument"] = m + "signeddocument.pdf";
  if (context.Core->Memory()->SignedDocumentFlatExists())
    context.Reply["signedDocumentFlat"] = m + "signeddocumentflat.pdf";
  if (context.Core->Memory()->SpecimensFileExists())
    context.Reply["specimensFile"] = m + "specimens.zip";
}

}  // namespace

void CmdSign(TCommandContext& context) {
  WithSignerPaused(context, true, [&context] {
    TSignRequest sign;
    sign.File = context.Param("f");
    sign.TemplateId = context.Param("t");
    sign.Extra = context.Param("e");
    sign.DownloadFileName = context.Param("df");
    sign.DocumentSchema = context.Param("s");
    sign.Number = context.IntParam("a", -1);
    sign.KeyPassword = context.Param("p");
    context.AddSecret(sign.KeyPassword);
    ReadUploadParameters(context);
    const TSignCall call = BuildSignCall(sign, context.Upload);

    std::string message;
    context.Core->SetCaller(CallerText(context));
    const bool signedOk =
        context.Core->Execute(sign.File, call.Action, kSignMode, call.Options, message);
    if (!signedOk) {
      context.Reply["success"] = false;
      context.Reply["errorMessage"] = message;
      context.Reply["errorCode"] = context.Core->LastErrorCode();
      return;
    }
    context.Reply["success"] = true;
    context.Reply["successMessage"] = message;
    PutResults(context);
  });
}
