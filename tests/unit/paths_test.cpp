/*
 * Checks the path helpers against tables of inputs and results, and against real files where the
 * disk matters. Text functions such as NormalizeFolder and ResolveFolder need no files, while
 * listing, creating and time stamps work inside a TempDir. Variables are changed through ScopedEnv
 * objects, which put the old values back in reverse order of their creation. Folder results end in
 * a slash, so a name can be appended directly; an empty result means there is no folder.
 */
#include "common/Paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather than a
    // literal.
    std::string tmpl = "/tmp/ql_paths_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
    path_ += "/";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& Path() const { return path_; }
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // when Touch returns.
  void Touch(const std::string& name) const { std::ofstream(path_ + name) << "x"; }
  void MakeDir(const std::string& name) const { ::mkdir((path_ + name).c_str(), 0755); }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The comma keeps both assignments under the if. had_ is needed because a variable may exist
    // with an empty value, which old_ alone could not show.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A directory is read in no fixed order, so lists are sorted before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// An empty input must stay empty: a slash added to it would turn "no folder" into the root folder.
TEST(NormalizeFolder, AppendsOneSlashWhenMissing) {
  const struct { const char* in; const char* out; } cases[] = {
      {"", ""},           {"/", "/"},       {"/prog/app", "/prog/app/"},
      {"/prog/app/", "/prog/app/"},       {"log", "log/"},
      {"C", "C/"},        {"C:", "C:/"},    // no drive letters here
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeFolder(c.in), c.out) << "input: " << c.in;
}

// The members are built anew for each test and give the variables three shapes: plain values, a
// chain that ends, and references that lead back to themselves.
class ExpandEnvVarsTest : public ::testing::Test {
 protected:
  ScopedEnv a_{"QLT_A", "alpha"};
  ScopedEnv unset_{"QLT_UNSET", nullptr};
  // Takes three rounds to resolve: "<%QLT_CHAIN2%>", then "<%QLT_A%!>", then "<alpha!>".
  ScopedEnv chain1_{"QLT_CHAIN1", "<%QLT_CHAIN2%>"};
  ScopedEnv chain2_{"QLT_CHAIN2", "%QLT_A%!"};
  ScopedEnv self_{"QLT_SELF", "x%QLT_SELF%"};
  ScopedEnv ping_{"QLT_PING", "%QLT_PONG%"};
  ScopedEnv pong_{"QLT_PONG", "%QLT_PING%"};
};

