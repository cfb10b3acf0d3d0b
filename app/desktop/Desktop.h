#pragma once
// The window module's side of the entry: message boxes before the window
// exists and the main window's run, offered to the program through
// QuilloraDesktopModule (see app/DesktopModule.h).
#include <memory>
#include <string>

#include "app/DesktopModule.h"

class IQlMessages;

std::unique_ptr<IQlMessages> CreateBoxMessages(int& argc, char** argv);
int RunWindowed(int& argc, char** argv, const std::string& appDir);

extern "C" const TDesktopModule* QuilloraDesktopModule();
