#include "bridge/MemoryFiles.h"

#include <unistd.h>

#include <memory>
#include <optional>

#include "Imports/QLComManager.h"
#include "Imports/qlx_TLB.h"
#include "bridge/QlHTTPServer.h"
#include "common/Convert.h"
#include "platform/SessionFiles.h"
#include "resources/Embedded.h"
#include "server/ContentHeaders.h"
#include "server/HTTPServerBase.h"
#include "server/LocalPeer.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The memory folder below FilesDir, as requests name it.
constexpr std::string_view kMemoryFolder = "memory/";

// The name of the memory item that `fileName` names exactly ("document.pdf",
// "Signature2.bmp"; letter case ignored), without the folder; empty when it
// names none. A longer or shorter name ("document.pdf.html") is no item.
std::string_view MemoryItemName(std::string_view filesDir, std::string_view fileName) {
  if (fileName.size() <= filesDir.size() + kMemoryFolder.size() || fileName.substr(0, filesDir.size()) != filesDir)
    return {};
  const std::string_view rest = fileName.substr(filesDir.size());
  if (!StartsText(kMemoryFolder, rest)) return {};
  return rest.substr(kMemoryFolder.size());
}

// The number of a specimen's name ("Signature12.bmp" -> "12"): the name is
// `prefix`, one or more digits, `suffix`, letter case ignored; none for any
// other name. Plain comparisons: a name of any length costs one pass.
std::optional<std::string> NameNumber(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !StartsText(prefix, name) ||
      !SameText(name.substr(name.size() - suffix.size()), suffix))
    return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(digits);
}

// Replaces every occurrence of `what` (ASCII case ignored) with `with`.
std::string ReplaceText(const std::string& text, const std::string& what, const std::string& with) {
  const std::string upperText = Upper(text), upperWhat = Upper(what);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = upperText.find(upperWhat, from)) != std::string::npos;
       from = at + what.size())
    out.append(text, from, at - from).append(with);
  return out.append(text, from, std::string::npos);
}

// The specimen's bytes for a one-based number; null outside 1 .. Count.
TqlxSharedBytes SpecimenBytes(IqlxMemory& memory, const std::string& digits, bool photo) {
  const int n = StrToIntDef(digits, 0);
  auto specimens = memory.Specimens();
  if (!specimens) return nullptr;
  const int count = specimens->Count();
  if (count <= 0 || n < 1 || n > count) return nullptr;
  auto item = specimens->Item(n - 1);
  return photo ? item->SharedPhotoJpeg() : item->SharedSpecimenBitmap();
}

struct TFixedItem {
  const char* Name;
  bool (IqlxMemory::*Exists)();
  TqlxSharedBytes (IqlxMemory::*Buffer)();
};
const TFixedItem kFixedItems[] = {
    {"document.pdf", &IqlxMemory::DocumentExists, &IqlxMemory::SharedDocumentBuffer},
    {"signeddocument.pdf", &IqlxMemory::SignedDocumentExists, &IqlxMemory::SharedSignedDocumentBuffer},
    {"signeddocumentflat.pdf", &IqlxMemory::SignedDocumentFlatExists,
     &IqlxMemory::SharedSignedDocumentFlatBuffer},
    {"specimens.zip", &IqlxMemory::SpecimensFileExists, &IqlxMemory::SharedSpecimensFileBuffer},
};

// Which item an item name is: one of the fixed ones, a specimen's bitmap or
// its photo (with the number's digits), or none.
struct TItemName {
  const TFixedItem* Fixed = nullptr;
  std::optional<std::string> Signature, Photo;
  bool Any() const { return Fixed || Signature || Photo; }
};
TItemName ParseItemName(std::string_view name) {
  TItemName item;
  if (name.empty()) return item;
  for (const auto& f : kFixedItems)
    if (SameText(name, f.Name)) item.Fixed = &f;
  item.Signature = NameNumber(name, "Signature", ".bmp");
  item.Photo = NameNumber(name, "Photo", ".jpg");
  return item;
}

// The memory item that the file name names, when the component holds it;
// null otherwise. The bytes are the component's own, shared, not a copy.
TqlxSharedBytes MemoryItem(const TMissingFileSource& source, const std::string& fileName) {
  const TItemName item = ParseItemName(MemoryItemName(source.Server.FilesDir(), fileName));
  if (!item.Any()) return nullptr;  // no component call for other names
  if (!source.ComManager) return nullptr;

  auto core = source.ComManager->QlxCore();
  auto memory = core->Memory();
  if (!memory) return nullptr;
  if (item.Fixed)
    return ((*memory).*item.Fixed->Exists)() ? ((*memory).*item.Fixed->Buffer)() : nullptr;
  return SpecimenBytes(*memory, item.Signature ? *item.Signature : *item.Photo, item.Photo.has_value());
}

