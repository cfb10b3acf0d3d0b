// Which folders count as trusted for an account, in real folders with real
// owners: another account's folders and links (made as nobody, uid 65534),
// folders others may change, and the private folder's fallbacks.
#include "platform/SharedFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// Sets an environment variable for the scope; null unsets it.
class TEnv {
 public:
  // Copies the old value, since the pointer from getenv may not survive the setenv that follows.
  // The name is kept as a pointer and must outlive the object; the callers pass literals.
  TEnv(const char* name, const std::optional<std::string>& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~TEnv() {
    if (FOld) ::setenv(FName, FOld->c_str(), 1);
    else ::unsetenv(FName);
  }

 private:
  const char* FName;
  // Empty means that the variable was not set, which the destructor restores by unsetting it. That
  // is not the same as a variable set to "".
  std::optional<std::string> FOld;
};

// The mode is set by chmod because create_directories is subject to the umask. Mode and owner go
// to the last folder of the path only; parents made on the way keep the defaults. An existing
// folder is changed in place.
void Folder(const std::string& path, mode_t mode, uid_t owner = ::geteuid()) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// lchown changes the owner of the link itself; chown would follow it and give away the target.
void Link(const std::string& target, const std::string& link, uid_t owner = ::geteuid()) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

// Keeps the sticky bit in the result, so 01777 and 0777 differ. A missing path gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another account";
  }
  // The tests append names directly to its path, so they rely on a final slash there.
  TTempDir Dir;
};

