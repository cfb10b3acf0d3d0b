// Request values both extension runners hand to their programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "runners/RunnerUtils.h"

using namespace qlrun;

namespace {

// Checks the helpers that turn a request into values for a program: path clean-up, the cut after
// an extension, joined parameters, header lookup and host names. Each test calls a helper directly
// and compares its result, mostly from a small table, with the input printed on failure.
TEST(ExpandFileName, MakesPathsAbsoluteAndClean) {
  struct Case {
    const char* in;
    // A ".." above the root stays at the root, so /srv/a/../../../etc gives /etc. A backslash is
    // an ordinary character, and a trailing slash survives, but "/srv/dir/.." ends without one.
    const char* out;
  } cases[] = {
      {"/srv/files//a/./b.txt", "/srv/files/a/b.txt"},
      {"/srv/isapi/\\/x", "/srv/isapi/\\/x"},
      {"/srv/a/../../../etc", "/etc"},
      {"/srv/dir/", "/srv/dir/"},
      {"/srv/dir/..", "/srv"},
      {"/", "/"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandFileName(c.in), c.out) << c.in;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ExpandFileName("rel/x"), std::string(cwd) + "/rel/x");
}

TEST(UpToExtension, CutsAfterTheFirstMatchIgnoringCase) {
  struct Case {
    // The extension may be followed by more path, which is cut off; a document without it comes
    // back whole.
    const char* doc;
    const char* ext;
    const char* out;
  } cases[] = {
      {"/isapi/App.DLL/run", ".dll", "/isapi/App.DLL"},
      {"/isapi/a.dll/b.dll", ".DLL", "/isapi/a.dll"},
      {"/files/x.php", ".EXE", "/files/x.php"},
      {"/cgi/tool.exe/more", ".EXE", "/cgi/tool.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(UpToExtension(c.doc, c.ext), c.out) << c.doc;
}

TEST(RequestValues, UnparsedParamsAndHeaders) {
  // Form parameters come first, and the "&" appears just when both sides have text.
  struct Case {
    const char* form;
    const char* query;
    const char* out;
  } cases[] = {{"a=1", "b=2", "a=1&b=2"}, {"a=1", "", "a=1"}, {"", "b=2", "b=2"}, {"", "", ""}};
  for (const auto& c : cases) {
    TRequest r;
    r.FormParams = c.form;
    r.QueryString = c.query;
    EXPECT_EQ(UnparsedParams(r), c.out) << c.form << "|" << c.query;
  }
  TRequest r;
  r.Headers.Add("cache-control", "dashed");
  r.Headers.Add("X_Under", "under");
  // An underscore in the wanted name also matches a dash in the header, and case does not matter.
  EXPECT_EQ(HeaderValue(r, "CACHE_CONTROL"), "dashed");
  EXPECT_EQ(HeaderValue(r, "x_under"), "under");
  EXPECT_EQ(HeaderValue(r, "Missing_One"), "");
}

TEST(ReverseLookup, NamesLoopbackAndKeepsWhatItCannotName) {
  // The name of the loopback address depends on the machine, so the test asks just for some text.
  EXPECT_FALSE(ReverseLookup("127.0.0.1").empty());
  EXPECT_EQ(ReverseLookup("not an address"), "not an address");
  EXPECT_EQ(ReverseLookup(""), "");
}

}  // namespace
