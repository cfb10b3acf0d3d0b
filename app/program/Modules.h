#pragma once
// The bytes of the modules the program file carries (app/EmbeddedModule.h), and
// the function a module stands in for, loaded at its first use.
#include <string>
#include <string_view>

#include "app/EmbeddedModule.h"

std::string_view DesktopModuleImage();
std::string_view PdfSignerModuleImage();
std::string_view HttpsSessionModuleImage();

// A module's function of type F, from its entry (`F* ()`); Function is nullptr
// and Error says why when the module cannot be loaded. Made once as a static.
template <class F>
struct TModuleFunction {
  TModuleFunction(std::string_view image, const char* name, const char* entry) {
    using TEntry = F* (*)();
    if (void* e = LoadProgramModule(image, name, entry, Error)) Function = reinterpret_cast<TEntry>(e)();
  }
  F* Function = nullptr;
  std::string Error;
};
