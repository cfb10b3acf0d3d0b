// Masking of the secret parameter in logged text: whole parameter lists,
// received traffic followed request by request however it is split into
// blocks (every path, every body form), and the texts of replies.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "common/HttpTypes.h"

#include "server/SecretMask.h"

namespace {

// Takes the length apart from the body because the head has to announce the bytes that really
// follow. The masker finds the next request by this number, so a wrong one would shift everything
// after it.
std::string PostHead(const std::string& path, const std::string& type, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
std::string Post(const std::string& path, const std::string& type, const std::string& body) {
  return PostHead(path, type, body.size()) + body;
}
// The head of a post whose body is masked as the log shows it: its length would
// tell a secret's.
std::string LoggedHead(const std::string& path, const std::string& type) {
  // Must keep the header order and spelling of PostHead; the two differ in the length alone. Posts
  // whose body is not searched for secrets, such as text/plain, keep their length in the log, so
  // their cases expect the plain Post text.
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + type + "\r\nContent-Length: *****\r\n\r\n";
}
// The charset parameter is there on purpose: a form has to be recognised by its media type even
// when parameters follow it.
const std::string kForm = "application/x-www-form-urlencoded; charset=UTF-8";

TEST(SecretMask, FieldNamesThatReadAsPAreSecret) {
  // The name is compared after decoding and without regard to case. The encoded word
  // "=?utf-8?q?p?=" decodes to p, a trailing blank is ignored, and the last entry is the
  // full-width letter p in UTF-8. Longer names that merely begin with p, such as pin, are
  // ordinary.
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"p", true},      {"P", true},          {"pp", false},     {"pin", false}, {"r_1.a-b", false},
      {"", false},      {"=?utf-8?q?p?=", true}, {"p ", true},   {"\xEF\xBD\x90", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretFieldName(c.name), c.secret) << c.name;
}

TEST(SecretMask, ParameterListsMaskEveryValueOfP) {
  // A value runs up to the next ampersand, so a second equals sign, a plus or a hash belongs to
  // it: "p=a=b&r=1" becomes "p=*****&r=1". The name may be escaped, %70 being p and %50 being P,
  // and is shown as it was written. An empty value has nothing to hide and gets no stars.
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"", ""},
      {"r=reader&p=1234", "r=reader&p=*****"},
      {"P=1234&r=x", "P=*****&r=x"},
      {"p=1&p=22", "p=*****&p=*****"},
      {"%70=1234", "%70=*****"},
      {"%50=1234", "%50=*****"},
      {"%u0070=1234", "%u0070=*****"},
      {"p=", "p="},
      {"p", "p"},
      {"p=a=b&r=1", "p=*****&r=1"},
      {"p=12%2634+x#y&r=1", "p=*****&r=1"},
      {"pp=1&xp=2&=3&r_1.a-b=4", "pp=1&xp=2&=3&r_1.a-b=4"},
      // Names a charset could read differently count as secret.
      {"my+name=v&%FF=w&%0070=z", "my+name=*****&%FF=*****&%0070=*****"},
      {"%u00F0=v&%zz=w", "%u00F0=*****&%zz=*****"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretParams(c.text), c.masked) << c.text;
}