TEST_F(SharedFolder, TrustedOnlyWhenNoOtherAccountCanChangeTheWay) {
  const std::string d = Dir.Path();
  // The cases pile up in one folder with no cleaning between them, so a new case needs names that
  // no earlier one has used.
  struct TCase {
    const char* Name;
    std::function<void()> Make;
    std::string Path;
    uid_t Owner;
    const char* Why;  // "" when trusted
  } cases[] = {
      {"own folder", [&] { Folder(d + "own", 0755); }, d + "own", ::geteuid(), ""},
      {"sticky folder everyone writes", [&] { Folder(d + "sticky", 01777); }, d + "sticky/", ::geteuid(), ""},
      {"a way through .. and .", [&] { Folder(d + "x/y", 0755); }, d + "x/y/.././y/.", ::geteuid(), ""},
      {"not sticky, others write", [&] { Folder(d + "open", 0777); }, d + "open",
       ::geteuid(), "open/ may be changed by other accounts (mode 0777, not sticky)"},
      {"not sticky, the group writes", [&] { Folder(d + "group", 0775); }, d + "group",
       ::geteuid(), "group/ may be changed by other accounts (mode 0775, not sticky)"},
      {"another account's folder", [&] { Folder(d + "theirs", 01777, kNobody); }, d + "theirs",
       ::geteuid(), "theirs/ belongs to another account (uid 65534, nobody)"},
      {"another account's folder further in",
       [&] {
         // The first and the last folder are ours and only the middle one is not. The refusal
         // shows that every step of the way is checked, since the owner of the middle one could
         // swap what lies below it.
         Folder(d + "mine", 01777);
         Folder(d + "mine/theirs", 0755, kNobody);
         Folder(d + "mine/theirs/deeper", 0755);
       },
       d + "mine/theirs/deeper", ::geteuid(), "mine/theirs/ belongs to another account"},
      {"the same folder, for that account", [&] { Folder(d + "nobodys", 0755, kNobody); },
       d + "nobodys", kNobody, ""},
      {"our own link", [&] { Folder(d + "target", 0755), Link(d + "target", d + "ours"); },
       d + "ours", ::geteuid(), ""},
      {"a relative link of ours", [&] { Folder(d + "rel/target", 0755), Link("target", d + "rel/to"); },
       d + "rel/to", ::geteuid(), ""},
      {"another account's link in a sticky folder",
       [&] {
         // A sticky folder lets anyone add entries, so it passes by itself, but a link in it can
         // come from anybody. Here the target is our own folder, and the owner of the link alone
         // decides.
         Folder(d + "tmp", 01777);
         Folder(d + "elsewhere", 0755);
         Link(d + "elsewhere", d + "tmp/planted", kNobody);
       },
       d + "tmp/planted", ::geteuid(), "tmp/planted is a link made by another account (uid 65534, nobody)"},
      {"a link loop", [&] { Link(d + "loop2", d + "loop1"), Link(d + "loop1", d + "loop2"); },
       d + "loop1", ::geteuid(), "is a link that leads nowhere"},
      {"a file", [&] { Dir.Write("file", "x"); }, d + "file", ::geteuid(), "file/ cannot be opened: Not a directory"},
      {"missing", [] {}, d + "missing", ::geteuid(), "missing/ cannot be opened: No such file or directory"},
      {"relative path", [] {}, "relative/path", ::geteuid(), "\"relative/path\" is not an absolute path"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make();
    std::string why = "unchanged";
    const TFd fd = OpenTrustedFolder(c.Path, c.Owner, &why);
    // The empty text needs a branch of its own: find("") succeeds in any string, so the check
    // below would prove nothing for it.
    if (*c.Why == 0) {
      EXPECT_TRUE(fd) << why;
    } else {
      EXPECT_FALSE(fd);
      EXPECT_NE(why.find(c.Why), std::string::npos) << why;
    }
  }
}

TEST_F(SharedFolder, MakeFolderGivesItsModeAndRefusesWhatIsNotOurs) {
  const std::string d = Dir.Path();
  const TFd base = OpenTrustedFolder(d, ::geteuid());
  ASSERT_TRUE(base);
  // Under this mask a plain mkdir would turn 01777 into 01700 and 0755 into 0700, so the modes
  // expected below come out only if MakeFolder sets them itself.
  const mode_t oldMask = ::umask(077);
  struct TCase {
    const char* Name;
    std::function<void()> Make;
    TFolderRule Rule;
    // For the own and private rules an existing folder of ours is narrowed to the rule's mode,
    // 0777 to 0755 or 0755 to 0700. A shared folder of root keeps the mode it has, so that case
    // expects 0755 and not 01777.
    mode_t Mode;      // afterwards; 0 when refused
    const char* Why;  // part of the refusal
  } cases[] = {
      {"new shared folder, umask undone", [] {}, kSharedFolder, 01777, ""},
      {"new own folder", [] {}, kOwnFolder, 0755, ""},
      {"new private folder", [] {}, kPrivateFolder, 0700, ""},
      {"existing shared folder of root kept as it is", [&] { Folder(d + "c", 0755, 0); }, kSharedFolder, 0755, ""},
      {"own folder others could change is closed", [&] { Folder(d + "c", 0777); }, kOwnFolder, 0755, ""},
      {"private folder others could read is closed", [&] { Folder(d + "c", 0755); }, kPrivateFolder, 0700, ""},
      {"another account's shared folder", [&] { Folder(d + "c", 01777, kNobody); }, kSharedFolder, 0,
       "belongs to another account (uid 65534, nobody)"},
      {"another account's own folder", [&] { Folder(d + "c", 0755, kNobody); }, kOwnFolder, 0,
       "belongs to another account"},
      {"a link in its place", [&] { Folder(d + "t", 0755), Link(d + "t", d + "c"); }, kSharedFolder, 0,
       "c is not a folder but a link or a file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // All cases use the name "c", so it must be gone before Make runs. If it is a link, only the
    // link is deleted.
    fs::remove_all(d + "c");
    c.Make();
    std::string why;
    const TFd made = MakeFolder(base.Get(), d, "c", c.Rule, &why);
    if (c.Mode != 0) {
      EXPECT_TRUE(made) << why;
      EXPECT_EQ(ModeOf(d + "c"), c.Mode);
    } else {
      EXPECT_FALSE(made);
      EXPECT_NE(why.find(c.Why), std::string::npos) << why;
    }
  }
  ::umask(oldMask);
}

TEST_F(SharedFolder, PrivateFolderPassesOverPlacesOthersMadeOrMayEnter) {
  const std::string d = Dir.Path();
  const std::string uid = std::to_string(::geteuid());
  // Made once, outside the loop: the cases remove their own entry in it but leave the folder.
  Folder(d + "tmp", 01777);
  // The places are tried in a fixed order: the runtime folder, the temporary folder with the uid
  // in the name, then the cache folder. Each case spoils one or more of the first places and
  // expects the next that is left.
  struct TCase {
    const char* Name;
    std::function<void()> Make;
    std::optional<std::string> Runtime;
    std::string Expected;
    std::string Note;  // part of the notes; "" for none
  } cases[] = {
      {"the runtime folder", [&] { Folder(d + "run", 0700); }, d + "run", d + "run/quillora-http/", ""},
      {"no runtime folder: the temporary folder", [] {}, std::nullopt, d + "tmp/quillora-http-" + uid + "/", ""},
      {"a runtime folder others may read", [&] { Folder(d + "run", 0755); }, d + "run",
       d + "tmp/quillora-http-" + uid + "/", "is not this account's private folder"},
      {"a runtime folder of another account", [&] { Folder(d + "run", 0700, kNobody); }, d + "run",
       d + "tmp/quillora-http-" + uid + "/", "belongs to another account"},
      {"the temporary place taken by another account",
       [&] { Folder(d + "tmp/quillora-http-" + uid, 0777, kNobody); }, std::nullopt,
       d + "cache/quillora-http/", "tmp/quillora-http-" + uid + "/ belongs to another account"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Also removes what PrivateFolder made in the case before, which would otherwise be found
    // again and hide whether it can create the folder.
    fs::remove_all(d + "run");
    fs::remove_all(d + "tmp/quillora-http-" + uid);
    fs::remove_all(d + "cache");
    c.Make();
    // The three variables hold for one round and are put back at its end, so no case sees the
    // runtime folder of another.
    const TEnv runtime("XDG_RUNTIME_DIR", c.Runtime);
    const TEnv temp("TMPDIR", d + "tmp");
    const TEnv cache("XDG_CACHE_HOME", d + "cache");
    std::string notes;
    EXPECT_EQ(PrivateFolder(&notes), c.Expected);
    // The folder must exist by now, closed to other accounts, whichever place it was made in.
    EXPECT_EQ(ModeOf(c.Expected), 0700u);
    // An unset variable is passed over without a note; a place that was tried and refused leaves
    // one.
    if (c.Note.empty()) EXPECT_EQ(notes, "");
    else EXPECT_NE(notes.find(c.Note), std::string::npos) << notes;
  }
  // Nowhere to go: no private folder at all.
  Folder(d + "cache", 0755, kNobody);
  // This builds on what the last case left behind: the temporary place still belongs to nobody,
  // and the cache folder has just been given away too. With no runtime folder set, all three
  // places are closed. A case added after the last one would remove that first obstacle.
  const TEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const TEnv temp("TMPDIR", d + "tmp");
  const TEnv cache("XDG_CACHE_HOME", d + "cache");
  std::string notes;
  // The empty result means that there is no folder, so a caller must check for it before appending
  // a name; "" + "sessions/" would be a relative path.
  EXPECT_EQ(PrivateFolder(&notes), "");
  EXPECT_NE(notes.find("cache/ belongs to another account"), std::string::npos) << notes;
}

}  // namespace
