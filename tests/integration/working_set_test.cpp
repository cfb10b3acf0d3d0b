// The built-in component's working set behind the bridge, over loopback: a
// failed load or signing changes nothing a page can see, and a signing's
// results are replaced only together with the document they came from.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "Imports/QLComManager.h"
#include "bridge/QlHTTPServer.h"
#include "component/BuiltinComponent.h"
#include "support/BridgeFixture.h"
#include "support/TestHttp.h"

namespace {
class WorkingSet : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::unique_ptr<TQLComManager> Manager;
  std::unique_ptr<TQlHTTPServer> Server;
  int Port = 0;

  void SetUp() override {
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n");
    Dir.Write("component-profile.json", R"({"simulatedSigner": {"specimens": [{"bitmap": "s1.bmp"}]}})");
    Dir.Write("s1.bmp", "BM first");
    TBuiltinOptions o;
    o.ProgramFolder = Dir.Path();
    o.DataFolder = Dir.Path() + "data/";
    Manager = std::make_unique<TQLComManager>(CreateBuiltinComponentFactory(o));
    Server = std::make_unique<TQlHTTPServer>(Dir.Path(), Dir.Path() + "sessions");
    Server->LoadConfig("Setting.ini");
    Server->SetComManager(Manager.get());
    Server->SetActive(true);
    Port = Server->BoundPorts().at(0);
  }
  void TearDown() override { Server->SetActive(false); }

  TJson Command(const std::string& target) { return TBridgeFixture::Envelope(HttpGet(Port, target).Body); }
  // A memory file's body, or "404" when it is not held.
  std::string Memory(const std::string& name) {
    const THttpReply r = HttpGet(Port, "/files/memory/" + name);
    return r.Status == 404 ? "404" : r.Body;
  }
};

TEST_F(WorkingSet, AFailedLoadOrSigningLeavesEverythingAsItWas) {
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
}  // namespace
