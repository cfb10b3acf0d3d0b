/*
 * Pins down which characters Trim and TrimView cut from the ends of a text, and that
 * SystemErrorText describes known and unknown error numbers.
 */
#include "common/SystemError.h"
#include "common/Text.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Trim, DropsOnlyTheGivenBlanksAtBothEnds) {
  const struct { const char* in; const char* blanks; const char* want; } cases[] = {
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {"a", " \t", "a"},
      {" \ta b\t ", " \t", "a b"},
      {"\r\nvalue\r\n", " \t", "\r\nvalue\r\n"},
      {"\r\n value \r\n", " \t\r\n", "value"},
      {"xxaxx", "x", "a"},
  };
  for (const auto& c : cases) {
    // Both functions run on the same cases, so the copy and the view cannot drift apart.
    EXPECT_EQ(Trim(c.in, c.blanks), c.want) << '"' << c.in << '"';
    EXPECT_EQ(TrimView(c.in, c.blanks), c.want) << '"' << c.in << '"';
  }
  // Without a second argument spaces are cut, and those inside the text stay.
  EXPECT_EQ(Trim("  key = v "), "key = v");
}

TEST(Trim, ViewPointsIntoTheText) {
  const std::string text = "  token  ";
  const std::string_view view = TrimView(text);
  // The view starts in text's own buffer, past its two leading spaces, so it is valid only while
  // text lives.
  EXPECT_EQ(view.data(), text.data() + 2);
  EXPECT_EQ(view.size(), 5u);
}

TEST(SystemErrorText, GivesTheSystemsTextForAnErrorNumber) {
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
  // A number the system does not know still gets a text naming it.
  EXPECT_NE(SystemErrorText(99999).find("99999"), std::string::npos);
}

}  // namespace
