/*
 * Checks how session files are named, written, held, read and removed, on real files in a
 * temporary folder. The name, text and port tests call plain functions; the others use a fixture
 * that gives each test an empty folder and one path in it. A session counts as running while the
 * object from CreateSessionFile lives, so the tests compare ReadSharedFile, which answers with the
 * text of a held file, with Content, which reads the bytes whether held or not. Forked processes
 * act as a crashed holder and a busy reader, and the last test needs root to play a second
 * account.
 */
#include "platform/SessionFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

const char kText[] = "http=8080\r\nhttps=8443\r\n";

class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable string and
    // not a literal.
    std::string tmpl = "/tmp/ql_session_XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/alpha.ini";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Reads without looking at any lock, so it shows stale files too. A missing file also gives "",
  // which is why tests that care about the difference ask Exists as well.
  std::string Content(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // lstat looks at the name itself, so a link counts as existing even when its target is gone.
  bool Exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string dir_, path_;
};

// A process that holds a session file until it is killed.
class HolderProcess {
 public:
  // Returns once the child has tried to create the file, since the read on the pipe blocks until
  // its answer byte arrives. If fork fails, pid_ is -1, the read meets the end of the pipe and
  // Created() stays false.
  HolderProcess(const std::string& path, const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto file = CreateSessionFile(path, text);
      const char ok = file ? '1' : '0';
      (void)::write(fds[1], &ok, 1);
      // The child must not leave this loop: it would run the destructor of its file and then carry
      // on with the parent's test. pause returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now, so a child that dies early ends the read
    // with 0 bytes instead of blocking it for good.
    char ok = '0';
    created_ = ::read(fds[0], &ok, 1) == 1 && ok == '1';
    ::close(fds[0]);
  }
  ~HolderProcess() { Kill(); }
  bool Created() const { return created_; }
  // Ends the holder abnormally, as a crash would: no destructor runs.
  void Kill() {
    // Makes a second call harmless, as when the destructor follows an explicit Kill. It also keeps
    // -1 away from kill, which would signal every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool created_ = false;
};

TEST(SessionFileName, DropsTheInvalidCharacters) {
  // Characters are dropped, not replaced, so an id made of nothing else leaves the bare ".ini".
  // Space, tab and the two UTF-8 bytes of the last case stay.
  const struct { std::string id, name; } cases[] = {
      {"ab:c?", "abc.ini"}, {"alpha", "alpha.ini"}, {"a/b\\c", "abc.ini"},
      {"\"*<>|", ".ini"},   {"s 1\t\xC3\xA9", "s 1\t\xC3\xA9.ini"},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionFileName(c.id), c.name) << c.id;
}

TEST(SessionFileText, AnnouncesBothPortsWithCrLf) {
  EXPECT_EQ(SessionFileText(8080, 8443), "http=8080\r\nhttps=8443\r\n");
  EXPECT_EQ(SessionFileText(80, 80), "http=80\r\nhttps=80\r\n");
}

TEST(SessionFilePort, TakesTheFirstLineOfTheProtocol) {
  // 0 stands for "no port": no line of that name, no value, or a value that is no number.
  // Hexadecimal is read too, so 0x50 gives 5 * 16 = 80. The name must match whole, apart from
  // case: "httpx=5" is no answer for "http".
  const struct { std::string text, protocol; int32_t want; } cases[] = {
      {kText, "http", 8080},
      {kText, "https", 8443},
      {kText, "HTTPS", 8443},
      {"https=8443\nhttp=8080\n", "http", 8080},  // LF only, any order
      {"http=1\rhttps=2", "https", 2},            // CR only, no final line end
      {"http=1\r\nhttp=2\r\n", "http", 1},        // first line wins
      {"http=0x50\r\n", "http", 80},
      {"http=abc\r\nhttps=1\r\n", "http", 0},
      {"http =8080\r\n", "http", 0},  // the name is taken as written
      {"http=\r\n", "http", 0},
      {"", "http", 0},
      {"httpx=5\r\nhttp\r\n", "http", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SessionFilePort(c.text, c.protocol), c.want) << c.protocol << " in " << c.text;
}

TEST_F(SessionFilesTest, FileExistsExactlyWhileHeld) {
  // With this mask a plain create with 0644 would end as 0600, so the mode check below shows that
  // the file gets its mode whatever the mask. The mask belongs to the whole process and is put
  // back afterwards.
  const mode_t oldMask = ::umask(077);
  {
    auto file = CreateSessionFile(path_, kText);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Path(), path_);
    EXPECT_EQ(Content(path_), kText);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadSharedFile(path_), kText);
    // A second creator meets the lock, and the holder's text stays.
    EXPECT_EQ(CreateSessionFile(path_, "http=1\r\nhttps=1\r\n"), nullptr);
    EXPECT_EQ(ReadSharedFile(path_), kText);
  }
  ::umask(oldMask);
  // The end of the block destroyed the object, and that removes the file as well as releasing it.
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(ReadSharedFile(path_), "");
  // The id is free again.
  EXPECT_NE(CreateSessionFile(path_, kText), nullptr);
}

