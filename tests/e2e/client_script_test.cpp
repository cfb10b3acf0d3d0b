// The client script in chromium against the bridge over a fake component:
// every value a page hands to a function reaches the component exactly as
// the page gave it, and a call too long for one request line is answered at
// once instead of looking like a server that is offline.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/RunProgram.h"
#include "support/BridgeFixture.h"

namespace {
// Drives the client script in a browser and compares what arrives at the fake component with call
// lines written down beforehand. A test writes this page below the fixture's folder, builds a JSON
// array of calls, hands it to RunInBrowser and reads the answers by index. Line and FakeArgs build
// the expected text, which must match the fake's record character for character.
const char* const kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="QLSIGN.JS"></script></head><body></body></html>
)";

// Runs the calls in chromium; one {"reply", "sent"} object per call.
nlohmann::json RunInBrowser(const TBridgeFixture& b, const nlohmann::json& calls) {
  // The path matches files/script.html, which the caller must have written below b.Dir first.
  const std::string page = "http://127.0.0.1:" + std::to_string(b.Port) + "/files/script.html";
  const TProgramResult r =
      RunProgram({"node", std::string(QL_SOURCE_DIR) + "/tests/e2e/client_script.js", page, calls.dump()});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  try {
    return nlohmann::json::parse(r.Out);
  } catch (const std::exception&) {
    // Bad output becomes a test failure plus an empty array, and the callers' size check then
    // stops them before they index into it.
    ADD_FAILURE() << "not JSON: " << r.Out << r.Err;
    return nlohmann::json::array();
  }
}

std::string Line(const std::string& member, const std::string& args) { return member + "(" + args + ")"; }

TEST(ClientScriptInBrowser, HostileValuesReachTheComponentUnchanged) {
  // The values hold characters that mean something in a URL, an option list, HTML or a percent
  // escape, or lie outside ASCII. One literal is split after \x9F because the e that follows is a
  // hex digit and would be read as part of the escape.
  const std::vector<std::string> values = {
      "p#ss&w0rd+50%",
      "Rechnung #12.pdf",
      "doc+1.pdf",
      "a;b=c&d=e",
      "  two  blanks ",
      "quote\" and 'single'",
      "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
      "</script><script>alert(1)</script>",
      "%41 %u0042 %zz",
      "back\\slash/@*_-.~!",
  };
  TBridgeFixture b;
  b.Dir.Write("files/script.html", kPage);
  {
    // The component thread reads them: the fake's lock tells ThreadSanitizer so.
    const auto guard = b.Fake->Guard();
    b.Fake->SignedDocument = TqlxBytes{'s'};
    b.Fake->SignedDocumentFlat = TqlxBytes{'f'};
    b.Fake->SpecimensFile = TqlxBytes{'z'};
  }

  // Each value adds twelve calls and twelve expected lines, so the ten values make 120 calls in
  // one browser run.
  nlohmann::json calls = nlohmann::json::array();
  std::vector<std::string> expected;
  for (const std::string& v : values) {
    const nlohmann::json fields = {{"templateUrl", v},         {"uploadSoapRequest", v},
                                   {"uploadSoapAction", v},    {"uploadSoapContentType", v},
                                   {"uploadPostFieldName", v}, {"uploadMethod", v},
                                   {"documentSchema", v},      {"extraParams", v}};
    calls.push_back({{"fields", fields}, {"fn", "sign"}, {"args", {v, v, v, v, 2}}});
    std::string options;
    // The options are one text, so the key order counts: for doc+1.pdf it starts
    // UploadUrl=doc+1.pdf;UploadSoapRequest=doc+1.pdf; and ends with the bare value from
    // extraParams.
    for (const char* key : {"UploadUrl", "UploadSoapRequest", "UploadSoapAction", "UploadSoapContentType",
                            "BiometricSignatureDocumentSchema", "BiometricSignatureTemplateId",
                            "DownloadFileName", "UploadFileName", "UploadPostFieldName", "UploadMethod"})
      options += std::string(key) + "=" + v + ";";
    expected.push_back(Line("Core.Execute", FakeArgs(v, 2, 1, options + v)));

    calls.push_back({{"fn", "installManagedCertificate"}, {"args", {v, v}}});
    expected.push_back(Line("Core.InstallManagedCertificate", FakeArgs(v, v)));
    calls.push_back({{"fn", "uninstallManagedCertificate"}, {"args", {v}}});
    expected.push_back(Line("Core.UninstallManagedCertificate", FakeArgs(v)));
    calls.push_back({{"fn", "loadDocumentInMemory"}, {"args", {v}}});
    // The page gives only the file; the -1 is added on the way.
    expected.push_back(Line("Memory.LoadDocumentFromFile", FakeArgs(v, -1)));
    for (const char* fn : {"uploadSignedDocumentFromMemory", "uploadSignedDocumentFlatFromMemory"}) {
      calls.push_back({{"fn", fn}, {"args", {v, v, true}}});
      expected.push_back(Line("HttpClient.UploadBuffer2",
                              FakeArgs(TqlxBytes{'x'}, v, v, v, v, v, v, 0, true)));
    }
    calls.push_back({{"fn", "uploadSpecimensFromMemory"}, {"args", {v, v}}});
    expected.push_back(Line("HttpClient.UploadBuffer", FakeArgs(TqlxBytes{'z'}, v, v, v, v, v, v, 0)));
    nlohmann::json token = {{"certificateIndex", 1}, {"certificateName", v}, {"readerName", v}, {"userName", v}};
    // Wrapped with json::array below, so that args is surely a list holding one object; with
    // braces alone nlohmann has to infer what is meant.
    nlohmann::json tokenArg = nlohmann::json::object();
    tokenArg["token"] = token;
    calls.push_back({{"fn", "getCertificates"}, {"args", nlohmann::json::array({tokenArg})}});
    expected.push_back(Line("Core.GetCertificates", "Token(" + FakeArgs(1, v, v, v) + ")"));
    calls.push_back({{"fn", "displayManager"}, {"args", {"show", v, true}}});
    // Of these the page gives only v; the 4 and the 10 are filled in before the call reaches the
    // component.
    expected.push_back(Line("DisplayManager.ShowSlides", "Slides(" + v + ":4), 10"));
    calls.push_back({{"fn", "showDocumentToTheSigner"}, {"args", {v, v, true, v, v}}});
    expected.push_back(Line("Core.ShowDocumentToTheSigner", FakeArgs(v, v, v, v, true)));
    calls.push_back({{"fn", "selectSignaturePosition"}, {"args", {v, v}}});
    expected.push_back(Line("Core.GetAdvancedSignaturePositionFromFile", FakeArgs(v, v)));
    calls.push_back({{"fn", "verifyDevice"}, {"args", {v, v}}});
    expected.push_back(Line("Core.VerifyDevice", FakeArgs(v, v)));
  }

  const nlohmann::json results = RunInBrowser(b, calls);
  // Checked first, since the loop indexes calls and results with the same i.
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(calls[i].dump());
    EXPECT_EQ(results[i]["sent"], 1);
    // Only the presence of errorCode counts: this test is about the arguments, not about whether a
    // call succeeds.
    EXPECT_TRUE(results[i]["reply"].contains("errorCode")) << results[i].dump();
  }
  // Order and extra calls are not compared; an expected line only has to turn up somewhere.
  const std::vector<std::string> seen = b.ComponentCalls();
  for (const std::string& line : expected)
    EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << "not called: " << line;
}