// A reply text that is a secret is masked; one that quotes a parameter whose
// value is a secret is masked where the secret stands as a word of its own.
TEST(SecretMask, RepliesShowNoSecretOfTheirRequest) {
  TNameValueList params;
  params.Add("c", "S3cret");
  params.Add("P", "S3cret");
  params.Add("r", "reader");
  params.Add("p", "a");
  params.Add("p", "");
  // The three secrets are S3cret, a and added-pw. S3cret arrives both as P and in the added list
  // but is kept once, and the empty p is dropped, since an empty secret would match everywhere.
  // The value reader belongs to r and is no secret.
  const auto secrets = ReplySecrets(params, {"added-pw", "S3cret"});
  ASSERT_EQ(secrets.size(), 3u) << "each once, none empty";
  EXPECT_TRUE(secrets[0].Echoed) << "c carries it";
  EXPECT_FALSE(secrets[1].Echoed);
  // A text equal to a secret is masked in any case. Within a longer text just the echoed S3cret is
  // replaced, and only between characters that are not part of a word: quotes, a slash or a dot
  // end it, a letter or digit does not. Without that limit the secret a would turn every article
  // into stars.
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"S3cret", "*****"},
      {"added-pw", "*****"},
      {"a", "*****"},
      {"The certificate file S3cret cannot be read", "The certificate file ***** cannot be read"},
      {"reader \"S3cret\" and /tmp/S3cret.p12", "reader \"*****\" and /tmp/*****.p12"},
      {"S3cret S3cret", "***** *****"},
      // Inside longer words it stays: masking it there shows nothing new and garbles the text.
      {"xS3cret S3cretx S3cret9", "xS3cret S3cretx S3cret9"},
      // Not echoed: only the whole text counts.
      {"a message with added-pw in it", "a message with added-pw in it"},
      {"a banana", "a banana"},
  };
  for (const auto& c : cases) {
    // MaskReplyText changes the string in place, so each case works on a copy.
    std::string text = c.text;
    MaskReplyText(text, secrets);
    EXPECT_EQ(text, c.masked) << c.text;
  }
}

// Holds the bytes fed in and the text the log must show. The label also becomes the test's name
// through the function at the end of the suite, so it has to be unique and made of letters, digits
// and underscores, as GoogleTest requires.
struct TTrafficCase {
  const char* label;
  std::string in;
  std::string out;
};

// GoogleTest finds this function through the argument's namespace, so it has to stay beside the
// struct; without it a parameter would be printed as raw bytes.
void PrintTo(const TTrafficCase& c, std::ostream* os) { *os << c.label; }

class TrafficMasker : public testing::TestWithParam<TTrafficCase> {};

// The log must show the same text whether the bytes come at once, in two
// blocks split anywhere, or one by one.
TEST_P(TrafficMasker, MasksTheSameHoweverTheBlocksFall) {
  const TTrafficCase& c = GetParam();
  {
    TTrafficMasker m;
    // There is no closing call after the last Feed, so the masker must have given out all its text
    // by then. A secret at the very end, as in "p=77", has to show its stars without waiting for a
    // delimiter.
    EXPECT_EQ(m.Feed(c.in.data(), c.in.size()), c.out) << "whole";
  }
  // A masker carries its position in the request from one Feed to the next, so each split needs a
  // fresh one. Splits start at 1 and stop before the size, which keeps both blocks non-empty; the
  // whole text in one block was checked above.
  for (std::size_t split = 1; split < c.in.size(); ++split) {
    TTrafficMasker m;
    std::string shown = m.Feed(c.in.data(), split);
    shown += m.Feed(c.in.data() + split, c.in.size() - split);
    ASSERT_EQ(shown, c.out) << "split at " << split;
  }
  TTrafficMasker m;
  std::string shown;
  // The hardest division: each name, escape, header and delimiter is cut at every place at once,
  // so nothing may depend on seeing two bytes in the same block.
  for (char ch : c.in) shown += m.Feed(&ch, 1);
  EXPECT_EQ(shown, c.out) << "byte by byte";
}

// Completes a request line and ends the head. It announces no body, so whatever follows it must be
// read as the start of the next request.
const std::string kHead = " HTTP/1.1\r\nHost: h\r\n\r\n";

// A multipart form with secret fields named in the forms a decoder reads as
// "p", beside ordinary fields and a file, and how the log shows it.
const std::string kMultipart = "multipart/form-data; boundary=\"b-1\"";
// The value of the first secret part contains "-b-1" and "--b-" at line starts, which resemble the
// delimiter "--b-1" but must not end it. The later parts spell the name without quotes, as an
// encoded word and in the name* form. The last part is a file whose filename is p; its field name
// is f, so its content stays readable, as does the epilogue.
const std::string kParts =
    "preamble\r\n--b-1\r\nContent-Disposition: form-data; name=\"r\"\r\n\r\nreader\r\n"
    "--b-1\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\npin\r\n-b-1\r\r\n--b-\r\n"
    "--b-1\r\ncontent-disposition: form-data; name=P\r\n\r\n\r\n"
    "--b-1\r\nContent-Disposition: form-data; name=\"=?utf-8?q?p?=\"\r\n\r\nx\r\n"
    "--b-1\r\nContent-Disposition: form-data; name*=utf-8''p\r\n\r\ny\r\n"
    "--b-1\r\nContent-Disposition: form-data; name=\"f\"; filename=\"p\"\r\n"
    "Content-Type: text/plain\r\n\r\np=file bytes\r\n--b-1--\r\nepilogue p=1";
