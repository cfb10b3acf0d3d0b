#include "bridge/Upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "bridge/JsonText.h"
#include "bridge/MultipartParser.h"
#include "bridge/OverlappedWriter.h"
#include "bridge/PostValues.h"
#include "bridge/QlHTTPServer.h"
#include "common/Paths.h"
#include "common/SystemError.h"
#include "common/UploadMark.h"
#include "server/HTTPServerBase.h"
#include "server/WorkPool.h"

namespace {

// The names of the files that uploads in progress write.
constexpr const char* kPartPrefix = "~~upload-";
constexpr const char* kPartSuffix = ".part";

std::runtime_error CannotCreate(const std::string& path, const std::string& why) {
  return std::runtime_error("Cannot create file \"" + path + "\". " + why);
}

std::string NormalizedExt(std::string ext) {
  if (!ext.empty() && ext[0] != '.') ext.insert(0, 1, '.');
  return ext;
}

// At most this many replaced files wait to be closed, by up to so many
// threads at once; beyond them the request closes its own and waits.
constexpr int kMaxPendingCloses = 64;
constexpr int kCloseThreads = 4;

// Closes a descriptor on a thread of the closer's. The last close of a
// replaced file frees its blocks, which can keep the file system (and a disk
// that is told of each freed block) far longer than the whole upload took.
void CloseLater(int fd) {
  static std::atomic<int> pending{0};
  static TWorkPool closer(kCloseThreads, 0, kCloseThreads, std::chrono::seconds(2));
  if (pending.fetch_add(1) >= kMaxPendingCloses) {
    --pending;
    ::close(fd);
    return;
  }
  closer.Post([fd] {
    ::close(fd);
    --pending;
  });
}

std::runtime_error NotAnUpload(const std::string& path) {
  return CannotCreate(path, "A file that no upload stored has this name; an upload replaces only "
                            "files stored by uploads");
}

// Whether `fd` (or, when it could not be opened, whatever lies at `path`) is
// a file that an upload stored; ENOENT when nothing is there.
bool ExistingIsUpload(int fd, const std::string& path) {
  if (fd >= 0) return IsMarkedUpload(fd);
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The server's own files (pages, their scripts and styles) are never
// replaced by a page's upload; an earlier upload's file is.
void CheckReplaceable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool replaceable = ExistingIsUpload(fd, path);
  if (fd >= 0) ::close(fd);
  if (!replaceable) throw NotAnUpload(path);
}

// Refuses names the server must not store: folders, names the file system
// cannot take, and extensions it would run as a program when requested.
void CheckTarget(const THTTPServerBase& server, const std::string& fileName,
                 const std::string& path) {
  if (fileName.find('\0') != std::string::npos)
    throw CannotCreate(path, "The name holds a NUL character");
  if (fileName.size() > NAME_MAX) throw CannotCreate(path, SystemErrorText(ENAMETOOLONG));
  if (DirectoryExists(path)) throw CannotCreate(path, "It is a folder");
  // A stored file would shadow the client script that every page loads into
  // its own origin, so one site could run its code in all the others.
  if (SameText(fileName, "QLSIGN.JS"))
    throw CannotCreate(path, "The client script of this server cannot be replaced by an upload");
  if (StartsText(kPartPrefix, fileName))
    throw CannotCreate(path, "Names beginning with \"" + std::string(kPartPrefix) +
                                 "\" are kept for uploads in progress");
  CheckReplaceable(path);
  const std::string ext = ExtractFileExt(fileName);
  if (ext.size() <= 1) return;
  // Stored documents are served in a sandbox, but a script runs in whichever
  // page loads it: no header it is sent with can stop that.
  for (const char* script : {".js", ".mjs"})
    if (SameText(ext, script))
      throw CannotCreate(path, "Files with the extension \"" + ext +
                                   "\" would run as scripts of the pages that load them and are not accepted");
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

// Streams each file part into a new file beside its target, written on the
// writer's thread while the body goes on arriving. The files are put
// in place only once the whole form has arrived, so a body cut off early or
// refused stores nothing; plain fields are only counted.
class TUploadSink : public IMultipartSink {
 public:
  TUploadSink(const THTTPServerBase& server, int maxFiles) : FServer(server), FMaxFiles(maxFiles) {}
  ~TUploadSink() override {
    Discard();
    for (const auto& f : FDone) ::unlink(f.Temp.c_str());
  }

  void BeginPart(const TPartHeader& header) override {
    ++FCount;
    if (header.FileName.empty()) return;
    if (++FFileParts > FMaxFiles)
      throw std::runtime_error("The form holds more than " + std::to_string(FMaxFiles) +
                               " files; nothing was stored");
    FPath = FServer.FilesDir() + header.FileName;
    FileStep([&] {
      CheckTarget(FServer, header.FileName, FPath);
      OpenTemporary();
    });
  }

  void PartData(const char* data, std::size_t size) override {
    if (FFd < 0) return;
    FileStep([&] {
      try {
        FWriter.Write(data, size);
      } catch (const std::system_error& e) {
        throw CannotWrite(e.code().value());
      }
    });
  }

  void EndPart() override {
    if (FFd < 0) return;
    try {
      FWriter.Finish();
    } catch (const std::system_error& e) {
      FFileFailed = true;
      throw CannotWrite(e.code().value());
    }
    const int fd = FFd;
    FFd = -1;
    if (::close(fd) != 0) {
      const int e = errno;
      ::unlink(FTemp.c_str());
      FFileFailed = true;
      throw CannotWrite(e);
    }
    FDone.push_back({FCount - 1, FPath, FTemp});
  }

  // Puts every complete file in place, in body order (a later part of the
  // same name replaces an earlier one).
  void Store() {
    for (auto& f : FDone) {
      const std::string temp = std::move(f.Temp);
      f.Temp.clear();
      // Held open, the file this one replaces is not freed by the rename.
      const int replaced = ::open(f.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // Checked again: the name may have been taken while the body arrived.
      if (!ExistingIsUpload(replaced, f.Path)) {
        ::unlink(temp.c_str());
        if (replaced >= 0) ::close(replaced);
        throw NotAnUpload(f.Path);
      }
      if (::rename(temp.c_str(), f.Path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        if (replaced >= 0) ::close(replaced);
        throw CannotCreate(f.Path, SystemErrorText(e));
      }
      if (replaced >= 0) CloseLater(replaced);
      FStored.emplace_back(f.Index, f.Path);
    }
    FDone.clear();
  }

  // Whether the error that left the parser was a file that could not be
  // created or written: the files of earlier parts are then kept.
  bool FileFailed() const { return FFileFailed; }

  // The upload reply object.
  TJson Reply() const {
    TJson reply = TJson::object();
    TJson files = TJson::array();
    for (const auto& [index, path] : FStored) files[index] = TJson{{"file", path}};
    reply["files"] = std::move(files);
    reply["success"] = FCount > 0;
    return reply;
  }

 private:
  struct TDoneFile {
    int Index;         // part index
    std::string Path;  // target
    std::string Temp;  // where its bytes are until the form is complete
  };

  template <class F>
  void FileStep(F&& step) {
    try {
      step();
    } catch (...) {
      FFileFailed = true;
      throw;
    }
  }

  std::runtime_error CannotWrite(int e) const {
    return std::runtime_error("Cannot write file \"" + FPath + "\". " + SystemErrorText(e));
  }

  void OpenTemporary() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%016llx%s", kPartPrefix,
                    static_cast<unsigned long long>(rng()), kPartSuffix);
      FTemp = FServer.FilesDir() + name;
      FFd = ::open(FTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (FFd >= 0) {
        Mark();
        FWriter.Begin(FFd);
        return;
      }
      if (errno != EEXIST) break;
    }
    throw CannotCreate(FPath, SystemErrorText(errno));
  }

  // Marked before it has any byte or its name: no file stored by an upload
  // is ever without its mark.
  void Mark() {
    try {
      MarkAsUpload(FFd);
    } catch (const std::system_error& e) {
      ::close(FFd);
      ::unlink(FTemp.c_str());
      FFd = -1;
      const int code = e.code().value();
      throw CannotCreate(FPath, code == ENOTSUP
                                    ? "The file system of the files folder keeps no extended attributes, "
                                      "which mark the files that uploads store; uploads are refused there"
                                    : SystemErrorText(code));
    }
  }

  // The part in progress leaves nothing behind.
  void Discard() {
    if (FFd < 0) return;
    FWriter.Abandon();
    ::close(FFd);
    ::unlink(FTemp.c_str());
    FFd = -1;
  }

  const THTTPServerBase& FServer;
  const int FMaxFiles;
  int FCount = 0;      // parts seen, plain fields included
  int FFileParts = 0;  // file parts seen
  std::vector<TDoneFile> FDone;  // complete, not yet in place
  std::vector<std::pair<int, std::string>> FStored;  // part index, stored path
  std::string FPath;  // target of the current file part
  std::string FTemp;  // where its bytes go until it is complete
  int FFd = -1;
  TOverlappedWriter FWriter;  // writes FFd while the next bytes arrive
  bool FFileFailed = false;
};

// Uploads into the program folder could replace the program's own settings
// and files, whatever their names.
void CheckFilesDir(const THTTPServerBase& server) {
  char files[PATH_MAX], program[PATH_MAX];
  if (!::realpath(server.FilesDir().c_str(), files) || !::realpath(server.MainRoot().c_str(), program))
    return;  // a missing folder holds nothing; storing then fails on its own
  const std::string f = NormalizeFolder(files), p = NormalizeFolder(program);
  if (p.compare(0, f.size(), f) == 0)
    throw std::runtime_error("Uploads are refused: the files folder \"" + server.FilesDir() +
                             "\" is or contains the program folder \"" + server.MainRoot() + "\"");
}

}  // namespace

void ServeUpload(const THTTPServerBase& server, TRequest& request, TResponse& response,
                 int maxFiles) {
  TJson reply = TJson::object();
  if (RequestHasBody(request)) {
    CheckFilesDir(server);
    TUploadSink sink(server, maxFiles);
    bool closed = false;
    try {
      closed = ParseMultipartBody(*request.Body, request.ContentType, sink, request.ContentLength);
    } catch (...) {
      if (sink.FileFailed()) {
        try {
          sink.Store();
        } catch (...) {  // the first error is the one to report
        }
      }
      throw;
    }
    if (!closed)
      throw std::runtime_error("The multipart form ended without its closing delimiter; nothing was stored");
    sink.Store();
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
  ServeUpload(server, request, response, server.MaxUploadFiles());
}

bool IsUploadPartFile(std::string_view fileName) {
  const std::size_t slash = fileName.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::string_view suffix = kPartSuffix;
  return StartsText(kPartPrefix, name) && name.size() >= suffix.size() &&
         SameText(name.substr(name.size() - suffix.size()), suffix);
}
