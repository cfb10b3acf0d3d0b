// Multipart form parts: the line and delimiter rules, part headers, transfer
// encodings, the file-name rule, the in-memory part list and its text
// decoding, and the push parser fed in pieces of every size.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/MimeHeaders.h"
#include "bridge/MultipartParser.h"
#include "bridge/PostValues.h"

namespace {

// Takes multipart bodies along two routes and expects the same parts from both. ParseWhole sends a
// body through ParsePostValues and reads the finished list back, while ParseInPieces drives a
// TMultipartParser directly and collects its calls in a TRecordSink. Both reduce their result to
// TPart values, so one table of expected parts serves both. Field, FilePart and kEnd build bodies
// around the boundary XyZ, which kType also announces and ParseInPieces hands to the parser, so
// these must change together. The remaining tests cover error texts, the name rules of part
// headers, and the decoding and lookup of list items.
const std::string kType = "multipart/form-data; boundary=XyZ";

struct TPart {
  std::string Name, FileName, Data;
  bool operator==(const TPart&) const = default;
};

// GoogleTest finds this operator through the namespace of TPart and prints a failed comparison as
// {name|file|data}; without it the report would show raw object bytes.
std::ostream& operator<<(std::ostream& os, const TPart& p) {
  return os << "{" << p.Name << "|" << p.FileName << "|" << p.Data << "}";
}

// Records what the parser hands on, checking that the calls come in order.
class TRecordSink : public IMultipartSink {
 public:
  std::vector<TPart> Parts;
  void BeginPart(const TPartHeader& h) override {
    // A non-fatal check, so the part is still recorded and the later comparison shows what
    // arrived.
    EXPECT_FALSE(FOpen);
    FOpen = true;
    // Data starts empty because the content of one part may come in several PartData calls, which
    // append to it.
    Parts.push_back({h.Name, h.FileName, ""});
  }
  void PartData(const char* d, std::size_t n) override {
    // The fatal form returns at once; going on without an open part could call back() on an empty
    // vector.
    ASSERT_TRUE(FOpen);
    Parts.back().Data.append(d, n);
  }
  void EndPart() override {
    EXPECT_TRUE(FOpen);
    FOpen = false;
  }

