// The built-in component behind the bridge, over loopback: a failed load or
// signing changes nothing a page can see, a signing's results are replaced
// only together with the document they came from, and device work without
// its device is refused with the component's code and message.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "Imports/QLComManager.h"
#include "bridge/QlHTTPServer.h"
#include "component/BuiltinComponent.h"
#include "support/BuiltinServerFixture.h"
#include "support/TestHttp.h"

namespace {
class BuiltinBridge : public TBuiltinServerTest {
 protected:
  void Start(const std::string& profile) { StartServer(profile); }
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
}  // namespace
