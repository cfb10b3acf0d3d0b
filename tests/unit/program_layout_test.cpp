// Where the program finds its settings and keeps what it writes: the portable
// program folder and the installed layout after the XDG base directories; the
// user's settings read over the administrator's; settings that must stop the
// start (ports out of range, an unreadable file).
#include "app/ProgramLayout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "bridge/QlHTTPServer.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "support/TestEnv.h"
#include "support/TestHttp.h"

namespace {

TEST(ProgramLayout, XdgFoldersFollowTheRules) {
  TEnv env;
  env.Set("HOME", "/home/ann");
  struct TCase {
    // Null leaves the variables unset. An empty or a relative value is treated the same way, as
    // the XDG rules demand, and gives the default below HOME; an absolute one is used with a slash
    // added.
    const char* Value;  // of each XDG variable
    const char* Config;
    const char* Data;
    const char* State;
  } cases[] = {
      {nullptr, "/home/ann/.config/", "/home/ann/.local/share/", "/home/ann/.local/state/"},
      {"", "/home/ann/.config/", "/home/ann/.local/share/", "/home/ann/.local/state/"},
      {"relative/x", "/home/ann/.config/", "/home/ann/.local/share/", "/home/ann/.local/state/"},
      {"/x", "/x/", "/x/", "/x/"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Value ? c.Value : "(unset)");
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) env.Set(v, c.Value);
    EXPECT_EQ(XdgConfigHome(), c.Config);
    EXPECT_EQ(XdgDataHome(), c.Data);
    EXPECT_EQ(XdgStateHome(), c.State);
  }
}

