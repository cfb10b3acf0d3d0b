#include "app/EmbeddedModule.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "common/SystemError.h"

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string DlError(const char* fallback) {
  const char* e = ::dlerror();
  return e ? e : fallback;
}

std::string gModuleFolder;

}  // namespace

void SetModuleFolder(const std::string& folder) { gModuleFolder = folder; }
const std::string& ModuleFolder() { return gModuleFolder; }

void* LoadProgramModule(std::string_view image, const std::string& name, const char* entry, std::string& error) {
  if (!image.empty()) return LoadEmbeddedModule(image, name, entry, error);
  if (gModuleFolder.empty()) {
    error = name + ": the program carries no such module and knows no module folder";
    return nullptr;
  }
  const std::string file = gModuleFolder + (gModuleFolder.back() == '/' ? "" : "/") + name;
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = DlError("dlopen failed");
    return nullptr;
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, entry);
  if (!symbol) error = DlError("no entry") + " (" + entry + ")";
  return symbol;
}

void* LoadEmbeddedModule(std::string_view image, const std::string& name, const char* entry, std::string& error) {
  if (image.empty()) {
    error = name + ": the program was built without it";
    return nullptr;
  }
  // An anonymous in-memory file: nothing is written to a folder that might be
  // shared with other users, mounted noexec or left behind after a crash.
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) {
    error = name + ": memfd_create: " + SystemErrorText(errno);
    return nullptr;
  }
  if (!WriteAll(fd, image)) {
    error = name + ": " + SystemErrorText(errno);
    ::close(fd);
    return nullptr;
  }
  // RTLD_NOW: a symbol that is missing shows here, not in the middle of a command.
  // The loader knows a module by the path it was opened under. The descriptor
  // stays open as long as the module stays loaded (for good), so the path
  // stays this module's own: closed, its number would come back for the next
  // module, and the loader would hand back this one in its place.
  void* handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = DlError("dlopen failed");
    ::close(fd);
    return nullptr;
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, entry);
  if (!symbol) error = DlError("no entry") + " (" + entry + ")";
  return symbol;
}
