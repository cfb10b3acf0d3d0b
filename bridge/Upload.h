#pragma once
// The "/upload" endpoint: a multipart/form-data POST whose file parts are
// stored in the server's FilesDir. Runs on the connection thread without the
// command lock; several uploads may run at once.
#include "common/HttpTypes.h"

class TQlHTTPServer;

// Streams the body into FilesDir and answers {"files":[...],"success":...}.
// Throws (the engine answers 500 with the text) when the body has no opening
// delimiter or a file cannot be created; files of earlier parts stay.
void HandleUpload(TQlHTTPServer& server, TRequest& request, TResponse& response);
