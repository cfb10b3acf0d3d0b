// Autostart entries in real folders, and the Exec line they hold started by a
// real shell, so that a program path with blanks and shell characters is one
// argument.
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/StartupRegistration.h"
#include <fstream>
#include "platform/Autostart.h"
#include "platform/RunProgram.h"
#include "platform/SingleInstance.h"
#include "support/ProgramProcess.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
// gtest builds a new fixture object for each test, so each one gets its own Dir. SetUp only names
// the two folders under it and creates neither, which lets a test begin with no autostart folder
// at all.
class Autostart : public ::testing::Test {
 protected:
  TTempDir Dir;
  TAutostartConfig Config;
  void SetUp() override {
    Config.UserFolder = Dir.Path() + "config/autostart";
    Config.MachineFolder = Dir.Path() + "etc/xdg/autostart";
  }
  // The file name is fixed here, so the value name a test writes, including kRunValueName, must
  // give QuilloraHttp.desktop for the lookups to find it.
  std::string UserEntry() const { return Config.UserFolder + "/QuilloraHttp.desktop"; }
  void MachineEntry() const { Dir.Write("etc/xdg/autostart/QuilloraHttp.desktop", "[Desktop Entry]\n"); }
  // The Exec value of the user's entry.
  std::string Exec() const {
    std::ifstream in(UserEntry());
    std::string line;
    // rfind with position 0 matches only at the start of a line, so a key such as TryExec is not
    // taken. A missing file leaves the stream failed, the loop ends at once and the result is
    // empty.
    while (std::getline(in, line))
      if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    return {};
  }
};

// Undoes the file's string escaping and the "%%" field code; what remains is
// a command line with the shell's double-quote rules.
std::string ExecAsShellLine(const std::string& exec) {
  std::string out;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    // Skipping the first of two equal characters leaves one: "100%%" becomes "100%", and four
    // backslashes become two, which the shell's double quotes then reduce to one. A single
    // backslash before another character stays for the shell to interpret.
    if ((exec[i] == '\\' || exec[i] == '%') && i + 1 < exec.size() && exec[i + 1] == exec[i]) ++i;
    out += exec[i];
  }
  return out;
}

TEST_F(Autostart, ExecLineStartsTheProgramWhateverItsPath) {
  for (const char* name : {"QuilloraHttp", "My Programs/Quillora Http", "a$b `c` \"d\" 'e'/x\\y%z",
                           "tilde~/semi;colon&(x)"}) {
    SCOPED_TRACE(name);
    const std::string marker = Dir.Path() + "started";
    // The marker from the previous name would otherwise satisfy the check even if this program
    // never started.
    fs::remove(marker);
    // The script writes its argument count and first argument. If the shell split the path at a
    // blank, it would look for another program and the marker would be missing.
    const std::string program = Dir.Write(std::string("bin/") + name, "#!/bin/sh\necho \"$#:$1\" > '" + marker + "'\n");
    ::chmod(program.c_str(), 0755);
    WriteRunValue("QuilloraHttp", program, false, Config);
    const TProgramResult r = RunProgram({"/bin/sh", "-c", ExecAsShellLine(Exec())});
    EXPECT_EQ(r.ExitCode, 0) << Exec() << "\n" << r.Err;
    EXPECT_EQ(ReadFile(marker), "0:\n") << Exec();
  }
  EXPECT_EQ(DesktopExecArgument("/opt/ql/QuilloraHttp"), "/opt/ql/QuilloraHttp");
  EXPECT_EQ(DesktopExecArgument("/opt/My Ql/QuilloraHttp"), "\"/opt/My Ql/QuilloraHttp\"");
}

TEST_F(Autostart, HelpersFindWriteAndDeleteOnlyTheUsersEntry) {
  EXPECT_FALSE(RunValueExists("QuilloraHttp", false, Config)) << "no folder yet";
  EXPECT_FALSE(RunValueExists("QuilloraHttp", true, Config));
  DeleteRunValue("QuilloraHttp", false, Config);  // nothing there: no error

  // The entry differs only in case from the name written below. Writing must replace it, because
  // both files could exist side by side on a case-sensitive file system and start the program
  // twice.
  Dir.Write("config/autostart/QUILLORAHTTP.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(RunValueExists("quillorahttp", false, Config)) << "names compare without case";
  EXPECT_FALSE(RunValueExists("Quillora", false, Config));
  WriteRunValue("QuilloraHttp", "/opt/ql/QuilloraHttp", false, Config);
  EXPECT_TRUE(fs::exists(UserEntry()));
  EXPECT_FALSE(fs::exists(Config.UserFolder + "/QUILLORAHTTP.desktop")) << "one entry, not two";
  EXPECT_EQ(Exec(), "/opt/ql/QuilloraHttp");

  MachineEntry();
  EXPECT_TRUE(RunValueExists("QuilloraHttp", true, Config));
  // The machine folder is only ever read through these helpers: writing and deleting there both
  // throw, even though the entry exists.
  EXPECT_THROW(WriteRunValue("QuilloraHttp", "/x", true, Config), EAutostartError);
  EXPECT_THROW(DeleteRunValue("QuilloraHttp", true, Config), EAutostartError);
  DeleteRunValue("QuilloraHttp", false, Config);
  EXPECT_FALSE(RunValueExists("QuilloraHttp", false, Config));
  EXPECT_TRUE(RunValueExists("QuilloraHttp", true, Config));
}

TEST_F(Autostart, DefaultUserFolderFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before the first setenv, which may invalidate the text getenv pointed to.
  // Afterwards the pointer serves only to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (Dir.Path() + "xdg").c_str(), 1);
  EXPECT_EQ(AutostartFolder(false), Dir.Path() + "xdg/autostart/");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative XDG_CONFIG_HOME counts as not set, so the folder falls back to .config under HOME,
  // which must be set for this line.
  EXPECT_EQ(AutostartFolder(false), std::string(std::getenv("HOME")) + "/.config/autostart/");
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AutostartFolder(true), "/etc/xdg/autostart/");
}

