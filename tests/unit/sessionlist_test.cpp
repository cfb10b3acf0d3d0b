// Session identifiers, the session list's look-up and its cleaner, without sockets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "server/HTTPSessionBase.h"
#include "server/SessionList.h"

namespace {

TEST(SessionId, DrawsAreOfTheAlphabetAndCoverItAll) {
  const std::string_view alphabet = THTTPSessionBase::RandomSessionAlphabet;
  ASSERT_EQ(alphabet.size(), 62u);
  EXPECT_EQ(THTTPSessionBase::GetRandomString(0), "");
  std::set<std::string> ids;
  std::set<char> seen;
  // 2000 ids of 15 characters are 30000 draws, about 484 for each of the 62 characters, so one
  // that is missing from the result is practically never drawn.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = THTTPSessionBase::GetRandomString(THTTPSessionBase::kSessionIdLength);
    ASSERT_EQ(id.size(), 15u);
    for (char c : id) {
      ASSERT_NE(alphabet.find(c), std::string_view::npos) << id;
      seen.insert(c);
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2000u) << "identifiers repeat";
  EXPECT_EQ(seen.size(), 62u) << "the final 0 and every other character occur";
  // The alphabet's last character is the one an index range that is one too short would lose.
  EXPECT_TRUE(seen.count('0'));
}

// Each character is about equally frequent; a modulo bias would make the first
// 8 characters about 1.25 times as frequent as the others.
TEST(SessionId, CharactersAreEquallyLikely) {
  const std::string_view alphabet = THTTPSessionBase::RandomSessionAlphabet;
  // 620000 draws over 62 characters give 10000 each, and the bounds lie six sigma away. Taking a
  // random byte modulo 62 would give the first 8 characters 5 of 256 values, about 12109 draws,
  // and the others 4 of 256, about 9688, so the upper bound would catch it.
  const std::string draw = THTTPSessionBase::GetRandomString(620000);
  std::vector<int> counts(alphabet.size());
  for (char c : draw) ++counts[alphabet.find(c)];
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_GT(counts[i], 9400) << alphabet[i];  // expected 10000, sigma about 100
    EXPECT_LT(counts[i], 10600) << alphabet[i];
  }
}

class TDataModule : public TSessionDataModule {
 public:
  // The counter belongs to the test and is held by reference, so it can still be read after the
  // module is gone.
  explicit TDataModule(int& freed) : FFreed(freed) {}
  ~TDataModule() override { ++FFreed; }

 private:
  int& FFreed;
};

class TModuleSession : public THTTPSessionBase {
 public:
  TModuleSession(int& made, int& freed) : THTTPSessionBase("id"), FMade(made), FFreed(freed) {}
  bool GiveNone = false;

 protected:
  std::unique_ptr<TSessionDataModule> CreateDataModule() override {
    // Counted before the result is chosen, so a call that returns null counts too.
    ++FMade;
    if (GiveNone) return nullptr;
    return std::make_unique<TDataModule>(FFreed);
  }

 private:
  int& FMade;
  int& FFreed;
};

TEST(SessionDataModule, MadeOnceOnFirstUseAndFreedWithTheSession) {
  int made = 0, freed = 0;
  {
    TModuleSession s(made, freed);
  }
  EXPECT_EQ(made, 0) << "a session never asked for its data module makes none";
  {
    TModuleSession s(made, freed);
    TSessionDataModule* first = s.DM();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(s.DM(), first);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);
  // Only made is reset; freed keeps the 1 from the session above.
  made = 0;
  TModuleSession none(made, freed);
  none.GiveNone = true;
  EXPECT_EQ(none.DM(), nullptr);
  EXPECT_EQ(none.DM(), nullptr);
  // A null result is not remembered: each of the two DM() calls asks CreateDataModule again, while
  // a module once made is reused.
  EXPECT_EQ(made, 2) << "asked again while it has none";
}

// Records the handlers' calls; Ended wakes whoever waits for an end.
struct TRecorder {
  // Guards the members below, since End can arrive on another thread while a test waits in
  // WaitEnded.
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Started, Ended;
  int Made = 0;

