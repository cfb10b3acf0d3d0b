/*
 * Takes a start of the program from the command line to its exit code. Signals are blocked first;
 * then the arguments are parsed, the window module is tried, a requested certificate is installed,
 * and the instance decision is made before either shell runs. Options reach the server control
 * through the Cmd globals, so these must be set before a shell starts. A standard exception that
 * gets this far becomes one line on standard error and exit code 1.
 */
#include "app/Entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <vector>

#include "Imports/QLComManager.h"
#include "app/CommandLine.h"
#include "app/DesktopModule.h"
#include "app/ServerControl.h"
#include "app/StartupOptions.h"
#include "bridge/QlHTTPServer.h"
#include "common/Paths.h"
#include "component/BuiltinComponent.h"
#include "platform/SingleInstance.h"

namespace {

// The signals the program answers; blocked in every thread and read by the
// main thread (sigwait headless, a signalfd in the window's event loop).
sigset_t ProgramSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kBringToFrontSignal);
  return set;
}

}  // namespace

std::string ProgramFolder() {
  const std::string self = SelfProgramPath();
  return self.empty() ? "./" : ExtractFilePath(self);
}

void InstallCertificateFromFile(const std::string& appDir, const std::string& fileName,
                                IQlMessages& messages) {
  const std::shared_ptr<IqlxCore> core = CreateBuiltinComponentFactory(appDir)->CreateCore();
  std::string message;
  if (!core->InstallManagedCertificate(fileName, "", message)) messages.ShowMessage(message);
}

int RunHeadless(const std::string& appDir) {
  TStdErrMessages messages;
  TServerControl control(appDir, CreateBuiltinComponentFactory(appDir), messages);
  const bool listening = control.StartWithPortSearch();
  // Checked before the listening result: when the session file is held elsewhere the server has
  // started without a socket error, so listening is true although the program must end. The reason
  // has already been shown by then.
  if (control.TerminateRequested()) return 1;
  if (!listening) {
    std::cerr << "QuilloraHttp: " << control.SocketErrorText() << std::endl;
    return 1;
  }
  PrintListening(control.Server());
  const sigset_t set = ProgramSignals();
  int sig = 0;
  // Nobody can be brought to the front without a window.
  do sigwait(&set, &sig);
  while (sig == kBringToFrontSignal);
  std::cout << "Stopping." << std::endl;
  control.SetStart(false);
  return 0;
}

int QuilloraMain(int argc, char** argv, std::string_view desktopImage) {
  const sigset_t set = ProgramSignals();
  // Must come before any thread is started, because new threads inherit this mask; a thread
  // without it could take SIGTERM by its default action and end the process without an orderly
  // stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    CmdExit = false;
    const TCommandLine line = ParseCommandLine(args);
    const std::string appDir = ProgramFolder();
    // Without a display Qt is never loaded; a window module that cannot be
    // loaded leaves the program running without a window.
    const TDesktopModule* desktop = nullptr;
    if (DesktopAvailable()) {
      std::string error;
      desktop = LoadDesktopModule(desktopImage, error);
      if (!desktop) std::cerr << "QuilloraHttp: no window: " << error << std::endl;
    }
    if (!line.CertificateFile.empty()) {
      TStdErrMessages stdErr;
      std::unique_ptr<IQlMessages> boxes = desktop ? desktop->CreateBoxMessages(argc, argv) : nullptr;
      InstallCertificateFromFile(appDir, line.CertificateFile, boxes ? *boxes : stdErr);
    }
    ApplyCommandLine(line);
    CmdAdmin = false;  // decided after the instance decision

    const TInstanceKind kind = InstanceKind(line);
    if (kind == TInstanceKind::InvalidPort) {
      std::cerr << "QuilloraHttp: a port below 0 needs a session id or a port above 0" << std::endl;
      return 2;
    }
    // Lives until the chosen shell has returned, since it is destroyed only on leaving the try
    // block.
    TSingleInstanceGuard guard(SelfProgramPath());
    // Only an ordinary start gives way to a running instance, and it then ends with exit code 0.
    if (kind == TInstanceKind::Ordinary && guard.IsPrevInstanceRunning(1)) return 0;
    CmdAdmin = line.Admin;
    if (CmdExit) return 0;
    return desktop ? desktop->RunWindowed(argc, argv, appDir) : RunHeadless(appDir);
  } catch (const std::exception& e) {
    std::cerr << "QuilloraHttp: " << e.what() << std::endl;
    return 1;
  }
}
