#include "app/DesktopModule.h"

#include <cstdlib>

#include "app/EmbeddedModule.h"

namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset.
  return v && *v;
}

}  // namespace

bool DesktopAvailable() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY"); }

const TDesktopModule* LoadDesktopModule(std::string_view image, std::string& error) {
  using TEntry = const TDesktopModule* (*)();
  const auto entry = reinterpret_cast<TEntry>(LoadProgramModule(image, "QuilloraHttpDesktop.so", kDesktopModuleEntry, error));
  return entry ? entry() : nullptr;
}
