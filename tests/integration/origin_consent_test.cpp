// Which pages may use the component, over real sockets: the page origin from
// Origin, Referer and Sec-Fetch-Site; the administrator's list; the user's
// answers through the shell, kept in the settings store; refusals of commands,
// memory files, uploads and preflights.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "bridge/OriginConsent.h"
#include "bridge/OriginConsentStore.h"
#include "bridge/QlHTTPServer.h"
#include "bridge/ShellHooks.h"
#include "common/IniFile.h"
#include "common/UploadMark.h"
#include "support/BridgeFixture.h"
#include "support/TestHttp.h"

namespace {

// A shell whose user answers as told; "never" leaves the question open.
class TAnsweringShell : public IQlShell {
 public:
  enum TMode { Allow, Deny, DenyOnce, Never } Mode = Allow;
  std::atomic<int> Asked{0};
  std::atomic<int> Withdrawn{0};
  std::vector<std::function<void(bool)>> Open;
  void RefreshDisplayManager() override {}
  void MonitorSize(int& w, int& h) override { w = h = 0; }
  void AskOrigin(const std::string&, std::function<void(bool)> answer) override {
    ++Asked;
    if (Mode == Never) Open.push_back(std::move(answer));
    else answer(Mode == Allow);
  }
  void WithdrawConsent(const std::string&) override { ++Withdrawn; }
  std::vector<TConsentPurpose> Purposes;
  void AskConsent(const TConsentRequest& request, std::function<void(TConsentChoice)> answer) override {
    Purposes.push_back(request.Purpose);
    if (Mode != DenyOnce) return IQlShell::AskConsent(request, std::move(answer));
    ++Asked;
    answer(TConsentChoice::DenyOnce);
  }
};

class OriginConsent : public ::testing::Test {
 protected:
  // Sends the settings store to a temporary folder, so that answers kept by one test reach neither
  // the user's real settings nor another test. The old value is copied first, because setenv may
  // invalidate the pointer from getenv.
  OriginConsent() {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) FOld = old;
    setenv("XDG_CONFIG_HOME", Config.Path().c_str(), 1);
  }
  // An unset variable is unset again rather than made empty, which is why FOld is optional.
  ~OriginConsent() override {
    if (FOld) setenv("XDG_CONFIG_HOME", FOld->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
  }
  // The bridge with one listed origin, a document in memory and the shell.
  std::unique_ptr<TBridgeFixture> Start(IQlShell* shell, const std::string& settings = "") {
    // The extra settings stand before [ORIGINS], otherwise a key such as OriginCheck would be read
    // as an origin of that section.
    auto b = std::make_unique<TBridgeFixture>(settings + "[ORIGINS]\r\nhttps://listed.example=1\r\n"
                                                         "https://off.example=0\r\n");
    b->Fake->Document = TqlxBytes{'%', 'P', 'D', 'F'};
    // The bridge gets a plain pointer, so a test declares its shell before the bridge to let it
    // live longer. Null means that there is nobody to ask.
    b->Server->SetShell(shell);
    return b;
  }
  // Sends no page headers beyond those given, so an empty list stands for a local program.
  static THttpReply Call(const TBridgeFixture& b, const std::string& target,
                         std::initializer_list<std::pair<const char*, std::string>> headers,
                         const std::string& method = "GET") {
    THttpCall c;
    c.Method = method;
    c.Target = target;
    for (const auto& [n, v] : headers) c.Headers.Add(n, v);
    return b.Call(c);
  }
  TTempDir Config;

 private:
  std::optional<std::string> FOld;
};

struct TCase {
  const char* name;
  std::vector<std::pair<const char*, std::string>> headers;
  bool served;
};


// Checks `target` with each case's headers, also where quick commands run in place.
void ExpectServed(const TBridgeFixture& b, const std::string& target, const std::vector<TCase>& cases) {
  for (bool quick : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (quick ? ", in place" : ""));
    b.Fake->QuickQueries = quick;
    b.Fake->ClearCalls();
    THttpCall call;
    call.Target = target;
    for (const auto& [n, v] : c.headers) call.Headers.Add(n, v);
    const auto reply = TBridgeFixture::Envelope(b.Call(call).Body);
    if (c.served) {
      EXPECT_EQ(reply["success"], true) << reply;
    } else {
      EXPECT_EQ(reply["success"], false);
      EXPECT_EQ(reply["errorCode"], TQlHTTPServer::kOriginRefusedCode);
      EXPECT_NE(reply.value("errorMessage", "").find("not allowed"), std::string::npos);
      EXPECT_EQ(b.ComponentCalls(), std::vector<std::string>{});
    }
  }
}

