#pragma once
// The bytes of the parts the program file carries (app/EmbeddedModule.h), and
// the function a part stands in for, loaded at its first use.
#include <string>
#include <string_view>

#include "app/EmbeddedModule.h"

std::string_view DesktopPartImage();
std::string_view PdfSignerPartImage();
std::string_view HttpsSessionPartImage();

// A part's function of type F, from its entry (`F* ()`); Function is nullptr
// and Error says why when the part cannot be loaded. Made once as a static.
template <class F>
struct TPartFunction {
  TPartFunction(std::string_view image, const char* name, const char* entry) {
    using TEntry = F* (*)();
    if (void* e = LoadPart(image, name, entry, Error)) Function = reinterpret_cast<TEntry>(e)();
  }
  F* Function = nullptr;
  std::string Error;
};
