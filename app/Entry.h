#pragma once
// The program entry of QuilloraHttp: the command line, the one-shot managed
// certificate installation, the instance decision and then the windowed shell
// (when a display is there and usable) or the headless one.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

class IQlMessages;
class IqlxFactory;
struct TProgramLayout;

// Runs the whole program; the process exit code: 0 ended normally, 1 the
// start failed, 2 a wrong command line or settings. `desktopImage` holds the
// bytes of the window module (app/DesktopModule.h; empty when it is a file of
// the module folder), loaded only with a display.
int QuilloraMain(int argc, char** argv, std::string_view desktopImage);

// The folder of the program file, with a trailing "/".
std::string ProgramFolder();

// The built-in component of the layout: its machine profile and the document
// limits of its settings. Throws when the profile is malformed.
std::unique_ptr<IqlxFactory> CreateComponentFactory(const TProgramLayout& layout);

// The exit code of a start that failed with `e`: 2 for wrong settings, else 1.
int StartFailureExitCode(const std::exception& e);

// Installs the managed certificate from `fileName` through a core of the
// component of its own; on refusal shows the component's message.
void InstallCertificateFromFile(const TProgramLayout& layout, const std::string& fileName,
                                IQlMessages& messages);

// Without a window: starts the server, prints where it listens, and stops it
// at SIGINT or SIGTERM (which the caller has blocked in every thread).
int RunHeadless(const TProgramLayout& layout);
