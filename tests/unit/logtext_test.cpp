// Time forms of the logs and appending lines to a log file.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "common/Paths.h"
#include "server/HttpTrafficLog.h"
#include "server/LogText.h"
#include "support/TestHttp.h"

namespace {

// Builds the time point from local calendar fields, because the log forms show local time; the
// expected texts then hold in whatever time zone the tests run. std::tm counts years from 1900 and
// months from 0, so May 2024 becomes 124 and 4.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // or 1 could shift the hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(LogText, TimeFormsHaveTwoDigitFieldsAndThreeDigitMilliseconds) {
  // Day 4 and month 5 differ, so swapped fields would show, and 42 milliseconds must be padded to
  // 042.
  const auto t = LocalTime(2024, 5, 4, 3, 5, 9, 42);
  EXPECT_EQ(RequestTimeStamp(t), "04/05/2024 03:05:09");
  EXPECT_EQ(LineTimePrefix(t), "[03:05:09:042] ");
  EXPECT_EQ(EntryTimeStamp(t), "04/05/2024 03:05:09:042");
  EXPECT_EQ(LineTimePrefix(LocalTime(2024, 12, 31, 23, 59, 59, 999)), "[23:59:59:999] ");
}

// Appending gives the bytes of reading the file as lines, adding the new ones
// and writing everything back with CR LF.
TEST(LogText, AppendingEqualsRewritingTheFileAsLines) {
  struct Case {
    const char* label;
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {"missing", nullptr, "new\r\n"},
      {"empty", "", "new\r\n"},
      {"finished", "a\r\nb\r\n", "a\r\nb\r\nnew\r\n"},
      {"unfinished", "a\r\nb", "a\r\nb\r\nnew\r\n"},
      {"unfinished after CR", "a\r", "a\r\r\nnew\r\n"},
  };
  // A last line without CR LF is finished before the new one is added. A lone CR does not count as
  // a line end, so "a\r" gets a full CR LF after it.
  for (const auto& c : cases) {
    TTempDir dir;
    const std::string file = dir.Path() + "x.log";
    if (c.before) dir.Write("x.log", c.before);
    AppendLogLines(file, "new\r\n");
    EXPECT_EQ(ReadFile(file), c.after) << c.label;
  }
}

TEST(LogText, AppendFailureNamesTheFile) {
  TTempDir dir;
  try {
    // The folder does not exist and is not made by the append, which throws instead.
    AppendLogLines(dir.Path() + "missing/x.log", "a\r\n");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/x.log"), std::string::npos) << e.what();
  }
}

TEST(TrafficLog, EscapingKeepsEveryByteReadable) {
  // The backslash is doubled so that an escape can be told from the same characters in the
  // traffic. Control bytes and 0x7F become escapes, while the two UTF-8 bytes of the accented
  // letter pass through as they are.
  const std::string bytes("a\\b\r\n\t\x01\x7F\xC3\xA9 z", 12);
  EXPECT_EQ(THttpTrafficLog::Escape(bytes.data(), bytes.size()), "a\\\\b\\r\\n\\t\\x01\\x7F\xC3\xA9 z");
}

TEST(TrafficLog, EntriesArePeerKindTimeAndTextLines) {
  TTempDir dir;
  const std::string file = dir.Path() + "http.log";
  {
    // The inner block ends the log's life before the file is read back below.
    THttpTrafficLog log(file);
    EXPECT_FALSE(FileExists(file)) << "opened before the first entry";
    log.Stat("127.0.0.1:5000", "Connected");
    // The logged size counts the bytes before escaping: "GET /" with CR and LF makes 7, though the
    // escaped text is longer.
    log.Recv("127.0.0.1:5000", "GET /\r\n");
    log.Sent("[::1]:6000", "OK", 2);
    log.Write("as given");
  }
  const std::string d = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d:\d{3})";
  const std::regex layout("127\\.0\\.0\\.1:5000 Stat " + d + " Connected\r\n" +
                          "127\\.0\\.0\\.1:5000 Recv " + d + " \\(7 bytes\\) GET /\\\\r\\\\n\r\n" +
                          "\\[::1\\]:6000 Sent " + d + " \\(2 bytes\\) OK\r\n" + "as given\r\n");
  EXPECT_TRUE(std::regex_match(ReadFile(file), layout)) << ReadFile(file);
}

}  // namespace