 private:
  // True between BeginPart and EndPart, which is how parts that overlap or data outside a part are
  // noticed.
  bool FOpen = false;
};

std::vector<TPart> ParseWhole(const std::string& body, const std::string& type = kType) {
  std::istringstream in(body);
  // No length is passed, so the body ends where the stream ends. The case without a closing
  // delimiter relies on this.
  auto list = ParsePostValues(in, type);
  std::vector<TPart> out;
  for (int i = 0; i < list->Count(); ++i) {
    const TPostValue& v = list->GetItems(i);
    out.push_back({v.Name, v.FileName, v.Data()});
  }
  return out;
}

// Feeds the body in pieces of the sizes `next` gives.
template <class Next>
std::vector<TPart> ParseInPieces(const std::string& body, Next next) {
  TRecordSink sink;
  // The boundary goes in as the content type gives it, without the two leading dashes of the
  // delimiter line.
  TMultipartParser parser("XyZ", sink);
  for (std::size_t i = 0; i < body.size();) {
    // The last piece is cut to what is left: 5 bytes with a size of 3 go in as 3 and 2. `next`
    // must return a std::size_t, since std::min needs two equal types, and at least 1, or the loop
    // would not end.
    const std::size_t n = std::min(body.size() - i, next());
    parser.Feed(body.data() + i, n);
    i += n;
  }
  // A line break at the end of the input may be content or the start of a delimiter; this call
  // settles it. With the unfinished body "tail\r\n" the line break becomes part of the data.
  parser.Finish();
  return sink.Parts;
}

// The line break after the value belongs to the delimiter that follows, so the parsed value is
// without it. A body that stops right after this part would keep it.
std::string Field(const std::string& name, const std::string& value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
// `extra` takes whole header lines, each with its own line end, because Content-Type follows it
// directly.
std::string FilePart(const std::string& name, const std::string& file, const std::string& data,
                     const std::string& extra = "") {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"\r\n" + extra + "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
const std::string kEnd = "--XyZ--\r\n";

struct TParseCase {
  const char* Label;
  std::string Body;
  std::vector<TPart> Expected;
};

std::vector<TParseCase> ParseCases() {
  // The content starts with a null byte, so the string needs the explicit length; sizeof less 1
  // drops just the terminator. "--Xy" and "--XyZ " with a trailing blank look like delimiters but
  // must stay content.
  static const char kBinary[] = "\0\r\n\r--Xy\n--XyZ \r\n-\xff\r";
  const std::string binary(kBinary, sizeof kBinary - 1);
  // In the quoted-printable row =C3=A9 becomes two bytes, "=" at a line end joins the lines,
  // blanks before a real line break go away, =3D gives "=", and the invalid =zz stays as it is.
  // That leaves "end==zz" at the end. In the row on line breaks just the final one, added by
  // Field, is removed.
  return {
      {"preamble skipped", "ignored line\r\n--XyZ-- not it\r\n" + Field("a", "1") + kEnd,
       {{"a", "", "1"}}},
      {"plain field then file", Field("note", "hi") + FilePart("f", "a.txt", "AAA") + kEnd,
       {{"note", "", "hi"}, {"f", "a.txt", "AAA"}}},
      {"file then plain field", FilePart("f", "a.txt", "AAA") + Field("note", "hi") + kEnd,
       {{"f", "a.txt", "AAA"}, {"note", "", "hi"}}},
      {"empty values", Field("a", "") + FilePart("f", "e.bin", "") + kEnd,
       {{"a", "", ""}, {"f", "e.bin", ""}}},
      {"delimiter right after the header",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ--", {{"a", "", ""}}},
      {"binary content with near-delimiters", FilePart("f", "b.bin", binary) + kEnd,
       {{"f", "b.bin", binary}}},
      {"line breaks of content kept", Field("t", "l1\r\nl2\nl3\r\r\n") + kEnd,
       {{"t", "", "l1\r\nl2\nl3\r\r\n"}}},
      {"LF line ends",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ\n"
       "Content-Disposition: form-data; name=\"b\"\n\nw\n--XyZ--\n",
       {{"a", "", "v"}, {"b", "", "w"}}},
      {"CR line ends",
       "--XyZ\rContent-Disposition: form-data; name=\"a\"\r\rv\r--XyZ--\r", {{"a", "", "v"}}},
      {"header continuation line",
       "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=\"cont\";\r\n filename=\"c.txt\"\r\n\r\n"
       "x\r\n" + kEnd,
       {{"cont", "c.txt", "x"}}},
      {"base64 part",
       FilePart("f", "b64.bin", "SGVs\r\nbG8s\r\nIHdvcmxkIQ==", "Content-Transfer-Encoding: BASE64\r\n") +
           kEnd,
       {{"f", "b64.bin", "Hello, world!"}}},
      {"quoted-printable part",
       FilePart("f", "qp.txt", "caf=C3=A9 =\r\nsoft  \r\nend=3D=zz",
                "Content-Transfer-Encoding: quoted-printable\r\n") + kEnd,
       {{"f", "qp.txt", "caf\xC3\xA9 soft\r\nend==zz"}}},
      {"body ends before the closing delimiter", Field("a", "1") + FilePart("f", "t.txt", "tail"),
       {{"a", "", "1"}, {"f", "t.txt", "tail\r\n"}}},
      {"nothing after the opening delimiter", "--XyZ\r\n", {}},
      {"epilogue ignored", Field("a", "1") + kEnd + "--XyZ\r\n\r\nlater\r\n", {{"a", "", "1"}}},
      {"nested multipart part skipped",
       "--XyZ\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n\r\nz\r\n--in--\r\n" +
           Field("a", "1") + kEnd,
       {{"a", "", "1"}}},
      {"two parts with one file name",
       FilePart("f", "same.txt", "one") + FilePart("g", "same.txt", "two") + kEnd,
       {{"f", "same.txt", "one"}, {"g", "same.txt", "two"}}},
  };
}

TEST(MultipartParse, TableWholeAndInPieces) {
  // The fixed seed repeats the same piece sizes on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const auto& c : ParseCases()) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(ParseWhole(c.Body), c.Expected);
    // One-byte pieces put a border at each position, inside delimiters and header lines too.
    EXPECT_EQ(ParseInPieces(c.Body, [] { return std::size_t(1); }), c.Expected);
    for (int round = 0; round < 20; ++round) {
      // A delimiter with its leading line break, "\r\n--XyZ", has 7 bytes, so sizes from 1 to 13
      // both split it and hold it whole.
      std::uniform_int_distribution<std::size_t> size(1, 13);
      EXPECT_EQ(ParseInPieces(c.Body, [&] { return size(rng); }), c.Expected);
    }
  }
}

TEST(MultipartParse, LargePartInLargeRandomPieces) {
  std::string data;
  std::mt19937 rng(11);
  // The index runs from 0 to 3 and so misses the terminating null. The letters y and Z do not
  // occur, so the data cannot contain the real delimiter by chance.
  for (int i = 0; i < 300000; ++i) data += "\r\n-X"[rng() % 4];  // dense near-delimiters
  const std::string body = FilePart("f", "big.bin", data) + Field("a", "z") + kEnd;
  const std::vector<TPart> expected{{"f", "big.bin", data}, {"a", "", "z"}};
  std::uniform_int_distribution<std::size_t> size(1, 70000);
  EXPECT_EQ(ParseInPieces(body, [&] { return size(rng); }), expected);
}

struct TErrorCase {
  const char* Label;
  std::string ContentType;
  std::string Body;
  const char* Message;  // part of the error text
};

TEST(MultipartParse, BadBodiesFailWithClearMessages) {
  // The message is compared as a part of the text, so the wording around it may change. The
  // text/plain body opens with a bare "--", which is what an empty boundary would look for, so its
  // error has to come from the content type.
  const TErrorCase cases[] = {
      {"delimiter in other letter case", kType, "--xyz\r\n\r\nv\r\n--xyz--\r\n", "--XyZ"},
      {"no delimiter at all", kType, "just text\r\n", "opening the multipart form"},
      {"delimiter not alone on its line", kType, "--XyZ \r\n\r\nv\r\n", "opening"},
      {"closing delimiter only", kType, "--XyZ--\r\n", "opening"},
      {"not multipart", "text/plain", "--\r\n\r\nv\r\n", "not a multipart form"},
      {"part header without an end", kType, "--XyZ\r\nContent-Disposition: form-data; name=a",
       "inside a part header"},
      {"bad base64", kType,
       FilePart("f", "x", "@@@", "Content-Transfer-Encoding: base64\r\n") + kEnd, "base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    std::istringstream in(c.Body);
    try {
      ParsePostValues(in, c.ContentType);
      // Reached when nothing was thrown; the loop then goes on with the next case. An exception of
      // another type is not caught here and fails the test.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
}

TEST(MultipartParse, HugeHeaderAndShortBodyAreRefused) {
  // The "X: " in front makes the header line three characters longer than kMaxPartHeaderSize.
  std::istringstream huge("--XyZ\r\nX: " + std::string(kMaxPartHeaderSize, 'a'));
  EXPECT_THROW(ParsePostValues(huge, kType), std::runtime_error);
  std::istringstream shortBody(Field("a", "1") + kEnd);
  // The form is complete up to its closing delimiter, yet the stream holds far fewer bytes than
  // the 10,000 announced, and that alone must be an error.
  EXPECT_THROW(ParsePostValues(shortBody, kType, 10'000), std::runtime_error);
}

TEST(MultipartParse, RequestWithoutBodyGivesNoList) {
  std::istringstream empty;
  TRequest r;
  r.ContentType = kType;
  EXPECT_EQ(ParsePostValues(r), nullptr);  // no stream
  r.Body = &empty;
  r.ContentLength = 0;
  EXPECT_EQ(ParsePostValues(r), nullptr);
  r.ContentLength = -1;
  EXPECT_EQ(ParsePostValues(r), nullptr);
  std::istringstream body(Field("a", "1") + kEnd);
  r.Body = &body;
  // The length is still -1 from the step above; with a chunked body announced, that no longer
  // means there is no body.
  r.Headers.Add("Transfer-Encoding", "chunked");
  ASSERT_NE(ParsePostValues(r), nullptr);
}

struct THeaderCase {
  const char* Label;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Name, FileName;
};

TEST(PartHeaders, NameAndFileNameRules) {
  const std::string cd = "Content-Disposition";
  const THeaderCase cases[] = {
      {"windows path", {{cd, "form-data; name=\"f\"; filename=\"C:\\Users\\me\\report.pdf\""}},
       "f", "report.pdf"},
      {"colon replaced", {{cd, "form-data; name=\"f\"; filename=\"a:b.txt\""}}, "f", "a_b.txt"},
      {"posix path", {{cd, "form-data; name=\"f\"; filename=\"../../etc/x.txt\""}}, "f", "x.txt"},
      {"other characters replaced", {{cd, "form-data; name=f; filename=\"x*?<>|.txt\""}}, "f",
       "x_____.txt"},
      {"trailing separator gives a plain field",
       {{cd, "form-data; name=\"f\"; filename=\"C:\\dir\\\""}}, "f", ""},
      {"unquoted", {{cd, "form-data; name=f ; filename=plain.txt"}}, "f", "plain.txt"},
      {"filename first", {{cd, "form-data; filename=\"a\\b.txt\"; name=\"n\""}}, "n", "b.txt"},
      {"escaped quote in name", {{cd, "form-data; name=\"fi\\\"eld\""}}, "fi\"eld", ""},
      {"base64 encoded word", {{cd, "form-data; name=f; filename=\"=?UTF-8?B?w6kudHh0?=\""}}, "f",
       "\xC3\xA9.txt"},
      {"latin-1 Q word", {{cd, "form-data; name=f; filename=\"=?ISO-8859-1?Q?caf=E9_1.txt?=\""}},
       "f", "caf\xC3\xA9 1.txt"},
      {"adjacent words join", {{cd, "form-data; name=f; filename=\"=?UTF-8?Q?a?= =?UTF-8?Q?b?=.txt\""}},
       "f", "ab.txt"},
      {"path inside an encoded word",
       {{cd, "form-data; name=f; filename=\"=?UTF-8?B?Li4vZXZpbC50eHQ=?=\""}}, "f", "evil.txt"},
      {"quote inside an encoded word", {{cd, "form-data; name=f; filename=\"=?UTF-8?Q?a=22b?=\""}},
       "f", "a_b"},
      {"name from content type",
       {{cd, "attachment"}, {"Content-Type", "application/pdf; name=\"C:\\t\\ct.pdf\""}}, "C:\\t\\ct.pdf",
       "ct.pdf"},
      {"no name at all", {{cd, "form-data"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TNameValueList h;
    for (const auto& [n, v] : c.Headers) h.Add(n, v);
    EXPECT_EQ(PartFieldName(h), c.Name);
    EXPECT_EQ(PartFileName(h), c.FileName);
  }
}

TEST(PartHeaders, BoundaryOfContentType) {
  EXPECT_EQ(BoundaryOf("multipart/form-data; boundary=abc"), "abc");
  // The parameter name matches in capitals too, and the quotes protect the blank and the semicolon
  // of the value.
  EXPECT_EQ(BoundaryOf("multipart/form-data; charset=x; BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_EQ(BoundaryOf("multipart/form-data"), "");
}

TEST(PostValues, AsStringDecoding) {
  // Plus signs stay. %uD83D%uDE00 is a surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600,
  // four bytes in UTF-8. Half a pair, or a byte such as E9 that is not valid UTF-8, becomes
  // U+FFFD. Malformed escapes are dropped at their full width, so x%zzy gives xy, and one cut off
  // by the end of the text goes away with the rest.
  const std::pair<std::string, std::string> cases[] = {
      {"a%2Fb+c", "a/b+c"},
      {"%u00E9t%u00e9", "\xC3\xA9t\xC3\xA9"},
      {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},
      {"x%uD83Dy", "x\xEF\xBF\xBDy"},
      {"%41%42", "AB"},
      {"%C3%A9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"%E9", "\xEF\xBF\xBD"},
      {"x%zzy", "xy"},
      {"x%uZZZZy", "xy"},
      {"100%", "100"},
      {"5%u12", "5"},
  };
  for (const auto& [in, out] : cases) {
    TPostValue v("n");
    v.Write(in.data(), in.size());
    EXPECT_EQ(v.AsString(), out) << in;
  }
}

TEST(PostValues, LookupByNameIgnoringCase) {
  std::istringstream in(Field("First", "a%2Fb+c") + Field("first", "second") + Field("n", "$1F") +
                        Field("bad", "12x") + kEnd);
  auto list = ParsePostValues(in, kType);
  ASSERT_EQ(list->Count(), 4);
  ASSERT_NE(list->GetValues("FIRST"), nullptr);
  // Two fields match when case is ignored, and the earlier one wins. Comparing addresses shows
  // that the item in the list is returned, not a copy.
  EXPECT_EQ(list->GetValues("FIRST"), &list->GetItems(0));
  EXPECT_EQ(list->GetValuesAsString("first"), "a/b+c");
  EXPECT_EQ(list->GetValuesAsString("missing"), "");
  EXPECT_EQ(list->GetValues("missing"), nullptr);
  // A leading $ marks hexadecimal: 1 * 16 + 15 = 31.
  EXPECT_EQ(list->GetValuesAsInteger("N"), 31);
  // A value that is a number just at its start gives 0, not 12, the same as a missing field.
  EXPECT_EQ(list->GetValuesAsInteger("bad"), 0);
  EXPECT_EQ(list->GetValuesAsInteger("missing"), 0);
  EXPECT_THROW(list->GetItems(4), std::out_of_range);
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
}

}  // namespace
