// The bridge's request envelope over real HTTP with a fake component: path
// rule, methods, the script envelope and its escaping, parameters, content
// types, cross-origin headers, trapped errors, raw mode and the command lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include "support/BridgeFixture.h"

namespace {

// The body sent when a request runs no command: success stays false, yet the error code is 0 and
// both texts are empty, which tells it apart from a trapped error with code 1000. Tests compare it
// byte for byte, so the order of the members counts too.
const std::string kDefaultReply =
    "qlsigncallback({\"success\":false,\"errorMessage\":\"\",\"errorCode\":0,\"successMessage\":\"\"});";

// Sets only method and target. Callers add headers, a body or a content type to the returned value
// before they send it.
THttpCall Request(const std::string& method, const std::string& target) {
  THttpCall call;
  call.Method = method;
  call.Target = target;
  return call;
}

// Waits (bounded, as a guard against a hung test) until the fake has recorded
// `count` lines equal to `line`.
bool WaitForCalls(const TFakeComponent& fake, const std::string& line, int count) {
  // At most 3000 rounds of 10 ms, so about 30 seconds before the wait gives up. The comparison is
  // "at least", so a caller that needs an exact number has to check CountOf itself afterwards.
  for (int i = 0; i < 3000; ++i) {
    if (fake.CountOf(line) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so recorded calls, failures and blocks set
// on the fake in one test do not carry over into the next. Within a test they do add up, which is
// why the loops below clear the calls on each round.
class BridgeEnvelope : public ::testing::Test {
 protected:
  // The page origin these tests call from is one the administrator listed.
  TBridgeFixture B{"[ORIGINS]\r\nhttps://shop.example=1\r\n"};
};

// ---------------------------------------------------------------- path rule

struct TPathCase {
  const char* Target;
  bool RunsVersion;
};

// The query is cut off and percent escapes are decoded before the path is compared, so
// "/v%65rsion" (0x65 is "e") runs the command. A trailing slash, an extension or one more letter
// at either end makes it another path, which gets the default reply with status 200 rather than a
// 404.
TEST_F(BridgeEnvelope, PathRuleIgnoresLetterCaseOnly) {
  B.Fake->Version = "9.8";
  const TPathCase cases[] = {
      {"/version", true},   {"/VERSION", true},    {"/Version?x=1", true},
      {"/version/", false}, {"/versions", false},  {"/version.js", false},
      {"/", false},         {"/xversion", false},  {"/v%65rsion", true},
  };
  for (const auto& c : cases) {
    B.Fake->ClearCalls();
    const auto reply = B.Get(c.Target);
    EXPECT_EQ(reply.Status, 200) << c.Target;
    if (c.RunsVersion) {
      EXPECT_EQ(reply.Body,
                "qlsigncallback({\"success\":true,\"errorMessage\":\"\",\"errorCode\":0,"
                "\"successMessage\":\"9.8\"});")
          << c.Target;
    } else {
      EXPECT_EQ(reply.Body, kDefaultReply) << c.Target;
      // The default body alone would not prove that the component was left alone, so the recorded
      // calls have to be empty as well.
      EXPECT_EQ(B.ComponentCalls(), std::vector<std::string>{}) << c.Target;
    }
  }
}

TEST_F(BridgeEnvelope, SignWithCapitalLetterRunsTheSignCommand) {
  B.Get("/Sign?f=a.pdf&a=0");
  // The whole argument list is compared, so this checks that the file name and the other arguments
  // arrive in their places, besides the fact that the command ran.
  EXPECT_EQ(B.Fake->CountOf("Core.Execute(a.pdf, 0, 1, )"), 1);
  B.Fake->ClearCalls();
  B.Get("/sign/?f=a.pdf");
  // Searched by prefix because this request has no "a" parameter: a wrongly started signing could
  // record other arguments than the line above.
  EXPECT_EQ(B.Fake->CallsStartingWith("Core.Execute").size(), 0u);
}

// ---------------------------------------------------------------- methods

TEST_F(BridgeEnvelope, HeadAndPostRunTheCommandLikeGet) {
  // The GET reply is the yardstick: its body length is what the other two methods must announce,
  // and its text is what POST must return.
  const auto get = B.Get("/version");
  for (const char* method : {"HEAD", "POST"}) {
    // Also drops the call the GET above has left, so that exactly one "Core.Version" can be
    // expected.
    B.Fake->ClearCalls();
    const auto reply = B.Call(Request(method, "/version"));
    EXPECT_EQ(reply.Status, 200) << method;
    EXPECT_EQ(B.ComponentCalls(), std::vector<std::string>{"Core.Version"}) << method;
    EXPECT_EQ(reply.Headers.Get("Content-Type"), "application/x-javascript") << method;
    // HEAD has to announce the length of the body it leaves out, so the same value is expected for
    // both methods.
    EXPECT_EQ(reply.Headers.Get("Content-Length"), std::to_string(get.Body.size())) << method;
    EXPECT_EQ(reply.Body, std::string(method) == "HEAD" ? "" : get.Body) << method;
  }
}

TEST_F(BridgeEnvelope, OtherMethodsRunNothingAndGetAnEmptyAnswer) {
  for (const char* method : {"PUT", "DELETE", "TRACE", "PATCH"}) {
    B.Fake->ClearCalls();
    const auto reply = B.Call(Request(method, "/version"));
    // Methods the server does not implement are refused by the engine.
    const bool implemented = std::string(method) == "PUT" || std::string(method) == "DELETE";
    // PUT and DELETE reach the bridge and get 200 with nothing in it, while TRACE and PATCH get
    // 501. The text of a 501 is left unchecked.
    EXPECT_EQ(reply.Status, implemented ? 200 : 501) << method;
    if (implemented) EXPECT_EQ(reply.Body, "") << method;
    EXPECT_FALSE(reply.Headers.Has("Access-Control-Allow-Origin")) << method;
    EXPECT_EQ(B.ComponentCalls(), std::vector<std::string>{}) << method;
  }
}

// ---------------------------------------------------------------- CORS

struct TPreflightCase {
  const char* Name;
  TNameValueList Headers;
  std::string Origin, Methods;
  bool PrivateNetwork;
  // "absent" is also the fallback given to Headers.Get in the loop, so one comparison covers both
  // a header with the right value and a header that must not be sent.
  std::string AllowHeaders = "absent";
};

TEST_F(BridgeEnvelope, PreflightAnswersNoContentWithTheCorsHeaders) {
  auto headers = [](std::initializer_list<std::pair<const char*, const char*>> items) {
    TNameValueList l;
    for (auto& [n, v] : items) l.Add(n, v);
    return l;
  };
  // The origin and the requested method are echoed when given, otherwise "*" stands in, and an
  // empty Origin counts as none. The private-network answer is given for "true" in either letter
  // case but not for "1". Requested header names come back unchanged, and without them the allow
  // header is left out.
  const TPreflightCase cases[] = {
      {"bare", {}, "*", "*", false},
      {"origin_and_method",
       headers({{"Origin", "https://shop.example"}, {"Access-Control-Request-Method", "GET"}}),
       "https://shop.example", "GET", false},
      {"private_network_capitals", headers({{"Access-Control-Request-Private-Network", "TRUE"}}), "*",
       "*", true},
      {"private_network_true", headers({{"Access-Control-Request-Private-Network", "true"}}), "*", "*",
       true},
      {"private_network_one", headers({{"Access-Control-Request-Private-Network", "1"}}), "*", "*",
       false},
      {"empty_origin", headers({{"Origin", ""}}), "*", "*", false},
      {"request_headers", headers({{"Access-Control-Request-Headers", "content-type,x-trace"}}), "*", "*",
       false, "content-type,x-trace"},
  };
  for (const auto& c : cases) {
    THttpCall call = Request("OPTIONS", "/sign");
    // Replaces the whole header list of the call; the "bare" case therefore adds no header of its
    // own.
    call.Headers = c.Headers;
    const auto reply = B.Call(call);
    EXPECT_EQ(reply.Status, 204) << c.Name;
    EXPECT_EQ(reply.Reason, "No Content") << c.Name;
    EXPECT_EQ(reply.Body, "") << c.Name;
    EXPECT_EQ(reply.Headers.Get("Access-Control-Allow-Origin"), c.Origin) << c.Name;
    EXPECT_EQ(reply.Headers.Get("Access-Control-Allow-Methods"), c.Methods) << c.Name;
    EXPECT_EQ(reply.Headers.Get("Access-Control-Allow-Credentials"), "true") << c.Name;
    EXPECT_EQ(reply.Headers.Get("Access-Control-Allow-Private-Network", "absent"),
              c.PrivateNetwork ? "true" : "absent")
        << c.Name;
    EXPECT_EQ(reply.Headers.Get("Access-Control-Allow-Headers", "absent"), c.AllowHeaders) << c.Name;
  }
  // Checked once after the loop, which never clears the calls, so it covers all the cases: a
  // preflight for /sign must not start a signing.
  EXPECT_EQ(B.ComponentCalls(), std::vector<std::string>{});
}

// The request carries the listed origin and asks for private-network access, which a preflight
// would answer with extra headers. A command must answer "*" all the same, whether it is a known
// command, an unknown path or a raw reply.
TEST_F(BridgeEnvelope, CommandsCarryOnlyTheSimpleCorsHeader) {
  for (const char* target : {"/version", "/nothing", "/displaymanager?raw=1&a=status"}) {
    THttpCall call = Request("GET", target);
    call.Headers.Add("Origin", "https://shop.example");
    call.Headers.Add("Access-Control-Request-Private-Network", "true");
    const auto reply = B.Call(call);
    EXPECT_EQ(reply.Headers.Get("Access-Control-Allow-Origin"), "*") << target;
    EXPECT_FALSE(reply.Headers.Has("Access-Control-Allow-Credentials")) << target;
    EXPECT_FALSE(reply.Headers.Has("Access-Control-Allow-Private-Network")) << target;
  }
}

// ---------------------------------------------------------------- content types and raw mode

TEST_F(BridgeEnvelope, ContentTypesComeFromTheMimeTable) {
  // Only the exact value "1" turns raw mode on; "true" leaves the reply in its script envelope and
  // so keeps the script content type. An unknown path is typed as script too, since its default
  // reply is an envelope.
  const std::pair<const char*, const char*> cases[] = {
      {"/version", "application/x-javascript"},
      {"/", "application/x-javascript"},
      {"/monitorinfo?raw=1", "text/plain; charset=ISO-8859-1"},
      {"/monitorinfo?raw=true", "application/x-javascript"},
  };
  for (const auto& [target, type] : cases)
    EXPECT_EQ(B.Get(target).Headers.Get("Content-Type"), type) << target;
}

TEST_F(BridgeEnvelope, RawModeSendsTheRawTextAlsoAfterAFailure) {
  B.Fake->MonitorWidth = 1920;
  B.Fake->MonitorHeight = 1080;
  // Raw mode sends width and height joined by a bar, with neither callback nor JSON around them.
  EXPECT_EQ(B.Get("/monitorinfo?raw=1").Body, "1920|1080");

  // The failure stays armed for both requests below, so the raw and the enveloped form of the same
  // failing command can be compared.
  B.Fake->FailOn("DisplayManager.IsPlaying", "display gone");
  const auto failed = B.Get("/displaymanager?raw=1&a=status");
  EXPECT_EQ(failed.Status, 200);
  // In raw mode a failure shows only as an empty text: status and content type are those of a
  // success, so a caller who needs the error has to ask for the envelope.
  EXPECT_EQ(failed.Body, "");
  EXPECT_EQ(failed.Headers.Get("Content-Type"), "text/plain; charset=ISO-8859-1");

  const auto enveloped = TBridgeFixture::Envelope(B.Get("/displaymanager?a=status").Body);
  EXPECT_EQ(enveloped["errorCode"], 1000);
  EXPECT_EQ(enveloped["errorMessage"], "display gone");
}

// ---------------------------------------------------------------- errors

TEST_F(BridgeEnvelope, TrappedErrorGivesCode1000WithItsText) {
  // The message holds a double quote and a slash because both are escaped in the reply, to \" and
  // \/, and a message copied in as it stands would end the JSON string early.
  B.Fake->FailOn("Core.Version", "component says \"no\" / 42");
  const auto reply = B.Get("/version");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body,
            "qlsigncallback({\"success\":false,\"errorMessage\":\"component says \\\"no\\\" \\/ 42\","
            "\"errorCode\":1000,\"successMessage\":\"\"});");
}

TEST_F(BridgeEnvelope, TrappedErrorAfterSuccessWasPutLeavesNoList) {
  // One reader is needed, since the failing member is a reader's own: with an empty list nothing
  // would ask for ServiceId and the command would succeed.
  B.Fake->Readers = {{"one", false, true, "s1"}};
  B.Fake->FailOn("Reader.ServiceId", "reader vanished");
  const auto reply = TBridgeFixture::Envelope(B.Get("/readers").Body);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["errorCode"], 1000);
  // The list begun before the error must be dropped whole, so that a page never takes half a list
  // for a complete one.
  EXPECT_FALSE(reply.contains("readers"));
}

TEST_F(BridgeEnvelope, ComponentThatCannotBeMadeGives500WithoutAReply) {
  // A second fake, apart from the fixture's, whose factory fails: the error comes before any
  // command has a component to work with.
  auto broken = TFakeComponent::Create();
  broken->FailOn("Factory.CreateCore", "class not registered");
  TQLComManager manager(broken->Factory());
  // The server is handed a pointer to a local object, so the fixture's manager has to be put back
  // before this test returns and the local one is destroyed.
  B.Server->SetComManager(&manager);
  const auto reply = B.Get("/version");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_NE(reply.Body.find("class not registered"), std::string::npos) << reply.Body;
  // The body is plain error text and not a script call, so a page's callback is not run for this
  // kind of failure.
  EXPECT_EQ(reply.Body.find("qlsigncallback"), std::string::npos);

  // The lock was released: the next command runs.
  B.Server->SetComManager(B.Manager.get());
  EXPECT_EQ(B.Get("/version").Status, 200);
}

// ---------------------------------------------------------------- JSON text on the wire

TEST_F(BridgeEnvelope, RepliesAreAsciiWithEscapes) {
  B.Fake->Version = "v/1 caf\xC3\xA9 \xF0\x9F\x98\x80 \x01\t\"";
  const auto reply = B.Get("/version");
  EXPECT_NE(reply.Body.find("\"successMessage\":\"v\\/1 caf\\u00e9 \\ud83d\\ude00 \\u0001\\t\\\"\""),
            std::string::npos)
      << reply.Body;
  // The loop variable is unsigned because plain char may be signed: a byte such as 0xC3 would then
  // be negative and pass the comparison.
  for (unsigned char c : reply.Body) ASSERT_LT(c, 128) << reply.Body;
}

// ---------------------------------------------------------------- parameters

struct TParamCase {
  const char* Name;
  THttpCall Call;
  // Holds just the file name in UTF-8; the loop builds the full recorded line around it.
  std::string ExpectedLoad;  // the recorded LoadDocumentFromFile line
};

TEST_F(BridgeEnvelope, ParametersAreDecodedAndLookedUpIgnoringCase) {
  auto get = [](const std::string& target) { return Request("GET", target); };
  // The content type is passed in because it decides how the body is read: as a form, and in which
  // character set.
  auto post = [](const std::string& target, const std::string& body, const std::string& type) {
    THttpCall c = Request("POST", target);
    c.Body = body;
    c.ContentType = type;
    return c;
  };
  // A lone %E9 is read as Latin-1 and becomes C3 A9 in UTF-8, whereas a form that declares UTF-8
  // has %C3%A9 read as one character. %u03A9 is a 16-bit unit, and %uD83D%uDE00 join into one
  // four-byte character. "f" and "F" are the same name, so the first wins; a form value goes
  // before the query, which is still used when the form lacks the name.
  const TParamCase cases[] = {
      {"capital_F", get("/loaddocumentinmemory?F=x.pdf"), "x.pdf"},
      {"plus_is_space", get("/loaddocumentinmemory?f=my+doc.pdf"), "my doc.pdf"},
      {"e_acute_latin1", get("/loaddocumentinmemory?f=caf%E9.pdf"), "caf\xC3\xA9.pdf"},
      {"u_escapes", get("/loaddocumentinmemory?f=%u03A9%uD83D%uDE00"), "\xCE\xA9\xF0\x9F\x98\x80"},
      {"missing_is_empty", get("/loaddocumentinmemory?g=1"), ""},
      {"first_wins", get("/loaddocumentinmemory?f=one&F=two"), "one"},
      {"form_before_query",
       post("/loaddocumentinmemory?f=query.pdf", "f=form.pdf", "application/x-www-form-urlencoded"),
       "form.pdf"},
      {"form_charset_utf8",
       post("/loaddocumentinmemory", "f=caf%C3%A9", "application/x-www-form-urlencoded; charset=UTF-8"),
       "caf\xC3\xA9"},
      {"query_when_form_lacks_it",
       post("/loaddocumentinmemory?f=query.pdf", "g=1", "application/x-www-form-urlencoded"),
       "query.pdf"},
  };
  for (const auto& c : cases) {
    B.Fake->ClearCalls();
    EXPECT_EQ(B.Call(c.Call).Status, 200) << c.Name;
    // Comparing with a list of one entry also proves that each request loads exactly once, even
    // where the name is empty.
    EXPECT_EQ(B.Fake->CallsStartingWith("Memory.LoadDocumentFromFile"),
              std::vector<std::string>{"Memory.LoadDocumentFromFile(" + c.ExpectedLoad + ", -1)"})
        << c.Name;
  }
}

TEST_F(BridgeEnvelope, IntegerAndFlagReadings) {
  // Hex is accepted after 0x, $ or X, so 0x1F gives 1*16+15 = 31. Text that is not wholly a number
  // gives 0, not its leading digits, and so does 2147483648, one above the largest signed 32-bit
  // value. A plus in a query is decoded to a space: "+7" is read as " 7" and gives 7, since
  // leading spaces are skipped, while "1+" becomes "1 " and gives 0, since trailing ones are not.
  const std::pair<const char*, const char*> integers[] = {
      {"0x1F", "31"}, {"$1f", "31"}, {"X10", "16"}, {"12abc", "0"}, {"-5", "-5"},
      {"+7", "7"},    {"%201", "1"}, {"", "0"},     {"2147483648", "0"}, {"1+", "0"},
  };
  for (const auto& [text, vendor] : integers) {
    B.Fake->ClearCalls();
    B.Get(std::string("/tabletstatusbyid?p=2&v=") + text);
    // The value of "v" is recorded first and "p" second, the reverse of their order in the query,
    // which shows that they are matched by name.
    EXPECT_EQ(B.Fake->CallsStartingWith("Core.TabletStatusById"),
              std::vector<std::string>{std::string("Core.TabletStatusById(") + vendor + ", 2)"})
        << text;
  }
  // A flag is on only for the exact text "1". Unlike the integer reading above, a leading space or
  // zero is not forgiven.
  const std::pair<const char*, const char*> flags[] = {
      {"1", "true"}, {"true", "false"}, {"01", "false"}, {"%201", "false"}, {"1%20", "false"}, {"", "false"},
  };
  for (const auto& [text, on] : flags) {
    B.Fake->ClearCalls();
    B.Get(std::string("/readers?s=1&l=") + text);
    // "s=1" is sent every time and must be recorded as true, so a false in the first place comes
    // from the tested text and not from flags being lost altogether.
    EXPECT_EQ(B.Fake->CallsStartingWith("Core.GetReaders"),
              std::vector<std::string>{std::string("Core.GetReaders(") + on + ", true)"})
        << text;
  }
}

// ---------------------------------------------------------------- the command lock

TEST_F(BridgeEnvelope, SecondCommandWaitsWhileTheFirstIsInTheComponent) {
  B.Fake->BlockOn("Core.Version");
  std::thread first([&] { EXPECT_EQ(B.Get("/version").Status, 200); });
  // The second command may start only once the first is known to be inside the component;
  // otherwise it could get there first and the test would prove nothing.
  ASSERT_TRUE(B.Fake->WaitUntilBlocked("Core.Version"));
  std::thread second([&] { EXPECT_EQ(B.Get("/readers").Status, 200); });
  // The probe's line is recorded when the request enters its handler, so from here on the second
  // command has arrived and only the lock can keep it from the component.
  ASSERT_TRUE(WaitForCalls(*B.Fake, "Probe.Enter(/readers)", 1));
  // Room for a lock that does not hold to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(B.Fake->CountOf("Core.GetReaders(false, false)"), 0);
  // Must come before the joins: the first thread cannot end while its call is blocked, and the
  // second waits behind it.
  B.Fake->Release("Core.Version");
  first.join();
  second.join();
  EXPECT_EQ(B.Fake->CountOf("Core.GetReaders(false, false)"), 1);
}

// Waiting commands are entries in the component's queue, not blocked threads.
TEST_F(BridgeEnvelope, WaitingCommandsHoldNoThread) {
  B.Fake->BlockOn("Core.Version");
  std::thread first([&] { EXPECT_EQ(B.Get("/version").Status, 200); });
  ASSERT_TRUE(B.Fake->WaitUntilBlocked("Core.Version"));
  // Taken while the first command is blocked, so the client thread made here and whatever serves
  // that command are already in the count.
  const int before = ThreadCount();
  constexpr int kWaiting = 200;
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> waiting;
  const std::string request = "GET /readers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 1; i <= kWaiting; ++i) {
    // Bare sockets instead of client threads: server and test share one process, so 200 client
    // threads would swamp the number being measured.
    waiting.push_back(std::make_unique<Poco::Net::StreamSocket>(
        Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(B.Port))));
    waiting.back()->sendBytes(request.data(), int(request.size()));
    // Waiting for each request in turn makes sure that all 200 are inside the server when the
    // threads are counted.
    ASSERT_TRUE(WaitForCalls(*B.Fake, "Probe.Enter(/readers)", i));
  }
  // One thread per waiting command would add about 200; the margin of 10 only allows for threads
  // that come and go for other reasons.
  EXPECT_LT(ThreadCount(), before + 10);
  EXPECT_EQ(B.Fake->CountOf("Core.GetReaders(false, false)"), 0);

