#include "bridge/Upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/JsonText.h"
#include "bridge/MultipartParser.h"
#include "bridge/PostValues.h"
#include "bridge/QlHTTPServer.h"
#include "common/Paths.h"
#include "server/HTTPServerBase.h"

namespace {

std::runtime_error CannotCreate(const std::string& path, const std::string& why) {
  return std::runtime_error("Cannot create file \"" + path + "\". " + why);
}

std::string NormalizedExt(std::string ext) {
  if (!ext.empty() && ext[0] != '.') ext.insert(0, 1, '.');
  return ext;
}

// Refuses names the server must not store: folders, names the file system
// cannot take, and extensions it would run as a program when requested.
void CheckTarget(const THTTPServerBase& server, const std::string& fileName,
                 const std::string& path) {
  if (fileName.find('\0') != std::string::npos)
    throw CannotCreate(path, "The name holds a NUL character");
  if (fileName.size() > NAME_MAX) throw CannotCreate(path, std::strerror(ENAMETOOLONG));
  if (DirectoryExists(path)) throw CannotCreate(path, "It is a folder");
  // A stored file would shadow the client script that every page loads into
  // its own origin, so one site could run its code in all the others.
  if (SameText(fileName, "QLSIGN.JS"))
    throw CannotCreate(path, "The client script of this server cannot be replaced by an upload");
  const std::string ext = ExtractFileExt(fileName);
  if (ext.size() <= 1) return;
  // A page or script stored here would run on the server's own origin, which
  // every page counts as the server's own.
  for (const char* active : {".html", ".htm", ".xhtml", ".svg", ".js", ".mjs"})
    if (SameText(ext, active))
      throw CannotCreate(path, "Files with the extension \"" + ext +
                                   "\" would run as pages of this server and are not accepted");
  for (const auto* list : {&server.CGIApplications(), &server.ISAPIFilters()})
    for (const auto& line : *list)
      if (SameText(NormalizedExt(ListName(line)), ext))
        throw CannotCreate(path, "Files with the extension \"" + ext +
                                     "\" run as programs on this server and are not accepted");
  // Modules below the ISAPI folder are run by their URL.
  if (SameText(ext, ".dll") && !server.IsapiDir().empty() &&
      StartsText(NormalizeFolder(server.IsapiDir()), server.FilesDir()))
    throw CannotCreate(path, "Files with the extension \".dll\" run as programs on this server "
                             "and are not accepted");
}

// Streams each file part into a new file beside its target and puts it in
// place when the part is complete; plain fields are only counted.
class TUploadSink : public IMultipartSink {
 public:
  explicit TUploadSink(const THTTPServerBase& server) : FServer(server) {}
  ~TUploadSink() override { Discard(); }

  void BeginPart(const TPartHeader& header) override {
    ++FCount;
    if (header.FileName.empty()) return;
    FPath = FServer.FilesDir() + header.FileName;
    CheckTarget(FServer, header.FileName, FPath);
    OpenTemporary();
  }

  void PartData(const char* data, std::size_t size) override {
    while (FFd >= 0 && size > 0) {
      const ssize_t n = ::write(FFd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw std::runtime_error("Cannot write file \"" + FPath + "\". " + std::strerror(errno));
      data += n;
      size -= std::size_t(n);
    }
  }

  void EndPart() override {
    if (FFd < 0) return;
    const int fd = FFd;
    FFd = -1;
    if (::close(fd) != 0) {
      const int e = errno;
      ::unlink(FTemp.c_str());
      throw std::runtime_error("Cannot write file \"" + FPath + "\". " + std::strerror(e));
    }
    if (::rename(FTemp.c_str(), FPath.c_str()) != 0) {
      const int e = errno;
      ::unlink(FTemp.c_str());
      throw CannotCreate(FPath, std::strerror(e));
    }
    FFiles.emplace_back(FCount - 1, FPath);
  }

  // The upload reply object.
  TJson Reply() const {
    TJson reply = TJson::object();
    TJson files = TJson::array();
    for (const auto& [index, path] : FFiles) files[index] = TJson{{"file", path}};
    reply["files"] = std::move(files);
    reply["success"] = FCount > 0;
    return reply;
  }

 private:
  void OpenTemporary() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "~~upload-%016llx.part",
                    static_cast<unsigned long long>(rng()));
      FTemp = FServer.FilesDir() + name;
      FFd = ::open(FTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (FFd >= 0) return;
      if (errno != EEXIST) break;
    }
    throw CannotCreate(FPath, std::strerror(errno));
  }

  // A part that did not complete leaves nothing behind.
  void Discard() {
    if (FFd < 0) return;
    ::close(FFd);
    ::unlink(FTemp.c_str());
    FFd = -1;
  }

  const THTTPServerBase& FServer;
  int FCount = 0;  // parts seen, plain fields included
  std::vector<std::pair<int, std::string>> FFiles;  // part index, stored path
  std::string FPath;  // target of the current file part
  std::string FTemp;  // where its bytes go until it is complete
  int FFd = -1;
};

}  // namespace

void ServeUpload(const THTTPServerBase& server, TRequest& request, TResponse& response) {
  TJson reply = TJson::object();
  if (RequestHasBody(request)) {
    TUploadSink sink(server);
    ParseMultipartBody(*request.Body, request.ContentType, sink, request.ContentLength);
    reply = sink.Reply();
  } else {
    reply["success"] = false;
  }
  // No content type of our own: the engine's text/html goes out.
  response.ContentText = JsonText(reply);
  TQlHTTPServer::AddCorsHeaders(request, response, false);
  response.WriteContent();
}

void HandleUpload(TQlHTTPServer& server, TRequest& request, TResponse& response) {
  ServeUpload(server, request, response);
}