TEST_F(OriginConsent, PagesAreKnownByOriginRefererAndFetchSite) {
  auto b = Start(nullptr);
  const std::string own = "http://127.0.0.1:" + std::to_string(b->Port);
  b->Dir.Write("files/own.html", "<p>own</p>");
  const std::string upload = b->Dir.Write("files/up.xml", "<x/>");
  ASSERT_EQ(::setxattr(upload.c_str(), kUploadMarkName, "1", 1, 0), 0);
  const std::vector<TCase> cases = {
      {"local program", {}, true},
      {"listed origin", {{"Origin", "https://listed.example"}}, true},
      {"listed origin, default port spelt out", {{"Origin", "https://LISTED.example:443"}}, true},
      {"listed origin through the referer", {{"Referer", "https://listed.example/shop/pay?x=1"}}, true},
      {"same origin", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "https://evil.example/"}}, true},
      {"own page, browser without Sec-Fetch", {{"Origin", own}}, true},
      {"own page through the referer, browser without Sec-Fetch", {{"Referer", own + "/files/own.html?a=1"}}, true},
      {"typed address or outside link", {{"Sec-Fetch-Site", "none"}}, false},
      {"unknown origin", {{"Origin", "https://evil.example"}}, false},
      {"unknown referer", {{"Referer", "https://evil.example/a"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"listed only as 0", {{"Origin", "https://off.example"}}, false},
      {"listed host on http", {{"Origin", "http://listed.example"}}, false},
      {"hidden origin (no-referrer)", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, false},
      {"opaque origin", {{"Origin", "null"}}, false},
      // A sandboxed document of ours has an origin of its own: the browser
      // says cross-site, whatever its referer names.
      {"sandboxed upload", {{"Referer", own + "/files/up.xml"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"our origin, not same-origin", {{"Origin", own}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"upload as referer, browser without Sec-Fetch", {{"Referer", own + "/files/up.xml"}}, false},
      {"encoded upload as referer", {{"Referer", own + "/files/%75p.xml"}}, false},
      {"memory item as referer", {{"Referer", own + "/files/MEMORY/document.pdf"}}, false},
      {"missing file as referer", {{"Referer", own + "/files/gone.html"}}, false},
      // A navigation is no page's call, whoever links to it.
      {"link from the listed page",
       {{"Referer", "https://listed.example/"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"}},
       false},
      {"frame of the listed page",
       {{"Referer", "https://listed.example/"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, false},
      {"link on our own page",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, false},
      {"document destination alone", {{"Origin", "https://listed.example"}, {"Sec-Fetch-Dest", "document"}}, false},
  };
  ExpectServed(*b, "/isdocumentinmemory", cases);
}

// The one query that tells nothing of the user's documents or devices stays
// open to navigations and to pages that hide their origin; a named page that
// is not allowed is still refused.
TEST_F(OriginConsent, TheVersionAnswersNavigationsAndHiddenPages) {
  auto b = Start(nullptr);
  const std::vector<TCase> cases = {
      {"typed address", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, true},
      {"link from another page",
       {{"Referer", "https://evil.example/"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, true},
      {"hidden origin", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, true},
      {"opaque origin", {{"Origin", "null"}}, true},
      {"unknown origin", {{"Origin", "https://evil.example"}}, false},
  };
  ExpectServed(*b, "/version", cases);
  for (const char* path : {"/readers", "/getsupportedtablets", "/VERSION/"})
    ExpectServed(*b, path, {{"typed address", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, false}});
  // Memory files and uploads have no such exception.
  EXPECT_EQ(Call(*b, "/files/memory/document.pdf", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}).Status,
            403);
  EXPECT_EQ(Call(*b, "/upload", {{"Sec-Fetch-Site", "none"}}, "POST").Status, 403);
}

// One click on a link in a mail or a chat, as the browser sends it: the
// specimens go nowhere, nor does the signed document, even for a link that
// names the allowed page as its referer.
TEST_F(OriginConsent, ALinkFromOutsideSendsNothingAway) {
  auto b = Start(nullptr);
  b->Fake->SpecimensFile = TqlxBytes{'P', 'K'};
  b->Fake->SignedDocument = TqlxBytes{'%', 'P', 'D', 'F'};
  const std::vector<std::pair<const char*, std::string>> outside = {
      {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-User", "?1"}, {"Upgrade-Insecure-Requests", "1"}};
  auto fromListed = outside;
  fromListed[0] = {"Sec-Fetch-Site", "cross-site"};
  fromListed.push_back({"Referer", "https://listed.example/"});
  for (const auto& headers : {outside, fromListed})
    for (const char* path : {"/uploadspecimensfrommemory", "/uploadsigneddocumentfrommemory"}) {
      SCOPED_TRACE(path);
      b->Fake->ClearCalls();
      THttpCall call;
      call.Target = std::string(path) + "?u=http%3A%2F%2F127.0.0.1%3A1%2Fsteal";
      for (const auto& [n, v] : headers) call.Headers.Add(n, v);
      const auto reply = TBridgeFixture::Envelope(b->Call(call).Body);
      EXPECT_EQ(reply["errorCode"], TQlHTTPServer::kOriginRefusedCode) << reply;
      EXPECT_EQ(b->ComponentCalls(), std::vector<std::string>{});
    }
}

TEST_F(OriginConsent, MemoryFilesUploadsAndPreflightsOnlyForAllowedPages) {
  auto b = Start(nullptr);
  const std::string memory = "/files/memory/document.pdf";
  EXPECT_EQ(Call(*b, memory, {{"Origin", "https://evil.example"}}).Status, 403);
  EXPECT_EQ(Call(*b, memory, {{"Referer", "https://evil.example/"}}).Status, 403);
  EXPECT_EQ(Call(*b, memory, {{"Origin", "https://listed.example"}}).Body, "%PDF");
  EXPECT_EQ(Call(*b, memory, {}).Body, "%PDF");
  // The client script stays open: it is what a page needs to ask at all.
  EXPECT_EQ(Call(*b, "/files/QLSIGN.JS", {{"Origin", "https://evil.example"}}).Status, 200);

  EXPECT_EQ(Call(*b, "/upload", {{"Origin", "https://evil.example"}}, "POST").Status, 403);
  EXPECT_EQ(Call(*b, "/upload", {{"Origin", "https://listed.example"}}, "POST").Status, 200);

  // A preflight gets 204 either way; what refuses the page is the lack of the allow headers, on
  // which the browser blocks the real request. The allowed origin is echoed because browsers do
  // not accept "*" together with credentials.
  for (const char* origin : {"https://evil.example", "https://listed.example"}) {
    const auto reply = Call(*b, "/sign", {{"Origin", origin}, {"Access-Control-Request-Private-Network", "true"}},
                            "OPTIONS");
    const bool listed = std::string(origin) == "https://listed.example";
    EXPECT_EQ(reply.Status, 204);
    EXPECT_EQ(reply.Headers.Get("Access-Control-Allow-Origin"), listed ? origin : "") << origin;
    EXPECT_EQ(reply.Headers.Get("Access-Control-Allow-Credentials"), listed ? "true" : "") << origin;
    EXPECT_EQ(reply.Headers.Get("Access-Control-Allow-Private-Network"), listed ? "true" : "") << origin;
  }
}

TEST_F(OriginConsent, TheUserIsAskedOnceAndTheAnswerIsKept) {
  // A component with quick queries changes nothing: an unknown page is asked for.
  for (bool quick : {false, true})
  for (auto mode : {TAnsweringShell::Allow, TAnsweringShell::Deny}) {
    const bool allow = mode == TAnsweringShell::Allow;
    SCOPED_TRACE(std::string(allow ? "allow" : "deny") + (quick ? ", in place" : ""));
    const std::string origin = std::string(allow ? "https://yes" : "https://no") + (quick ? "-quick" : "") + ".example";
    TAnsweringShell shell;
    shell.Mode = mode;
    {
      // The inner block ends this bridge before the next one starts, so the second run can know
      // the answer from the store alone.
      auto b = Start(&shell);
      b->Fake->QuickQueries = quick;
      // Two requests but one question: the second is decided by the remembered answer, whether
      // that was yes or no.
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(TBridgeFixture::Envelope(Call(*b, "/version", {{"Origin", origin}}).Body)["success"], allow);
      EXPECT_EQ(shell.Asked, 1);
    }
    EXPECT_EQ(TIniFile(UserSettingsFile()).ReadString("Origins", origin, ""), allow ? "1" : "0");
    // A new run reads the store and asks no more.
    auto again = Start(&shell);
    again->Fake->QuickQueries = quick;
    // The first request of the new run is for a memory file, so the stored answer is shown to
    // cover files as well as commands.
    EXPECT_EQ(Call(*again, "/files/memory/document.pdf", {{"Origin", origin}}).Status, allow ? 200 : 403);
    EXPECT_EQ(TBridgeFixture::Envelope(Call(*again, "/version", {{"Origin", origin}}).Body)["success"], allow);
    EXPECT_EQ(shell.Asked, 1);
  }
}

TEST_F(OriginConsent, AnUnansweredQuestionRefusesThatRequestWithoutHoldingOthers) {
  TAnsweringShell shell;
  shell.Mode = TAnsweringShell::Never;
  auto b = Start(&shell);
  b->Server->Consent()->SetAnswerTimeout(std::chrono::milliseconds(1500));
  THttpReply waited;
  std::thread page([&] { waited = Call(*b, "/version", {{"Origin", "https://slow.example"}}); });
  // Meanwhile other commands run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(TBridgeFixture::Envelope(Call(*b, "/version", {}).Body)["success"], true);
  page.join();
  // Its own code, and the question is taken back.
  EXPECT_EQ(TBridgeFixture::Envelope(waited.Body)["errorCode"], TQlHTTPServer::kConsentTimedOutCode);
  EXPECT_EQ(shell.Withdrawn, 1);
  ASSERT_EQ(shell.Open.size(), 1u);
  // An answer that arrives anyway still counts for the next request.
  shell.Open[0](true);
  EXPECT_EQ(TBridgeFixture::Envelope(Call(*b, "/version", {{"Origin", "https://slow.example"}}).Body)["success"], true);
  EXPECT_EQ(shell.Asked, 1);
}

TEST_F(OriginConsent, DenyThisTimeKeepsNothingAndTheQuestionNamesWhatWasAsked) {
  TAnsweringShell shell;
  shell.Mode = TAnsweringShell::DenyOnce;
  auto b = Start(&shell);
  const std::pair<const char*, TConsentPurpose> calls[] = {
      {"/sign", TConsentPurpose::Sign},
      {"/loaddocumentinmemory?f=/etc/hostname", TConsentPurpose::ReadFiles},
      {"/UploadSpecimensFromMemory?u=https://x.example/", TConsentPurpose::SendFiles},
      {"/version", TConsentPurpose::Use},
  };
  for (const auto& [target, purpose] : calls) {
    SCOPED_TRACE(target);
    const auto reply = TBridgeFixture::Envelope(Call(*b, target, {{"Origin", "https://once.example"}}).Body);
    EXPECT_EQ(reply["errorCode"], TQlHTTPServer::kOriginRefusedCode);
    ASSERT_FALSE(shell.Purposes.empty());
    EXPECT_EQ(shell.Purposes.back(), purpose);
  }
  // Asked every time, nothing kept.
  EXPECT_EQ(shell.Asked, 4);
  EXPECT_EQ(TIniFile(UserSettingsFile()).ReadString("Origins", "https://once.example", ""), "");
  EXPECT_EQ(b->ComponentCalls(), std::vector<std::string>{});
}

TEST_F(OriginConsent, EditsOfTheStoreAndTheSitesPageTakeEffectAtOnce) {
  TAnsweringShell shell;
  shell.Mode = TAnsweringShell::Deny;
  const std::string store = UserSettingsFile();
  ASSERT_EQ(store, Config.Write("Orvanto/Quillora.ini",
                                "[Quillora]\r\nLanguage=ltEnglish\r\n[Origins]\r\nhttps://kept.example=1\r\n"));
  auto version = [&](const TBridgeFixture& b, const char* origin) {
    return TBridgeFixture::Envelope(Call(b, "/version", {{"Origin", origin}}).Body);
  };
  {
    auto b = Start(&shell);
    EXPECT_EQ(version(*b, "https://kept.example")["success"], true);
    EXPECT_EQ(Call(*b, "/READERS", {{"Origin", "https://kept.example"}}).Status, 200);
    // Edited by hand while the program runs: denied at the next request.
    TIniFile(store).WriteString("Origins", "https://kept.example", "0");
    EXPECT_EQ(version(*b, "https://kept.example")["errorCode"], TQlHTTPServer::kOriginRefusedCode);
    EXPECT_EQ(shell.Asked, 0);
    // Its line removed: asked again (and denied by this user).
    TIniFile(store).DeleteKey("Origins", "https://kept.example");
    EXPECT_EQ(version(*b, "https://kept.example")["errorCode"], TQlHTTPServer::kOriginRefusedCode);
    EXPECT_EQ(shell.Asked, 1);

    // The Sites page: allowed again, at once; the administrator's origin is listed and fixed.
    TOriginConsent& consent = *b->Server->Consent();
    consent.SetAnswer("https://kept.example", true);
    EXPECT_EQ(version(*b, "https://kept.example")["success"], true);
    const auto sites = consent.Sites();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].Origin, "https://kept.example");
    EXPECT_EQ(sites[0].Answer, TOriginConsent::TAnswer::Allowed);
    EXPECT_FALSE(sites[0].ByAdministrator);
    EXPECT_EQ(sites[0].Decided.size(), std::string("2025-01-31T09:15:00Z").size()) << sites[0].Decided;
    EXPECT_EQ(sites[0].LastCommands, (std::vector<std::string>{"/version", "/readers"}));
    EXPECT_FALSE(sites[0].LastUsed.empty());
    EXPECT_EQ(sites[1].Origin, "https://listed.example");
    EXPECT_TRUE(sites[1].ByAdministrator);
    // Revoked: asked again.
    consent.SetAnswer("https://kept.example", std::nullopt);
    EXPECT_EQ(consent.Sites().size(), 1u);
    EXPECT_EQ(version(*b, "https://kept.example")["errorCode"], TQlHTTPServer::kOriginRefusedCode);
    EXPECT_EQ(shell.Asked, 2);
    // Denied for good by that answer; what it used is written at the stop.
    shell.Mode = TAnsweringShell::Allow;
    consent.SetAnswer("https://used.example", true);
    EXPECT_EQ(Call(*b, "/getsupportedtablets", {{"Origin", "https://used.example"}}).Status, 200);
  }
  const TIniFile ini(store);
  EXPECT_EQ(ini.ReadString("Quillora", "Language", ""), "ltEnglish") << "other settings stay";
  EXPECT_EQ(ini.ReadString("Origins", "https://kept.example", ""), "0");
  EXPECT_NE(ini.ReadString("OriginsUsed", "https://used.example", "").find(" /getsupportedtablets"),
            std::string::npos);
  auto again = Start(&shell);
  const auto sites = again->Server->Consent()->Sites();
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[2].Origin, "https://used.example");
  EXPECT_EQ(sites[2].LastCommands, std::vector<std::string>{"/getsupportedtablets"});
}

// A store that exists but cannot be read changes nothing: read as empty, it
// would refuse every site the user had allowed, without a word.
TEST(OriginStore, AStoreThatCannotBeReadKeepsTheAnswersReadBefore) {
  TTempDir dir;
  const std::string file = dir.Write("Quillora.ini", "[Origins]\r\nhttps://kept.example=1\r\nhttps://off.example=0\r\n");
  TOriginStore store(file);
  ASSERT_EQ(store.Answer("https://kept.example"), true);
  // A folder in its place cannot be read, by root too.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  store.Refresh();
  store.Refresh();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(store.Answer("https://kept.example"), true);
  EXPECT_EQ(store.Answer("https://off.example"), false);
  EXPECT_NE(said.find("cannot be read"), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot be read"), said.rfind("cannot be read")) << "said once: " << said;
  // Readable again: what it says now counts; a missing store is empty.
  ASSERT_EQ(::rmdir(file.c_str()), 0);
  dir.Write("Quillora.ini", "[Origins]\r\nhttps://new.example=1\r\n");
  store.Refresh();
  EXPECT_EQ(store.Answer("https://kept.example"), std::nullopt);
  EXPECT_EQ(store.Answer("https://new.example"), true);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  store.Refresh();
  EXPECT_EQ(store.Answer("https://new.example"), std::nullopt);
}

// The origin is unlisted and there is no shell, so nothing but the setting can let these requests
// through.
TEST_F(OriginConsent, OriginCheckOffServesEveryPage) {
  auto b = Start(nullptr, "OriginCheck=0\r\n");
  EXPECT_EQ(TBridgeFixture::Envelope(Call(*b, "/version", {{"Origin", "https://evil.example"}}).Body)["success"], true);
  EXPECT_EQ(Call(*b, "/files/memory/document.pdf", {{"Origin", "https://evil.example"}}).Status, 200);
}

}  // namespace