  B.Fake->Release("Core.Version");
  first.join();
  for (auto& s : waiting) {
    // Bounds each read to 30 seconds, so that a command never answered fails the test instead of
    // hanging it.
    s->setReceiveTimeout(Poco::Timespan(30, 0));
    char buf[4096];
    std::string answer;
    // An answer may arrive in several pieces, and the connection need not close after it, so the
    // end of the envelope marks the end of the reply.
    while (answer.find("});") == std::string::npos) {
      const int n = s->receiveBytes(buf, sizeof buf);
      ASSERT_GT(n, 0) << answer;
      answer.append(buf, std::size_t(n));
    }
    // A search backwards from position 0 can match only at the very start, which makes this a
    // "starts with" test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }
  EXPECT_EQ(B.Fake->CountOf("Core.GetReaders(false, false)"), kWaiting);
}

TEST_F(BridgeEnvelope, AClientThatStopsReadingItsReplyHoldsUpNoOtherCommand) {
  // A reply of 64 MiB, far larger than the socket buffers, to a client that
  // does not read yet: the command has left the component all the same.
  B.Fake->Document = TqlxBytes(16 * 1024 * 1024, 200);
  Poco::Net::StreamSocket slowReader(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(B.Port)));
  const std::string request = "GET /readdocumentarray HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  slowReader.sendBytes(request.data(), int(request.size()));
  // From here the large command is known to have fetched its document; the client has still read
  // nothing of the reply.
  ASSERT_TRUE(WaitForCalls(*B.Fake, "Memory.GetDocumentBuffer()", 1));

