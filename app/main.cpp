// QuilloraHttp: loads "Setting.ini" from the program's own folder and runs the
// server until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

#include "Imports/QLComManager.h"
#include "app/StartupOptions.h"
#include "bridge/QlHTTPServer.h"
#include "common/Paths.h"
#include "component/BuiltinComponent.h"

namespace {
std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  return ExtractFilePath(std::string(buf, std::size_t(n)));
}
}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    const std::string appDir = ProgramFolder();
    TQLComManager components(CreateBuiltinComponentFactory(appDir));
    TQlHTTPServer server(appDir, GetCommonAppDataFolder() + "Quillora/qlhttp/");
    server.LoadConfig("Setting.ini");
    server.SetSessionId(CmdSessionId);
    server.SetComManager(&components);
    if (CmdPort > 0) server.InitDefaultPort(CmdPort);
    if (CmdPortHTTP > 0) server.InitDefaultPortHTTP(CmdPortHTTP);
    if (CmdPortHTTPS > 0) server.InitDefaultPortHTTPS(CmdPortHTTPS);
    server.SetActive(true);

    const bool split = server.HTTPTunnelingMode();
    const char* scheme = server.SSLEnabled() && !split ? "https" : "http";
    const auto ports = server.BoundPorts();
    std::cout << "Quillora HTTP Local Server listening on " << scheme << "://localhost:"
              << (split ? server.DefaultPortHTTP() : (ports.empty() ? 0 : ports[0])) << "/";
    if (split) std::cout << " and https://localhost:" << server.DefaultPortHTTPS() << "/";
    std::cout << std::endl;

    int sig = 0;
    sigwait(&stop, &sig);
    std::cout << "Stopping." << std::endl;
    server.SetActive(false);
  } catch (const std::exception& e) {
    std::cerr << "QuilloraHttp: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