// The whole first secret, near-delimiters included, shrinks to one run of stars, while the CR LF
// before the real delimiter stays, since it belongs to the delimiter and not to the value. The
// empty part named P shows no stars.
const std::string kPartsMasked =
    "preamble\r\n--b-1\r\nContent-Disposition: form-data; name=\"r\"\r\n\r\nreader\r\n"
    "--b-1\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n*****\r\n"
    "--b-1\r\ncontent-disposition: form-data; name=P\r\n\r\n\r\n"
    "--b-1\r\nContent-Disposition: form-data; name=\"=?utf-8?q?p?=\"\r\n\r\n*****\r\n"
    "--b-1\r\nContent-Disposition: form-data; name*=utf-8''p\r\n\r\n*****\r\n"
    "--b-1\r\nContent-Disposition: form-data; name=\"f\"; filename=\"p\"\r\n"
    "Content-Type: text/plain\r\n\r\np=file bytes\r\n--b-1--\r\nepilogue p=1";
// `body` in chunks of `size`; with `masked` as the log shows them: the sizes
// masked, the masked part's delimiter where it is recognised.
std::string Chunked(const std::string& body, std::size_t size, bool masked = false) {
  std::string out;
  // The expected text comes from the multipart masker itself, because where the stars and
  // held-back delimiters fall depends on the chunk borders. The chunked case therefore tests the
  // framing around the body; that the masking is right is shown by the case with the unchunked
  // body.
  TMultipartMasker m;
  m.Reset("b-1");
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string piece = body.substr(at, size);
    std::string shown;
    // The text shown for a piece can be shorter or longer than the piece: bytes that may begin a
    // delimiter are held until a later one decides, and then appear in that later chunk.
    for (char c : piece) m.Put(c, shown);
    char line[16];
    // Chunk sizes are hexadecimal. The last piece may be shorter than the others, so the size is
    // taken from the piece and not from the parameter.
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    out += (masked ? std::string("*****\r\n") + shown : line + piece) + "\r\n";
  }
  // The closing chunk of size zero is masked like the other sizes, and the empty line after it
  // ends the body.
  return out + (masked ? "*****" : "0") + "\r\n\r\n";
}

// The secret values are chosen to mislead a simple scan: a string with an escaped quote and a
// brace, an object holding an array with a bracket inside a string, and a bare number. One key is
// written as an escape. The p in the array x is an element and not a key, so it must stay.
const std::string kJson =
    "{\"r\":\"reader\",\"p\":\"pin \\\"}\",\"n\":{\"P\" : {\"a\":[1,\"]\"]},\"\\u0070\":12},\"x\":[\"p\",\"q\"]}";
// Whatever the type of a secret value, it is replaced as a whole by a quoted run of stars, so the
// log remains valid JSON and does not tell a number from an object. Keys and the blanks around the
// colon are kept as they came.
const std::string kJsonMasked =
    "{\"r\":\"reader\",\"p\":\"*****\",\"n\":{\"P\" : \"*****\",\"\\u0070\":\"*****\"},\"x\":[\"p\",\"q\"]}";

