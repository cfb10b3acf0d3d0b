// The built-in component behind the bridge, over loopback: a failed load or
// signing changes nothing a page can see, a signing's results are replaced
// only together with the document they came from, and device work without
// its device is refused with the component's code and message.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Imports/QLComManager.h"
#include "platform/RunProgram.h"
#include "bridge/QlHTTPServer.h"
#include "component/BuiltinComponent.h"
#include "support/BuiltinServerFixture.h"
#include "support/TestHttp.h"

namespace {
class BuiltinBridge : public TBuiltinServerTest {
 protected:
  void Start(const std::string& profile, const std::string& sections = "") { StartServer(profile, sections); }
};

TEST_F(BuiltinBridge, AFailedLoadOrSigningLeavesEverythingAsItWas) {
  Dir.Write("s1.bmp", "BM first");
  Start(R"({"simulatedSigner": {"specimens": [{"bitmap": "s1.bmp"}]}})");
  const std::string a = Dir.Write("a.pdf", "%PDF A");
  const std::string b = Dir.Write("b.pdf", "%PDF B");
  const std::string missing = Dir.Path() + "missing.pdf";

  EXPECT_EQ(Command("/loaddocumentinmemory?f=" + a)["success"], true);
  const TJson failedLoad = Command("/loaddocumentinmemory?f=" + missing);
  // The document held before stays, but the page learns that this one failed.
  EXPECT_EQ(failedLoad["success"], false);
  EXPECT_EQ(failedLoad.contains("document"), false);
  EXPECT_NE(failedLoad["errorMessage"].get<std::string>().find("missing.pdf"), std::string::npos)
      << failedLoad.dump();
  EXPECT_EQ(failedLoad["errorCode"], 2) << "the component's code for a file it cannot read";
  EXPECT_EQ(Memory("document.pdf"), "%PDF A");

  // The document still held is the one that is signed.
  EXPECT_EQ(Command("/sign?f=&a=0")["success"], true);
  EXPECT_EQ(Memory("signeddocument.pdf"), "%PDF A");
  EXPECT_EQ(Memory("Signature1.bmp"), "BM first");

  // Signing another file that cannot be read, or whose signing fails once it
  // was read, keeps the first signing's document and results together.
  const TJson unreadable = Command("/sign?f=" + missing + "&a=0");
  EXPECT_EQ(unreadable["success"], false);
  EXPECT_EQ(unreadable["errorCode"], 2);
  std::filesystem::remove(Dir.Path() + "s1.bmp");
  const TJson signerFailed = Command("/sign?f=" + b + "&a=0");
  EXPECT_EQ(signerFailed["success"], false) << signerFailed.dump();
  EXPECT_EQ(signerFailed["errorCode"], 2);
  for (const auto& [name, bytes] : {std::pair{"document.pdf", "%PDF A"}, {"signeddocument.pdf", "%PDF A"},
                                    {"Signature1.bmp", "BM first"}})
    EXPECT_EQ(Memory(name), bytes) << name;
  EXPECT_EQ(Command("/readsigneddocumentarray")["success"], true);

  // A document loaded afterwards becomes the one to sign next; the results
  // stay until that signing succeeds.
  EXPECT_EQ(Command("/loaddocumentinmemory?f=" + b)["success"], true);
  EXPECT_EQ(Memory("document.pdf"), "%PDF B");
  EXPECT_EQ(Memory("signeddocument.pdf"), "%PDF A");
}
TEST_F(BuiltinBridge, SlideShowsAndMonitorsWithoutASignerDisplayAreRefused) {
  Start("{}");
  for (const char* target : {"/displaymanager?a=show&i=/img/a.png", "/turnoffallsecondarymonitors",
                             "/turnonallsecondarymonitors"}) {
    const TJson reply = Command(target);
    EXPECT_EQ(reply["success"], false) << target;
    EXPECT_EQ(reply["errorCode"], 105) << target;
    EXPECT_NE(reply["errorMessage"].get<std::string>().find("No signer display"), std::string::npos)
        << reply.dump();
  }
  // Nothing plays that nothing shows; pausing nothing is no failure.
  EXPECT_EQ(Command("/displaymanager?a=status")["isPlaying"], false);
  EXPECT_EQ(Command("/displaymanager?a=pause")["success"], true);
}

TEST_F(BuiltinBridge, ADeclaredSignerDisplayPlaysAndSwitches) {
  Start(R"({"signerDisplay": true})");
  EXPECT_EQ(Command("/displaymanager?a=show&i=/img/a.png")["success"], true);
  EXPECT_EQ(Command("/displaymanager?a=status")["isPlaying"], true);
  EXPECT_EQ(Command("/turnoffallsecondarymonitors")["success"], true);
  EXPECT_EQ(Command("/turnonallsecondarymonitors")["success"], true);
}

// The body after the head of a whole answer.
std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A memory-file download and a byte-array reply under way hold the bytes
// they started with: a document loaded or memory cleared meanwhile reaches
// only later requests, and the reader gets the old bytes whole.
TEST_F(BuiltinBridge, ReadersUnderWayKeepTheBytesTheyStartedWith) {
  Start("{}");
  // Documents of one size, so that a later one would land where a freed one was.
  auto document = [](int step) {
    std::string bytes(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * step % 251);
    return bytes;
  };
  const std::string first = document(131), second = document(7), third = document(3);
  std::string numbers = "\"content\":[";
  for (const char c : first) numbers += std::to_string(unsigned(static_cast<unsigned char>(c))) + ",";
  numbers.back() = ']';

  for (const std::string target : {"/files/memory/document.pdf", "/readdocumentarray"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(Command("/loaddocumentinmemory?f=" + Dir.Write("first.pdf", first))["success"], true);
    TSlowReader reader(Port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reader.AnswerBegun());

    ASSERT_EQ(Command("/loaddocumentinmemory?f=" + Dir.Write("second.pdf", second))["success"], true);
    EXPECT_TRUE(Memory("document.pdf") == second);
    EXPECT_EQ(Command("/clearmemory")["success"], true);
    EXPECT_EQ(Memory("document.pdf"), "404");
    ASSERT_EQ(Command("/loaddocumentinmemory?f=" + Dir.Write("third.pdf", third))["success"], true);

    const std::string body = BodyOf(reader.ReadAll());
    if (target == "/readdocumentarray") {
      EXPECT_NE(body.find(numbers), std::string::npos) << body.size() << " bytes";
      EXPECT_EQ(body.substr(body.size() - 3), "});");
    } else {
      EXPECT_TRUE(body == first) << body.size() << " bytes";
    }
  }
}
// A card's certificate and a managed one with the same names and dates are
// told apart by their reader and their SHA-256 fingerprint.
TEST_F(BuiltinBridge, EqualLookingCertificatesDifferByReaderAndFingerprint) {
  const std::string d = Dir.Path();
  auto selfSigned = [&](const std::string& name) {
    const TProgramResult r = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         d + name + ".key", "-out", d + name + ".pem", "-days", "30", "-subj",
                                         "/CN=Twin/O=Same"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    const std::string fp =
        RunProgram({"openssl", "x509", "-in", d + name + ".pem", "-noout", "-fingerprint", "-sha256"}).Out;
    return fp.substr(fp.find('=') + 1, 95);
  };
  const std::string cardPrint = selfSigned("card");
  const std::string managedPrint = selfSigned("managed");
  ASSERT_EQ(RunProgram({"openssl", "pkcs12", "-export", "-in", d + "managed.pem", "-inkey", d + "managed.key",
                        "-passout", "pass:pw", "-out", d + "managed.p12"})
                .ExitCode,
            0);
  Start(R"({"readers": [{"name": "Card reader 1", "smartCard": true}],
            "certificates": [{"file": "card.pem", "reader": "Card reader 1"}]})");
  ASSERT_EQ(Command("/installmanagedcertificate?c=" + d + "managed.p12&p=pw")["success"], true);
  const TJson list = Command("/getcertificates")["certificates"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // Everything the list said before is the same for both.
  for (const char* member : {"subject", "issuer", "validFrom", "validTo", "notRepudiation", "isDemo"})
    EXPECT_EQ(list[0][member], list[1][member]) << member;
  EXPECT_EQ(list[0]["readerName"], "Card reader 1");
  EXPECT_EQ(list[1]["readerName"], "Managed certificates");
  EXPECT_EQ(list[0]["sha256Fingerprint"], cardPrint);
  EXPECT_EQ(list[1]["sha256Fingerprint"], managedPrint);
  EXPECT_NE(cardPrint, managedPrint);
  // The reader given back selects the one entry.
  const TJson managed = Command("/getcertificates?rn=Managed%20certificates")["certificates"];
  ASSERT_EQ(managed.size(), 1u);
  EXPECT_EQ(managed[0]["sha256Fingerprint"], managedPrint);
}
}  // namespace

// Several downloads of a large memory document at once, begun before
// commands replace it, each get the bytes they started with, whole, whether
// the connection sends them from the item's file or writes them for the
// traffic log to see; two requests in a row on one connection both arrive
// whole, and HEAD gives the length alone.
TEST_F(BuiltinBridge, ConcurrentReadersOfAReplacedDocumentGetItWhole) {
  auto document = [](int step) {
    std::string bytes(6 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * step % 251);
    return bytes;
  };
  const std::string first = document(131), second = document(7), third = document(3);
  const std::string get = "GET /files/memory/document.pdf HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string once = get + "Connection: close\r\n\r\n";
  const std::string twice = get + "\r\n" + once;

  for (const std::string settings : {"KeepAlive=1\r\n", "KeepAlive=1\r\nPathLog=log\r\nLogHttpActive=1\r\n"}) {
    SCOPED_TRACE(settings);
    std::filesystem::create_directories(Dir.Path() + "log");
    Start("{}", settings);
    ASSERT_EQ(Command("/loaddocumentinmemory?f=" + Dir.Write("first.pdf", first))["success"], true);
    std::vector<std::unique_ptr<TSlowReader>> early, late;
    for (int i = 0; i < 3; ++i) early.push_back(std::make_unique<TSlowReader>(Port, i == 0 ? twice : once));
    for (auto& r : early) ASSERT_TRUE(r->AnswerBegun());

    ASSERT_EQ(Command("/loaddocumentinmemory?f=" + Dir.Write("second.pdf", second))["success"], true);
    for (int i = 0; i < 2; ++i) late.push_back(std::make_unique<TSlowReader>(Port, once));
    for (auto& r : late) ASSERT_TRUE(r->AnswerBegun());
    EXPECT_EQ(Command("/clearmemory")["success"], true);
    ASSERT_EQ(Command("/loaddocumentinmemory?f=" + Dir.Write("third.pdf", third))["success"], true);

    // The second request on that connection is read once the first answer is out.
    const std::vector<std::string> both = SplitReplies(early[0]->ReadAll());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(both[0] == first && both[1] == third) << both[0].size() << " and " << both[1].size() << " bytes";
    for (std::size_t i = 1; i < early.size(); ++i) {
      const std::string body = BodyOf(early[i]->ReadAll());
      EXPECT_TRUE(body == first) << "early reader " << i << ": " << body.size() << " bytes";
    }
    for (std::size_t i = 0; i < late.size(); ++i) {
      const std::string body = BodyOf(late[i]->ReadAll());
      EXPECT_TRUE(body == second) << "late reader " << i << ": " << body.size() << " bytes";
    }
    EXPECT_TRUE(Memory("document.pdf") == third);

    const std::string head = RawExchange(Port, "HEAD /files/memory/document.pdf HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Connection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(third.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(BodyOf(head), "");

    if (settings.find("LogHttpActive") != std::string::npos) {
      // The traffic log saw every byte sent. A send is logged once it has
      // completed, which may be just after the client has the last byte.
      auto logged = [&] {
        const std::string log = ReadFile(Dir.Path() + "log/http.log");
        uint64_t bytes = 0;
        for (std::size_t at = 0; (at = log.find(" Sent ", at)) != std::string::npos; ++at)
          bytes += std::stoull(log.substr(log.find('(', at) + 1));
        return bytes;
      };
      const uint64_t expected = 5 * first.size() + 2 * third.size();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (logged() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_GE(logged(), expected);
    }
  }
}
