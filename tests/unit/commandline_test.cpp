/*
 * Feeds argument lists to ParseCommandLine and compares the returned TCommandLine field by field,
 * then hands that result to InstanceKind to see how such a start would be classified. Lists and
 * expectations sit in tables, so a new rule usually needs one more row. Where a certificate file
 * is expected, a real file or link is made first, because a name that does not exist is dropped
 * from the result. The verify form is tabled separately, as it has its own fields and reports
 * usage errors as text.
 */
#include "app/CommandLine.h"

// The case table names only the options each case sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/Paths.h"
#include "support/TestHttp.h"

namespace {

// Expected is filled by position: certificate file, exit, session, Port, PortHTTP, PortHTTPS,
// admin. A member inserted among these in TCommandLine would shift the values of the rows.
TEST(CommandLine, Grammar) {
  TTempDir dir;
  const std::string file = dir.Write("cert.p12", "x");
  // The expected name comes from the same function, so the @username rows hold under whatever
  // account runs the tests.
  const std::string user = GetWindowsUserName("User");
  struct TCase {
    std::vector<std::string> Args;
    TCommandLine Expected;
    // One port outside 1 to 65535 makes the start InvalidPort, even beside a session or a good
    // port: -PORT=-1 with -PORT_HTTP=81. The value 99999999999 leaves Port at its default and
    // still counts as invalid, while text such as 80x is ignored.
    TInstanceKind Kind;
  } cases[] = {
      {{}, {}, TInstanceKind::Ordinary},
      {{file, "EXIT"}, {file, true}, TInstanceKind::Ordinary},
      {{file, "exit"}, {file, true}, TInstanceKind::Ordinary},
      {{"EXIT"}, {}, TInstanceKind::Ordinary},
      {{"nofile", "Exit"}, {"", true}, TInstanceKind::Ordinary},
      {{file, "-PORT=9000", "EXIT"}, {file, false, "", 9000}, TInstanceKind::PerSession},
      {{"-PORT=9000", file}, {"", false, "", 9000}, TInstanceKind::PerSession},  // a file only as the first
      {{"-session_id=abc"}, {}, TInstanceKind::Ordinary},
      {{"-SESSION_ID="}, {}, TInstanceKind::Ordinary},
      {{"-SESSION_ID=abc", "-SESSION_ID="}, {}, TInstanceKind::Ordinary},
      {{"-SESSION_ID= a b "}, {"", false, " a b "}, TInstanceKind::PerSession},
      {{"-SESSION_ID=@username"}, {"", false, user}, TInstanceKind::PerSession},
      {{"-SESSION_ID=@UserName"}, {"", false, user}, TInstanceKind::PerSession},
      {{"-SESSION_ID=@username2"}, {"", false, "@username2"}, TInstanceKind::PerSession},
      {{"-PORT=abc"}, {}, TInstanceKind::Ordinary},
      {{"-PORT= 80"}, {}, TInstanceKind::Ordinary},
      {{"-PORT=80x"}, {}, TInstanceKind::Ordinary},
      {{"-PORT=99999999999"}, {}, TInstanceKind::InvalidPort},
      {{"-PORT=70000"}, {"", false, "", 70000}, TInstanceKind::InvalidPort},
      {{"-PORT=65535"}, {"", false, "", 65535}, TInstanceKind::PerSession},
      {{"-PORT_HTTP=65536", "-SESSION_ID=s"}, {"", false, "s", 0, 65536}, TInstanceKind::InvalidPort},
      {{"-PORT=8000", "-PORT=9000"}, {"", false, "", 9000}, TInstanceKind::PerSession},
      {{"-PORT_HTTP=8080"}, {"", false, "", 0, 8080}, TInstanceKind::PerSession},
      {{"-PORT_HTTPS=8443", "-PORT_HTTP=1"}, {"", false, "", 0, 1, 8443}, TInstanceKind::PerSession},
      {{"-port=80"}, {}, TInstanceKind::Ordinary},
      {{"-PORT=-5"}, {"", false, "", -5}, TInstanceKind::InvalidPort},
      {{"-PORT_HTTPS=-1", "-SESSION_ID=s"}, {"", false, "s", 0, 0, -1}, TInstanceKind::InvalidPort},
      {{"-PORT=-1", "-PORT_HTTP=81"}, {"", false, "", -1, 81}, TInstanceKind::InvalidPort},
      {{"-PORT=0"}, {}, TInstanceKind::Ordinary},  // 0 counts as not given
      {{"/admin"}, {"", false, "", 0, 0, 0, true}, TInstanceKind::Ordinary},
      {{"-Admin"}, {"", false, "", 0, 0, 0, true}, TInstanceKind::Ordinary},
      {{"ADMIN"}, {}, TInstanceKind::Ordinary},
      {{"--ADMIN"}, {}, TInstanceKind::Ordinary},
      {{"+ADMIN"}, {}, TInstanceKind::Ordinary},
  };
  for (const TCase& c : cases) {
    std::string label;
    // Brackets make blanks inside an argument visible, as in [-SESSION_ID= a b ].
    for (const auto& a : c.Args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const TCommandLine got = ParseCommandLine(c.Args);
    EXPECT_EQ(got.CertificateFile, c.Expected.CertificateFile);
    EXPECT_EQ(got.Exit, c.Expected.Exit);
    EXPECT_EQ(got.SessionId, c.Expected.SessionId);
    EXPECT_EQ(got.Port, c.Expected.Port);
    EXPECT_EQ(got.PortHTTP, c.Expected.PortHTTP);
    EXPECT_EQ(got.PortHTTPS, c.Expected.PortHTTPS);
    EXPECT_EQ(got.Admin, c.Expected.Admin);
    // The kind is taken from the parsed result, not from Expected: an oversized port has the same
    // three port numbers as an empty command line, yet another kind.
    EXPECT_EQ(InstanceKind(got), c.Kind);
  }
}

TEST(CommandLine, HelpVersionHeadlessAndThePortError) {
  // Two ports are bad here, and the later -PORT replaces the good 8000, so this also shows which
  // error is kept.
  const TCommandLine line = ParseCommandLine({"--headless", "-PORT=8000", "-PORT_HTTPS=-3", "-PORT=70000"});
  EXPECT_TRUE(line.Headless);
  EXPECT_FALSE(line.Help || line.Version);
  EXPECT_EQ(line.PortError, "-PORT_HTTPS=-3");  // the first one named
  EXPECT_TRUE(ParseCommandLine({"-x", "--help"}).Help);
  EXPECT_TRUE(ParseCommandLine({"--version"}).Version);
  // The long options match exactly: another case, a single dash or an added value is not
  // recognised.
  EXPECT_FALSE(ParseCommandLine({"--HELP", "-help", "--headless=1"}).Help);
  EXPECT_FALSE(ParseCommandLine({"--headless=1"}).Headless);
}

TEST(CommandLine, ACertificateFileThroughALink) {
  TTempDir dir;
  const std::string file = dir.Write("cert.p12", "x");
  // Without the link the next check would fail for the wrong reason, so the test stops here.
  ASSERT_EQ(::symlink(file.c_str(), (dir.Path() + "link").c_str()), 0);
  // The path comes back as it was given, not resolved to the link's target.
  EXPECT_EQ(ParseCommandLine({dir.Path() + "link"}).CertificateFile, dir.Path() + "link");
  EXPECT_EQ(ParseCommandLine({dir.Path()}).CertificateFile, "");  // a folder is no file
}

}  // namespace

namespace {
// A usage error does not undo the parse: Verify stays true and the file read so far is kept. A
// trailing --trust without a value adds no entry to the list.
TEST(CommandLine, VerifyGrammar) {
  struct TCase {
    std::vector<std::string> Args;
    bool Verify;
    std::string File;
    std::vector<std::string> Trust;
    bool Usage;  // a usage error
  } cases[] = {
      {{"--verify", "a.pdf"}, true, "a.pdf", {}, false},
      {{"--verify", "a.pdf", "--trust", "ca.pem", "--trust", "b.pem"}, true, "a.pdf", {"ca.pem", "b.pem"}, false},
      {{"--verify"}, true, "", {}, true},
      {{"--verify", "a.pdf", "--trust"}, true, "a.pdf", {}, true},
      {{"--verify", "a.pdf", "-PORT=80"}, true, "a.pdf", {}, true},
      {{"-PORT=80", "--verify", "a.pdf"}, false, "", {}, false},  // only as the first argument
  };
  for (const TCase& c : cases) {
    std::string label;
    for (const auto& a : c.Args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const TCommandLine got = ParseCommandLine(c.Args);
    EXPECT_EQ(got.Verify, c.Verify);
    EXPECT_EQ(got.VerifyFile, c.File);
    EXPECT_EQ(got.TrustFiles, c.Trust);
    // The wording is left open; the table fixes just whether there is a usage text, which is
    // printed on a mismatch.
    EXPECT_EQ(!got.VerifyUsage.empty(), c.Usage) << got.VerifyUsage;
  }
}
}  // namespace
