// Whole-file writes: permissions from the start, no left-overs, and a failed
// write that leaves the old content.
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFile, WritesWithTheModeAndLeavesNothingElse) {
  TTempDir dir;
  for (mode_t mode : {mode_t(0600), mode_t(0644)}) {
    const std::string file = dir.Path() + "f" + std::to_string(mode);
    WriteFileAtomically(file, "first", mode);
    WriteFileAtomically(file, std::string("second\0bytes", 12), mode);
    EXPECT_EQ(ReadWholeFile(file), std::string("second\0bytes", 12));
    EXPECT_EQ(ModeOf(file), mode);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 2);
}

TEST(AtomicFile, AFailedWriteNamesTheFileAndKeepsTheOldContent) {
  TTempDir dir;
  const std::string file = dir.Write("keep", "old");
  // A folder in the target's place: the rename fails after the temp file was written.
  fs::create_directory(dir.Path() + "busy");
  dir.Write("busy/inside", "x");
  struct Case {
    std::string target;
  } cases[] = {{dir.Path() + "missing/file"}, {dir.Path() + "busy"}};
  for (const auto& c : cases) {
    try {
      WriteFileAtomically(c.target, "new", 0644);
      ADD_FAILURE() << c.target;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.target), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ReadWholeFile(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 2);  // keep, busy
  EXPECT_THROW(ReadWholeFile(dir.Path() + "absent"), std::runtime_error);
}
}  // namespace
