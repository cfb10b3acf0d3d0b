// RunProgram with real child processes: arguments, input, both outputs, exit
// status, replaced environment and a program that cannot be started.
#include <gtest/gtest.h>

#include "platform/RunProgram.h"

namespace {
TEST(RunProgram, PassesArgumentsAndInputAndKeepsTheOutputsApart) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    int exitCode;
    std::string out, err;
  } cases[] = {
      // An argument with blanks and shell characters arrives as one word, unexpanded.
      {"arguments", {"printf", "%s|", "a b", "$HOME", ";ls"}, "", 0, "a b|$HOME|;ls|", ""},
      {"input", {"cat"}, "line one\nline two\n", 0, "line one\nline two\n", ""},
      {"stderr and status", {"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
      {"killed", {"sh", "-c", "kill -9 $$"}, "", 128 + 9, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TProgramResult r = RunProgram(c.argv, c.input);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_EQ(r.Out, c.out);
    EXPECT_EQ(r.Err, c.err);
  }
}

TEST(RunProgram, LargeInputAndOutputDoNotDeadlock) {
  const std::string big(4 << 20, 'x');
  const TProgramResult r = RunProgram({"sh", "-c", "cat; cat /dev/null >&2"}, big);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out.size(), big.size());
}

TEST(RunProgram, AChildThatStopsReadingEndsTheInput) {
  const TProgramResult r = RunProgram({"head", "-c", "3"}, std::string(1 << 20, 'y'));
  EXPECT_EQ(r.Out, "yyy");
}

TEST(RunProgram, EnvironmentIsReplacedWhenGiven) {
  const TProgramResult r =
      RunProgram({"/usr/bin/env"}, "", std::vector<std::string>{"ONLY=this"});
  EXPECT_EQ(r.Out, "ONLY=this\n");
  const auto with = EnvironmentWith({"HOME=/somewhere"});
  EXPECT_EQ(RunProgram({"sh", "-c", "echo $HOME"}, "", with).Out, "/somewhere\n");
  EXPECT_EQ(std::count_if(with.begin(), with.end(), [](const std::string& e) { return e.rfind("HOME=", 0) == 0; }), 1);
}

TEST(RunProgram, AMissingProgramThrowsNamingIt) {
  try {
    RunProgram({"/nonexistent/tool"});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/tool"), std::string::npos) << e.what();
  }
}
}  // namespace
