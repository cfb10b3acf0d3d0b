#pragma once
// The virtual files below FilesUrl: the client script "QLSIGN.JS" and the
// documents, specimens and photos held in the component's memory. Called by
// the router only when no real file of that name exists. Runs on the connection
// thread without the command lock.
#include <string>

#include "common/HttpTypes.h"

class TQlHTTPServer;

// Writes the response and sets `handled` when `fileName` (FilesDir followed by
// the request path below FilesUrl, separators "/") names the script or a memory
// item the component holds; leaves `handled` false otherwise (the router
// answers 404). Component failures are thrown.
void HandleMissingFileImpl(TQlHTTPServer& server, TRequest& request, bool& handled,
                           const std::string& fileName, TResponse& response);
