#pragma once
// The window module's side of the entry: the display check, message boxes
// before the window exists, the main window's run and the application's end,
// offered to the program through QuilloraDesktopModule (see
// app/DesktopModule.h).
#include <memory>
#include <string>

#include "app/DesktopModule.h"

class IQlMessages;

bool DisplayUsable(std::string& reason);
std::unique_ptr<IQlMessages> CreateBoxMessages(int& argc, char** argv);
int RunWindowed(int& argc, char** argv, const TProgramLayout& layout);
void Finish();

extern "C" const TDesktopModule* QuilloraDesktopModule();
