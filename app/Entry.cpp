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
#include "app/EmbeddedModule.h"
#include "app/ProgramLayout.h"
#include "app/ServerControl.h"
#include "app/StartupOptions.h"
#include "app/VerifyCommand.h"
#include "bridge/QlHTTPServer.h"
#include "common/Paths.h"
#include "component/BuiltinComponent.h"
#include "component/ErrorCodes.h"
#include "platform/SingleInstance.h"
#include "server/HTTPServerBase.h"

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

std::unique_ptr<IqlxFactory> CreateComponentFactory(const TProgramLayout& layout) {
  TBuiltinOptions options;
  options.ProgramFolder = layout.ProgramFolder;
  options.ProfileFile = layout.ProfileFile;
  options.Limits = ReadDocumentLimits(layout.SettingsFile);
  ReadPkcs11Settings(layout.SettingsFile, layout.ProgramFolder, options);
  return CreateBuiltinComponentFactory(options);
}

// Passwords asked for a certificate file given on the command line.
constexpr int kPasswordTries = 3;

int StartFailureExitCode(const std::exception& e) {
  return dynamic_cast<const ESettingsError*>(&e) ? 2 : 1;
}

void InstallCertificateFromFile(const TProgramLayout& layout, const std::string& fileName,
                                IQlMessages& messages) {
  const std::shared_ptr<IqlxCore> core = CreateComponentFactory(layout)->CreateCore();
  std::string message;
  if (core->InstallManagedCertificate(fileName, "", message)) return;
  // Nearly every PKCS#12 file has a password: ask for it, a few times.
  std::string prompt = "The certificate file " + fileName + " is protected by a password. Password:";
  for (int tries = 0; tries < kPasswordTries && core->LastErrorCode() == qeWrongPassword; ++tries) {
    std::string password;
    if (!messages.AskPassword(prompt, password)) break;
    if (core->InstallManagedCertificate(fileName, password, message)) return;
    prompt = message + ". Password for " + fileName + ":";
  }
  messages.ShowMessage(message);
}

int RunHeadless(const TProgramLayout& layout) {
  TStdErrMessages messages;
  TServerControl control(layout, CreateComponentFactory(layout), messages);
  const bool listening = control.StartWithPortSearch();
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
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const TDesktopModule* desktop = nullptr;
  // Qt's application object ends here, before the exit handlers run.
  struct TDesktopEnd {
    const TDesktopModule*& Module;
    ~TDesktopEnd() {
      if (Module) Module->Finish();
    }
  } desktopEnd{desktop};
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    CmdExit = false;
    const TCommandLine line = ParseCommandLine(args);
    if (line.Help) {
      std::cout << UsageText(argc > 0 ? ExtractFileName(argv[0]) : kPackageName);
      return 0;
    }
    if (line.Version) {
      std::cout << kPackageName << " " << ProgramVersion() << std::endl;
      return 0;
    }
    if (!line.PortError.empty()) {
      std::cerr << "QuilloraHttp: " << line.PortError << ": a port is a number from 1 to 65535" << std::endl;
      return 2;
    }
    const TProgramLayout layout = DetectLayout(ProgramFolder());
    SetModuleFolder(layout.ModuleFolder);
    if (line.Verify) return RunVerifyCommand(line, std::cout, std::cerr);  // the PDF module is needed
    // Without a display Qt is never loaded; a window module that cannot be
    // loaded, or a display it cannot use, leaves the program running without
    // a window.
    if (!line.Headless && DesktopAvailable()) {
      std::string error;
      desktop = LoadDesktopModule(desktopImage, error);
      if (!desktop) {
        std::cerr << "QuilloraHttp: no window: " << error << std::endl;
      } else if (!desktop->DisplayUsable(error)) {
        std::cerr << "QuilloraHttp: " << error << ": running headless" << std::endl;
        desktop = nullptr;
      }
    }
    if (!line.CertificateFile.empty()) {
      TStdErrMessages stdErr;
      std::unique_ptr<IQlMessages> boxes = desktop ? desktop->CreateBoxMessages(argc, argv) : nullptr;
      InstallCertificateFromFile(layout, line.CertificateFile, boxes ? *boxes : stdErr);
    }
    ApplyCommandLine(line);
    CmdAdmin = false;  // decided after the instance decision

    const TInstanceKind kind = InstanceKind(line);
    TSingleInstanceGuard guard(SelfProgramPath());
    if (kind == TInstanceKind::Ordinary && guard.IsPrevInstanceRunning(1)) return 0;
    CmdAdmin = line.Admin;
    if (CmdExit) return 0;
    return desktop ? desktop->RunWindowed(argc, argv, layout) : RunHeadless(layout);
  } catch (const std::exception& e) {
    std::cerr << "QuilloraHttp: " << e.what() << std::endl;
    return StartFailureExitCode(e);
  }
}
