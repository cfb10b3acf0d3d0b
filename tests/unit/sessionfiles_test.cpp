/*
 * Checks the life of a session file: CreateSessionFile makes and holds it, ReadSharedFile returns
 * its text while a holder lives, and releasing the holder removes it. The fixture gives each test
 * its own temporary directory, and HolderProcess puts a holder in a forked child that can be
 * killed without any cleanup. ReadSharedFile gives an empty string for a file nobody holds, so the
 * tests use Content for the raw bytes and Exists for the directory entry. The table tests for
 * names, text and ports touch no files.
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
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char kText[] = "http=8080\r\nhttps=8443\r\n";

class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/ql_session_XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer and not a literal.
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/alpha.ini";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Content(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& path) const {
    // lstat does not follow links, so a symbolic link counts as present even when its target is
    // gone.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string dir_, path_;
};

// A process that holds a session file until it is killed.
class HolderProcess {
 public:
  // The child creates the file and reports the result as one byte through the pipe. The parent
  // blocks in read until that byte comes, so a test that sees Created() knows the file is already
  // held.
  HolderProcess(const std::string& path, const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto file = CreateSessionFile(path, text);
      const char ok = file ? '1' : '0';
      (void)::write(fds[1], &ok, 1);
      // The child stays here until it is killed; returning would let it run the rest of the test
      // as a second copy and release the file.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char ok = '0';
    // If the child dies before writing, read returns 0, because the parent has closed its own
    // write end, and created_ stays false.
    created_ = ::read(fds[0], &ok, 1) == 1 && ok == '1';
    ::close(fds[0]);
  }
  ~HolderProcess() { Kill(); }
  bool Created() const { return created_; }
  // Ends the holder abnormally, as a crash would: no destructor runs.
  void Kill() {
    // pid_ is not positive before a fork, after a failed one and after an earlier Kill. The guard
    // matters because kill with -1 would signal every process the user may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool created_ = false;
};

// Blanks, tabs and non-ASCII bytes are kept; an id made only of invalid characters leaves just
// ".ini".
TEST(SessionFileName, DropsTheInvalidCharacters) {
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

// The result 0 stands for no usable port. Protocol names match in any case, and a 0x prefix is
// read as hexadecimal: 0x50 is 5 * 16 = 80.
TEST(SessionFilePort, TakesTheFirstLineOfTheProtocol) {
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
  // With this mask a plain open asking for 0644 would end up as 0600, so the mode check below
  // proves that other users can read the file whatever the creator's mask.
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

  holder.Kill();
  // Left behind by a crash: still there, but nobody holds it.
  EXPECT_TRUE(Exists(path_));
  EXPECT_EQ(ReadSharedFile(path_), "");
  auto file = CreateSessionFile(path_, "http=1\r\nhttps=2\r\n");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadSharedFile(path_), "http=1\r\nhttps=2\r\n");
}

TEST_F(SessionFilesTest, StaleFileIsReplacedWhole) {
  // The old 100000 bytes are far longer than the 23 of kText; without truncation 99977 of them
  // would follow the new text.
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
  auto file = CreateSessionFile(path_, "");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(Exists(path_));
  EXPECT_EQ(Content(path_), "");
  // Being held, not having content, is what refuses a second creator.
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
    // The child never leaves this loop, so it cannot go on into the test's own code.
    for (;;) (void)ReadSharedFile(path_);
  }
  // Failures are counted and checked after the loop; a fatal assertion inside it would return
  // early and leave the reader running.
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    // The file object of the round before has removed the file at the end of its scope, so each
    // round needs a new stale one.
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
  // The path now names a different file from the one held, so releasing must not delete by path
  // alone.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  std::ofstream(path_) << "someone else's";
  file.reset();
  EXPECT_EQ(Content(path_), "someone else's");
}

}  // namespace