  // Each of these would wait for good if the command lock were held until the large reply had been
  // sent.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(B.Get("/readers").Status, 200);
  EXPECT_EQ(B.Fake->CountOf("Core.GetReaders(false, false)"), 3);
  // A later document does not change the reply on its way.
  B.Fake->Document = TqlxBytes(10, 7);

  slowReader.setReceiveTimeout(Poco::Timespan(30, 0));
  std::string head, tail;
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0, sevens = 0;
  for (;;) {
    const int n = slowReader.receiveBytes(buffer.data(), int(buffer.size()));
    // The connection has no reason to end before the closing "]});" is seen, so zero bytes here
    // means a reply cut short.
    ASSERT_GT(n, 0) << "connection ended after " << total << " bytes";
    const std::string block(buffer.data(), std::size_t(n));
    // Earlier blocks are added whole as long as the head is under 512 bytes, so it stays an
    // unbroken copy of the start of the answer even when that comes in small pieces.
    if (head.size() < 512) head += block.substr(0, 512);
    total += block.size();
    // The first document consists of the value 200 alone, written as "200,", so "7," in a block
    // can come only from the document set while the reply was on its way.
    if (block.find("7,") != std::string::npos) ++sevens;
    tail = (tail + block);
    // Eight bytes are carried over between reads so that an ending split across two blocks is
    // still recognised.
    if (tail.size() > 8) tail.erase(0, tail.size() - 8);
    if (tail.size() >= 4 && tail.compare(tail.size() - 4, 4, "]});") == 0) break;
  }
  EXPECT_EQ(sevens, 0u);
  const std::size_t headEnd = head.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::size_t length = head.find("Content-Length: ");
  ASSERT_NE(length, std::string::npos) << head;
  // The label "Content-Length: " is 16 characters long, and stoull stops at the carriage return
  // after the digits. The 4 is the blank line that closes the head, so the announced length is
  // compared with the body bytes alone.
  EXPECT_EQ(std::stoull(head.substr(length + 16)), total - headEnd - 4);
  // Each byte is written as "200,", four characters, except the last, which has no comma: 16777216
  // * 4 - 1 = 67108863. The brackets, envelope and head lift the total over 64 MiB, which is
  // 67108864.
  EXPECT_GT(total, std::size_t(64) * 1024 * 1024);
}

