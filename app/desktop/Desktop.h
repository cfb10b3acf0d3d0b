#pragma once
// The window module's side of the entry: the display check, message boxes
// before the window exists, the main window's run and the application's end,
// offered to the program through QuilloraDesktopModule (see
// app/DesktopModule.h).
#include <memory>
#include <string>

#include "app/DesktopModule.h"

class IQlMessages;
class QDialog;

bool DisplayUsable(std::string& reason);
std::unique_ptr<IQlMessages> CreateBoxMessages(int& argc, char** argv);
int RunWindowed(int& argc, char** argv, const TProgramLayout& layout);
void Finish();

// Runs `dialog` modally while nothing else reads the program's signals (a
// start that failed, a box before the window listens): SIGINT and SIGTERM
// close it, as they end the program at any other time, and another start's
// signal brings it to the front. True when a signal closed it.
bool ExecHearingSignals(QDialog& dialog);

extern "C" const TDesktopModule* QuilloraDesktopModule();