TEST_F(SessionFilesTest, HolderInAnotherProcess) {
  HolderProcess holder(path_, kText);
  ASSERT_TRUE(holder.Created());
  EXPECT_EQ(CreateSessionFile(path_, "other"), nullptr);
  EXPECT_EQ(ReadSharedFile(path_), kText);

  // Kill also waits for the child, so its descriptors are closed and its lock is gone before the
  // checks below run.
  holder.Kill();
  // Left behind by a crash: still there, but nobody holds it.
  EXPECT_TRUE(Exists(path_));
  EXPECT_EQ(ReadSharedFile(path_), "");
  // The new text has 17 bytes and the one left behind has 23, so a file that was not cut first
  // would show 6 old bytes at the end.
  auto file = CreateSessionFile(path_, "http=1\r\nhttps=2\r\n");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadSharedFile(path_), "http=1\r\nhttps=2\r\n");
}

TEST_F(SessionFilesTest, StaleFileIsReplacedWhole) {
  // The temporary stream closes at the end of the statement, so all 100000 bytes are in the file
  // before it is read. They outnumber the 23 bytes of kText, and any remainder would show in
  // Content.
  std::ofstream(path_, std::ios::binary) << std::string(100000, 'o');
  EXPECT_EQ(ReadSharedFile(path_), "");
  auto file = CreateSessionFile(path_, kText);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Content(path_), kText);
}

TEST_F(SessionFilesTest, ReaderGetsLargeContentWhole) {
  const std::string big(100000, 'b');  // several read blocks
  auto file = CreateSessionFile(path_, big);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadSharedFile(path_), big);
}

TEST_F(SessionFilesTest, EmptyTextGivesAnEmptyHeldFile) {
  // ReadSharedFile could not tell this file from a stale one, as both give "". The refusal of the
  // second creator is what shows that it is held.
  auto file = CreateSessionFile(path_, "");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(Exists(path_));
  EXPECT_EQ(Content(path_), "");
  EXPECT_EQ(CreateSessionFile(path_, ""), nullptr);
}

TEST_F(SessionFilesTest, FailuresGiveNull) {
  // A planted link is not followed and its target stays untouched.
  const std::string target = dir_ + "/victim";
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(CreateSessionFile(path_, kText), nullptr);
  EXPECT_EQ(Content(target), "keep");
  EXPECT_EQ(CreateSessionFile(dir_ + "/missing/x.ini", kText), nullptr);
  EXPECT_EQ(ReadSharedFile(dir_ + "/missing/x.ini"), "");
}

TEST_F(SessionFilesTest, BusyReaderDoesNotMakeTheFileLookInUse) {
  // Readers probe a stale file with a brief shared lock; a creator must not
  // take that probe for a running instance.
  std::ofstream(path_) << "old";
  const pid_t reader = ::fork();
  if (reader == 0) {
    // The child probes without pause and stays here until it is killed, so it never returns into
    // the test runner it was copied from.
    for (;;) (void)ReadSharedFile(path_);
  }
  int failures = 0;
  // Each round ends the file of the round before, then writes a stale one for the creator to take
  // over while the reader may be probing it. Failures are counted, not asserted, because leaving
  // the test early would leave the reader running.
  for (int round = 0; round < 300; ++round) {
    std::ofstream(path_) << "stale";
    auto file = CreateSessionFile(path_, kText);
    if (!file) ++failures;
  }
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  EXPECT_EQ(failures, 0);
}

TEST_F(SessionFilesTest, HolderLeavesAReplacedFileAlone) {
  auto file = CreateSessionFile(path_, kText);
  ASSERT_NE(file, nullptr);
  // The holder keeps its open file, which now has no name; the file written next has the same path
  // but is another one. Removing by path alone on release would delete it.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  std::ofstream(path_) << "someone else's";
  file.reset();
  EXPECT_EQ(Content(path_), "someone else's");
}

TEST(SessionFolders, SharedThenTheAccountsOwnBesideItThenPrivate) {
  // For another account there are two places, as its private folder is not ours to name; for our
  // own account the private one comes third. The account's folder takes its name from the parent,
  // so "/data/Quillora/qlhttp" leads to "/data/Quillora-<uid>/", with or without a final slash.
  EXPECT_EQ(SessionFolders("/tmp/Quillora/qlhttp/", ::geteuid() + 1),
            (std::vector<std::string>{"/tmp/Quillora/qlhttp/",
                                      "/tmp/Quillora-" + std::to_string(::geteuid() + 1) + "/"}));
  const auto own = SessionFolders("/data/Quillora/qlhttp", ::geteuid());
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[1], "/data/Quillora-" + std::to_string(::geteuid()) + "/");
  EXPECT_EQ(own[2], PrivateFolder() + "sessions/");
}