// The same reader, never reading: after the send time-out without progress
// the server closes the connection, and what the client then reads ends
// before the reply's length.
TEST(BridgeSendTimeOut, AReplyThatMakesNoProgressIsCutOff) {
  // Declared before the fixture so that it is destroyed after it: the log directory outlives the
  // server that writes there.
  TTempDir logs;
  TBridgeFixture b("SendTimeOut=1000\r\nLogHttpActive=1\r\nPathLog=" + logs.Path() + "\r\n");
  b.Fake->Document = TqlxBytes(16 * 1024 * 1024, 200);
  Poco::Net::StreamSocket stalled(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(b.Port)));
  const std::string request = "GET /readdocumentarray HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  stalled.sendBytes(request.data(), int(request.size()));
  ASSERT_TRUE(WaitForCalls(*b.Fake, "Memory.GetDocumentBuffer()", 1));
  // The stalled connection must not hold the command lock while it runs into its time-out.
  EXPECT_EQ(b.Get("/readers").Status, 200);

  // The traffic log tells when the server gave up on the connection.
  const std::string closed = stalled.address().toString() + " Stat ";
  // Reads the log afresh on each call. Lines are matched by the client's own address and port,
  // which tells this connection from the one used for /readers. getline removes only the line
  // feed, so the carriage return is still there to anchor the end of the text.
  auto disconnected = [&] {
    std::istringstream log(ReadFile(logs.Path() + "http.log"));
    for (std::string line; std::getline(log, line);)
      if (line.rfind(closed, 0) == 0 && line.find(" Disconnected\r") != std::string::npos) return true;
    return false;
  };
  // Far longer than the configured send time-out, and measured on the steady clock so that a
  // change of the system time cannot shorten or stretch the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!disconnected() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Reading may begin only after this: bytes taken earlier would free buffer space, let the server
  // send more and so keep the connection alive.
  ASSERT_TRUE(disconnected());

  stalled.setReceiveTimeout(Poco::Timespan(30, 0));
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  // A connection closed with data still unsent may end for the client in an orderly way or as a
  // reset. Both count as the end here, and the bytes read up to then are kept in the total.
  try {
    for (int n; (n = stalled.receiveBytes(buffer.data(), int(buffer.size()))) > 0;) total += std::size_t(n);
  } catch (const Poco::Net::ConnectionResetException&) {
  }
  // Some bytes had gone into the socket buffers before the stall, so the client gets a beginning
  // of the reply, but less than the 64 MiB of numbers it would need to be whole.
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, std::size_t(64) * 1024 * 1024);
}

