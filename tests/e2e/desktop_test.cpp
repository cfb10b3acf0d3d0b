// The windowed program as a process on a desktop of its own (Xvfb, openbox,
// trayer): a second ordinary start brings the running window to the front
// and ends; per-session starts are not counted; a crashed first instance
// does not block the next ordinary start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "support/TestEnv.h"
#include "support/DesktopSession.h"
#include "support/ProgramProcess.h"
#include "support/TestCertificates.h"

namespace {

class Desktop : public ::testing::Test {
 protected:
  std::unique_ptr<TProgramProcess> Launch(const std::vector<std::string>& args, const TProgramFolder* folder = nullptr) {
    return std::make_unique<TProgramProcess>(
        (folder ? *folder : FProgram).Program(), args,
        std::vector<std::string>{"DISPLAY=" + FDesktop.Display(), "WAYLAND_DISPLAY=",
                                 "XDG_RUNTIME_DIR=" + FData.Path(), "XDG_CONFIG_HOME=" + FData.Path() + "config",
                                 "XDG_DATA_HOME=" + FData.Path() + "xdg", "QUILLORA_DATA_DIR=" + FData.Path(),
                                 "QUILLORA_SHARE_DIR=" + FData.Path() + "share", "LANG=en_US.UTF-8"});
  }
  // The main window (not the tray icon's) of the process is mapped.
  bool WindowShown(pid_t pid) {
    return FDesktop.Run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                         "^Quillora HTTP Local Server$"}) != "";
  }

  TDesktopSession FDesktop;
  TTempDir FData;
  TProgramFolder FProgram{"DefaultPort=0\r\n"};
};

TEST_F(Desktop, SecondOrdinaryStartBringsTheFirstWindowForward) {
  auto first = Launch({});
  ASSERT_TRUE(first->WaitForOutput("listening")) << first->Output();
  ASSERT_TRUE(Eventually([&] { return !WindowShown(first->Pid()); })) << "the window hides itself";

  auto second = Launch({});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(second->Output().find("listening"), std::string::npos) << second->Output();
  EXPECT_TRUE(Eventually([&] { return WindowShown(first->Pid()); }));
  EXPECT_TRUE(Eventually([&] { return FDesktop.ActiveWindowPid() == first->Pid(); }));
  FDesktop.Screenshot(ScreenshotFolder() + "desktop-brought-forward.png");

  // Per-session instances neither ask nor count.
  auto session = Launch({"-SESSION_ID=beside"});
  ASSERT_TRUE(session->WaitForOutput("listening")) << session->Output();
  EXPECT_TRUE(first->Running());

  first->Signal(SIGKILL);
  first->Wait();
  auto next = Launch({});
  EXPECT_TRUE(next->WaitForOutput("listening")) << next->Output();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(Desktop, AnOrdinaryStartWhosePortIsTakenEndsQuietly) {
  auto holder = Launch({"-SESSION_ID=holder"});
  ASSERT_TRUE(holder->WaitForOutput("listening")) << holder->Output();
  const int taken = ListeningPort(holder->Output());
  TProgramFolder other("DefaultPort=" + std::to_string(taken) + "\r\n");
  auto ordinary = Launch({}, &other);
  EXPECT_EQ(ordinary->Wait(), 1);
  EXPECT_EQ(ordinary->Output().find("listening"), std::string::npos) << ordinary->Output();
  EXPECT_TRUE(holder->Running());
}

// A protected PKCS#12 file given on the command line: a password dialog in
// front, the password typed there, the certificate installed, no window.
TEST_F(Desktop, ACommandLineCertificateAsksForItsPasswordInADialog) {
  const std::string d = FData.Path();
  auto p = Launch({MakePkcs12File(d, "dialog.p12", "Dialog Signer", "typed-here"), "EXIT"});
  ASSERT_TRUE(Eventually([&] { return WindowShown(p->Pid()); })) << p->Output();
  ASSERT_TRUE(Eventually([&] { return FDesktop.ActiveWindowPid() == p->Pid(); })) << "the dialog is in front";
  FDesktop.Run({"xdotool", "type", "--delay", "20", "typed-here"});
  FDesktop.Screenshot(ScreenshotFolder() + "desktop-certificate-password.png");
  FDesktop.Run({"xdotool", "key", "--clearmodifiers", "Return"});
  EXPECT_EQ(p->Wait(), 0) << p->Output();
  int stored = 0;
  const std::string store = d + "xdg/Quillora/component/certificates";
  if (std::filesystem::exists(store))
    for (const auto& e : std::filesystem::directory_iterator(store)) stored += e.path().extension() == ".crt";
  EXPECT_EQ(stored, 1) << p->Output();
  EXPECT_EQ(p->Output().find("listening"), std::string::npos) << p->Output();
}

TEST_F(Desktop, ASessionIdInUseIsSaidInFrontAndTheInstanceNeverListens) {
  auto first = Launch({"-SESSION_ID=twice"});
  ASSERT_TRUE(first->WaitForOutput("listening")) << first->Output();
  auto second = Launch({"-SESSION_ID=twice"});
  // The box, in front of everything, while the window stays hidden.
  ASSERT_TRUE(Eventually([&] { return WindowShown(second->Pid()); })) << second->Output();
  EXPECT_TRUE(Eventually([&] { return FDesktop.ActiveWindowPid() == second->Pid(); }));
  FDesktop.Screenshot(ScreenshotFolder() + "desktop-session-in-use.png");
  EXPECT_EQ(second->Output().find("listening"), std::string::npos) << second->Output();
  FDesktop.Run({"xdotool", "key", "--clearmodifiers", "Return"});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_EQ(second->Output().find("listening"), std::string::npos) << second->Output();
  EXPECT_TRUE(first->Running());
}

}  // namespace