TEST(ProgramLayout, PortableWithASettingsFileBesideTheProgramElseInstalled) {
  TTempDir root;
  TEnv env;
  // All three folders lie below the temporary root, so the test does not touch the real home of
  // whoever runs it.
  env.Set("XDG_CONFIG_HOME", (root.Path() + "cfg").c_str());
  env.Set("XDG_DATA_HOME", (root.Path() + "data").c_str());
  env.Set("XDG_STATE_HOME", (root.Path() + "state").c_str());
  // An unpacked package: the install folders as the build has them, below a
  // folder of its own.
  const TInstallFolders& configured = ConfiguredInstallFolders();
  const std::string bin = root.Path() + "usr/bin/";
  // Resolves a folder given relative to the program folder by text alone, so it works before the
  // folder exists. The added slash matches the form in which the layout returns folders.
  auto near = [&](const char* relative) {
    return std::filesystem::path(bin + relative).lexically_normal().string() + "/";
  };
  root.Write("usr/bin/quillora-http", "");
  // The tree beside the program has to exist before DetectLayout runs; without it the configured
  // absolute folders are taken, as the lone program at the end shows.
  ASSERT_TRUE(ForceFolders(near(configured.SysConfRelative)));
  ASSERT_TRUE(ForceFolders(near(configured.DataRelative)));
  ASSERT_TRUE(ForceFolders(near(configured.ModuleRelative)));

  const TProgramLayout installed = DetectLayout(bin);
  EXPECT_TRUE(installed.Installed);
  EXPECT_EQ(installed.SettingsFile, near(configured.SysConfRelative) + "Setting.ini");
  EXPECT_EQ(installed.ProfileFile, near(configured.SysConfRelative) + "component-profile.json");
  EXPECT_EQ(installed.UserSettingsFile, root.Path() + "cfg/quillora-http/Setting.ini");
  EXPECT_EQ(installed.MainRoot, root.Path() + "data/quillora-http/");
  EXPECT_EQ(installed.LogFolder, root.Path() + "state/quillora-http/log/");
  EXPECT_EQ(installed.LangFile, near(configured.DataRelative) + "qllang.sib");
  EXPECT_EQ(installed.ModuleFolder, near(configured.ModuleRelative));

  // DetectLayout only names the folders; this call makes them. Settings data and logs are private
  // to the user, so both must be 0700, with no access for group or others.
  PrepareUserFolders(installed);
  struct stat st {};
  ASSERT_EQ(::stat(installed.MainRoot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(installed.LogFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // This one empty file turns the same tree into a portable one, so the checks of the installed
  // layout have to come before it.
  root.Write("usr/bin/Setting.ini", "");
  const TProgramLayout portable = DetectLayout(bin);
  EXPECT_FALSE(portable.Installed);
  EXPECT_EQ(portable.MainRoot, bin);
  EXPECT_EQ(portable.SettingsFile, bin + "Setting.ini");
  EXPECT_EQ(portable.ProfileFile, bin + "component-profile.json");
  // A portable program has a single settings file beside it, so there is no separate user file to
  // lay over it, and no log folder is given.
  EXPECT_EQ(portable.UserSettingsFile, "");
  EXPECT_EQ(portable.LogFolder, "");

  // A program copied where no installed tree lies beside it falls back to
  // the folders the build was configured for.
  const TProgramLayout lone = DetectLayout(root.Path() + "lone/");
  EXPECT_EQ(lone.SettingsFile, std::string(configured.SysConf) + "/Setting.ini");
  EXPECT_EQ(lone.ModuleFolder, std::string(configured.Module) + "/");
}

TEST(ProgramLayout, TheUserSettingsAreReadOverTheAdministratorsAndWritten) {
  TTempDir dir;
  const std::string admin = dir.Write("etc/Setting.ini",
                                      "[HTTPSERVER]\r\nDefaultPort=8085\r\nSSLEnabled=0\r\nKeepAlive=1\r\n"
                                      "[MIME]\r\n.a=text/a\r\n.b=text/b\r\n[ORIGINS]\r\nhttps://shop.example=1\r\n");
  const std::string user = dir.Path() + "cfg/quillora-http/Setting.ini";
  {
    TQlHTTPServer server(dir.Path() + "data/", dir.Path());
    // The user's file is named before LoadConfig, which reads both. It does not exist yet, and
    // that is no error: the administrator's values apply alone.
    server.SetUserIniFile(user);
    server.LoadConfig(admin);
    EXPECT_FALSE(server.SettingsFileMissing());
    EXPECT_FALSE(server.SSLEnabled());
    server.SetConfig("SSLEnabled", "1");  // the user's folder is made
    // The changed key alone is written, not a copy of the merged settings, so later changes by the
    // administrator to other keys still reach this user.
    EXPECT_EQ(ReadFile(user), "[HTTPSERVER]\r\nSSLEnabled=1\r\n");
    EXPECT_EQ(ReadFile(admin).find("SSLEnabled=1"), std::string::npos) << "the administrator's file stays";
    EXPECT_EQ(server.GetConfig("SSLEnabled"), "1");
    EXPECT_EQ(server.GetConfig("DefaultPort"), "8085");
  }
  // Replaces the file the first server wrote; that server is already gone, and a new one has to
  // take everything from disk.
  dir.Write("cfg/quillora-http/Setting.ini", "[HTTPSERVER]\r\nSSLEnabled=1\r\nDefaultPort=9000\r\n[MIME]\r\n.b=text/mine\r\n");
  TQlHTTPServer server(dir.Path() + "data/", dir.Path());
  server.SetUserIniFile(user);
  server.LoadConfig(admin);
  EXPECT_TRUE(server.SSLEnabled());
  EXPECT_EQ(server.DefaultPort(), 9000);
  EXPECT_TRUE(server.KeepAlive());
  // The user's entries come first, followed by those that only the administrator has. The
  // extension .b is in both files and appears once, with the user's text/mine.
  EXPECT_EQ(server.MIMETypes(), (TStringList{".b=text/mine", ".a=text/a"}));
  EXPECT_EQ(server.FilesDir(), dir.Path() + "data/files/");
}

TEST(ProgramLayout, SettingsThatStopTheStart) {
  TTempDir dir;
  // Ports from 0 to 65535 load, and a value outside that range stops the start. Hexadecimal is
  // read too: 0x10000 is 65536, one too many. The message quotes the value as written in the file,
  // not the number made from it.
  struct TCase {
    const char* Lines;
    const char* Error;  // "" when the settings load
  } cases[] = {
      {"DefaultPort=-5\r\n", "The setting DefaultPort=-5 of"},
      {"DefaultPort=70000\r\n", "DefaultPort=70000"},
      {"DefaultPortHTTPS=65536\r\n", "DefaultPortHTTPS=65536"},
      {"DefaultPortHTTP=-1\r\n", "DefaultPortHTTP=-1"},
      {"DefaultPort=0x10000\r\n", "DefaultPort=0x10000"},
      {"DefaultPort=65535\r\nDefaultPortHTTP=0\r\n", ""},
      {"DefaultPort=abc\r\n", ""},  // no number: the default
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Lines);
    const std::string file = dir.Write("Setting.ini", std::string("[HTTPSERVER]\r\n") + c.Lines);
    TQlHTTPServer server(dir.Path(), dir.Path());
    if (*c.Error == '\0') {
      EXPECT_NO_THROW(server.LoadConfig("Setting.ini"));
      continue;
    }
    try {
      server.LoadConfig("Setting.ini");
      // Records the failure without leaving the test, as FAIL would, so the remaining cases still
      // run.
      ADD_FAILURE() << "loaded";
    } catch (const ESettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
      // The message must name the full path, although LoadConfig was given just the file name.
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
  }

  TQlHTTPServer server(dir.Path(), dir.Path());
  // Unlike an unreadable file, a missing one does not throw: the server runs on defaults and
  // SettingsFileMissing lets the caller tell the user.
  server.LoadConfig("missing.ini");
  EXPECT_TRUE(server.SettingsFileMissing());
  EXPECT_EQ(server.DefaultPort(), 80);
  if (::geteuid() != 0) {  // root reads every file
    const std::string locked = dir.Write("locked.ini", "[HTTPSERVER]\r\n");
    ::chmod(locked.c_str(), 0);
    EXPECT_THROW(server.LoadConfig("locked.ini"), ESettingsError);
  }
  // A folder where the file should be cannot be read either.
  ASSERT_TRUE(ForceFolders(dir.Path() + "folder.ini/"));
  EXPECT_THROW(server.LoadConfig("folder.ini"), ESettingsError);
}

TEST(ProgramLayout, AnOverlaidFileReadsItsOwnKeysFirst) {
  TTempDir dir;
  const std::string top = dir.Write("top.ini", "[S]\r\nA=top\r\nEmpty=\r\n[L]\r\nx=1\r\n");
  const std::string under = dir.Write("under.ini", "[S]\r\nA=under\r\nB=under\r\nEmpty=under\r\n[L]\r\ny=2\r\nX=3\r\n");
  TIniFile ini = TIniFile::Over(TIniFile(top), TIniFile(under));
  EXPECT_EQ(ini.ReadString("S", "A", "-"), "top");
  EXPECT_EQ(ini.ReadString("S", "B", "-"), "under");
  EXPECT_EQ(ini.ReadString("S", "Empty", "-"), "");  // written empty: the user's choice
  EXPECT_EQ(ini.ReadString("S", "C", "-"), "-");
  using TValues = std::vector<std::pair<std::string, std::string>>;
  // Sections are merged key by key with the top file first. Keys compare without regard to case,
  // so X=3 below is hidden by x=1 above and only y=2 is added.
  EXPECT_EQ(ini.ReadSectionValues("L"), (TValues{{"x", "1"}, {"y", "2"}}));
  ini.WriteString("S", "B", "mine");
  // The write goes to the top file, at the end of its section S and before L, though B had been
  // read from the file underneath. That file is read afresh below to show it is unchanged.
  EXPECT_EQ(ReadFile(top), "[S]\r\nA=top\r\nEmpty=\r\nB=mine\r\n[L]\r\nx=1\r\n");
  EXPECT_EQ(TIniFile(under).ReadString("S", "B", ""), "under");
}

}  // namespace
