#include "support/PcscSandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {
constexpr int kVpcdPort = 0x8C7B;  // vpcd's own default, free in a namespace of our own
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }
}  // namespace

std::string TPcscSandbox::Unavailable() {
  if (::geteuid() != 0) return "namespaces and nsenter need root";
  for (const char* tool : {"/usr/sbin/pcscd", "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/ip", "/usr/bin/python3"})
    if (!Executable(tool)) return std::string(tool) + " is missing";
  if (::access(kVpcdDriver, R_OK) != 0) return "vsmartcard-vpcd is not installed";
  return "";
}

TPcscSandbox::TPcscSandbox(const TTempDir& dir) : FFolder(dir.Path() + "pcsc/") {
  dir.Write("pcsc/run/.keep", "");
  dir.Write("pcsc/conf/vpcd", "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" + std::to_string(kVpcdPort) +
                                  "\nLIBPATH " + kVpcdDriver + "\nCHANNELID " + std::to_string(kVpcdPort) + "\n");
  // unshare and the shell exec their way to pcscd: the process id is the daemon's.
  const std::string script =
      "ip link set lo up && mount -t tmpfs tmpfs /run && mkdir /run/pcscd && mount --bind " + FFolder +
      "run /run/pcscd && exec /usr/sbin/pcscd --foreground --config " + FFolder + "conf";
  FDaemon = std::make_unique<TProgramProcess>("/usr/bin/unshare",
                                              std::vector<std::string>{"--mount", "--net", "--propagation",
                                                                       "private", "/bin/sh", "-c", script},
                                              std::vector<std::string>{});
  for (int i = 0; i < 200 && ::access(Socket().c_str(), F_OK) != 0 && FDaemon->Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (::access(Socket().c_str(), F_OK) != 0) ADD_FAILURE() << "pcscd did not come up: " << FDaemon->Output();
}

TPcscSandbox::~TPcscSandbox() {
  RemoveCard();
  if (FDaemon && FDaemon->Running()) {
    FDaemon->Signal(SIGTERM);
    FDaemon->Wait(10000);
  }
}

void TPcscSandbox::InsertCard() {
  if (FCard) return;
  FCard = std::make_unique<TProgramProcess>(
      "/usr/bin/nsenter",
      std::vector<std::string>{"--net=/proc/" + std::to_string(FDaemon->Pid()) + "/ns/net", "/usr/bin/python3",
                               std::string(QL_TEST_SOURCE_DIR) + "/tests/support/vicc.py", std::to_string(kVpcdPort)},
      std::vector<std::string>{});
  if (!FCard->WaitForOutput("Connected to virtual PCD", 20000)) ADD_FAILURE() << "no card: " << FCard->Output();
}

void TPcscSandbox::RemoveCard() {
  if (!FCard) return;
  FCard->Signal(SIGTERM);
  FCard->Wait(10000);
  FCard.reset();
}
