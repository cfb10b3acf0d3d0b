// The component's working set: clear, load, ask, read back as byte arrays,
// and upload through the component's HTTP client.
#include "Imports/QLComManager.h"
#include "bridge/CommandContext.h"
#include "bridge/Commands.h"

namespace {

// The HTTP status at which an upload counts as failed.
constexpr int kUploadFailedFrom = 400;
// The pseudo status of an upload whose item is not held.
constexpr int kItemMissing = 404;

// True when f names the memory item: its memory URL or its bare name, in any
// letter case.
bool NamesMemoryItem(const TCommandContext& context, const std::string& f, const std::string& item) {
  return SameText(f, context.MemoryBaseUrl() + item) || SameText(f, item);
}

void PutDocumentUrl(TCommandContext& context) {
  context.Reply["document"] = context.MemoryBaseUrl() + "document.pdf";
}

enum class TMemoryItem { Document, SignedDocument, SignedDocumentFlat, SpecimensFile };

// The failure of a command that needs an item that is not held.
void FailNotHeld(TCommandContext& context, TMemoryItem item) {
  const char* what = "document";
  switch (item) {
    case TMemoryItem::Document: break;
    case TMemoryItem::SignedDocument: what = "signed document"; break;
    case TMemoryItem::SignedDocumentFlat: what = "flattened signed document"; break;
    case TMemoryItem::SpecimensFile: what = "specimens archive"; break;
  }
  context.Fail(std::string("No ") + what + " is held in memory", kItemNotHeldCode);
}

bool ItemExists(IqlxMemory& memory, TMemoryItem item) {
  switch (item) {
    case TMemoryItem::Document: return memory.DocumentExists();
    case TMemoryItem::SignedDocument: return memory.SignedDocumentExists();
    case TMemoryItem::SignedDocumentFlat: return memory.SignedDocumentFlatExists();
    case TMemoryItem::SpecimensFile: return memory.SpecimensFileExists();
  }
  return false;
}

// The item's bytes as the component shares them: a reply or an upload holds
// them while later commands replace the item.
TqlxSharedBytes ItemBytes(IqlxMemory& memory, TMemoryItem item) {
  switch (item) {
    case TMemoryItem::Document: return memory.SharedDocumentBuffer();
    case TMemoryItem::SignedDocument: return memory.SharedSignedDocumentBuffer();
    case TMemoryItem::SignedDocumentFlat: return memory.SharedSignedDocumentFlatBuffer();
    case TMemoryItem::SpecimensFile: return memory.SharedSpecimensFileBuffer();
  }
  return std::make_shared<const TqlxByteBuffer>();
}

void ReadArray(TCommandContext& context, TMemoryItem item) {
  if (!ItemExists(*context.Core->Memory(), item)) {
    FailNotHeld(context, item);
    return;
  }
  context.Reply["success"] = true;
  context.PutByteArray("content", ItemBytes(*context.Core->Memory(), item));
}

void UploadItem(TCommandContext& context, TMemoryItem item) {
  const auto client = context.ComManager->QlxHttpClient();
  ReadUploadParameters(context);
  const auto& u = context.Upload;
  int result = kItemMissing;
  if (ItemExists(*context.Core->Memory(), item)) {
    const TqlxSharedBytes held = ItemBytes(*context.Core->Memory(), item);
    const std::span<const std::uint8_t> bytes = held->Span();
    const int method = u.UploadMethodIsPut ? umPut : umPost;
    if (item == TMemoryItem::SpecimensFile)
      result = client->UploadBuffer(bytes, u.UploadUrl, u.UploadFileName, u.UploadPostFieldName,
                                    u.UploadSoapRequest, u.UploadSoapAction,
                                    u.UploadSoapContentType, method);
    else
      result = client->UploadBuffer2(bytes, u.UploadUrl, u.UploadFileName, u.UploadPostFieldName,
                                     u.UploadSoapRequest, u.UploadSoapAction,
                                     u.UploadSoapContentType, method, u.UploadZipped);
  }
  if (result >= kUploadFailedFrom) {
    context.Reply["success"] = false;
    context.Reply["errorMessage"] = "HTTP_RESULT=" + std::to_string(result);
    context.Reply["errorCode"] = result;
  } else {
    context.Reply["success"] = true;
    context.Reply["successMessage"] = client->LastMessage();
  }
}

}  // namespace

void CmdClearMemory(TCommandContext& context) {
  context.Core->Memory()->Clear();
  context.Reply["success"] = true;
}

void CmdLoadDocumentInMemory(TCommandContext& context) {
  const std::string f = context.Param("f");
  std::string message;
  bool loaded = true;
  if (NamesMemoryItem(context, f, "signeddocument.pdf")) {
    // Without a signed document the bytes would be none at all, and an empty
    // document would pass for the one loaded: the one held stays instead.
    if (!context.Core->Memory()->SignedDocumentExists()) {
      FailNotHeld(context, TMemoryItem::SignedDocument);
      return;
    }
    // The signed document becomes the document to sign.
    const TqlxSharedBytes bytes = context.Core->Memory()->SharedSignedDocumentBuffer();
    context.Core->Memory()->LoadDocumentFromBuffer(bytes->Bytes());
  } else {
    loaded = context.Core->Memory()->LoadDocumentFromFile(f, -1, message);
  }
  context.Reply["errorMessage"] = message;
  // A failed load keeps the document held before; the page must not take
  // that one for the file it asked for.
  if (loaded && context.Core->Memory()->DocumentExists()) {
    context.Reply["success"] = true;
    PutDocumentUrl(context);
  } else {
    context.FailWithComponentCode(message.empty() ? "The document was not loaded" : message);
  }
}

void CmdIsDocumentInMemory(TCommandContext& context) {
  const bool held = context.Core->Memory()->DocumentExists();
  context.Reply["success"] = held;
  if (held) PutDocumentUrl(context);
  else FailNotHeld(context, TMemoryItem::Document);
}

void CmdReadDocumentArray(TCommandContext& context) { ReadArray(context, TMemoryItem::Document); }
void CmdReadSignedDocumentArray(TCommandContext& context) {
  ReadArray(context, TMemoryItem::SignedDocument);
}
void CmdReadSignedDocumentFlatArray(TCommandContext& context) {
  ReadArray(context, TMemoryItem::SignedDocumentFlat);
}

void CmdUploadSignedDocumentFromMemory(TCommandContext& context) {
  UploadItem(context, TMemoryItem::SignedDocument);
}
void CmdUploadSignedDocumentFlatFromMemory(TCommandContext& context) {
  UploadItem(context, TMemoryItem::SignedDocumentFlat);
}
void CmdUploadSpecimensFromMemory(TCommandContext& context) {
  UploadItem(context, TMemoryItem::SpecimensFile);
}
