#pragma once
// The windowed side of the entry: whether a desktop is there, message boxes
// before the window exists, and the main window's run.
#include <memory>
#include <string>

class IQlMessages;

// A display to open windows on: DISPLAY or WAYLAND_DISPLAY is set.
bool DesktopAvailable();

// Messages shown in modal message boxes; makes the application object when
// it does not exist yet. `argc` and `argv` must outlive the program's run.
std::unique_ptr<IQlMessages> CreateBoxMessages(int& argc, char** argv);

// Creates the main window (its creation runs the start-up sequence) and runs
// the message loop until the application is told to end; the exit code.
int RunWindowed(int& argc, char** argv, const std::string& appDir);
