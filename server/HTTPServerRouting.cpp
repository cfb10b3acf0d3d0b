// THTTPServerBase: the router, which sends each request to a static file, an
// extension runner or the overridable operations.
#include "server/HTTPServerBase.h"


#include "common/Convert.h"
#include "common/Paths.h"
#include "runners/idCGIRunner.h"
#include "runners/idISAPIRunner.h"
#include "server/HTTPSessionBase.h"
#include "server/OpenFileCache.h"

namespace {
// The file the engine opened for this request when it has this name;
// otherwise the file opened now.
std::shared_ptr<const TOpenFile> OpenedFor(const TRequest& request, const std::string& fileName) {
  // The names match when the engine's AnswersAtOnce and the router built the same path; a name
  // that MapDocument chose may differ, and then the file is opened here.
  if (request.OpenedFile && request.OpenedFile->Name == fileName) return request.OpenedFile;
  return std::make_shared<const TOpenFile>(fileName);
}

// True when a path relative to a root steps out of it through a ".." segment,
// whichever separator the client used.
bool HasParentSegment(std::string_view rest) {
  // Compares whole segments, so "css\..\x" is caught at its second segment while "a..b/c" passes.
  // After a trailing separator start equals the size, which compare still accepts; the last
  // segment moves start past the size and ends the loop.
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    if (rest.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string ToSlashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}
// The same in place, from `from` on.
void ToSlashes(std::string& s, std::size_t from) {
  // The prefix before `from` stays as configured, which keeps the name equal to the one
  // RouteRequest builds, where only the part after FilesUrl is converted.
  for (std::size_t i = from; i < s.size(); ++i)
    if (s[i] == '\\') s[i] = '/';
}
}  // namespace

// Splits a document below IsapiUrl after its first ".dll": with "/isapi/", the document
// "/isapi/app.dll/run" gives the module "app.dll" and the path info "/run". Both outputs are
// emptied first, so they hold nothing from an earlier call when the URL does not match. The module
// path is still unchecked for parent segments; RouteRequest does that.
bool THTTPServerBase::IsIsapiRequest(const std::string& document, std::string& modulePath,
                                     std::string& pathInfo) const {
  modulePath.clear();
  pathInfo.clear();
  if (FIsapiUrl.empty() || !StartsText(FIsapiUrl, document)) return false;
  const std::string rest = document.substr(FIsapiUrl.size());
  const std::size_t dll = LowerCase(rest).find(".dll");
  if (dll == std::string::npos) return false;
  // The position comes from the lowercased copy but cuts the original, so the module keeps the
  // letter case of the request.
  modulePath = rest.substr(0, dll + 4);
  pathInfo = rest.substr(dll + 4);
  return SameText(ExtractFileExt(modulePath), ".dll");
}

// The first line with the extension wins; without a match moduleFile is left untouched.
bool THTTPServerBase::FindIsapiFilter(const std::string& ext, std::string& moduleFile) const {
  for (const auto& line : FISAPIFilters)
    if (SameText(ListName(line), ext)) {
      moduleFile = ListValue(line);
      return true;
    }
  return false;
}

std::unique_ptr<THTTPSessionBase> THTTPServerBase::SessionClass(const std::string& id) {
  return std::make_unique<THTTPSessionBase>(id);
}

void THTTPServerBase::DoCommandGet(TConnectionContext& context, TRequest& request,
                                   TResponse& response) {
  try {
    RouteRequest(context, request, response);
  } catch (const std::exception& e) {
    // The engine answers 500 with the message, or cuts a reply already begun.
    if (!OnError || response.HeaderHasBeenWritten()) throw;
    // An error passed to OnError ends here, and RequestDone is not called for that request.
    OnError(this, e);
    return;
  }
  RequestDone(request.Session);
}

void THTTPServerBase::DoCommandOther(TConnectionContext& context, TRequest& request,
                                     TResponse& response) {
  HandleOtherCommand(context, request, response);
}

// Predicts, in the order RouteRequest decides, whether a request can be answered without waiting.
// The two must be changed together: a true for a route that waits would hold up the engine's I/O
// thread and the other connections it serves.
bool THTTPServerBase::AnswersAtOnce(const std::string& document, std::shared_ptr<const TOpenFile>* opened,
                                    TOpenFileCache* files) const {
  std::string modulePath, pathInfo;
  if (IsIsapiRequest(document, modulePath, pathInfo)) return false;
  if (FFilesUrl.empty() || !StartsText(FFilesUrl, document)) return HandsOnAtOnce(document);
  const std::string_view rest = std::string_view(document).substr(FFilesUrl.size());
  // The router answers such a path with 404 before it touches the file system.
  if (HasParentSegment(rest)) return true;
  std::string fileName;
  fileName.reserve(FFilesDir.size() + rest.size());
  fileName.append(FFilesDir).append(rest);
  ToSlashes(fileName, FFilesDir.size());
  if (IsHiddenFile(fileName)) return true;
  const std::string ext = ExtractFileExt(fileName);
  std::string filterModule;
  // Runners may take any length of time, so their extensions go to a request thread, and the file
  // is not opened here.
  if (FindIsapiFilter(ext, filterModule) || (FCGIRunner && FCGIRunner->FindApplicationByExt(ext))) return false;
  auto file = files ? files->Open(std::move(fileName)) : std::make_shared<const TOpenFile>(std::move(fileName));
  if (!file->Regular) return MissingFileAtOnce(file->Name);
  // Size is read before the pointer is moved away. A larger file is handed over in `opened` too,
  // so the request thread need not open it again.
  const bool small = file->Size <= kAtOnceFileLimit;
  if (opened) *opened = std::move(file);
  return small;
}

void THTTPServerBase::RouteRequest(TConnectionContext& context, TRequest& request,
                                   TResponse& response) {
  // Written before routing, so a request whose handler throws still has its lines in the log.
  if (request.Session && RequestLogEffective() && CanLogRequest(request)) WriteRequestLog(request);

  std::string modulePath, pathInfo;
  // Extension modules are tested first, so they win when IsapiUrl and FilesUrl overlap.
  const bool isapi = IsIsapiRequest(request.Document, modulePath, pathInfo);
  if (!isapi) {
    std::string fileName;
    bool inlineFile = false;
    std::unique_ptr<std::istream> stream;
    std::shared_ptr<const TOpenFile> file;
    bool routed = false;
    std::string filterModule;
    bool cgi = false;
    if (!FFilesUrl.empty() && StartsText(FFilesUrl, request.Document)) {
      const std::string rest = request.Document.substr(FFilesUrl.size());
      fileName = FFilesDir + ToSlashes(rest);
      // Never outside FilesDir, nor a working file, and no file-system access to find that out.
      if (HasParentSegment(rest) || IsHiddenFile(fileName)) {
        response.ResponseNo = 404;
        response.WriteContent();
        return;
      }
      inlineFile = IsInlineFile(fileName);
      routed = true;
      const std::string ext = ExtractFileExt(fileName);
      if (!FindIsapiFilter(ext, filterModule)) {
        filterModule.clear();
        cgi = FCGIRunner && FCGIRunner->FindApplicationByExt(ext) != nullptr;
      }
    } else {
      routed = MapDocument(request, fileName, inlineFile, stream);
    }

    if (routed) {
      // A stream from MapDocument is sent as it is: no file is opened, and fileName serves only to
      // find the MIME type.
      if (stream) {
        response.ContentStream = std::move(stream);
        response.ContentType = MimeTypeOf(fileName);
        response.TypeAsGiven = true;
        response.WriteContent();
      } else if (!(file = OpenedFor(request, fileName))->Regular) {
        // This comes before the filter and CGI branches, so a runner is started only for an
        // existing regular file. An override that sets `handled` has answered the request itself.
        bool handled = false;
        HandleMissingFile(context, request, handled, fileName, response);
        if (!handled) {
          response.ResponseNo = 404;
          response.WriteContent();
        }
      } else if (!filterModule.empty()) {
        const std::string module = ResolveFileName(FMainRoot, filterModule);
        if (FileExists(module)) {
          FISAPIRunner->Execute(module, request, response, ExtractFilePath(fileName), true,
                                request.Document, fileName);
        } else {
          response.ResponseNo = 404;
        }
      } else if (cgi) {
        FCGIRunner->Execute(fileName, request, response, FFilesDir, "");
      } else {
        ServeStaticFile(file, inlineFile, request, response);
      }
      return;
    }
  }

  if (isapi) {
    const std::string module = FIsapiDir + ToSlashes(modulePath);
    // The parent check comes before FileExists, so a path that leaves IsapiDir is never looked up
    // on disk.
    if (HasParentSegment(modulePath)) {
      response.ResponseNo = 404;
    } else if (FileExists(module)) {
      FISAPIRunner->Execute(module, request, response, FIsapiDir, true, pathInfo, "");
    } else {
      response.ResponseNo = 404;
    }
    return;
  }

  // Reached when the document is neither a module nor below FilesUrl and MapDocument declined it.
  HandleRequest(context, request, response);
}
