#pragma once
// Parts of the program that need large libraries (the window with Qt, the PDF
// signer with qpdf) are shared objects of their own. The program file carries
// their bytes and loads each only when it is first needed, so an instance that
// never shows a window or signs a document never maps those libraries. A part
// takes everything else from the program, which exports its symbols.
#include <string>
#include <string_view>

// Loads the shared object whose bytes are `image` (`name` is how it shows in
// the process's maps); its handle, or nullptr with `error` set. It stays
// loaded until the process ends. Any thread; callers load each part once.
void* LoadEmbeddedModule(std::string_view image, const std::string& name, std::string& error);

// The symbol `entry` of a loaded part; nullptr with `error` set when missing.
void* EmbeddedModuleEntry(void* handle, const char* entry, std::string& error);