TEST_F(BridgeEnvelope, PreflightsAndFilesAreAnsweredWhileCommandsQueue) {
  constexpr int kQueued = 100;
  B.Fake->BlockOn("Core.Version");
  std::thread first([&] { B.Get("/version"); });
  ASSERT_TRUE(B.Fake->WaitUntilBlocked("Core.Version"));
  std::atomic<int> answered{0};
  std::vector<std::thread> queued;
  for (int i = 0; i < kQueued; ++i)
    queued.emplace_back([&] {
      const auto reply = TBridgeFixture::Envelope(B.Get("/isdocumentinmemory").Body);
      // No document was loaded, so false is the right answer. The check for an object comes first
      // because a missing or broken reply must count as unanswered.
      if (reply.is_object() && reply["success"] == false) ++answered;
    });
  // All 100 have to be waiting before the preflight and the file are asked for; otherwise those
  // might be answered simply because the queue was short.
  ASSERT_TRUE(WaitForCalls(*B.Fake, "Probe.Enter(/isdocumentinmemory)", kQueued));

  // This and the file request run on the test's own thread while the component is still blocked,
  // so either would hang if it had to wait for the command lock.
  const auto preflight = B.Call(Request("OPTIONS", "/sign"));
  EXPECT_EQ(preflight.Status, 204);
  const auto file = B.Get("/files/static.txt");
  EXPECT_EQ(file.Status, 200);
  EXPECT_EQ(file.Body, "static file");
  // Still nothing of the queued commands has reached the component.
  EXPECT_EQ(B.Fake->CountOf("Memory.DocumentExists"), 0);

  B.Fake->Release("Core.Version");
  first.join();
  for (auto& t : queued) t.join();
  EXPECT_EQ(answered.load(), kQueued);
  // Once released, each queued command reaches the component exactly once: none is lost and none
  // is repeated.
  EXPECT_EQ(B.Fake->CountOf("Memory.DocumentExists"), kQueued);
}

