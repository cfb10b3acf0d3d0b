#pragma once
// The program entry of QuilloraHttp: the command line, the one-shot managed
// certificate installation, the instance decision and then the windowed shell
// (when a display is there) or the headless one.
#include <string>
#include <string_view>

class IQlMessages;

// Runs the whole program; the process exit code. `desktopImage` holds the
// bytes of the window module (app/DesktopModule.h), loaded only with a display.
int QuilloraMain(int argc, char** argv, std::string_view desktopImage);

// The folder of the program file, with a trailing "/".
std::string ProgramFolder();

// Installs the managed certificate from `fileName` through a core of the
// component of `appDir` of its own; on refusal shows the component's message.
void InstallCertificateFromFile(const std::string& appDir, const std::string& fileName,
                                IQlMessages& messages);

// Without a window: starts the server, prints where it listens, and stops it
// at SIGINT or SIGTERM (which the caller has blocked in every thread).
int RunHeadless(const std::string& appDir);
