// What an ISAPI module can put into a reply's head through its callbacks (a
// status, a header block, a redirect URL, in any order): the reply either is
// refused whole (the callback says no, or the head check refuses it before
// anything is sent) or goes out with a status from 100 to 599 and no line
// break or other control character in any name or value.
#include <string>

#include "FuzzSupport.h"
#define QL_BINARY_DIR ""  // the fixture's module folder is not used here
#include "integration/RunnerFixtures.h"
#include "runners/IsapiCall.h"
#include "runners/idISAPIRunner.h"
#include "runners/isapi.h"

namespace {

bool Clean(const std::string& s) {
  for (const char c : s)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static TidISAPIRunner runner;
  TFuzzInput in(data, size);
  runnertest::TExchange x("GET", "/isapi/m.dll");
  TECB call(runner, x.Request, x.Response, "/srv/isapi/", "", "");
  EXTENSION_CONTROL_BLOCK& ecb = call.ECB;
  ecb.dwHttpStatusCode = in.U32() % 1000;
  for (int steps = 0; steps < 4 && !in.Empty(); ++steps) {
    std::string status = in.Text(40), header = in.Text(200);
    switch (in.Byte() % 3) {
      case 0: {
        HSE_SEND_HEADER_EX_INFO info{status.c_str(), header.c_str(), DWORD(status.size()), DWORD(header.size()),
                                     in.Bool()};
        ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
        break;
      }
      case 1: {
        DWORD n = DWORD(status.size() + 1);
        ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status.data(), &n,
                                  reinterpret_cast<LPDWORD>(header.data()));
        break;
      }
      default:
        ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, header.data(), nullptr, nullptr);
    }
  }
  try {
    x.Response.WriteContent();
  } catch (const EBadReplyHead&) {
    FUZZ_CHECK(x.Channel.Status == 0, "a refused head was sent");
    return 0;
  }
  const runnertest::TRecordingChannel& sent = x.Channel;
  const std::string what = "status " + std::to_string(sent.Status) + " " + Shown(sent.Reason);
  FUZZ_CHECK(sent.Status >= 100 && sent.Status <= 599, what);
  FUZZ_CHECK(Clean(sent.Reason) && Clean(sent.ContentType) && Clean(sent.Location), what);
  for (const auto& [name, value] : sent.Headers.Items()) {
    FUZZ_CHECK(!name.empty() && name.find_first_of(" \t:\r\n") == std::string::npos, Shown(name));
    FUZZ_CHECK(Clean(value), Shown(name) + ": " + Shown(value));
  }
  return 0;
}
