/*
 * Runs the current gtest test a second time inside a new network namespace. The environment
 * variable tells the two runs apart: the child finds it and returns true at once, while the parent
 * starts the child, checks its result and returns false.
 */
#include "support/PrivateNetwork.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "support/PdfFixtures.h"

namespace {
constexpr const char* kInsideVariable = "QL_TEST_PRIVATE_NETWORK";
}  // namespace

bool InPrivateNetwork(const std::vector<std::string>& addresses) {
  if (std::getenv(kInsideVariable)) return true;
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    ADD_FAILURE() << "the test program cannot be found";
    return false;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string setup = "ip link set lo up";
  for (const auto& a : addresses)
    setup += " && ip addr add " + a + " dev lo" + (a.find(':') != std::string::npos ? " nodad" : "");
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const TRun run = Shell("unshare --net sh -c '" + setup + " && exec env " + kInsideVariable + "=1 " +
                         std::string(exe, std::size_t(n)) + " --gtest_filter=" + filter + "'");
  EXPECT_EQ(run.Status, 0) << run.Output;
  // A filter that matches no test also exits with 0, so the summary line is needed to show that
  // the one test ran and passed.
  EXPECT_NE(run.Output.find("[  PASSED  ] 1 test"), std::string::npos) << run.Output;
  return false;
}