TEST(ClientScriptInBrowser, TooLongArgumentsAreAnsweredAtOnce) {
  TBridgeFixture b;
  b.Dir.Write("files/script.html", kPage);
  // Plain letters need no escaping, so 15900 and 16100 are also the lengths sent, one on each side
  // of the limit.
  const std::string nearLimit(15900, 'n');
  const std::string overLimit(16100, 'o');
  // Each of these characters is sent as six: %uXXXX.
  const std::string wide = [] {
    std::string s;
    // 2700 euro signs are 8100 bytes of UTF-8 but 2700 * 6 = 16200 characters once escaped, so the
    // length has to be measured after escaping.
    for (int i = 0; i < 2700; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  const nlohmann::json calls = {
      {{"fn", "loadDocumentInMemory"}, {"args", {nearLimit}}},
      {{"fn", "loadDocumentInMemory"}, {"args", {overLimit}}},
      {{"fn", "installManagedCertificate"}, {"args", {"c.p12", wide}}},
  };
  const nlohmann::json results = RunInBrowser(b, calls);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["sent"], 1);
  EXPECT_EQ(results[0]["reply"].value("success", false), true) << results[0].dump();
  for (int i : {1, 2}) {
    EXPECT_EQ(results[i]["sent"], 0);
    EXPECT_EQ(results[i]["reply"], (nlohmann::json{{"success", false}, {"errorMessage", "arguments too long"}}));
  }
  EXPECT_EQ(b.Fake->CallsStartingWith("Memory.LoadDocumentFromFile"),
            (std::vector<std::string>{Line("Memory.LoadDocumentFromFile", FakeArgs(nearLimit, -1))}));
  EXPECT_TRUE(b.Fake->CallsStartingWith("Core.InstallManagedCertificate").empty());
}
}  // namespace
