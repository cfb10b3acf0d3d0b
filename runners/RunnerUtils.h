#pragma once
// Helpers shared by the ISAPI and the CGI runner: request values in the shapes
// both interfaces hand to their programs.
//
// Threads: stateless; callable from any thread.
#include <string>
#include <vector>

#include "common/HttpTypes.h"

namespace qlrun {

// The lines of a header block a program or a module wrote, each without its
// line end (LF or CR LF). False when a line holds a lone CR, which would end
// the line on the wire and start one of the sender's choosing there.
bool HeaderBlockLines(const std::string& block, std::vector<std::string>& lines);

// The request header of that name, ignoring case; a name written with "_" is
// also looked for with "-". "" when the request has neither.
std::string HeaderValue(const TRequest& request, const std::string& name);

// The request's unparsed parameters: the url-encoded form body, "&" and the
// query when both exist, otherwise whichever exists.
std::string UnparsedParams(const TRequest& request);

// The document up to and including the first occurrence of `ext` (ASCII case
// ignored); the whole document when it has none.
std::string UpToExtension(const std::string& document, const std::string& ext);

// The host name of a numeric address by a reverse lookup; the address itself
// when the lookup finds no name.
std::string ReverseLookup(const std::string& address);

// The path made absolute: relative to the current folder when it does not
// begin with "/", repeated "/" joined, "." dropped and ".." taking away the
// folder before it (never above the root). A trailing "/" stays.
std::string ExpandFileName(const std::string& path);

}  // namespace qlrun
