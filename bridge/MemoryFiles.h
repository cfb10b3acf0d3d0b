#pragma once
// The virtual files below FilesUrl: the client script "QLSIGN.JS" and the
// documents, specimen bitmaps and photos held in the component's memory. The
// router asks for them only when no real file of that name exists. Runs on the
// connection thread without the command lock, so memory files are read while
// a command runs.
#include <string>
#include <string_view>

#include "common/HttpTypes.h"

class THTTPServerBase;
class TQLComManager;
class TQlHTTPServer;

// What the virtual files need from the bridge server.
struct TMissingFileSource {
  const THTTPServerBase& Server;     // SSLEnabled, the default ports, the MIME table
  std::string SessionId;             // this instance's session id; empty when none
  std::string SessionFolder;         // folder of the session files, with trailing "/"
  TQLComManager* ComManager = nullptr;  // null: memory items read as not held
};

// Writes the response and sets `handled` when `fileName` (FilesDir followed by
// the request path below FilesUrl, separators "/") names the script or a memory
// item the component holds; leaves `handled` false otherwise (the router then
// answers 404). Component failures are thrown and nothing is written.
// A memory item goes out with the type of its own name and with the headers
// of content that is not ours (server/ContentHeaders.h).
void HandleMissingFileImpl(TQlHTTPServer& server, TRequest& request, bool& handled,
                           const std::string& fileName, TResponse& response);
void ServeMissingFile(const TMissingFileSource& source, TRequest& request, bool& handled,
                      const std::string& fileName, TResponse& response);

// Whether `fileName` is exactly FilesDir + "memory/" + the name of a memory
// item: "document.pdf", "signeddocument.pdf", "signeddocumentflat.pdf",
// "specimens.zip", "Signature<n>.bmp" or "Photo<n>.jpg", letter case ignored.
bool IsMemoryItemName(std::string_view filesDir, std::string_view fileName);
// Whether the last segment of `fileName` is "QLSIGN.JS", letter case ignored.
bool IsClientScriptName(std::string_view fileName);

// The client script for this request: the template with protocol and Host
// filled in, plus the online line for "sessionid" "@NULL" or this instance's
// id; for another session id only the reload line with that session's port.
// The port comes only from a session file of the page's account (the peer's,
// when it is another account) and only while a listener of that account
// serves it; else the reload line has no port. A page of another account
// never gets the online line: for every session id it names ("@NULL" and
// this instance's own included) it gets the reload line.
std::string ClientScriptText(const TMissingFileSource& source, const TRequest& request);

// The protocol the script's URLs use: "https" when SSL is enabled, unless the
// port of the Host header is the plain-HTTP port (then "http"), or the
// HTTPS port (then "https").
std::string ScriptProtocol(const THTTPServerBase& server, const std::string& host);
