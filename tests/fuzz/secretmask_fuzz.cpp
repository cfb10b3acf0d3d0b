// The traffic masker: what it logs does not depend on how the bytes arrive;
// for requests we build, the query and the form body are masked exactly as the
// parameter masker masks them; and no value of a parameter that reads as "p"
// in some charset is logged, whatever the path.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/HttpTypes.h"
#include "server/Params.h"
#include "server/SecretMask.h"

namespace {

const char* const kNameCharsets[] = {"utf-8", "iso-8859-1", "utf-16le", "utf-16be", "utf-7",
                                     "ibm037", "utf-32le"};

std::string Feed(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  TTrafficMasker masker;
  std::string out;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    out += masker.Feed(bytes.data() + from, to - from);
    from = to;
  }
  if (from < bytes.size()) out += masker.Feed(bytes.data() + from, bytes.size() - from);
  return out;
}

bool ReadsAsP(const std::string& rawName) {
  for (const char* cs : kNameCharsets)
    if (SameText(DecodeParamText(rawName, cs), "p")) return true;
  return false;
}

// Every item whose name reads as "p" shows its name and the mask only.
void CheckItems(const std::string& text, const std::string& masked) {
  std::vector<std::string> in, out;
  for (auto* list : {&in, &out}) {
    const std::string& s = list == &in ? text : masked;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = s.find('&', start);
      list->push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  FUZZ_CHECK(in.size() == out.size(), Shown(text) + " masked " + Shown(masked));
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::size_t eq = in[i].find('=');
    if (eq == std::string::npos || !ReadsAsP(in[i].substr(0, eq))) continue;
    const std::string want = in[i].substr(0, eq + 1) + (eq + 1 < in[i].size() ? kSecretMask : "");
    FUZZ_CHECK(out[i] == want, "item " + Shown(in[i]) + " logged as " + Shown(out[i]));
  }
}

const char kParamChars[] = "pPpP%%=&&+uU0123456789abcdefABCDEF._-~?/#\x80\xe2\xff";
const char* const kDocuments[] = {"/verifydevice", "/INSTALLMANAGEDCERTIFICATE",
                                  "/ShowDocumentToTheSigner", "/selectsignatureposition",
                                  "/version", "/files/a.txt", "/%76erifydevice"};
const char* const kMethods[] = {"GET", "POST", "PUT", "HEAD", "DELETE", "OPTIONS"};

struct TBuilt {
  std::string Wire, Logged;
};

// One request and what the log must show for it; false when it cannot be
// followed by another (its body runs to the end of the connection).
bool BuildRequest(TFuzzInput& in, TBuilt& b) {
  const std::string method = kMethods[in.Below(6)];
  const std::size_t doc = in.Below(7);
  const std::string query = in.TextOf(80, kParamChars);
  const bool form = in.Bool();
  const int framing = int(in.Below(3));  // 0 length, 1 chunked, 2 none
  std::string body = in.Bool() ? in.TextOf(120, kParamChars) : in.Text(120);
  const bool bodiless = method == "GET" || method == "HEAD" || method == "DELETE";
  // Without framing the engine reads no body; the masker keeps only a
  // form's bytes as one, masked to the end of the connection.
  const bool untilClose = framing == 2 && !bodiless && form;
  if (framing == 2 && !untilClose) body.clear();

  const std::string maskedQuery = MaskSecretParams(query);
  CheckItems(query, maskedQuery);
  std::string head = method + " " + kDocuments[doc] + "?";
  std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (form) tail += in.Bool() ? "Content-Type: application/x-www-form-urlencoded\r\n"
                              : "content-type: application/x-www-form-urlencoded; charset=utf-8\r\n";
  else tail += "Content-Type: text/plain\r\n";
  // The length of a masked body would tell a secret's: the log masks it.
  const bool maskBody = form;
  std::string loggedTail = tail;
  if (framing == 0) {
    tail += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    loggedTail += maskBody && !body.empty() ? "Content-Length: *****\r\n" : tail.substr(loggedTail.size());
  }
  if (framing == 1) {
    tail += "Transfer-Encoding: chunked\r\n";
    loggedTail += "Transfer-Encoding: chunked\r\n";
  }
  tail += "\r\n";
  loggedTail += "\r\n";
  b.Wire += head + query + tail;
  b.Logged += head + maskedQuery + loggedTail;

  auto masked = [&](std::size_t n) { return maskBody ? MaskSecretParams(body.substr(0, n)) : body.substr(0, n); };
  if (maskBody) CheckItems(body, masked(body.size()));
  if (framing == 1) {
    std::size_t from = 0;
    std::string before;
    while (from < body.size()) {
      const std::size_t to = std::min(body.size(), from + 1 + in.Below(40));
      char size[16];
      std::snprintf(size, sizeof size, in.Bool() ? "%zx" : "%zX", to - from);
      const std::string line = std::string(size) + (in.Bool() ? ";ext=1" : "") + "\r\n";
      const std::string upTo = masked(to);
      b.Wire += line + body.substr(from, to - from) + "\r\n";
      b.Logged += (maskBody ? std::string("*****\r\n") : line) + upTo.substr(before.size()) + "\r\n";
      before = upTo;
      from = to;
    }
    b.Wire += "0\r\n\r\n";
    b.Logged += maskBody ? "*****\r\n\r\n" : "0\r\n\r\n";
    return true;
  }
  b.Wire += body;
  b.Logged += masked(body.size());
  return !untilClose;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TFuzzInput in(data, size);
  if (in.Bool()) {
    TBuilt b;
    for (std::size_t n = 1 + in.Below(3); n > 0; --n)
      if (!BuildRequest(in, b)) break;
    const std::string logged = Feed(b.Wire, in.Pieces(b.Wire.size()));
    FUZZ_CHECK(logged == b.Logged, "sent " + Shown(b.Wire) + "\nlogged " + Shown(logged) +
                                       "\nwanted " + Shown(b.Logged));
    return 0;
  }
  // Any bytes: the pieces they arrive in change nothing.
  const std::string rest = in.Rest();
  const std::string bytes = rest.substr(0, rest.size() - rest.size() / 4);
  const std::string cutBytes = rest.substr(bytes.size());
  TFuzzInput cutter(reinterpret_cast<const uint8_t*>(cutBytes.data()), cutBytes.size());
  const std::string whole = Feed(bytes, {});
  FUZZ_CHECK(Feed(bytes, cutter.Pieces(bytes.size())) == whole, Shown(bytes));
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i <= bytes.size(); ++i) each.push_back(i);
  FUZZ_CHECK(Feed(bytes, each) == whole, Shown(bytes));
  return 0;
}