TEST_F(Autostart, RunOnStartUpBoxCases) {
  // The first two flags are the state before, checked is the box, and the last two are what must
  // hold afterwards. An entry in either folder counts as registered, so with both present,
  // unchecking removes the user's entry and still leaves the program registered.
  struct Case {
    const char* name;
    bool machineEntry, userEntry, checked;
    bool userAfter, registeredAtNextStart;
  } cases[] = {
      {"checked, nothing yet: user entry written", false, false, true, true, true},
      {"checked again: user entry rewritten", false, true, true, true, true},
      {"checked with the machine entry: nothing written", true, false, true, false, true},
      {"unchecked: user entry removed", false, true, false, false, false},
      {"unchecked with only the machine entry: checked again next time", true, false, false, false, true},
      {"unchecked with both: machine entry stays", true, true, false, false, true},
  };
  const std::string program = "/opt/Quillora Local/QuilloraHttp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row describes its whole starting state, so nothing of the row before may remain.
    fs::remove_all(Dir.Path() + "config");
    fs::remove_all(Dir.Path() + "etc");
    if (c.machineEntry) MachineEntry();
    // The old path differs from program, so the Exec check below proves the entry was rewritten
    // and not just left in place.
    if (c.userEntry) WriteRunValue(kRunValueName, "/old/path/QuilloraHttp", false, Config);
    ApplyRunOnStartUp(c.checked, program, Config);
    EXPECT_EQ(fs::exists(UserEntry()), c.userAfter);
    if (c.userAfter) {
      EXPECT_EQ(Exec(), "\"" + program + "\"");
    }
    EXPECT_EQ(RunOnStartUpRegistered(Config), c.registeredAtNextStart);
    EXPECT_EQ(fs::exists(Config.MachineFolder + "/QuilloraHttp.desktop"), c.machineEntry);
  }
}
// An upgrade renames a new program file over the running one. The running
// program, asked afterwards to start with the logon, names its own path, not
// the "<path> (deleted)" the system then shows for it. The program here is a
// copy of this test, which runs this same test as the child's part.
TEST_F(Autostart, ARunningProgramNamesItsOwnPathAfterItsFileWasReplaced) {
  // The environment variable decides the role: set, this run is the child working in the parent's
  // folder; unset, it is the parent that starts the child.
  const std::string childDir = std::getenv("QL_AUTOSTART_CHILD") ? std::getenv("QL_AUTOSTART_CHILD") : "";
  if (!childDir.empty()) {
    SelfProgramPath();  // read at the start, as the program's entry does
    std::ofstream(childDir + "ready") << "1";
    // The wait is bounded at 3000 times 10 ms, about 30 seconds, so a child whose parent gave up
    // still ends.
    for (int i = 0; i < 3000 && !fs::exists(childDir + "go"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TAutostartConfig config;
    config.UserFolder = childDir + "config/autostart";
    config.MachineFolder = childDir + "etc/xdg/autostart";
    ApplyRunOnStartUp(true, SelfProgramPath(), config);
    return;
  }
  const std::string program = Dir.Path() + "bin/Quillora Http";
  fs::create_directories(Dir.Path() + "bin");
  fs::copy_file("/proc/self/exe", program);
  ::chmod(program.c_str(), 0755);
  // The filter must repeat this test's name exactly. After a rename the child would run no test,
  // and "ready" would never appear.
  TProgramProcess child(program, {"--gtest_filter=Autostart.ARunningProgramNamesItsOwnPathAfterItsFileWasReplaced"},
                        {"QL_AUTOSTART_CHILD=" + Dir.Path()});
  for (int i = 0; i < 3000 && !fs::exists(Dir.Path() + "ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(Dir.Path() + "ready")) << child.Output();

  // The new file is written beside the old one and renamed over it, since Linux refuses to write
  // into a program file that is being executed. The child keeps running from the replaced file.
  fs::copy_file("/proc/self/exe", program + ".new");
  ASSERT_EQ(::rename((program + ".new").c_str(), program.c_str()), 0);
  std::string shown(4096, '\0');
  // readlink adds no terminating zero and returns the length, or -1 on failure, which becomes an
  // empty string here.
  shown.resize(std::max<ssize_t>(0, ::readlink(("/proc/" + std::to_string(child.Pid()) + "/exe").c_str(),
                                               shown.data(), shown.size())));
  EXPECT_EQ(shown, program + " (deleted)");
  EXPECT_EQ(ProgramPathOf(child.Pid()), program);

  std::ofstream(Dir.Path() + "go") << "1";
  // The child writes its entry only after "go", so it must have ended before Exec() reads the
  // file.
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_EQ(Exec(), DesktopExecArgument(program));
}

}  // namespace