// Many cases end with a second request whose p must be masked too, which proves that the end of
// the first body was found. In ChunkedBody the chunk of 5 carries "r=a&p" and the chunk of 6
// "=98765", so name and value meet only across a chunk border. In LengthWithSignAndSeparator
// "+1,0" is read as 10, exactly the length of "r=a&p=1234", and the GET starts right behind it. A
// length that is no number, as in the last case, ends the masking for the rest of the connection.
INSTANTIATE_TEST_SUITE_P(
    Requests, TrafficMasker,
    testing::Values(
        TTrafficCase{"Query", "GET /verifydevice?r=R1&p=1234" + kHead,
                     "GET /verifydevice?r=R1&p=*****" + kHead},
        TTrafficCase{"CapitalsAndEscapes", "GET /%56erifyDevice?P=1234&%70=55&%u0070=66&r=R" + kHead,
                     "GET /%56erifyDevice?P=*****&%70=*****&%u0070=*****&r=R" + kHead},
        TTrafficCase{"AbsoluteTarget",
                     "GET http://127.0.0.1:80/installmanagedcertificate?f=a.p12&p=pw" + kHead,
                     "GET http://127.0.0.1:80/installmanagedcertificate?f=a.p12&p=*****" + kHead},
        TTrafficCase{"FragmentStaysInValue", "GET /showdocumenttothesigner?p=12#34&r=1" + kHead,
                     "GET /showdocumenttothesigner?p=*****&r=1" + kHead},
        TTrafficCase{"EveryPathMasksP",
                     "GET /installmanagedcertificate/?p=1" + kHead + "GET //installmanagedcertificate?p=2" + kHead +
                         "GET /version?a=1&p=3" + kHead + "GET /files/a.txt?P=4" + kHead + "GET /?%70=5" + kHead,
                     "GET /installmanagedcertificate/?p=*****" + kHead + "GET //installmanagedcertificate?p=*****" +
                         kHead + "GET /version?a=1&p=*****" + kHead + "GET /files/a.txt?P=*****" + kHead +
                         "GET /?%70=*****" + kHead},
        TTrafficCase{"FormBody", Post("/selectsignatureposition", kForm, "r=a&p=secretpin"),
                     LoggedHead("/selectsignatureposition", kForm) + "r=a&p=*****"},
        TTrafficCase{"PlainBodiesStayAsTheyCame",
                     Post("/verifydevice", "text/plain", "p=1") + Post("/signs", "application/octet-stream",
                                                                      "{\"p\":\"2\"}"),
                     Post("/verifydevice", "text/plain", "p=1") + Post("/signs", "application/octet-stream",
                                                                      "{\"p\":\"2\"}")},
        TTrafficCase{"FormOnAnyPath", Post("/upload", kForm, "a=1&p=2&b=3"),
                     LoggedHead("/upload", kForm) + "a=1&p=*****&b=3"},
        TTrafficCase{"Multipart", Post("/upload", kMultipart, kParts),
                     LoggedHead("/upload", kMultipart) + kPartsMasked},
        TTrafficCase{"MultipartChunked",
                     "POST /x HTTP/1.1\r\nContent-Type: " + kMultipart +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(kParts, 7) + "GET /?p=9" + kHead,
                     "POST /x HTTP/1.1\r\nContent-Type: " + kMultipart +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(kParts, 7, true) +
                         "GET /?p=*****" + kHead},
        TTrafficCase{"Json", Post("/sign", "application/json; charset=utf-8", kJson),
                     LoggedHead("/sign", "application/json; charset=utf-8") + kJsonMasked},
        TTrafficCase{"JsonSuffixType", Post("/x", "application/vnd.q+json", "[{\"p\":1},\"p\",{\"a\":\"p\"}]"),
                     LoggedHead("/x", "application/vnd.q+json") + "[{\"p\":\"*****\"},\"p\",{\"a\":\"p\"}]"},
        TTrafficCase{"ChunkedBody",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nr=a&p\r\n6;x=y\r\n=98765\r\n0\r\nT: 1\r\n\r\n"
                         "GET /verifydevice?p=4" + kHead,
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n*****\r\nr=a&p\r\n*****\r\n=*****\r\n*****\r\nT: 1\r\n\r\n"
                         "GET /verifydevice?p=*****" + kHead},
        // A body is data, even when it looks like a request.
        TTrafficCase{"KeepAliveFollowsBodies",
                     Post("/upload", "text/plain", "GET /verifydevice?p=1 HTTP/1.1\r\n\r\n") +
                         "\r\nGET /verifydevice?p=2222" + kHead,
                     Post("/upload", "text/plain", "GET /verifydevice?p=1 HTTP/1.1\r\n\r\n") +
                         "\r\nGET /verifydevice?p=*****" + kHead},
        TTrafficCase{"BodyUpToTheEnd",
                     "POST /verifydevice HTTP/1.1\r\ncontent-type:\t" + kForm + "\r\n\r\np=77&r=x",
                     "POST /verifydevice HTTP/1.1\r\ncontent-type:\t" + kForm + "\r\n\r\np=*****&r=x"},
        TTrafficCase{"FoldedContentType",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type:\r\n application/x-www-form-urlencoded\r\n"
                     "Content-Length: 4\r\n\r\np=77",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type:\r\n application/x-www-form-urlencoded\r\n"
                     "Content-Length: *****\r\n\r\np=*****"},
        TTrafficCase{"GetWithoutLengthHasNoBody", "GET /sign" + kHead + "GET /verifydevice?p=9" + kHead,
                     "GET /sign" + kHead + "GET /verifydevice?p=*****" + kHead},
        // Without framing the engine reads no body, whatever the method.
        TTrafficCase{"PostWithoutLengthHasNoBody",
                     "POST /version" + kHead + "GET /verifydevice?p=9" + kHead,
                     "POST /version" + kHead + "GET /verifydevice?p=*****" + kHead},
        TTrafficCase{"LongChunkSize",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n000000000000005\r\nr=a&p\r\n"
                         "0000000006\r\n=98765\r\n0\r\n\r\n",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n*****\r\nr=a&p\r\n"
                         "*****\r\n=*****\r\n*****\r\n\r\n"},
        // Requests the engine refuses, masked as a looser reader would take them.
        TTrafficCase{"HeaderLineWithoutColonIsSkipped",
                     "POST /verifydevice HTTP/1.1\r\nbogus\r\nContent-Type: " + kForm +
                         "\r\nContent-Length: 4\r\n\r\np=77",
                     "POST /verifydevice HTTP/1.1\r\nbogus\r\nContent-Type: " + kForm +
                         "\r\nContent-Length: *****\r\n\r\np=*****"},
        TTrafficCase{"LengthWithSignAndSeparator",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nContent-Length: +1,0\r\n\r\nr=a&p=1234" + "GET /verifydevice?p=5" + kHead,
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nContent-Length: *****\r\n\r\nr=a&p=*****" + "GET /verifydevice?p=*****" + kHead},
        TTrafficCase{"NegativeLengthHasNoBody",
                     "POST /sign HTTP/1.1\r\nContent-Length: -1\r\n\r\nGET /verifydevice?p=5" + kHead,
                     "POST /sign HTTP/1.1\r\nContent-Length: -1\r\n\r\nGET /verifydevice?p=*****" + kHead},
        TTrafficCase{"LineEndsInsideTheRequestLine", "GET\r\n/verifydevice?p=1234\r\nHTTP/1.1\r\nHost: h\r\n\r\n",
                     "GET\r\n/verifydevice?p=*****\r\nHTTP/1.1\r\nHost: h\r\n\r\n"},
        TTrafficCase{"ChunkSizesAfterBlanks",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n  5\r\nr=a&p6\r\n=98765\n\r\n0\r\n\r\n",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n*****\r\nr=a&p*****\r\n=*****\n\r\n*****\r\n\r\n"},
        // A request the server refuses is logged as it came.
        TTrafficCase{"MalformedGoesOnUnchanged",
                     "POST /verifydevice HTTP/1.1\r\nContent-Length: x\r\n\r\np=1\r\nGET /verifydevice?p=2" + kHead,
                     "POST /verifydevice HTTP/1.1\r\nContent-Length: x\r\n\r\np=1\r\nGET /verifydevice?p=2" + kHead}),
    [](const testing::TestParamInfo<TTrafficCase>& info) { return std::string(info.param.label); });

}  // namespace