// ---------------------------------------------------------------- commands run in place

// With a component that promises quick queries, those commands run inside the
// request's handler (between the probe's lines) and answer exactly as they do
// through the component thread.
TEST_F(BridgeEnvelope, QuickCommandsAnswerInPlaceAsThroughTheQueue) {
  B.Fake->Version = "5.4";
  B.Fake->Tablets = {{100, 50, 0x56A, 0xA1, "STU-530", "Pad", 1024, true, false, 7, "M7"}};
  B.Fake->TabletStatus = 1;
  struct TCase {
    const char* Method;
    const char* Target;
    const char* FailOn;  // a member that fails, or null
  } cases[] = {
      {"GET", "/version", nullptr},          {"GET", "/VERSION?x=1", nullptr},
      {"HEAD", "/version", nullptr},         {"POST", "/getsupportedtablets?c=1", nullptr},
      {"GET", "/getsupportedtablets", nullptr}, {"GET", "/tabletstatusbyid?v=0x1F&p=2", nullptr},
      {"GET", "/isdocumentinmemory", nullptr},  {"GET", "/clearmemory", nullptr},
      {"GET", "/version", "Core.Version"},   {"GET", "/getsupportedtablets", "Tablet.ModelAsString"},
  };
  // In place first: a queued command may still hold the turn for a moment
  // after its reply has gone, and send the next one to the queue too.
  constexpr std::size_t kCases = std::size(cases);
  // The first index is the bool from the loop turned into a number: 1 holds the answers given in
  // place, 0 those that went through the queue.
  THttpReply replies[2][kCases];
  std::vector<std::string> calls[2][kCases];
  for (bool quick : {true, false}) {
    {
      // The inner block ends the guard's life before the first request is sent, so it covers the
      // change of the flag and nothing more.
      auto g = B.Fake->Guard();
      B.Fake->QuickQueries = quick;
    }
    for (std::size_t i = 0; i < kCases; ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(std::string(quick ? "in place: " : "queued: ") + c.Method + " " + c.Target);
      // Set for this one case and cleared again after the call, so that the failure cannot reach
      // the following case or the second round.
      if (c.FailOn) B.Fake->FailOn(c.FailOn, "no such thing / here");
      B.Fake->ClearCalls();
      THttpCall call = Request(c.Method, c.Target);
      call.Headers.Add("Origin", "https://shop.example");
      replies[quick][i] = B.Call(call);
      calls[quick][i] = B.ComponentCalls();
      B.Fake->ClearFailures();
      if (quick) {
        // The probe's last line may follow the reply onto the wire.
        const std::string target = c.Target;
        // The probe records the path as it was sent but without the query, so "/VERSION?x=1" is
        // awaited as "Probe.Done(/VERSION)". Without a question mark substr takes the whole
        // target.
        ASSERT_TRUE(WaitForCalls(*B.Fake, "Probe.Done(" + target.substr(0, target.find('?')) + ")", 1));
        const auto all = B.Fake->Calls();
        // The handler's first and last line plus at least one component call. With the first and
        // last entries checked below, no component call can lie outside the handler.
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all.front().rfind("Probe.Enter(", 0), 0u) << all.front();
        EXPECT_EQ(all.back().rfind("Probe.Done(", 0), 0u) << all.back();
      }
    }
  }
  for (std::size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(std::string(cases[i].Method) + " " + cases[i].Target);
    const THttpReply &inPlace = replies[1][i], &queued = replies[0][i];
    EXPECT_EQ(inPlace.Status, queued.Status);
    EXPECT_EQ(inPlace.Body, queued.Body);
    for (const char* header : {"Content-Type", "Content-Length", "Access-Control-Allow-Origin"})
      EXPECT_EQ(inPlace.Headers.Get(header), queued.Headers.Get(header)) << header;
    // Both rounds must make the same component calls in the same order, so a shortcut that gives
    // the right text by other calls is noticed too.
    EXPECT_EQ(calls[1][i], calls[0][i]);
    // The comparison above would also hold if both ways had missed the failure, so the error code
    // is looked for on its own.
    if (cases[i].FailOn) {
      EXPECT_NE(inPlace.Body.find("\"errorCode\":1000"), std::string::npos) << inPlace.Body;
    }
  }
}