TEST_F(ExpandEnvVarsTest, ReplacesReferencesUntilNoneIsLeft) {
  // An unset variable is replaced by nothing. A pair of percent signs with no name between them is
  // not a reference, so in "%%QLT_A%" the first sign stays and the second one opens the name.
  const struct { const char* in; const char* out; } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%QLT_A%", "alpha"},
      {"[%QLT_A%/%QLT_A%]", "[alpha/alpha]"},
      {"%QLT_UNSET%/x", "/x"},
      {"50% off", "50% off"},
      {"a%%b", "a%%b"},
      {"%%QLT_A%", "%alpha"},
      {"100%", "100%"},
      {"%QLT_CHAIN1%", "<alpha!>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnvVars(c.in), c.out) << "input: " << c.in;
}

TEST_F(ExpandEnvVarsTest, SelfReferenceStopsAfterTheExpansionLimit) {
  // Each round puts one x in front and leaves the reference in place, so the number of x
  // characters equals the number of expansions done.
  EXPECT_EQ(ExpandEnvVars("%QLT_SELF%"), std::string(kMaxEnvExpansions, 'x') + "%QLT_SELF%");
  const std::string mutual = ExpandEnvVars("%QLT_PING%");
  // The two variables swap on every round, so whether the limit is odd or even decides which name
  // is left. Both are accepted, so the limit can change without breaking this test.
  EXPECT_TRUE(mutual == "%QLT_PING%" || mutual == "%QLT_PONG%") << mutual;
}

TEST(ResolveFolder, ResolvesSettingsAgainstTheBase) {
  ScopedEnv dir("QLT_DIR", "/var/tmp");
  ScopedEnv rel("QLT_REL", "rel");
  // Variables are expanded before the setting is judged absolute or relative, so "%QLT_DIR%/x"
  // becomes "/var/tmp/x/" and ignores the base, while "%QLT_REL%/x" is placed under it. In
  // "../shared" the ".." removes "app" from the base, which gives "/prog/shared/".
  const struct { const char* base; const char* setting; const char* out; } cases[] = {
      {"/prog/app/", "log", "/prog/app/log/"},
      {"/prog/app/", "LOG", "/prog/app/LOG/"},
      {"/prog/app/", "data/files", "/prog/app/data/files/"},
      {"/prog/app/", "", "/prog/app/"},
      {"/prog/app", "log", "/prog/app/log/"},
      {"/prog/app/", "/web", "/web/"},
      {"/prog/app/", "/web/", "/web/"},
      {"/prog/app/", "../shared", "/prog/shared/"},
      {"/prog/app/", "../../x", "/x/"},
      {"/prog/app/", "../../../x", "x/"},  // more ".." than pieces: relative
      {"/prog/app/", "sub/../y", "/prog/y/"},
      {"/prog/app/", "..", "/prog/"},
      {"/ prog /app/", "../s", "/prog/s/"},  // pieces are trimmed
      {"rel/app/", "../s", "rel/s/"},
      {"/prog/app/", "%QLT_DIR%/x", "/var/tmp/x/"},
      {"/prog/app/", "%QLT_REL%/x", "/prog/app/rel/x/"},
      {"/prog/app/", "%QLT_UNSET_NOT_THERE%x", "/prog/app/x/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveFolder(c.base, c.setting), c.out) << c.base << " + " << c.setting;
}

TEST(ResolveFileName, ResolvesTheFolderPartOnly) {
  // Only the part up to the last slash is resolved: "../etc/" becomes "/prog/etc/", and "q.ini" is
  // then put back unchanged.
  const struct { const char* setting; const char* out; } cases[] = {
      {"Setting.ini", "/prog/app/Setting.ini"},
      {"conf/Setting.ini", "/prog/app/conf/Setting.ini"},
      {"../etc/q.ini", "/prog/etc/q.ini"},
      {"/etc/q.ini", "/etc/q.ini"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveFileName("/prog/app/", c.setting), c.out) << c.setting;
}

TEST(FileNameParts, SplitsAtTheLastSlashAndDot) {
  // The folder part keeps its slash, so folder and name joined give the path again in each row. A
  // dot in a folder name is not an extension, but a leading dot in the file name is, which makes
  // ".bashrc" all extension.
  const struct { const char* path; const char* ext; const char* name; const char* dir; } cases[] = {
      {"/a/b.txt", ".txt", "b.txt", "/a/"},
      {"/a/b.tar.gz", ".gz", "b.tar.gz", "/a/"},
      {"/a.d/noext", "", "noext", "/a.d/"},
      {"/a/.bashrc", ".bashrc", ".bashrc", "/a/"},
      {"file.PDF", ".PDF", "file.PDF", ""},
      {"/a/", "", "", "/a/"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
    EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractFilePath(c.path), c.dir) << c.path;
  }
}

TEST(RemoveInvalidFileNameChars, RemovesTheNineCharactersOnly) {
  // Control characters, blanks and UTF-8 bytes stay; a name made up only of the nine characters
  // becomes empty, which a caller has to expect.
  const struct { std::string in, out; } cases[] = {
      {"ab:c?", "abc"},
      {"alpha", "alpha"},
      {"\"*/:<>?\\|", ""},
      {"a\tb \x01 \xC3\xA9.x", "a\tb \x01 \xC3\xA9.x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveInvalidFileNameChars(c.in), c.out) << c.in;
}

// The result tells whether the folder exists afterwards, not whether something was created, so a
// second call succeeds too. A plain file in the way gives false, whether it is the last piece or
// one before it.
TEST(ForceFolders, CreatesEveryMissingFolder) {
  TempDir tmp;
  EXPECT_TRUE(ForceFolders(tmp.Path() + "a/b/c"));
  EXPECT_TRUE(DirectoryExists(tmp.Path() + "a/b/c"));
  EXPECT_TRUE(ForceFolders(tmp.Path() + "a/b/c/"));  // all there already
  EXPECT_TRUE(ForceFolders(tmp.Path() + "x//y/"));
  EXPECT_TRUE(DirectoryExists(tmp.Path() + "x/y"));
  tmp.Touch("file");
  EXPECT_FALSE(ForceFolders(tmp.Path() + "file/sub"));
  EXPECT_FALSE(ForceFolders(tmp.Path() + "file"));
  EXPECT_FALSE(ForceFolders(""));
}

TEST(ExistenceChecks, TellFilesFromFolders) {
  TempDir tmp;
  tmp.Touch("f");
  tmp.MakeDir("d");
  ::symlink((tmp.Path() + "f").c_str(), (tmp.Path() + "link").c_str());
  // A symbolic link is judged by what it points to, so a link to a file counts as a file.
  const struct { std::string path; bool file, dir; } cases[] = {
      {tmp.Path() + "f", true, false},   {tmp.Path() + "d", false, true},
      {tmp.Path() + "link", true, false}, {tmp.Path() + "missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(c.path), c.file) << c.path;
    EXPECT_EQ(DirectoryExists(c.path), c.dir) << c.path;
  }
}

class ListFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a.txt", "b.JPG", "noext", "c.tar.gz", ".hidden", ".h.txt"}) tmp_.Touch(f);
    // A folder whose name fits "*.txt", there to show that folders are left out even when the mask
    // matches.
    tmp_.MakeDir("sub.txt");
  }
  TempDir tmp_;
};

TEST_F(ListFilesTest, MatchesFilesOfTheMask) {
  const std::string d = tmp_.Path();
  // "*.*" and "noext.*" also match a name without a dot, while names that begin with a dot are
  // left out. Case is ignored, so "?.jpg" finds b.JPG. Without the extension only the last one is
  // cut, turning c.tar.gz into c.tar. A path with no mask after the slash matches nothing.
  const struct {
    std::string mask;
    bool folder, ext;
    std::vector<std::string> want;
  } cases[] = {
      {d + "*.*", false, true, {"a.txt", "b.JPG", "c.tar.gz", "noext"}},
      {d + "*", false, false, {"a", "b", "c.tar", "noext"}},
      {d + "*.txt", true, true, {d + "a.txt"}},
      {d + "?.jpg", true, false, {d + "b"}},
      {d + "noext.*", false, true, {"noext"}},
      {d + "*.none", false, true, {}},
      {d, false, true, {}},
  };
  for (const auto& c : cases) {
    // The old entry must be gone afterwards, which shows that the list is replaced and not added
    // to.
    std::vector<std::string> list{"stale entry"};
    EXPECT_EQ(ListFiles(c.mask, &list, c.folder, c.ext), static_cast<int>(c.want.size())) << c.mask;
    EXPECT_EQ(Sorted(list), c.want) << c.mask;
  }
  // A null list is allowed and just returns the count.
  EXPECT_EQ(ListFiles(d + "*.*", nullptr, true, true), 4);
}

TEST_F(ListFilesTest, KeepsTheMaskFolderAsWritten) {
  // The same folder named relative to "/" comes back in that relative form.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(::chdir("/"), 0);
  // The path starts with a slash; dropping it and adding "./" names the same folder as seen from
  // the root.
  const std::string rel = "./" + tmp_.Path().substr(1);
  std::vector<std::string> list;
  EXPECT_EQ(ListFiles(rel + "a.*", &list, true, true), 1);
  EXPECT_EQ(list, std::vector<std::string>{rel + "a.txt"});
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  EXPECT_EQ(::chdir(cwd), 0);
  std::free(cwd);
}

TEST(ListFiles, FolderWithOnlySubFoldersOrMissingGivesZero) {
  TempDir tmp;
  tmp.MakeDir("one");
  tmp.MakeDir("two.d");
  std::vector<std::string> list{"x"};
  // "two.d" fits the mask but is a folder, so the count is zero and the old entry is removed. A
  // missing folder also gives zero rather than an error.
  EXPECT_EQ(ListFiles(tmp.Path() + "*.*", &list, true, true), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(ListFiles(tmp.Path() + "missing/*.*", &list, true, true), 0);
}

// The first block covers unset variables, which fall back to /tmp/. Its ScopedEnv objects end
// before the next pair is made. The values then set come once without and once with a trailing
// slash, and both results have exactly one.
TEST(SpecialFolders, ComeFromTheEnvironmentWithTrailingSlash) {
  TempDir tmp;
  {
    ScopedEnv data("QUILLORA_DATA_DIR", nullptr);
    ScopedEnv temp("TMPDIR", nullptr);
    EXPECT_EQ(GetCommonAppDataFolder(), "/tmp/");
    EXPECT_EQ(GetTempFolder(), "/tmp/");
  }
  ScopedEnv data("QUILLORA_DATA_DIR", (tmp.Path() + "data").c_str());
  ScopedEnv temp("TMPDIR", (tmp.Path() + "t/").c_str());
  EXPECT_EQ(GetCommonAppDataFolder(), tmp.Path() + "data/");
  EXPECT_FALSE(DirectoryExists(tmp.Path() + "data"));  // not created
  EXPECT_EQ(GetTempFolder(), tmp.Path() + "t/");
}

// Here the folder is created when it is asked for. Below a plain file that cannot succeed, and the
// failure shows as an empty string, not as an exception.
TEST(SpecialFolders, CommonFilesFolderIsCreatedOrEmpty) {
  TempDir tmp;
  {
    ScopedEnv share("QUILLORA_SHARE_DIR", (tmp.Path() + "s/hare").c_str());
    EXPECT_EQ(GetCommonFilesFolder(), tmp.Path() + "s/hare/");
    EXPECT_TRUE(DirectoryExists(tmp.Path() + "s/hare"));
  }
  tmp.Touch("file");
  ScopedEnv share("QUILLORA_SHARE_DIR", (tmp.Path() + "file/x").c_str());
  EXPECT_EQ(GetCommonFilesFolder(), "");
}

TEST(GetWindowsUserName, IsTheLoginNameOfTheEffectiveUser) {
  // The id command gives the expected name independently of the function under test. The default
  // passed below must not be returned as long as the user has a login name.
  FILE* p = ::popen("id -un", "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  // fgets keeps the line feed, which has to be removed before the comparison.
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  std::string expected = buf;
  while (!expected.empty() && (expected.back() == '\n')) expected.pop_back();
  EXPECT_EQ(GetWindowsUserName("nobody-default"), expected);
}

TEST(FileTime, RoundsDownToEvenSeconds) {
  TempDir tmp;
  tmp.Touch("f");
  // The fraction is dropped first and then an odd second: 1700000001.7 becomes 1700000000, while
  // 1700000002.999999999 keeps its even second and becomes 1700000002.
  const struct { time_t sec; long nsec; long long want; } cases[] = {
      {1700000001, 700000000, 1700000000},
      {1700000002, 999999999, 1700000002},
      {1700000000, 0, 1700000000},
  };
  for (const auto& c : cases) {
    // utimensat takes the access time and then the modification time; both get the same value.
    const timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.Path() + "f").c_str(), times, 0), 0);
    const auto t = FileTime(tmp.Path() + "f");
    ASSERT_TRUE(t.has_value());
    // Comparing in nanoseconds also catches a fraction of a second left in the result.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
              c.want * 1000000000LL)
        << c.sec;
  }
  EXPECT_FALSE(FileTime(tmp.Path() + "missing").has_value());
}

}  // namespace
