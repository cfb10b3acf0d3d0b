#pragma once
// Parts of the program that need large libraries (the window with Qt, the PDF
// signer with qpdf, the HTTPS client with POCO's TLS library) are shared
// objects of their own. The program file carries their bytes and loads each
// only when it is first needed, so an instance that never shows a window,
// signs or fetches over HTTPS never maps those libraries. A module takes
// everything else from the program, which exports its symbols.
#include <string>
#include <string_view>

// Loads the shared object whose bytes are `image` (`name` is how it shows in
// the process's maps) and returns its symbol `entry`; nullptr with `error`
// set when either fails. The module stays loaded until the process ends. Any
// thread; callers load each module once. The module keeps one descriptor (an
// anonymous file, closed on exec) for the life of the process.
void* LoadEmbeddedModule(std::string_view image, const std::string& name, const char* entry, std::string& error);

// Where module files lie for a program that carries none (a package's
// program: its modules are files of their own, "<folder>/<name>"). Set by the
// entry before any other thread exists.
void SetModuleFolder(const std::string& folder);
const std::string& ModuleFolder();

// The carried module when `image` holds one (LoadEmbeddedModule), else the
// file `name` of the module folder; the same contract otherwise.
void* LoadProgramModule(std::string_view image, const std::string& name, const char* entry, std::string& error);
