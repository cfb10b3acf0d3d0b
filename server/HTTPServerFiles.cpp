// THTTPServerBase: static files and their MIME types.
#include "server/HTTPServerBase.h"

#include <fstream>

#include "common/Convert.h"
#include "common/Paths.h"
#include "server/ContentHeaders.h"
#include "server/MimeTable.h"

// Works out MIME types for file names and fills responses with file content. The default list
// comes from mimetypes.txt under the main root, or else is the built-in one; GetMimeTypes merges
// the configured section into it, and MimeTypeOf looks names up in the result. ServeStaticFile
// uses that lookup for the type and headers, then hands the open file to the response and writes
// it. ContentFile is static, so it takes the type from the response's own callback and leaves
// sending to its caller.
TStringList THTTPServerBase::LoadDefaultMimeTypes(const std::string& mainRoot) {
  const std::string mimeFile = mainRoot + "mimetypes.txt";
  if (!FileExists(mimeFile)) return TMimeTable::BuiltInList();
  TStringList types;
  std::ifstream in(mimeFile);
  for (std::string line; std::getline(in, line);) {
    // getline keeps the CR of a CR LF ending, which would otherwise become part of the MIME type.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    types.push_back(line);
  }
  return types;
}

TStringList THTTPServerBase::GetMimeTypes() const {
  // With a default ".txt=text/plain" and a section line ".txt=text/html", only the section line is
  // left in the result.
  TStringList merged = FDefaultMIMETypes;
  for (const auto& line : FMIMETypes) {
    const std::string ext = ListName(line);
    for (auto it = merged.begin(); it != merged.end(); ++it)
      if (SameText(ListName(*it), ext)) {
        merged.erase(it);
        // erase invalidates the iterator, so the loop must end here.
        break;
      }
  }
  merged.insert(merged.end(), FMIMETypes.begin(), FMIMETypes.end());
  return merged;
}

std::string THTTPServerBase::MimeTypeOf(const std::string& fileName) const {
  if (FMimeTable) return FMimeTable->TypeOf(fileName);
  return TMimeTable(GetMimeTypes()).TypeOf(fileName);
}

void THTTPServerBase::ContentFile(TResponse& response, const std::string& fileName,
                                  std::unique_ptr<std::istream> stream) {
  if (!stream && FileExists(fileName)) {
    auto file = std::make_unique<std::ifstream>(fileName, std::ios::binary);
    if (*file) stream = std::move(file);
  }
  if (!stream) return;
  // The length is measured by seeking, so the stream must be seekable; the content is then sent
  // from its start, wherever the caller had left it.
  stream->seekg(0, std::ios::end);
  response.ContentLength = int64_t(stream->tellg());
  stream->seekg(0);
  response.ContentStream = std::move(stream);
  if (response.MimeTypeOf) response.ContentType = response.MimeTypeOf(fileName);
  response.TypeAsGiven = true;
}

void THTTPServerBase::ServeStaticFile(const std::shared_ptr<const TOpenFile>& file, bool inlineFile,
                                      TRequest& request, TResponse& response) {
  const std::string& fileName = file->Name;
  response.Date = std::chrono::system_clock::now();
  response.LastModified = file->Modified;
  // A file is shown as its type says, never guessed into a page.
  response.CustomHeaders.Add("X-Content-Type-Options", "nosniff");
  response.TypeAsGiven = true;
  if (!FCacheActive) {
    response.CustomHeaders.Add("Pragma", "no-cache");
    response.CustomHeaders.Add("Cache-Control", "no-cache");
  }
  const std::string type = MimeTypeOf(fileName);
  if (inlineFile) {
    response.ContentType.clear();
    response.ContentDisposition = "inline";
  } else {
    response.ContentType = type;
  }
  // A file a page stored here is that page's content, not one of ours.
  if (file->Uploaded) AddForeignContentHeaders(response, type);
  else AddOwnPageHeaders(response, type);
  // Sent by the engine straight from the file (sendfile where it can).
  response.ServeFileName = fileName;
  // Shared ownership keeps the file object alive for the response after the caller lets go of it.
  response.ServeFile = file;
  response.WriteContent();
}
