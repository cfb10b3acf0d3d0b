// The program as a user starts it: starts that fail with a window show their
// reason in a message box in front of other windows and end with 1 (2 for
// wrong settings), never with a crash, also when stopped by a signal; the
// certificate installation with EXIT ends with 0 on a desktop; the command
// line's --help, --version and port refusals; a display that cannot be used,
// or --headless, runs without a window; without a system tray the window
// stays.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "common/Paths.h"
#include "platform/RunProgram.h"
#include "support/TestEnv.h"
#include "support/DesktopSession.h"
#include "support/ProgramProcess.h"

namespace {

// The version of the package's changelog, which the build takes as its own.
std::string ChangelogVersion() {
  // Only the first line is read, and the version is what stands between its first parentheses: in
  // "name (1.2-3) stable" they are at 5 and 11, so substr(6, 5) gives "1.2-3". If the file cannot
  // be read, the line stays empty and so does the result, and the comparison with the --version
  // output fails.
  std::ifstream in(std::string(QL_SOURCE_DIR) + "/packaging/debian/changelog");
  std::string line;
  std::getline(in, line);
  const auto open = line.find('('), close = line.find(')');
  return line.substr(open + 1, close - open - 1);
}

// Each test gets a fresh FData, but all programs launched within one test share it. A second start
// can therefore meet the first one, as the tests with two processes need.
class ProgramStart : public ::testing::Test {
 protected:
  // The folder names are appended without a slash, so FData.Path() has to end in one. LANG is
  // fixed because the tests compare English messages, and an empty display stands for a start
  // without a desktop.
  std::vector<std::string> Environment(const std::string& display) const {
    return {"DISPLAY=" + display, "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=",
            "XDG_RUNTIME_DIR=" + FData.Path(), "XDG_CONFIG_HOME=" + FData.Path() + "config",
            "XDG_DATA_HOME=" + FData.Path() + "xdg", "QUILLORA_DATA_DIR=" + FData.Path(),
            "QUILLORA_SHARE_DIR=" + FData.Path() + "share", "LANG=en_US.UTF-8"};
  }
  // Returns as soon as the process object exists; callers wait for a window, an output line or the
  // exit themselves.
  std::unique_ptr<TProgramProcess> Launch(const TProgramFolder& folder, const std::vector<std::string>& args,
                                          const std::string& display) {
    return std::make_unique<TProgramProcess>(folder.Program(), args, Environment(display));
  }
  // The process's visible windows whose title begins with the program's name.
  std::string Windows(const TDesktopSession& desktop, pid_t pid, const std::string& title = "") {
    // With --all a window must match both the pid and the name. The name is a regular expression,
    // so a title of "$" asks for exactly the program's name with nothing after it. The result has
    // one window id per line and is empty while nothing matches.
    return desktop.Run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                        "^Quillora HTTP Local Server" + title});
  }
  // As a fixture member it outlives the local variables of a test body, so the folder is still
  // there when the process objects are destroyed.
  TTempDir FData;
};