TEST_F(BridgeEnvelope, AQuickCommandWhoseComponentCannotBeMadeGives500AndFreesTheTurn) {
  auto broken = TFakeComponent::Create();
  broken->QuickQueries = true;
  broken->FailOn("Factory.CreateCore", "class not registered");
  // The server gets only a pointer to this local manager, so it is swapped out again below while
  // the object still exists.
  TQLComManager manager(broken->Factory());
  B.Server->SetComManager(&manager);
  const auto reply = B.Get("/version");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_NE(reply.Body.find("class not registered"), std::string::npos) << reply.Body;

  B.Server->SetComManager(B.Manager.get());
  B.Fake->QuickQueries = true;
  // A command run in place and then one that goes through the queue: both need the turn, so both
  // would be stuck if the failed command had kept it.
  EXPECT_EQ(TBridgeFixture::Envelope(B.Get("/version").Body)["success"], true);
  EXPECT_EQ(TBridgeFixture::Envelope(B.Get("/sign?f=d.pdf").Body)["success"], true);
}

TEST_F(BridgeEnvelope, AQuickCommandWaitsForTheCommandInTheComponent) {
  B.Fake->QuickQueries = true;
  B.Fake->BlockOn("Core.Execute");
  std::thread sign([&] { EXPECT_EQ(TBridgeFixture::Envelope(B.Get("/sign?f=d.pdf").Body)["success"], true); });
  // The signing must hold the component before the quick command is sent, or there would be
  // nothing for that one to wait for.
  ASSERT_TRUE(B.Fake->WaitUntilBlocked("Core.Execute"));
  THttpReply version;
  std::thread second([&] { version = B.Get("/version"); });
  ASSERT_TRUE(WaitForCalls(*B.Fake, "Probe.Enter(/version)", 1));
  // Room for a command that does not wait to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The query has entered its handler but not the component: running in place does not let a
  // command pass the one at work.
  EXPECT_EQ(B.Fake->CountOf("Core.Version"), 0);
  // Meanwhile a file is still served.
  EXPECT_EQ(B.Get("/files/static.txt").Body, "static file");
  B.Fake->Release("Core.Execute");
  sign.join();
  second.join();
  EXPECT_EQ(TBridgeFixture::Envelope(version.Body)["success"], true);
  const auto calls = B.ComponentCalls();
  // Matched by prefix because the recorded line carries the arguments. Were the signing missing,
  // the result would be the end iterator, which is not less than the position of the query, so the
  // last check would fail.
  const auto execute = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("Core.Execute", 0) == 0; });
  const auto versionCall = std::find(calls.begin(), calls.end(), "Core.Version");
  ASSERT_NE(versionCall, calls.end());
  EXPECT_LT(execute, versionCall);
}

