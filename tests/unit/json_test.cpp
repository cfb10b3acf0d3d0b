// The reply's JSON text: escaping, compact form, null positions, byte arrays.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "bridge/JsonText.h"

namespace {

// Input and Expected are std::string rather than const char* so that a case can carry a NUL byte,
// at which a plain literal would end.
struct TEscapeCase {
  const char* Name;
  std::string Input;
  std::string Expected;  // the quoted JSON string
};

class JsonEscape : public ::testing::TestWithParam<TEscapeCase> {};

// Each row is checked twice: for its exact text, and for holding no byte outside 32 to 127. The
// upper bound takes in 127 because DEL passes through unescaped.
TEST_P(JsonEscape, WritesAsciiWithTheShortEscapes) {
  const auto& c = GetParam();
  std::string out;
  AppendJsonString(out, c.Input);
  EXPECT_EQ(out, c.Expected) << c.Name;
  for (unsigned char b : out) EXPECT_TRUE(b >= 32 && b <= 127) << c.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscape,
    ::testing::Values(
        TEscapeCase{"plain", "abc 123", "\"abc 123\""},
        TEscapeCase{"solidus", "http://a/b", "\"http:\\/\\/a\\/b\""},
        TEscapeCase{"quote_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        TEscapeCase{"short_escapes", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        TEscapeCase{"other_controls", std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
        TEscapeCase{"del_stays", "\x7f", "\"\x7f\""},
        TEscapeCase{"e_acute", "\xC3\xA9", "\"\\u00e9\""},
        TEscapeCase{"bmp_lower_hex", "\xE2\x82\xAC\xEF\xBF\xBE", "\"\\u20ac\\ufffe\""},
        TEscapeCase{"beyond_bmp", "\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
        TEscapeCase{"lone_continuation", "a\x80z", "\"a\\ufffdz\""},
        TEscapeCase{"truncated_sequence", "\xE2\x82", "\"\\ufffd\\ufffd\""},
        TEscapeCase{"overlong_solidus", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
        TEscapeCase{"encoded_surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        TEscapeCase{"latin1_byte", "caf\xE9", "\"caf\\ufffd\""}),
    [](const auto& info) { return std::string(info.param.Name); });

// Members must come out in the order they were set, so an object type that sorts its keys would
// fail here. The value 4294967295 is the largest unsigned 32-bit number and would print as -1 if
// it passed through a signed int.
TEST(JsonText, CompactObjectsArraysAndScalars) {
  TJson reply = TJson::object();
  reply["success"] = false;
  reply["errorMessage"] = "";
  reply["errorCode"] = 0;
  reply["successMessage"] = "";
  reply["list"] = TJson::array();
  reply["empty"] = TJson::object();
  reply["n"] = -5;
  reply["big"] = 4294967295u;
  reply["nested"] = {{"a", true}, {"b", TJson::array({1, "x"})}};
  EXPECT_EQ(JsonText(reply),
            "{\"success\":false,\"errorMessage\":\"\",\"errorCode\":0,\"successMessage\":\"\","
            "\"list\":[],\"empty\":{},\"n\":-5,\"big\":4294967295,"
            "\"nested\":{\"a\":true,\"b\":[1,\"x\"]}}");
}

TEST(JsonText, PositionsNeverSetAreNull) {
  TJson list = TJson::array();
  list[2] = TJson::object({{"k", 1}});
  list[4] = "last";
  EXPECT_EQ(JsonText(list), "[null,null,{\"k\":1},null,\"last\"]");
}

TEST(JsonText, MemberNamesAreEscapedToo) {
  TJson o = TJson::object();
  o["a/\xC3\xA9"] = 1;
  EXPECT_EQ(JsonText(o), "{\"a\\/\\u00e9\":1}");
}

TEST(ByteArrayText, MatchesTheDecimalListAndItsSize) {
  const std::vector<std::vector<uint8_t>> cases = {
      {}, {0}, {255}, {9, 10, 99, 100, 255, 0}};
  std::vector<uint8_t> all(256 * 1024 + 7);
  // As 37 is odd, i * 37 modulo 256 runs through all 256 byte values before it repeats, which
  // mixes numbers of one, two and three digits.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i * 37);
  std::vector<std::vector<uint8_t>> withLarge = cases;
  withLarge.push_back(all);  // crosses the writer's block boundary
  for (const auto& bytes : withLarge) {
    std::string expected;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      expected += (i ? "," : "") + std::to_string(bytes[i]);
    std::ostringstream out;
    WriteByteArrayText(out, bytes.data(), bytes.size());
    EXPECT_EQ(out.str(), expected) << "size " << bytes.size();
    // The computed size must equal the length of the written text, commas included:
    // 9,10,99,100,255,0 has 12 digits and 5 commas, so 17.
    EXPECT_EQ(ByteArrayTextSize(bytes.data(), bytes.size()), expected.size()) << "size " << bytes.size();
  }
}

}  // namespace
