#include "bridge/MemoryFiles.h"

#include <memory>
#include <optional>
#include <regex>

#include "Imports/QLComManager.h"
#include "Imports/qlx_TLB.h"
#include "bridge/QlHTTPServer.h"
#include "common/Convert.h"
#include "platform/SessionFiles.h"
#include "resources/Embedded.h"
#include "server/HTTPServerBase.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The plain name test: the pattern occurs anywhere in the file name, ignoring case.
bool NameContains(const std::string& fileName, const std::string& pattern) {
  return Upper(fileName).find(Upper(pattern)) != std::string::npos;
}

// The numbered name test: the first group of a case-insensitive search.
std::optional<std::string> NameNumber(const std::string& fileName, const std::regex& pattern) {
  std::smatch m;
  if (!std::regex_search(fileName, m, pattern)) return std::nullopt;
  return m[1].str();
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

// The memory item that the file name names, when the component holds it;
// null otherwise. The bytes are the component's own, shared, not a copy.
TqlxSharedBytes MemoryItem(const TMissingFileSource& source, const std::string& fileName) {
  static const std::regex kSignature("/MEMORY/Signature(\\d+)\\.BMP", std::regex::icase);
  static const std::regex kPhoto("/MEMORY/Photo(\\d+)\\.JPG", std::regex::icase);
  struct TFixed {
    const char* Pattern;
    bool (IqlxMemory::*Exists)();
    TqlxSharedBytes (IqlxMemory::*Buffer)();
  };
  static const TFixed kFixed[] = {
      {"/MEMORY/document.pdf", &IqlxMemory::DocumentExists, &IqlxMemory::SharedDocumentBuffer},
      {"/MEMORY/signeddocument.pdf", &IqlxMemory::SignedDocumentExists,
       &IqlxMemory::SharedSignedDocumentBuffer},
      {"/MEMORY/signeddocumentflat.pdf", &IqlxMemory::SignedDocumentFlatExists,
       &IqlxMemory::SharedSignedDocumentFlatBuffer},
      {"/MEMORY/specimens.zip", &IqlxMemory::SpecimensFileExists,
       &IqlxMemory::SharedSpecimensFileBuffer},
  };

  bool any = false;
  for (const auto& f : kFixed) any = any || NameContains(fileName, f.Pattern);
  const auto signature = NameNumber(fileName, kSignature);
  const auto photo = NameNumber(fileName, kPhoto);
  if (!any && !signature && !photo) return nullptr;  // no component call for other names
  if (!source.ComManager) return nullptr;

  auto core = source.ComManager->QlxCore();
  auto memory = core->Memory();
  if (!memory) return nullptr;
  // Each rule is tested on its own; a later match replaces an earlier one.
  TqlxSharedBytes result;
  for (const auto& f : kFixed)
    if (NameContains(fileName, f.Pattern) && ((*memory).*f.Exists)())
      result = ((*memory).*f.Buffer)();
  if (signature)
    if (auto b = SpecimenBytes(*memory, *signature, false)) result = std::move(b);
  if (photo)
    if (auto b = SpecimenBytes(*memory, *photo, true)) result = std::move(b);
  return result;
}

void SendVirtualFile(const TMissingFileSource& source, const TRequest& request,
                     const std::string& fileName, TResponse& response) {
  response.ContentType = source.Server.MimeTypeOf(fileName);
  TQlHTTPServer::AddCorsHeaders(request, response, false);
  response.WriteContent();
}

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
  if (sessionId == "@NULL" || sessionId == source.SessionId)
    return script + "if (qlHttpServerOnlineCallback) qlHttpServerOnlineCallback();";
  // Another session's page: tell it the port of that session's own server.
  const std::string text = ReadSharedFile(source.SessionFolder + SessionFileName(sessionId));
  const int32_t port = SessionFilePort(text, protocol);
  return "if (reloadScript) reloadScript(" + (port >= 1 ? std::to_string(port) : "") + ");";
}

void ServeMissingFile(const TMissingFileSource& source, TRequest& request, bool& handled,
                      const std::string& fileName, TResponse& response) {
  std::optional<std::string> script;
  if (NameContains(fileName, "/QLSIGN.JS")) script = ClientScriptText(source, request);
  const TqlxSharedBytes item = MemoryItem(source, fileName);
  if (item) {
    response.ContentHeld = THeldBytes{item, reinterpret_cast<const char*>(item->data()), item->size(), item->Fd()};
    // The bytes are the component's own, in no text encoding of ours.
    response.TypeAsGiven = true;
  } else if (script) {
    response.ContentText = std::move(*script);
  } else {
    return;
  }
  SendVirtualFile(source, request, fileName, response);
  handled = true;
}

void HandleMissingFileImpl(TQlHTTPServer& server, TRequest& request, bool& handled,
                           const std::string& fileName, TResponse& response) {
  const TMissingFileSource source{server, server.SessionId(), server.INISessionPath(),
                                  server.ComManager()};
  ServeMissingFile(source, request, handled, fileName, response);
}
