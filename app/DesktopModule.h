#pragma once
// The window module of the program (Qt: main window, tray, message boxes, the
// signature pad), loaded only when there is a display (app/EmbeddedModule.h).
#include <memory>
#include <string>
#include <string_view>

class IQlMessages;
struct TProgramLayout;

// What the window module offers (app/desktop/Desktop.h implements it).
struct TDesktopModule {
  // True when a window can be opened on the display the environment names;
  // else `reason` says why (no X server there, refused, no Qt platform for it).
  // Called before anything else of the module.
  bool (*DisplayUsable)(std::string& reason);
  // Messages shown in modal message boxes; makes the application object when
  // it does not exist yet. `argc` and `argv` must outlive the program's run.
  std::unique_ptr<IQlMessages> (*CreateBoxMessages)(int& argc, char** argv);
  // Creates the main window (its creation runs the start-up sequence) and
  // runs the message loop until the application is told to end; the exit code.
  // A start that fails shows its reason in a message box and gives the code
  // StartFailureExitCode gives.
  int (*RunWindowed)(int& argc, char** argv, const TProgramLayout& layout);
  // Ends the application object, if one was made; the entry calls it before
  // the process ends, so that nothing of Qt is left to the exit handlers.
  void (*Finish)();
};

// The window module's entry, a `const TDesktopModule* ()` with C linkage.
inline constexpr const char* kDesktopModuleEntry = "QuilloraDesktopModule";

// A display to open windows on: DISPLAY or WAYLAND_DISPLAY is set.
bool DesktopAvailable();

// Loads the window module from `image` (or the module folder); nullptr with
// `error` set when it cannot be loaded (no Qt on the machine, say). Main
// thread, once.
const TDesktopModule* LoadDesktopModule(std::string_view image, std::string& error);