  // The handlers capture this recorder by pointer, so it must outlive the list. The tests declare
  // it first, which destroys the list first, and that destruction still calls End.
  TSessionList::THandlers Handlers() {
    TSessionList::THandlers h;
    h.Create = [this](const std::string& host) {
      std::lock_guard l(Lock);
      // Sessions are named in order of creation, s1, s2 and so on, which lets the tests tell them
      // apart.
      return std::make_unique<THTTPSessionBase>("s" + std::to_string(++Made), host);
    };
    h.Start = [this](THTTPSessionBase& s) {
      std::lock_guard l(Lock);
      Started.push_back(s.SessionID());
    };
    h.End = [this](THTTPSessionBase& s) {
      std::lock_guard l(Lock);
      Ended.push_back(s.SessionID());
      Changed.notify_all();
    };
    return h;
  }
  bool WaitEnded(std::size_t n) {
    std::unique_lock l(Lock);
    // The predicate is checked before waiting, so an end that came earlier is not missed; after 30
    // seconds without enough ends the result is false.
    return Changed.wait_for(l, std::chrono::seconds(30), [&] { return Ended.size() >= n; });
  }
};

TEST(SessionList, FindsASessionByIdAndClientAddressOnly) {
  TRecorder r;
  TSessionList list(std::chrono::minutes(1), r.Handlers());
  bool created = false;
  std::string id;
  {
    auto lease = list.Acquire({}, "127.0.0.1", created);
    EXPECT_TRUE(created);
    id = lease.get()->SessionID();
    EXPECT_EQ(lease.get()->RemoteHost(), "127.0.0.1");
  }
  struct Case {
    std::vector<std::string> ids;
    const char* host;
    bool found;
  } cases[] = {
      {{id}, "127.0.0.1", true},
      {{"unknown", id}, "127.0.0.1", true},
      {{id}, "::1", false},
      {{"unknown"}, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    // A lookup that finds nothing creates a new session instead of failing, so created is the
    // opposite of found.
    auto lease = list.Acquire(c.ids, c.host, created);
    EXPECT_EQ(created, !c.found) << c.host;
    EXPECT_EQ(lease.get()->SessionID() == id, c.found) << c.host;
  }
  // The first session and one new one for each of the two cases that find nothing.
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(r.Started.size(), 3u);
  EXPECT_TRUE(r.Ended.empty());
}

TEST(SessionList, IdleSessionsEndAndHeldOnesDoNot) {
  TRecorder r;
  TSessionList list(std::chrono::milliseconds(20), r.Handlers());
  bool created = false;
  auto held = list.Acquire({}, "h", created);
  // The returned lease is a temporary that dies with this statement, so s2 is idle from here on
  // while s1 is still held.
  list.Acquire({}, "h", created);  // released at once
  ASSERT_TRUE(r.WaitEnded(1));
  // Many time-outs later the held session is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard l(r.Lock);
    EXPECT_EQ(r.Ended, std::vector<std::string>{"s2"});
  }
  auto again = list.Acquire({held.get()->SessionID()}, "h", created);
  EXPECT_FALSE(created);
  // Both leases on s1 have to go before the wait, because a held session does not end.
  held = {};
  again = {};
  ASSERT_TRUE(r.WaitEnded(2));
  EXPECT_EQ(r.Ended.back(), "s1");
  EXPECT_EQ(list.Count(), 0u);
}

TEST(SessionList, DestructionEndsTheRemainingSessions) {
  TRecorder r;
  {
    // An hour's time-out keeps idling out of play, so both ends must come from the list's
    // destructor.
    TSessionList list(std::chrono::hours(1), r.Handlers());
    bool created = false;
    list.Acquire({}, "a", created);
    list.Acquire({}, "b", created);
  }
  EXPECT_EQ(r.Ended.size(), 2u);
}

TEST(SessionList, AFailedStartLeavesNoSession) {
  TRecorder r;
  auto h = r.Handlers();
  // Start runs after Create has already made the session, so the exception must reach the caller
  // and the new session must not stay in the list. The long time-out below shows that the count of
  // 0 is not the cleaner's work.
  h.Start = [](THTTPSessionBase&) { throw std::runtime_error("no start"); };
  TSessionList list(std::chrono::hours(1), h);
  bool created = false;
  EXPECT_THROW(list.Acquire({}, "a", created), std::runtime_error);
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