TEST_F(ProgramStart, AFailedStartWithAWindowShowsWhyAndEnds) {
  TDesktopSession desktop;
  // One way to make a start fail: settings, an optional broken profile (its JSON lacks the closing
  // brace) or a certificate folder holding nothing but ca.cer.
  struct TCase {
    const char* Name;
    const char* Settings;
    const char* Profile;    // component-profile.json; null: none
    bool PartialCertificates;
    const char* Reason;     // in the box and on standard error
    int Exit;
  } cases[] = {
      {"profile", "DefaultPort=0\r\n", "{\"readers\": 5", false, "component-profile.json", 1},
      {"certificates", "DefaultPort=0\r\nSSLEnabled=1\r\n", nullptr, true, "incomplete", 1},
      {"external", "DefaultPort=0\r\nSSLEnabled=1\r\nExternalDNS=1\r\n", nullptr, false, "external.cer", 1},
      {"port", "DefaultPort=-5\r\n", nullptr, false, "DefaultPort=-5", 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new folder for each case keeps the broken files of one case from causing the failure of
    // the next.
    TProgramFolder folder(c.Settings);
    if (c.Profile) folder.Dir().Write("component-profile.json", c.Profile);
    if (c.PartialCertificates) folder.Dir().Write("certs/ca.cer", "x");
    auto program = Launch(folder, {}, desktop.Display());
    std::string box;
    // The lambda stores each search result in box, so the ids of the successful poll are still
    // there afterwards.
    ASSERT_TRUE(Eventually([&] { return !(box = Windows(desktop, program->Pid())).empty(); }))
        << program->Output();
    // Keeps the first id if several windows match; with a single line, find gives npos and the
    // whole text stays.
    box = box.substr(0, box.find('\n'));
    desktop.Screenshot(ScreenshotFolder() + "start-failure-" + c.Name + ".png");
    EXPECT_TRUE(program->Running()) << "the box waits for the user";
    EXPECT_NE(desktop.Run({"xprop", "-id", box, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE"), std::string::npos)
        << "the box stays above the windows already there";
    // Activating with --sync waits until the box has the focus; otherwise Return could go to
    // another window and Wait would have no exit to see.
    desktop.Run({"xdotool", "windowactivate", "--sync", box, "key", "Return"});
    EXPECT_EQ(program->Wait(), c.Exit) << program->Output();
    EXPECT_NE(program->Output().find(c.Reason), std::string::npos) << program->Output();
    EXPECT_EQ(program->Output().find("listening"), std::string::npos) << program->Output();
  }
}

// While its box waits, the failed start still counts as the running
// instance: another start brings the box back, and a stop signal ends it.
TEST_F(ProgramStart, AnotherStartOrAStopSignalReachesTheBoxOfAFailedStart) {
  TDesktopSession desktop;
  TProgramFolder folder("DefaultPort=0\r\n");
  folder.Dir().Write("component-profile.json", "{\"readers\": 5");
  auto program = Launch(folder, {}, desktop.Display());
  std::string box;
  ASSERT_TRUE(Eventually([&] { return !(box = Windows(desktop, program->Pid())).empty(); })) << program->Output();
  box = box.substr(0, box.find('\n'));
  // A minimized window no longer matches --onlyvisible, so the empty search below proves the box
  // is gone before the second start has to bring it back.
  desktop.Run({"xdotool", "windowminimize", "--sync", box});
  ASSERT_TRUE(Eventually([&] { return Windows(desktop, program->Pid()).empty(); }));
  // Same folder and same FData as the first start. This process only hands over and ends with 0,
  // although the start it found has failed.
  auto again = Launch(folder, {}, desktop.Display());
  EXPECT_EQ(again->Wait(), 0) << again->Output();
  EXPECT_TRUE(Eventually([&] { return !Windows(desktop, program->Pid()).empty(); })) << "the box is shown again";
  // The exit code stays 1 here, while a program that is listening ends with 0 on the same signal.
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 1) << program->Output();
  EXPECT_NE(program->Output().find("QuilloraHttp: component-profile.json"), std::string::npos) << program->Output();
}

// A per-session instance whose id another instance holds ends like a failed
// start: its box in front, the same line on standard error, exit code 1.
TEST_F(ProgramStart, ASessionIdInUseIsShownInABoxAndOnStandardError) {
  TDesktopSession desktop;
  TProgramFolder folder("DefaultPort=0\r\n");
  auto first = Launch(folder, {"--headless", "-SESSION_ID=held"}, desktop.Display());
  // The first instance must be up before the second starts, or it would be open which of them gets
  // the id.
  ASSERT_TRUE(first->WaitForOutput("listening")) << first->Output();
  auto second = Launch(folder, {"-SESSION_ID=held"}, desktop.Display());
  std::string box;
  ASSERT_TRUE(Eventually([&] { return !(box = Windows(desktop, second->Pid())).empty(); })) << second->Output();
  box = box.substr(0, box.find('\n'));
  EXPECT_NE(desktop.Run({"xprop", "-id", box, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE"), std::string::npos);
  // The box and the line on standard error need not arrive together, so the line is waited for
  // before the signal ends the process.
  EXPECT_TRUE(second->WaitForOutput("QuilloraHttp: SessionID held already in use", 5000)) << second->Output();
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 1) << second->Output();
  EXPECT_EQ(second->Output().find("listening"), std::string::npos) << second->Output();
  // An exit with 0 shows that the refused second start did not disturb the holder of the id.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Output();
}

TEST_F(ProgramStart, ACertificateInstalledWithExitEndsWithZeroOnADesktop) {
  TDesktopSession desktop;
  TProgramFolder folder("DefaultPort=0\r\n");
  const std::string key = folder.Path() + "key.pem", cert = folder.Path() + "cert.pem", p12 = folder.Path() + "a.p12";
  // Makes a self-signed certificate; -nodes leaves the key unencrypted, so openssl asks for no
  // passphrase and cannot block the test.
  ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=Exit Signer"}).ExitCode, 0);
  ASSERT_EQ(RunProgram({"openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-passout", "pass:", "-out", p12})
                .ExitCode, 0);
  // The display is usable, so a window left waiting for the user would keep Wait from seeing the
  // expected exit.
  auto program = Launch(folder, {p12, "EXIT"}, desktop.Display());
  EXPECT_EQ(program->Wait(), 0) << program->Output();
  EXPECT_EQ(program->Output().find("listening"), std::string::npos) << program->Output();
  std::vector<std::string> stored;
  // The store lies below the XDG_DATA_HOME set in Environment, which starts out empty for this
  // test, so exactly one file must have come from this run.
  EXPECT_EQ(ListFiles(FData.Path() + "xdg/Quillora/component/certificates/*.crt", &stored, false, true), 1);
}

TEST_F(ProgramStart, HelpVersionAndPortsOutOfRange) {
  TProgramFolder folder("DefaultPort=0\r\n");
  auto help = Launch(folder, {"--help"}, "");
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Output().find("Usage: QuilloraHttp"), std::string::npos) << help->Output();
  EXPECT_NE(help->Output().find("--headless"), std::string::npos) << help->Output();
  auto version = Launch(folder, {"--version"}, "");
  EXPECT_EQ(version->Wait(), 0);
  // Compares the whole output, so any extra line, such as a warning about the missing display,
  // fails the test.
  EXPECT_EQ(version->Output(), "quillora-http " + ChangelogVersion() + "\n");
  // One port above the range, one below it, and one too large for 32 bits, which must be refused
  // as well instead of wrapping round to some valid number. The message has to repeat the argument
  // as it was typed.
  for (const std::string port : {"-PORT=70000", "-PORT_HTTPS=-1", "-PORT_HTTP=99999999999"}) {
    SCOPED_TRACE(port);
    auto refused = Launch(folder, {"-SESSION_ID=s", port}, "");
    EXPECT_EQ(refused->Wait(), 2);
    EXPECT_NE(refused->Output().find(port + ": a port is a number from 1 to 65535"), std::string::npos)
        << refused->Output();
  }
}

TEST_F(ProgramStart, ADisplayThatCannotBeUsedOrHeadlessRunsWithoutAWindow) {
  TProgramFolder folder("DefaultPort=0\r\n");
  struct TCase {
    std::vector<std::string> Env;
    const char* Line;
  } cases[] = {
      {{"DISPLAY=:9973"}, "DISPLAY=:9973: the X server cannot be reached or refuses the connection: running headless"},
      {{"DISPLAY=", "WAYLAND_DISPLAY=wayland-nowhere"}, "wayland-nowhere: No such file or directory: running headless"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    std::vector<std::string> env = Environment("");
    // The case's entries go last, so DISPLAY or WAYLAND_DISPLAY is in the list twice; the case
    // relies on the later value winning over the empty one.
    env.insert(env.end(), c.Env.begin(), c.Env.end());
    TProgramProcess program(folder.Program(), {}, env);
    ASSERT_TRUE(program.WaitForOutput("listening")) << program.Output();
    EXPECT_NE(program.Output().find(c.Line), std::string::npos) << program.Output();
    // Waiting for the end here also keeps the cases apart, since they share the folder and FData.
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Output();
  }

  // This display works, so a missing window can only come from --headless.
  TDesktopSession desktop;
  auto headless = Launch(folder, {"--headless"}, desktop.Display());
  ASSERT_TRUE(headless->WaitForOutput("listening")) << headless->Output();
  // The absence of a window cannot be polled for: a search right after "listening" could come
  // before a late window. The search then leaves out --onlyvisible and the name, so hidden or
  // differently titled windows count too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(desktop.Run({"xdotool", "search", "--all", "--pid", std::to_string(headless->Pid())}), "");
  headless->Signal(SIGINT);
  EXPECT_EQ(headless->Wait(), 0);
}

TEST_F(ProgramStart, WithoutASystemTrayTheWindowStaysAndSaysWhy) {
  // This desktop is started without a system tray, unlike those of the other tests.
  TDesktopSession desktop(false);
  TProgramFolder folder("DefaultPort=0\r\n");
  auto program = Launch(folder, {}, desktop.Display());
  ASSERT_TRUE(program->WaitForOutput("No system tray: this window stays open.")) << program->Output();
  ASSERT_TRUE(program->WaitForOutput("listening")) << program->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well past the hide timer
  // The "$" accepts only the main window's plain title, so a window with a longer title cannot
  // pass for it.
  EXPECT_NE(Windows(desktop, program->Pid(), "$"), "");
  desktop.Screenshot(ScreenshotFolder() + "no-tray-window.png");
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Output();
}

}  // namespace