// Many connections ask quick queries while others sign: every answer is
// right, and no query reaches the component while a signature is in it.
TEST_F(BridgeEnvelope, QuickCommandsBesideQueuedOnesRunOneAtATime) {
  B.Fake->QuickQueries = true;
  B.Fake->Version = "3.2.1";
  std::atomic<int> overlaps{0};
  // Runs while a signing is in the component. The count of version queries is taken before and
  // after a pause of 2 ms, and a change means that a query got in beside the signing.
  B.Fake->OnExecute = [&](TFakeComponent& f) {
    const int before = f.CountOf("Core.Version");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (f.CountOf("Core.Version") != before) ++overlaps;
  };
  constexpr int kAskers = 12, kAsks = 40, kSigners = 3;
  // The number of signings depends on timing, so attempts and successes are counted separately and
  // compared at the end, while the queries have a fixed total.
  std::atomic<int> rightVersions{0}, signs{0}, rightSigns{0}, askersDone{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAskers; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < kAsks; ++n) {
        const auto reply = TBridgeFixture::Envelope(B.Get("/version").Body);
        if (reply.is_object() && reply["successMessage"] == "3.2.1" && reply["success"] == true) ++rightVersions;
      }
      ++askersDone;
    });
  // Signatures all the while the queries come.
  for (int i = 0; i < kSigners; ++i)
    threads.emplace_back([&] {
      // The signers go on until the last asker is done, so the queries meet signings throughout
      // and not just at the start.
      while (askersDone.load() < kAskers) {
        ++signs;
        if (TBridgeFixture::Envelope(B.Get("/sign?f=d.pdf").Body)["success"] == true) ++rightSigns;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rightVersions.load(), kAskers * kAsks);
  EXPECT_EQ(rightSigns.load(), signs.load());
  EXPECT_EQ(overlaps.load(), 0);
  // 12 askers with 40 requests each make 480 calls, one for each request; a higher number would
  // mean that a query ran twice, say once in place and once from the queue.
  EXPECT_EQ(B.Fake->CountOf("Core.Version"), kAskers * kAsks);
}

// Commands, a byte-array reply, a memory file and a static file asked for
// one after another on one keep-alive connection, to a client that reads
// slowly: each comes back whole and in the order asked, whichever thread
// answers it, and the commands reach the component in that order.
TEST(BridgeOneConnection, RepliesKeepTheOrderAsked) {
  TBridgeFixture b("KeepAlive=1\r\n");
  b.Fake->Version = "7.7";
  b.Fake->Document = TqlxBytes(300 * 1024, 'A');
  const char* targets[] = {"/version", "/readdocumentarray", "/files/memory/document.pdf",
                           "/isdocumentinmemory", "/files/static.txt", "/version?again=1"};
  std::string asks;
  for (const char* t : targets) asks += std::string("GET ") + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The last request asks for the connection to be closed, which gives the reader a definite end;
  // the ones before it leave the connection open. All seven are handed to the reader as one text,
  // not each after the previous reply.
  asks += "GET /readers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  TSlowReader reader(b.Port, asks);
  const std::vector<std::string> bodies = SplitReplies(reader.ReadAll());

  ASSERT_EQ(bodies.size(), std::size(targets) + 1);
  EXPECT_EQ(TBridgeFixture::Envelope(bodies[0])["successMessage"], "7.7");
  // "A" is 65, so the array must hold 300 * 1024 = 307200 times that number. The first is written
  // here without a comma, and the loop adds the other 307199.
  std::string numbers = "\"content\":[65";
  for (int i = 1; i < 300 * 1024; ++i) numbers += ",65";
  EXPECT_NE(bodies[1].find(numbers + "]"), std::string::npos) << bodies[1].size();
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 300 KiB.
  EXPECT_TRUE(bodies[2] == std::string(300 * 1024, 'A')) << bodies[2].size();
  EXPECT_EQ(TBridgeFixture::Envelope(bodies[3])["success"], true);
  EXPECT_EQ(bodies[4], "static file");
  EXPECT_EQ(TBridgeFixture::Envelope(bodies[5])["successMessage"], "7.7");
  EXPECT_EQ(TBridgeFixture::Envelope(bodies[6])["success"], true);
  // The full list shows order and number at once. The static file leaves no trace: the document
  // check of /isdocumentinmemory is followed directly by the second version query.
  EXPECT_EQ(b.ComponentCalls(),
            (std::vector<std::string>{"Core.Version", "Core.Memory", "Memory.DocumentExists", "Core.Memory",
                                      "Memory.GetDocumentBuffer()", "Core.Memory", "Memory.DocumentExists",
                                      "Memory.GetDocumentBuffer()", "Core.Memory", "Memory.DocumentExists",
                                      "Core.Version", "Core.GetReaders(false, false)", "Readers.Count"}));
}

}  // namespace
