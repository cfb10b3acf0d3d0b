#pragma once
// The "/upload" endpoint: a multipart/form-data POST whose file parts are
// stored in the server's FilesDir. The body is parsed as it arrives and each
// file part streams into its file, so an upload of any size needs only a few
// buffers. Runs on the connection thread without the command lock; several
// uploads may run at once.
#include <string_view>

#include "common/HttpTypes.h"

class THTTPServerBase;
class TQlHTTPServer;

// Answers {"files":[...],"success":...}: one position per part up to the last
// file part, null for a plain field, {"file": FilesDir + file name} for a file.
// Without a body: {"success":false}. Throws (the engine answers 500 with the
// text) when FilesDir is or contains the program folder, when the body is not
// a multipart form, has no opening delimiter or a cut-off part header, ends
// before its Content-Length or its last chunk, lacks the closing delimiter, or
// holds more than `maxFiles` file parts, and when a file cannot be created
// ("Cannot create file ..."; also for extensions the server would run as CGI
// or ISAPI programs, for scripts (".js", ".mjs"), for the name of the client
// script, for names of uploads in progress, for a name that a file not
// stored by an upload already has, and where the file system cannot mark
// the file) or written.
// Every stored file carries the upload mark (common/UploadMark.h) from its
// creation on, so the server serves it sandboxed (server/ContentHeaders.h).
// Files are put in place only when the form is complete, so a refused or
// cut-off body stores nothing; when a file cannot be created or written, the
// complete files of earlier parts are stored. A part that fails leaves no
// file behind, and a stored file is replaced only by a complete part.
void HandleUpload(TQlHTTPServer& server, TRequest& request, TResponse& response);
void ServeUpload(const THTTPServerBase& server, TRequest& request, TResponse& response,
                 int maxFiles);

// Whether the last segment of `fileName` names a file an upload in progress
// writes ("~~upload-*.part"); such files are never served.
bool IsUploadPartFile(std::string_view fileName);
