// PC/SC card readers through the real bridge: a pcscd of the test's own with
// vsmartcard's virtual reader and card (tests/support/PcscSandbox.h), OpenSC
// through p11-kit as for a real card. Readers, a card put in and taken out
// are seen without a restart; no daemon means no readers, not an error.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "component/ErrorCodes.h"
#include "component/PcscReaders.h"
#include "support/BuiltinServerFixture.h"
#include "support/PcscSandbox.h"
#include "support/SoftHsmTokens.h"

namespace {
// Polls `done` until it holds, for up to 15 s.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class PcscReaders : public TBuiltinServerTest {
 protected:
  void SetUp() override {
    const std::string why = TPcscSandbox::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // Before any module loads: OpenSC's PC/SC client reads it once.
    ::setenv("PCSCLITE_CSOCK_NAME", (Dir.Path() + "pcsc/run/pcscd.comm").c_str(), 1);
  }
  // The reader's card as "/verifydevice" sees it.
  int CardCode(const std::string& reader) {
    return Command("/verifydevice?r=" + reader + "&p=1")["errorCode"].get<int>();
  }

  TSoftHsm Hsm{Dir};  // an empty token store of the test's: SoftHSM2 adds nothing
};

TEST_F(PcscReaders, ReadersAndCardsThatComeAndGoAreSeenWithoutARestart) {
  StartServer("{\"readers\": [{\"name\": \"Demo reader\", \"smartCard\": true}]}");
  const TJson before = Command("/readers?s=1");
  EXPECT_EQ(before["success"], true) << "no daemon: no readers, not an error";
  ASSERT_EQ(before["readers"].size(), 2u) << before.dump();
  EXPECT_EQ(before["readers"][0]["name"], "Demo reader");

  TPcscSandbox pcsc(Dir);
  const TJson readers = Command("/readers?s=1");
  ASSERT_EQ(readers["readers"].size(), 4u) << readers.dump();
  const char* order[] = {"Virtual PCD 00 00", "Virtual PCD 00 01", "Demo reader", "Managed certificates"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(readers["readers"][i]["name"], order[i]) << i;
  EXPECT_EQ(readers["readers"][0]["smartCard"], true);
  EXPECT_EQ(readers["readers"][0]["remote"], false);
  EXPECT_EQ(readers["readers"][0]["serviceId"], "pcsc");

  EXPECT_EQ(CardCode("Virtual%20PCD%2000%2000"), qeNoSmartCard) << "no card yet";
  pcsc.InsertCard();
  // The virtual card is an ISO 7816 card no PKCS#11 module knows.
  EXPECT_TRUE(Eventually([&] { return CardCode("Virtual%20PCD%2000%2000") == qeTokenNotFound; }));
  EXPECT_EQ(CardCode("Virtual%20PCD%2000%2001"), qeNoSmartCard) << "the other reader stays empty";
  const std::vector<TPcscReader> seen = ListPcscReaders();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].CardPresent);
  EXPECT_FALSE(seen[1].CardPresent);
  pcsc.RemoveCard();
  EXPECT_TRUE(Eventually([&] { return CardCode("Virtual%20PCD%2000%2000") == qeNoSmartCard; }));
  EXPECT_EQ(Command("/readers")["readers"].size(), 3u);
}
}  // namespace
