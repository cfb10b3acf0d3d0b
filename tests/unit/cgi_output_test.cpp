// The CGI runner's pure parts: splitting the mapped program line and turning a
// program's output into the response.
#include <gtest/gtest.h>

#include "runners/idCGIRunner.h"

namespace {

// Quotes group and a backslash escapes, and a quoted part joins the text touching it: c"d e"f is
// the one word "cd ef", and "" alone is an empty word. Dollar signs, backticks and semicolons stay
// ordinary characters.
TEST(SplitCommandLine, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"/usr/bin/php-cgi", {"/usr/bin/php-cgi"}},
      {"  php-cgi   -d  cgi.force_redirect=0 ", {"php-cgi", "-d", "cgi.force_redirect=0"}},
      {"\"/opt/my tools/run\" -x", {"/opt/my tools/run", "-x"}},
      {"'/opt/my tools/run' '$HOME' \"a\\\"b\"", {"/opt/my tools/run", "$HOME", "a\"b"}},
      {"a\\ b c\"d e\"f", {"a b", "cd ef"}},
      {"\"\" x", {"", "x"}},
      {"prog `rm -rf x` $(id) ;", {"prog", "`rm", "-rf", "x`", "$(id)", ";"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
  // A quote left open is refused, whether it starts the line or a later word.
  for (const char* bad : {"'open", "\"open", "a \"b"})
    EXPECT_THROW(SplitCommandLine(bad), std::invalid_argument) << bad;
}

TEST(CgiCommandLine, ScriptIsOneArgumentAfterTheMappedProgram) {
  TidCGIRunner runner;
  runner.AddApplication(".php", "/usr/bin/php-cgi -d cgi.force_redirect=0");
  // Extensions are matched by exact case: .php and .PHP are two entries, and .Php finds neither.
  runner.AddApplication(".PHP", "/other");
  // The script path is added after the mapped line has been split, so the space in "a dir" does
  // not break it into two arguments.
  EXPECT_EQ(runner.BuildCommandLine("/srv/a dir/t.php"),
            (std::vector<std::string>{"/usr/bin/php-cgi", "-d", "cgi.force_redirect=0", "/srv/a dir/t.php"}));
  EXPECT_EQ(runner.BuildCommandLine("/srv/T.PHP"), (std::vector<std::string>{"/other", "/srv/T.PHP"}));
  // Nothing mapped: the shell runs the file, quoted so that its name is one word.
  EXPECT_EQ(runner.BuildCommandLine("/srv/it's $x;.sh"),
            (std::vector<std::string>{"/bin/sh", "-c", "'/srv/it'\\''s $x;.sh'"}));
  EXPECT_EQ(runner.FindApplicationByExt(".Php"), nullptr);
  ASSERT_NE(runner.FindApplicationByExt(".PHP"), nullptr);
  EXPECT_EQ(runner.FindApplicationByExt(".PHP")->Application, "/other");
}

// A status that is no number falls back to 200. A Location without a status gives 302, while an
// empty Location leaves 201 alone. Lines may end in CRLF or LF, even mixed, and only the first
// blank line ends the headers. Output without a header block becomes an HTML body as a whole.
TEST(CgiOutput, HeaderBlockBecomesTheResponse) {
  struct Case {
    const char* output;
    int status;
    const char* type;
    const char* location;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
  } cases[] = {
      {"Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\nnot here", 404, "text/plain", "", {}, "not here"},
      {"Content-Type: text/html\r\nLocation: /next\r\n\r\n", 302, "text/html", "/next", {}, ""},
      {"Status: 201\r\nLocation: \r\n\r\nx", 201, "", "", {}, "x"},
      {"Status: abc\r\nX-One: 1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nbody",
       200, "", "", {{"X-One", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "body"},
      {"Content-Length: 99\r\nX-Two:two\r\n\r\n\r\n\r\nkept\r\n", 200, "", "", {{"X-Two", "two"}}, "\r\n\r\nkept\r\n"},
      {"Status: 404\nContent-Type: text/plain\nX-Lf: 1\n\nbody\n\nmore", 404, "text/plain", "", {{"X-Lf", "1"}},
       "body\n\nmore"},
      {"X-Mixed: 1\r\n\nbody", 200, "", "", {{"X-Mixed", "1"}}, "body"},
      {"no header block at all\r\n", 200, "text/html", "", {}, "no header block at all\r\n"},
      {"", 200, "text/html", "", {}, ""},
  };
  for (const auto& c : cases) {
    TResponse r;
    TidCGIRunner::ParseOutput(c.output, r);
    EXPECT_EQ(r.ResponseNo, c.status) << c.output;
    EXPECT_EQ(r.ContentType, c.type) << c.output;
    EXPECT_EQ(r.Location, c.location) << c.output;
    // Compared as an ordered list, so both Set-Cookie lines must survive in their order, and
    // Status, Content-Type, Location and Content-Length must not show up among them.
    EXPECT_EQ(r.CustomHeaders.Items(), c.headers) << c.output;
    EXPECT_EQ(r.ContentText, c.body) << c.output;
    // The length comes from the body itself: the row that announces 99 ends up with the size of
    // what follows its header block.
    EXPECT_EQ(r.ContentLength, int64_t(std::string(c.body).size())) << c.output;
  }
}

TEST(CgiOutput, HeaderValueWithALoneCarriageReturnIsRefused) {
  // A carriage return that no line feed follows is refused in a value and in a name alike, as a
  // client could read it as the start of another header.
  for (const char* output : {"X-A: a\rSet-Cookie: injected=1\r\n\r\nbody", "Location: /a\r\rX: 1\n\nbody",
                             "X\r: 1\n\nbody"}) {
    TResponse r;
    EXPECT_FALSE(TidCGIRunner::ParseOutput(output, r)) << output;
    // Refusal is for the whole block: no header or location read from it may reach the response.
    EXPECT_TRUE(r.CustomHeaders.Empty()) << output;
    EXPECT_EQ(r.Location, "") << output;
  }
}

TEST(CgiOutput, BodyBytesStayUnchanged) {
  // The length is given because the text starts with a null byte: 3 bytes, two line ends of 2 and
  // "rest" make 11.
  const std::string body("\0\x01\xff\r\n\r\nrest", 11);
  TResponse r;
  TidCGIRunner::ParseOutput("Content-Type: application/octet-stream\r\n\r\n" + body, r);
  EXPECT_EQ(r.ContentText, body);
}

}  // namespace
