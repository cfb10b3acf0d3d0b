#include "runners/idISAPIRunner.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/Paths.h"
#include "runners/IsapiCall.h"
#include "runners/isapi.h"

namespace {
// Raises AfterExecute however the module call ends.
class TAfterGuard {
 public:
  explicit TAfterGuard(TidISAPIRunner* runner) : FRunner(runner) {}
  ~TAfterGuard() {
    // A destructor that lets an exception out ends the process, so whatever the handler throws
    // stops here.
    try {
      if (FRunner->AfterExecute) FRunner->AfterExecute(FRunner);
    } catch (...) {
    }
  }

 private:
  TidISAPIRunner* FRunner;
};

// Replaces what the module has written so far with a plain 500. The stream is dropped and the
// length goes back to -1, so neither describes a body that is no longer sent.
void ServerError(TResponse& response, const std::string& text) {
  response.ResponseNo = 500;
  response.ResponseText.clear();
  response.ContentText = text;
  response.ContentStream.reset();
  response.ContentLength = -1;
}
}  // namespace

TidISAPIRunner::TidISAPIRunner() = default;

TidISAPIRunner::~TidISAPIRunner() {
  std::lock_guard lock(FModulesLock);
  FDestroying = true;
  for (const auto& m : FModules) ::dlclose(m.Handle);
  FModules.clear();
}

std::vector<std::string> TidISAPIRunner::KeptModules() const {
  std::lock_guard lock(FModulesLock);
  std::vector<std::string> names;
  for (const auto& m : FModules) names.push_back(m.Name);
  return names;
}

namespace {
// Whether the file's real path lies inside the folder's real path; a file or
// folder that cannot be resolved is not inside.
bool LiesInside(const std::string& file, const std::string& folder) {
  if (folder.empty()) return false;
  char fileReal[PATH_MAX], folderReal[PATH_MAX];
  if (!::realpath(file.c_str(), fileReal) || !::realpath(folder.c_str(), folderReal)) return false;
  std::string root = folderReal;
  // The closing slash keeps sibling folders apart: with root "/srv/up/", "/srv/up/a.dll" is inside
  // but "/srv/upload/a.dll" is not.
  if (root.back() != '/') root += '/';
  return std::string(fileReal).rfind(root, 0) == 0;
}
}  // namespace

void TidISAPIRunner::Execute(const std::string& moduleFile, TRequest& request, TResponse& response,
                             const std::string& documentRoot, bool unloadAfterCall,
                             const std::string& pathInfo, const std::string& fullPath) {
  if (BeforeExecute) BeforeExecute(this);
  const std::string name = ExtractFileName(moduleFile);
  if (LiesInside(moduleFile, FilesDir)) {
    response.ResponseNo = 403;
    response.ResponseText = "<H1>" + name + " lies in the folder of uploaded files and is not run</H1>";
    return;
  }
  void* handle = nullptr;
  {
    std::unique_lock lock(FModulesLock);
    auto kept = std::find_if(FModules.begin(), FModules.end(),
                             [&](const TKeptModule& m) { return SameText(m.Name, name); });
    if (kept == FModules.end()) {
      handle = ::dlopen(moduleFile.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        lock.unlock();
        response.ResponseNo = 404;
        response.ResponseText = "<H1>" + moduleFile + " not found</H1>";
        if (OnModuleNotFound) OnModuleNotFound(this, request, response);
        return;
      }
      // The owner's initialisation of the module runs under the lock, so no
      // request reaches a module before it is initialised.
      if (OnISAPILoaded) OnISAPILoaded(this, handle);
      if (!unloadAfterCall) {
        FModules.push_back({name, handle});
        if (OnModuleLoad) OnModuleLoad(this, name);
      }
    } else {
      handle = kept->Handle;
      if (unloadAfterCall) FModules.erase(kept);
    }
  }

  TAfterGuard after(this);
  auto* getVersion = reinterpret_cast<PFN_GETEXTENSIONVERSION>(::dlsym(handle, "GetExtensionVersion"));
  auto* proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(::dlsym(handle, "HttpExtensionProc"));
  try {
    if (!getVersion) {
      ServerError(response, "Internal server error. GetExtensionVersion procedure not assigned");
      if (OnISAPIStructureError) OnISAPIStructureError(this, request, response);
    } else if (!proc) {
      ServerError(response, "Internal server error. HttpExtensionProc procedure not assigned");
      if (OnISAPIStructureError) OnISAPIStructureError(this, request, response);
    } else {
      HSE_VERSION_INFO version{};
      if (!getVersion(&version)) {
        ServerError(response, "");
        if (OnVersionInfoError) OnVersionInfoError(this, request, response);
      } else {
        auto call = std::make_unique<TECB>(*this, request, response, documentRoot, pathInfo, fullPath);
        const DWORD result = proc(&call->ECB);
        if (result == HSE_STATUS_PENDING) {
          if (!WaitPending(*call)) {
            ServerError(response, "The server is stopping");
            response.CloseConnection = true;
            std::lock_guard lock(FPendingLock);
            FAbandoned.push_back(std::move(call));
          }
        } else if (result == HSE_STATUS_ERROR && response.ResponseNo < 400) {
          // The module failed without saying how: not a success for the client.
          ServerError(response, "");
          response.CloseConnection = true;
        }
        if (call && call->HeaderRefused) {
          response.CustomHeaders.Clear();
          response.Location.clear();
          ServerError(response, "Internal server error. The module sent a header value with a line break");
        }
      }
    }
  } catch (...) {
    // What the module wrote before it failed is not an answer.
    ServerError(response, "");
  }
  if (unloadAfterCall) UnloadDLL(name, false);
}

bool TidISAPIRunner::WaitPending(TECB& call) {
  {
    std::lock_guard lock(FPendingLock);
    if (FAborting) {
      call.Abandon();
      return false;
    }
    FPending.push_back(&call);
  }
  call.WaitForDone();
  const bool done = !call.Abandoned();  // by the module, not by a stop
  // The module's thread may still be inside the callback that ended the call:
  // this waits until it has left, and any later callback finds no call.
  call.Abandon();
  std::lock_guard lock(FPendingLock);
  FPending.erase(std::find(FPending.begin(), FPending.end(), &call));
  return done;
}

void TidISAPIRunner::AbortPending() {
  std::lock_guard lock(FPendingLock);
  FAborting = true;
  for (TECB* call : FPending) call->Abandon();
}

bool TidISAPIRunner::UnloadDLL(const std::string& moduleName, bool ask) {
  try {
    {
      std::lock_guard lock(FModulesLock);
      if (FDestroying) return false;
    }
    if (OnModuleUnload) OnModuleUnload(this, moduleName);
    std::lock_guard lock(FModulesLock);
    auto kept = std::find_if(FModules.begin(), FModules.end(),
                             [&](const TKeptModule& m) { return SameText(m.Name, moduleName); });
    if (kept == FModules.end()) return false;
    if (ask) {
      auto* terminate = reinterpret_cast<PFN_TERMINATEEXTENSION>(::dlsym(kept->Handle, "TerminateExtension"));
      if (terminate && !terminate(HSE_TERM_ADVISORY_UNLOAD)) return false;
    }
    ::dlclose(kept->Handle);
    FModules.erase(kept);
    return true;
  } catch (...) {
    return false;
  }
}
