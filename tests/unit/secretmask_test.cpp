// Masking of the secret parameter in logged text: whole parameter lists, and
// received traffic followed request by request however it is split into blocks.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "server/SecretMask.h"

namespace {

// Checks masking from single decisions up to whole traffic: which documents are secret, how a
// parameter list is masked, how both combine, and how TTrafficMasker applies them to a stream of
// requests. PostHead and Post build requests for the traffic table, whose rows pair input with the
// text the log should show. The parameterized test runs each row through fresh maskers in
// different block splits. A masker carries its state from one Feed to the next, so blocks must go
// in as received and in order.
std::string PostHead(const std::string& path, const std::string& type, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
// Takes the length from the body, so the two agree. Rows that need a wrong or missing length write
// their request by hand.
std::string Post(const std::string& path, const std::string& type, const std::string& body) {
  return PostHead(path, type, body.size()) + body;
}
// Carries a charset after the media type, so recognizing a form must not depend on the whole
// header value being equal.
const std::string kForm = "application/x-www-form-urlencoded; charset=UTF-8";

TEST(SecretMask, SecretDocumentsAreTheCommandsWithPasswordsIgnoringCase) {
  // The whole path must match, with case ignored: a trailing slash, an extra letter or a missing
  // leading slash makes it another document.
  struct Case {
    const char* document;
    bool secret;
  } cases[] = {
      {"/installmanagedcertificate", true}, {"/verifydevice", true},
      {"/showdocumenttothesigner", true},   {"/selectsignatureposition", true},
      {"/VERIFYDEVICE", true},              {"/verifydevice/", false},
      {"/verifydevices", false},            {"/sign", true},
      {"/signature", false},
      {"verifydevice", false},              {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretDocument(c.document), c.secret) << c.document;
}

TEST(SecretMask, ParameterListsMaskEveryValueOfP) {
  // The mask has five stars whatever the length of the value, so 1 and 1234 look alike, while an
  // empty value stays empty. A value runs to the next "&", including any further "=" or "#". Names
  // are compared after decoding, so %70 and %u0070 both count as p, but the name is shown as it
  // was written.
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

TEST(SecretMask, RequestParametersAreMaskedOnlyForSecretDocuments) {
  EXPECT_EQ(MaskRequestParams("/VerifyDevice", "r=a&p=99"), "r=a&p=*****");
  // The same parameters under a document that is not secret pass through unchanged.
  EXPECT_EQ(MaskRequestParams("/version", "r=a&p=99"), "r=a&p=99");
}

// One row of the traffic table; the label also becomes the name of the test, so it has to be
// unique and made of letters, digits or underscores.
struct TTrafficCase {
  const char* label;
  std::string in;
  // Framing is shown as received, even where masking changes the length. In the FormBody row
  // r=a&p=secretpin has 4 + 2 + 9 = 15 characters, and the header still says 15 above the 11
  // characters of r=a&p=*****.
  std::string out;
};

// GoogleTest calls this to print the parameter, so a report shows the label instead of the bytes
// of the struct.
void PrintTo(const TTrafficCase& c, std::ostream* os) { *os << c.label; }

class TrafficMasker : public testing::TestWithParam<TTrafficCase> {};

// The log must show the same text whether the bytes come at once, in two
// blocks split anywhere, or one by one.
TEST_P(TrafficMasker, MasksTheSameHoweverTheBlocksFall) {
  const TTrafficCase& c = GetParam();
  {
    // Each run needs a new masker, because an old one would still be in the state the previous
    // input left it in.
    TTrafficMasker m;
    EXPECT_EQ(m.Feed(c.in.data(), c.in.size()), c.out) << "whole";
  }
  // Starts at 1 and stops before the size, so neither block is empty; the whole input in one block
  // was checked above.
  for (std::size_t split = 1; split < c.in.size(); ++split) {
    TTrafficMasker m;
    std::string shown = m.Feed(c.in.data(), split);
    // No closing call follows, so the output of the two calls must already be complete and nothing
    // may be held back at the end of the input.
    shown += m.Feed(c.in.data() + split, c.in.size() - split);
    // Stops at the first bad split; otherwise one fault could be reported again for hundreds of
    // positions.
    ASSERT_EQ(shown, c.out) << "split at " << split;
  }
  TTrafficMasker m;
  std::string shown;
  // The pointer refers to a loop variable that changes with the next step, so the masker has to
  // copy whatever it needs later.
  for (char ch : c.in) shown += m.Feed(&ch, 1);
  EXPECT_EQ(shown, c.out) << "byte by byte";
}

// Completes a request line and its headers without announcing a body, so the next request may
// follow directly.
const std::string kHead = " HTTP/1.1\r\nHost: h\r\n\r\n";

// Several rows depend on exact counts. In ChunkedBody the name ends the 5 bytes of r=a&p and its
// value starts the next chunk, =98765 with 6 bytes, so the masker must join the data across chunks
// yet show the size lines unchanged. LengthWithSignAndSeparator reads +1,0 as 10, the size of
// r=a&p=1234, and so finds the next request at the right place. In KeepAliveFollowsBodies the p
// inside the text/plain body stays, and the one in the real request after it is masked.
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
        TTrafficCase{"OtherPathsKeepP",
                     "GET /verifydevice/?p=1" + kHead + "GET /signs?p=2" + kHead + "GET /verifydevice#?p=3" +
                         kHead,
                     "GET /verifydevice/?p=1" + kHead + "GET /signs?p=2" + kHead + "GET /verifydevice#?p=*****" +
                         kHead},
        TTrafficCase{"FormBody", Post("/selectsignatureposition", kForm, "r=a&p=secretpin"),
                     PostHead("/selectsignatureposition", kForm, 15) + "r=a&p=*****"},
        TTrafficCase{"BodyOfOtherTypeOrPath",
                     Post("/verifydevice", "text/plain", "p=1") + Post("/signs", kForm, "p=2"),
                     Post("/verifydevice", "text/plain", "p=1") + Post("/signs", kForm, "p=2")},
        TTrafficCase{"ChunkedBody",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nr=a&p\r\n6;x=y\r\n=98765\r\n0\r\nT: 1\r\n\r\n"
                         "GET /verifydevice?p=4" + kHead,
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nr=a&p\r\n6;x=y\r\n=*****\r\n0\r\nT: 1\r\n\r\n"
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
                     "Content-Length: 4\r\n\r\np=*****"},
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
                         "\r\nTransfer-Encoding: chunked\r\n\r\n000000000000005\r\nr=a&p\r\n"
                         "0000000006\r\n=*****\r\n0\r\n\r\n"},
        // Requests the engine refuses, masked as a looser reader would take them.
        TTrafficCase{"HeaderLineWithoutColonIsSkipped",
                     "POST /verifydevice HTTP/1.1\r\nbogus\r\nContent-Type: " + kForm +
                         "\r\nContent-Length: 4\r\n\r\np=77",
                     "POST /verifydevice HTTP/1.1\r\nbogus\r\nContent-Type: " + kForm +
                         "\r\nContent-Length: 4\r\n\r\np=*****"},
        TTrafficCase{"LengthWithSignAndSeparator",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nContent-Length: +1,0\r\n\r\nr=a&p=1234" + "GET /verifydevice?p=5" + kHead,
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nContent-Length: +1,0\r\n\r\nr=a&p=*****" + "GET /verifydevice?p=*****" + kHead},
        TTrafficCase{"NegativeLengthHasNoBody",
                     "POST /sign HTTP/1.1\r\nContent-Length: -1\r\n\r\nGET /verifydevice?p=5" + kHead,
                     "POST /sign HTTP/1.1\r\nContent-Length: -1\r\n\r\nGET /verifydevice?p=*****" + kHead},
        TTrafficCase{"LineEndsInsideTheRequestLine", "GET\r\n/verifydevice?p=1234\r\nHTTP/1.1\r\nHost: h\r\n\r\n",
                     "GET\r\n/verifydevice?p=*****\r\nHTTP/1.1\r\nHost: h\r\n\r\n"},
        TTrafficCase{"ChunkSizesAfterBlanks",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n  5\r\nr=a&p6\r\n=98765\n\r\n0\r\n\r\n",
                     "POST /verifydevice HTTP/1.1\r\nContent-Type: " + kForm +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n  5\r\nr=a&p6\r\n=*****\n\r\n0\r\n\r\n"},
        // A request the server refuses is logged as it came.
        TTrafficCase{"MalformedGoesOnUnchanged",
                     "POST /verifydevice HTTP/1.1\r\nContent-Length: x\r\n\r\np=1\r\nGET /verifydevice?p=2" + kHead,
                     "POST /verifydevice HTTP/1.1\r\nContent-Length: x\r\n\r\np=1\r\nGET /verifydevice?p=2" + kHead}),
    [](const testing::TestParamInfo<TTrafficCase>& info) { return std::string(info.param.label); });

}  // namespace
