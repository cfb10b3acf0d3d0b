/*
 * Checks how TIniFile reads, writes and deletes keys in an INI file, comparing whole file contents
 * byte by byte where it writes. The tests share a fixture that gives each of them its own
 * temporary folder and removes it afterwards. A typical test puts raw text on disk, calls TIniFile
 * on that path, then looks at the returned values, at the raw bytes and, for some writes, at the
 * inode, mode or owner. Some checks depend on the user: the owner check runs only as root, the
 * permission checks only as another user.
 */
#include "common/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using TValues = std::vector<std::pair<std::string, std::string>>;

class IniFileTest : public ::testing::Test {
 protected:
  // Creates the folder but not the file, so a test that skips Write() starts with a missing file.
  // mkdtemp replaces the X characters in place, which is why it gets a mutable string.
  void SetUp() override {
    std::string tmpl = "/tmp/ql_ini_XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    file_ = dir_ + "/Setting.ini";
  }
  // WriteFailuresThrow leaves the folder at mode 0555, and a user other than root could not remove
  // entries from it, so write permission comes back before rm.
  void TearDown() override { std::system(("chmod -R u+w '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it.
  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  // Returns the raw bytes, so that CRLF and LF stay distinguishable in comparisons. A missing file
  // gives an empty string.
  std::string Read() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, file_;
};

// Mixes CRLF and LF line ends, blanks around names and values, and a section that returns later in
// other letter case. DefaultPort occurs three times, as 8080, 9999 and 7777, to show which one a
// read picks.
const char kSample[] =
    "; settings of the server\r\n"
    "top=ignored\r\n"
    "[HTTPSERVER]\r\n"
    "DefaultPort=8080\r\n"
    "  PathLog =  logs here  \r\n"
    "DEFAULTPORT=9999\r\n"
    ";SSLEnabled=1\r\n"
    "Empty=\r\n"
    "Eq=a=b\r\n"
    "Quoted=\"x\"\r\n"
    "noequals\r\n"
    "\r\n"
    "[ MIME ]\n"
    ".pdf=application/x-pdf\n"
    ".PDF=other\n"
    "[cgi]\n"
    ".php=/usr/bin/php-cgi\n"
    "[httpserver]\n"
    "Late=yes\n"
    "DefaultPort=7777\n";

TEST_F(IniFileTest, ReadsKeysWithTheProfileRules) {
  Write(kSample);
  const TIniFile ini(file_);
  // The default "<def>" occurs nowhere in the sample, so a key that is absent can be told from one
  // that is present with an empty value, as Empty is.
  const struct { const char* section; const char* key; const char* want; } cases[] = {
      {"HTTPSERVER", "DefaultPort", "8080"},  // first of duplicates wins
      {"httpserver", "defaultport", "8080"},
      {"HTTPSERVER", "PathLog", "logs here"},
      {"HTTPSERVER", "SSLEnabled", "<def>"},  // commented out
      {"HTTPSERVER", "Empty", ""},
      {"HTTPSERVER", "Eq", "a=b"},
      {"HTTPSERVER", "Quoted", "\"x\""},
      {"HTTPSERVER", "noequals", "<def>"},
      {"HTTPSERVER", "top", "<def>"},  // before any section
      {"HTTPSERVER", "Late", "yes"},   // repeated section reads as one
      {"MIME", ".pdf", "application/x-pdf"},
      {"Mime", ".PDF", "application/x-pdf"},
      {"CGI", ".php", "/usr/bin/php-cgi"},
      {"NOSUCH", "DefaultPort", "<def>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.want) << c.section << "/" << c.key;
}

// Unlike ReadString, the list keeps duplicates and the spelling of each key, and joins both
// HTTPSERVER blocks: 8080, 9999 and 7777 all appear. Comments and the line without an equals sign
// are left out.
TEST_F(IniFileTest, SectionValuesComeInFileOrder) {
  Write(kSample);
  const TIniFile ini(file_);
  EXPECT_EQ(ini.ReadSectionValues("mime"),
            (TValues{{".pdf", "application/x-pdf"}, {".PDF", "other"}}));
  EXPECT_EQ(ini.ReadSectionValues("HTTPSERVER"),
            (TValues{{"DefaultPort", "8080"}, {"PathLog", "logs here"}, {"DEFAULTPORT", "9999"},
                     {"Empty", ""}, {"Eq", "a=b"}, {"Quoted", "\"x\""}, {"Late", "yes"},
                     {"DefaultPort", "7777"}}));
  EXPECT_TRUE(ini.ReadSectionValues("ISAPI").empty());
}

TEST_F(IniFileTest, MissingFileReadsAsEmpty) {
  const TIniFile ini(dir_ + "/none.ini");
  EXPECT_EQ(ini.ReadString("HTTPSERVER", "DefaultPort", "80"), "80");
  EXPECT_TRUE(ini.ReadSectionValues("MIME").empty());
}

TEST_F(IniFileTest, ReadsTheFileAfreshAtEachCall) {
  // Constructed before the file exists, so the later reads can succeed only by opening the file at
  // call time.
  const TIniFile ini(file_);
  Write("[S]\nk=1\n");
  EXPECT_EQ(ini.ReadString("S", "k", ""), "1");
  Write("[S]\nk=2\n");
  EXPECT_EQ(ini.ReadString("S", "k", ""), "2");
}

TEST_F(IniFileTest, ALoadedFileAnswersFromWhatItReadOnce) {
  Write(kSample);
  TIniFile ini = TIniFile::Loaded(file_);
  Write("[HTTPSERVER]\nDefaultPort=1\n");
  EXPECT_EQ(ini.ReadString("HTTPSERVER", "DefaultPort", ""), "8080");
  // The file on disk has no MIME section any more; the two entries come from the loaded content.
  EXPECT_EQ(ini.ReadSectionValues("mime").size(), 2u);
  // A write reads the file as it is now and then answers with what it wrote.
  ini.WriteString("HTTPSERVER", "PathLog", "x");
  // The existing line keeps its LF while the added line ends in CRLF.
  EXPECT_EQ(Read(), "[HTTPSERVER]\nDefaultPort=1\nPathLog=x\r\n");
  EXPECT_EQ(ini.ReadString("HTTPSERVER", "DefaultPort", ""), "1");
  EXPECT_EQ(ini.ReadString("HTTPSERVER", "PathLog", ""), "x");
  EXPECT_EQ(TIniFile::Loaded(dir_ + "/none.ini").ReadString("S", "k", "def"), "def");
}

TEST_F(IniFileTest, WriteChangesOneValueAndKeepsEveryOtherByte) {
  // Line ends are mixed and the last line has none, so a write that normalised the file or glued a
  // new key to "z=9" would show up.
  const std::string before = "; c\r\n[A]\r\nx=1\r\n\r\n[HTTPSERVER]\r\n  SSLEnabled = 0 \r\nB=2\n\n[Z]\r\nz=9";
  // The optional last field, end, is appended to the starting text; only the lone CR cases set it.
  const struct { const char* section; const char* key; const char* value; std::string after; const char* end = ""; } cases[] = {
      // existing key: only its line changes, the key keeps its spelling
      {"httpserver", "sslenabled", "1",
       "; c\r\n[A]\r\nx=1\r\n\r\n[HTTPSERVER]\r\nSSLEnabled=1\r\nB=2\n\n[Z]\r\nz=9"},
      // new key: after the last line of its section, before the blank lines
      {"HTTPSERVER", "New", "v",
       "; c\r\n[A]\r\nx=1\r\n\r\n[HTTPSERVER]\r\n  SSLEnabled = 0 \r\nB=2\nNew=v\r\n\n[Z]\r\nz=9"},
      // new key in a last section without a final line end
      {"Z", "y", "8", "; c\r\n[A]\r\nx=1\r\n\r\n[HTTPSERVER]\r\n  SSLEnabled = 0 \r\nB=2\n\n[Z]\r\nz=9\r\ny=8\r\n"},
      // new section at the end of the file
      {"NEW", "k", "", before + "\r\n[NEW]\r\nk=\r\n"},
      // a last line ended by a lone CR gets its LF before the new key
      {"Z", "y", "8", "; c\r\n[A]\r\nx=1\r\n\r\n[HTTPSERVER]\r\n  SSLEnabled = 0 \r\nB=2\n\n[Z]\r\nz=9\r\ny=8\r\n", "\r"},
      {"NEW", "k", "", before + "\r\n[NEW]\r\nk=\r\n", "\r"},
      // names with blanks around them are written, and read back, without them
      {" Z ", " y ", "8", "; c\r\n[A]\r\nx=1\r\n\r\n[HTTPSERVER]\r\n  SSLEnabled = 0 \r\nB=2\n\n[Z]\r\nz=9\r\ny=8\r\n"},
  };
  for (const auto& c : cases) {
    Write(before + c.end);
    TIniFile ini(file_);
    ini.WriteString(c.section, c.key, c.value);
    EXPECT_EQ(Read(), c.after) << c.section << "/" << c.key;
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.value);
    // The neighbouring key must survive each write: a new key joined to the last line would turn
    // its value into "9y=8".
    EXPECT_EQ(ini.ReadString("Z", "z", "<def>"), "9");
  }
}

TEST_F(IniFileTest, DeleteRemovesEveryLineOfTheKeyAndKeepsTheRest) {
  const std::string before = "[A]\r\nx=1\r\n[Origins]\r\nhttps://a=1\r\n ; note\r\nHTTPS://A = 0\nb=0\n[A]\r\nx=2\r\n[Origins]\r\nhttps://a=1";
  const struct { const char* section; const char* key; std::string after; } cases[] = {
      // every line of the key, in every appearance of the section, the last one without a line end too
      {"origins", "https://a", "[A]\r\nx=1\r\n[Origins]\r\n ; note\r\nb=0\n[A]\r\nx=2\r\n[Origins]\r\n"},
      {"A", "x", "[A]\r\n[Origins]\r\nhttps://a=1\r\n ; note\r\nHTTPS://A = 0\nb=0\n[A]\r\n[Origins]\r\nhttps://a=1"},
      // nothing there: the file stays as it is
      {"Origins", "https://none", before},
      {"None", "x", before},
  };
  for (const auto& c : cases) {
    Write(before);
    TIniFile(file_).DeleteKey(c.section, c.key);
    EXPECT_EQ(Read(), c.after) << c.section << "/" << c.key;
    EXPECT_EQ(TIniFile(file_).ReadString(c.section, c.key, "<def>"), "<def>");
  }
  // A missing file stays missing.
  ::unlink(file_.c_str());
  // Deleting must not create an empty file as a side effect.
  TIniFile(file_).DeleteKey("Origins", "x");
  EXPECT_NE(::access(file_.c_str(), F_OK), 0);
}

TEST_F(IniFileTest, WriteCreatesAMissingFileAndKeepsTheMode) {
  TIniFile ini(file_);
  ini.WriteString("HTTPSERVER", "SSLEnabled", "1");
  EXPECT_EQ(Read(), "[HTTPSERVER]\r\nSSLEnabled=1\r\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  ini.WriteString("HTTPSERVER", "SSLEnabled", "0");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Read(), "[HTTPSERVER]\r\nSSLEnabled=0\r\n");
}

TEST_F(IniFileTest, WriteThroughASymlinkChangesTheTarget) {
  Write("[S]\r\nk=1\r\n");
  const std::string link = dir_ + "/link.ini";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  TIniFile(link).WriteString("S", "k", "2");
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. A write that renamed a new file
  // over the path would leave a regular file here.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(), "[S]\r\nk=2\r\n");
}

TEST_F(IniFileTest, WriteKeepsHardLinksAndTheOwner) {
  Write("[S]\r\nk=1\r\n");
  const std::string other = dir_ + "/other.ini";
  ASSERT_EQ(::link(file_.c_str(), other.c_str()), 0);
  TIniFile(file_).WriteString("S", "k", "2");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(file_.c_str(), &a), 0);
  ASSERT_EQ(::stat(other.c_str(), &b), 0);
  // Equal inodes mean both names still refer to one file; replacing it by rename would have left
  // other.ini with the old content.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(Read(), "[S]\r\nk=2\r\n");
  ASSERT_EQ(::unlink(other.c_str()), 0);

  if (::geteuid() == 0) {  // only root can hand the file to another owner
    ASSERT_EQ(::chown(file_.c_str(), 12345, 12345), 0);
    TIniFile(file_).WriteString("S", "k", "3");
    ASSERT_EQ(::stat(file_.c_str(), &a), 0);
    // A file newly created by root would normally have uid 0, so an unchanged 12345 shows that
    // ownership survived the write.
    EXPECT_EQ(a.st_uid, 12345u);
    EXPECT_EQ(a.st_gid, 12345u);
    EXPECT_EQ(Read(), "[S]\r\nk=3\r\n");
  }
}

TEST_F(IniFileTest, WriteFailuresThrow) {
  TIniFile missingFolder(dir_ + "/no/such/folder/x.ini");
  EXPECT_THROW(missingFolder.WriteString("S", "k", "v"), std::runtime_error);
  try {
    // Repeats the failing call to inspect the message, which has to name the file.
    missingFolder.WriteString("S", "k", "v");
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("x.ini"), std::string::npos) << e.what();
  }
  if (::geteuid() != 0) {  // root writes anyway
    Write("[S]\r\nk=1\r\n");
    // The folder is still writable here, so replacing the file by rename would be possible; the
    // write must nevertheless respect the read-only mode and leave the content alone.
    ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
    EXPECT_THROW(TIniFile(file_).WriteString("S", "k", "2"), std::runtime_error);
    EXPECT_EQ(Read(), "[S]\r\nk=1\r\n");
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    EXPECT_THROW(TIniFile(file_).WriteString("S", "k", "2"), std::runtime_error);
    EXPECT_EQ(Read(), "[S]\r\nk=1\r\n");
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);  // writable file, folder takes no new files
    TIniFile(file_).WriteString("S", "k", "3");
    EXPECT_EQ(Read(), "[S]\r\nk=3\r\n");
  }
  TIniFile ini(file_);
  // Each entry would break the line structure or read back differently: the value "a\r\nb=c" would
  // add a second key, "a=b" would read as key "a", and ";k" would become a comment.
  // invalid_argument is not a runtime_error, so bad arguments stay distinct from failed writes.
  // The first tuple fixes the element type for the braced ones after it.
  for (const auto& [s, k, v] : {std::tuple{"S", "k", "a\r\nb=c"}, {"S", "k\n", "v"}, {"S\n", "k", "v"},
                                {"S", "a=b", "v"}, {"S", "", "v"}, {"S]", "k", "v"},
                                {"S", ";k", "v"}, {"S", " [k", "v"}})
    EXPECT_THROW(ini.WriteString(s, k, v), std::invalid_argument) << s << "/" << k << "/" << v;
}

}  // namespace