void SendVirtualFile(const TMissingFileSource& source, const TRequest& request,
                     const std::string& fileName, TResponse& response) {
  response.ContentType = source.Server.MimeTypeOf(fileName);
  TQlHTTPServer::AddCorsHeaders(request, response, false);
  response.WriteContent();
}

// The client script's name: the last segment of the file name, in any folder.
constexpr std::string_view kScriptName = "QLSIGN.JS";

}  // namespace

std::string ScriptProtocol(const THTTPServerBase& server, const std::string& host) {
  std::string protocol = server.SSLEnabled() ? "https" : "http";
  // The port follows the first ":" (after the brackets of an IPv6 address).
  std::size_t from = 0;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    from = close == std::string::npos ? host.size() : close;
  }
  const std::size_t colon = host.find(':', from);
  if (colon == std::string::npos) return protocol;
  const std::string port = host.substr(colon + 1);
  if (port == std::to_string(server.DefaultPortHTTP())) return "http";
  if (port == std::to_string(server.DefaultPortHTTPS())) return "https";
  return protocol;
}

std::string ClientScriptText(const TMissingFileSource& source, const TRequest& request) {
  const std::string host = request.Host();
  const std::string protocol = ScriptProtocol(source.Server, host);
  const std::string sessionId = request.Params.Get("sessionid");
  const std::string_view stored = qlres::Find("QLSIGN.JS");
  std::string script = ReplaceText(std::string(stored), "<%PROTOCOL%>", protocol);
  script = ReplaceText(script, "<%HOST%>", host);
  if (sessionId.empty()) return script;
  // A page of another account is never told that this instance is its own:
  // it is sent on to its account's instance of the session, or nowhere.
  const bool otherAccount = request.Connection.OtherAccount;
  if (!otherAccount && (sessionId == "@NULL" || sessionId == source.SessionId))
    return script + "if (qlHttpServerOnlineCallback) qlHttpServerOnlineCallback();";
  int32_t port = 0;
  if (!otherAccount || (request.Connection.PeerUid && sessionId != "@NULL")) {
    // The port in a session file of the page's account, while a listener of
    // that account serves it (a port a stopped instance left may be another
    // account's by now).
    const uid_t owner = otherAccount ? *request.Connection.PeerUid : ::geteuid();
    const std::string text =
        ReadSessionFile(SessionFolders(source.SessionFolder, owner), SessionFileName(sessionId), owner);
    port = SessionFilePort(text, protocol);
    if (port >= 1 && LoopbackListenerUid(port) != owner) port = 0;
  }
  return "if (reloadScript) reloadScript(" + (port >= 1 ? std::to_string(port) : "") + ");";
}

void ServeMissingFile(const TMissingFileSource& source, TRequest& request, bool& handled,
                      const std::string& fileName, TResponse& response) {
  std::optional<std::string> script;
  if (IsClientScriptName(fileName)) script = ClientScriptText(source, request);
  const TqlxSharedBytes item = MemoryItem(source, fileName);
  if (item) {
    response.ContentHeld = THeldBytes{item, reinterpret_cast<const char*>(item->data()), item->size(), item->Fd()};
    // The bytes are the component's own, in no text encoding of ours, and
    // whatever a page loaded: shown or downloaded, never run as our page.
    response.TypeAsGiven = true;
    AddForeignContentHeaders(response, source.Server.MimeTypeOf(fileName));
  } else if (script) {
    response.ContentText = std::move(*script);
  } else {
    return;
  }
  SendVirtualFile(source, request, fileName, response);
  handled = true;
}

bool IsMemoryItemName(std::string_view filesDir, std::string_view fileName) {
  return ParseItemName(MemoryItemName(filesDir, fileName)).Any();
}

bool IsClientScriptName(std::string_view fileName) {
  const std::size_t slash = fileName.rfind('/');
  return slash != std::string_view::npos && SameText(fileName.substr(slash + 1), kScriptName);
}

void HandleMissingFileImpl(TQlHTTPServer& server, TRequest& request, bool& handled,
                           const std::string& fileName, TResponse& response) {
  const TMissingFileSource source{server, server.SessionId(), server.INISessionPath(),
                                  server.ComManager()};
  ServeMissingFile(source, request, handled, fileName, response);
}
