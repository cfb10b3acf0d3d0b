#pragma once
// The headers that decide what a browser may do with a file the server sends:
// content a web page put here (uploads, the component's memory items) is shown
// or downloaded, never run as a page of the server's origin; the server's own
// HTML pages cannot be framed by another page.
//
// Threads: free functions, callable from any thread.
#include <string_view>

#include "common/HttpTypes.h"

// Whether a browser may run script in a document of this type, or in a
// document it builds from it: HTML, XHTML, SVG, any XML (an XML file can
// hold XHTML script or name a style sheet), XSLT and JavaScript. Parameters
// and letter case do not matter.
bool ScriptableType(std::string_view type);

// For content of another's: "X-Content-Type-Options: nosniff", a sandbox with
// no sources at all ("Content-Security-Policy: sandbox; default-src 'none'",
// so the document gets an origin of its own and loads nothing), and
// "Content-Disposition: attachment" when `type` is scriptable.
void AddForeignContentHeaders(TResponse& response, std::string_view type);

// For the server's own HTML pages: no framing by any page
// ("Content-Security-Policy: frame-ancestors 'none'", "X-Frame-Options: DENY").
void AddOwnPageHeaders(TResponse& response, std::string_view type);