// What another account (nobody, uid 65534) can put in the shared folder
// before us: a file under our name, a link, a hard link to one of our files,
// the folder itself. None of it is written to or read as ours; the instance
// writes into its own folder instead.
TEST_F(SessionFilesTest, AnotherAccountsPlantsAreNeitherTakenNorRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another account";
  constexpr uid_t kNobody = 65534;
  namespace fs = std::filesystem;
  const std::string shared = dir_ + "/Quillora/qlhttp/", own = dir_ + "/Quillora-0/";
  const std::string victim = dir_ + "/victim/";
  const std::vector<std::string> folders{shared, own};
  // Sets mode and owner on a folder that exists already too, so a plant can hand a finished folder
  // to another account.
  auto folder = [](const std::string& path, uid_t owner) {
    fs::create_directories(path);
    ::chmod(path.c_str(), 01777);
    ::chown(path.c_str(), owner, owner);
  };
  struct TCase {
    const char* Name;
    std::function<void()> Plant;
    const char* Note;
    bool Created;  // in the own folder
  } cases[] = {
      {"another account's file under the name",
       [&] {
         std::ofstream(shared + "alpha.ini") << "http=1\r\n";
         ::chown((shared + "alpha.ini").c_str(), kNobody, kNobody);
       },
       "alpha.ini belongs to another account (uid 65534, nobody)", true},
      {"a link under the name", [&] { ::symlink((victim + "alpha.ini").c_str(), (shared + "alpha.ini").c_str()); },
       "alpha.ini is a link", true},
      {"a hard link to one of our files", [&] { ::link((victim + "alpha.ini").c_str(), (shared + "alpha.ini").c_str()); },
       "alpha.ini is also a file elsewhere (hard link)", true},
      {"the folder made by another account", [&] { folder(shared, kNobody); },
       "qlhttp/ belongs to another account (uid 65534, nobody)", true},
      {"the folder a link of another account",
       [&] {
         // The folder is still empty here, so a plain remove works. The link's name is given
         // without the final slash, which would make the calls go to the folder behind it.
         fs::remove(shared);
         ::symlink(victim.c_str(), shared.substr(0, shared.size() - 1).c_str());
         ::lchown(shared.substr(0, shared.size() - 1).c_str(), kNobody, kNobody);
       },
       "qlhttp is a link made by another account", true},
      {"both folders made by another account",
       [&] {
         folder(shared, kNobody);
         folder(own, kNobody);
       },
       "Quillora-0/ belongs to another account", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from the same layout. remove_all deletes a planted link itself and not what
    // it points to.
    fs::remove_all(dir_ + "/Quillora");
    fs::remove_all(own);
    fs::remove_all(victim);
    folder(shared, 0);
    fs::create_directories(victim);
    std::ofstream(victim + "alpha.ini") << "precious";
    c.Plant();
    // Whoever holds a lock on the plant, it is not ours.
    const int plant = ::open((shared + "alpha.ini").c_str(), O_RDONLY);
    // With the plant locked it looks like a running session, so a reader that went by the lock
    // alone would accept it.
    if (plant >= 0) ::flock(plant, LOCK_EX);
    const std::string before = Content(shared + "alpha.ini");

    std::string notes;
    // Starts with a value that the first call is not expected to leave, so None or NoPlace below
    // must have been set by it.
    TSessionRefusal refusal = TSessionRefusal::InUse;
    auto file = CreateSessionFile(folders, "alpha.ini", kText, &notes, &refusal);
    EXPECT_NE(notes.find(c.Note), std::string::npos) << notes;
    EXPECT_EQ(Content(victim + "alpha.ini"), "precious");
    EXPECT_EQ(Content(shared + "alpha.ini"), before);
    if (c.Created) {
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->Path(), own + "alpha.ini");
      EXPECT_EQ(refusal, TSessionRefusal::None);
      EXPECT_EQ(ReadSessionFile(folders, "alpha.ini", ::geteuid()), kText);
      // The same name asked for again, with the first one running: in use.
      EXPECT_EQ(CreateSessionFile(folders, "alpha.ini", kText, nullptr, &refusal), nullptr);
      EXPECT_EQ(refusal, TSessionRefusal::InUse);
    } else {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(refusal, TSessionRefusal::NoPlace);
      EXPECT_EQ(ReadSessionFile(folders, "alpha.ini", ::geteuid()), "");
    }
    // A reader that looks for the other account's instance gets only a file
    // of that account.
    const bool theirs = std::string(c.Name) == "another account's file under the name";
    // Asked for nobody's session, the reader may answer in the first case only: there the file
    // belongs to nobody and is locked. In the others no file of that account exists.
    EXPECT_EQ(ReadSessionFile(folders, "alpha.ini", kNobody), theirs ? "http=1\r\n" : "");
    // Releasing comes before the last look at the victim, as the removal must not reach it through
    // a link either.
    file.reset();
    EXPECT_EQ(Content(victim + "alpha.ini"), "precious");
    if (plant >= 0) ::close(plant);
  }
}

}  // namespace
