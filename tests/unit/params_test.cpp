// Url-encoded parameters: splitting, "+", %XX bytes in the request's charset,
// %u code units, malformed escapes, and the charset of a content type.
#include <gtest/gtest.h>

#include "server/Params.h"

namespace {

// An empty Charset stands for a request that names none. Text and Expected are std::string so that
// the nul_byte row can hold a zero in its middle.
struct TDecodeCase {
  const char* Name;
  std::string Text;
  std::string Charset;
  std::string Expected;  // UTF-8
};

class ParamDecode : public ::testing::TestWithParam<TDecodeCase> {};

TEST_P(ParamDecode, DecodesOneValue) {
  const auto& c = GetParam();
  EXPECT_EQ(DecodeParamText(c.Text, c.Charset), c.Expected) << c.Name;
}

// %XX yields bytes that the charset turns into text, while %uXXXX yields UTF-16 units whatever the
// charset is. D83D and DE00 join as 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, whereas half a pair
// becomes U+FFFD. An escape that is cut short or not hexadecimal stays in the text as written,
// without an error.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamDecode,
    ::testing::Values(
        TDecodeCase{"plus_is_space", "a+b++c", "", "a b  c"},
        TDecodeCase{"escaped_plus_stays", "a%2Bb", "", "a+b"},
        TDecodeCase{"latin1_by_default", "caf%E9", "", "caf\xC3\xA9"},
        TDecodeCase{"latin1_named", "%E9%FF", "ISO-8859-1", "\xC3\xA9\xC3\xBF"},
        TDecodeCase{"utf8_named", "caf%C3%A9", "UTF-8", "caf\xC3\xA9"},
        TDecodeCase{"utf8_lower_case_name", "%C3%A9", "utf-8", "\xC3\xA9"},
        TDecodeCase{"utf8_invalid_byte", "a%E9b", "utf-8", "a\xEF\xBF\xBD" "b"},
        TDecodeCase{"other_charset", "%80", "windows-1252", "\xE2\x82\xAC"},
        TDecodeCase{"unknown_charset_as_latin1", "%E9", "x-no-such-charset", "\xC3\xA9"},
        TDecodeCase{"u_escape_bmp", "%u03A9%u0416", "", "\xCE\xA9\xD0\x96"},
        TDecodeCase{"u_escape_lower_hex", "%u20ac", "", "\xE2\x82\xAC"},
        TDecodeCase{"u_escape_surrogate_pair", "%uD83D%uDE00", "", "\xF0\x9F\x98\x80"},
        TDecodeCase{"lone_high_surrogate", "%uD83Dx", "", "\xEF\xBF\xBDx"},
        TDecodeCase{"lone_low_surrogate", "%uDE00", "", "\xEF\xBF\xBD"},
        TDecodeCase{"u_escape_between_utf8_bytes", "%C3%A9%u00e9%C3%A9", "utf-8",
                    "\xC3\xA9\xC3\xA9\xC3\xA9"},
        TDecodeCase{"invalid_hex_stays", "100%zz", "", "100%zz"},
        TDecodeCase{"percent_at_end_stays", "50%", "", "50%"},
        TDecodeCase{"short_escape_stays", "%4", "", "%4"},
        TDecodeCase{"short_u_escape_stays", "%u12x", "", "%u12x"},
        TDecodeCase{"nul_byte", "a%00b", "", std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DecodeParams, SplitsItemsAndKeepsTheFirstOfAName) {
  TNameValueList params;
  DecodeParams("f=doc%2Fa.pdf&&flag&=v&F=second&e=a%3Db%3Bc", "", params);
  // The empty item between the two ampersands is skipped, but "=v" is stored under an empty name.
  // F=second is stored as well, making five, though Get ignores case and stops at the first match.
  ASSERT_EQ(params.Items().size(), 5u);
  EXPECT_EQ(params.Get("f"), "doc/a.pdf");
  EXPECT_EQ(params.Get("F"), "doc/a.pdf");  // capital F reads the first entry
  // Get returns an empty string both for an empty value and for a missing name, so only Has can
  // tell them apart.
  EXPECT_TRUE(params.Has("flag"));
  EXPECT_EQ(params.Get("flag"), "");
  EXPECT_EQ(params.Get(""), "v");
  EXPECT_EQ(params.Get("e"), "a=b;c");  // escaped separators do not split
  EXPECT_EQ(params.Get("missing"), "");
}

// A second call adds to the list instead of replacing it. As the first entry of a name wins, the
// body has to be decoded before the query for its values to take precedence.
TEST(DecodeParams, FormBodyBeforeQuery) {
  TNameValueList params;
  DecodeParams("f=from+body&x=1", "", params);
  DecodeParams("f=from+query&y=2", "", params);
  EXPECT_EQ(params.Get("f"), "from body");
  EXPECT_EQ(params.Get("x"), "1");
  EXPECT_EQ(params.Get("y"), "2");
}

TEST(DecodeParams, NamesAreDecodedLikeValues) {
  TNameValueList params;
  // %6D is "m" and the plus sign is a blank, so the name reads "name x".
  DecodeParams("na%6De+x=%E9", "", params);
  EXPECT_EQ(params.Get("name x"), "\xC3\xA9");
}

// The parameter name is matched whole and without regard to case, so "notcharset" is no match.
// Quotes and blanks around the value are removed, but its own letter case is kept.
TEST(CharsetOf, ReadsTheParameter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"application/x-www-form-urlencoded", ""},
      {"application/x-www-form-urlencoded; charset=UTF-8", "UTF-8"},
      {"text/plain;CHARSET=\"iso-8859-1\"", "iso-8859-1"},
      {"text/plain; foo=bar; charset = windows-1252 ", "windows-1252"},
      {"text/plain; notcharset=x", ""},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(CharsetOf(type), expected) << type;
}

}  // namespace
