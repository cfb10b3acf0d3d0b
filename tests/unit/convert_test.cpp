/*
 * Runs tables of input text through the integer, flag and setting parsers and compares the results
 * with expected values. The calls share no state, so rows can be added or reordered freely, and a
 * failing table row prints its input.
 */
#include "common/Convert.h"

#include <gtest/gtest.h>

namespace {

// Blanks may lead but not trail, and a sign goes before the hex prefix: "-$10" is 16 negated. The
// range depends on the sign, so 0x80000000 gives the default while -0x80000000 is the lowest
// int32_t.
TEST(StrToIntDef, ReadsDecimalAndHexOrGivesTheDefault) {
  // That lowest value is written as -2147483647 - 1 because 2147483648 does not fit an int before
  // the minus applies.
  const struct { const char* in; int32_t want; } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-5", -5},
      {"+7", 7},
      {" 1", 1},
      {"   -12", -12},
      {"007", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"$1F", 31},
      {"x1F", 31},
      {"X1f", 31},
      {"-$10", -16},
      {"0x7FFFFFFF", 2147483647},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-0x80000000", -2147483647 - 1},
      // everything below gives the default
      {"", -99},
      {" ", -99},
      {"-", -99},
      {"0x", -99},
      {"$", -99},
      {"12abc", -99},
      {"1 ", -99},
      {"\t1", -99},
      {"1.5", -99},
      {"- 5", -99},
      {"0x1G", -99},
      {"$-1", -99},
      {"2147483648", -99},
      {"-2147483649", -99},
      {"0x80000000", -99},
      {"99999999999999999999", -99},
      {"abc", -99},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.in, -99), c.want) << "input: \"" << c.in << "\"";
}

TEST(IsFlagOn, OnlyExactlyOneIsOn) {
  const struct { const char* in; bool want; } cases[] = {
      {"1", true}, {"", false}, {"0", false}, {"01", false}, {" 1", false},
      {"1 ", false}, {"true", false}, {"yes", false}, {"2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFlagOn(c.in), c.want) << "input: \"" << c.in << "\"";
}

TEST(IniSettings, IntegersAndBooleansFollowTheSettingRules) {
  EXPECT_EQ(IniIntDef("abc", 10000), 10000);
  EXPECT_EQ(IniIntDef("", 80), 80);
  EXPECT_EQ(IniIntDef("0x50", 80), 0x50);
  EXPECT_EQ(IniIntDef("8080", 80), 8080);
  // Text that parses is true unless it is zero, so "-1" and "2" are on. Text that is no number
  // returns the default, which is why "yes" and "" are tried with both defaults.
  const struct { const char* in; bool def, want; } bools[] = {
      {"2", false, true}, {"1", false, true}, {"0", true, false}, {"-1", false, true},
      {"yes", false, false}, {"yes", true, true}, {"", true, true}, {"", false, false},
  };
  for (const auto& c : bools) EXPECT_EQ(IniBoolDef(c.in, c.def), c.want) << c.in << " def " << c.def;
}

}  // namespace
