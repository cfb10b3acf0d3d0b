// The multipart parser: the same body handed over whole or in pieces of any
// size gives the same parts and the same outcome, and a well-formed body that
// we build ourselves comes back part for part.
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "bridge/MultipartParser.h"

namespace {

struct TPart {
  std::string Name, FileName, Headers, Data;
  bool Ended = false;
  bool operator==(const TPart&) const = default;
};

// Records the parts, and checks that begin, data and end come in order.
class TRecorder : public IMultipartSink {
 public:
  std::vector<TPart> Parts;
  void BeginPart(const TPartHeader& h) override {
    FUZZ_CHECK(Parts.empty() || Parts.back().Ended, "a part began before the last one ended");
    TPart p;
    p.Name = h.Name;
    p.FileName = h.FileName;
    for (const auto& [n, v] : h.Headers.Items()) p.Headers += n + ": " + v + "\n";
    Parts.push_back(std::move(p));
  }
  void PartData(const char* d, std::size_t n) override {
    FUZZ_CHECK(!Parts.empty() && !Parts.back().Ended, "data outside a part");
    Parts.back().Data.append(d, n);
  }
  void EndPart() override {
    FUZZ_CHECK(!Parts.empty() && !Parts.back().Ended, "a part ended twice");
    Parts.back().Ended = true;
  }
};

struct TOutcome {
  std::vector<TPart> Parts;
  std::string Error;  // "" when the body was accepted
  bool Closed = false;
};

// `cuts` are the ends of the pieces; empty hands the body over whole.
TOutcome Parse(const std::string& boundary, const std::string& body,
               const std::vector<std::size_t>& cuts) {
  TRecorder sink;
  TOutcome out;
  try {
    TMultipartParser parser(boundary, sink);
    std::size_t from = 0;
    for (std::size_t to : cuts) {
      parser.Feed(body.data() + from, to - from);
      from = to;
    }
    if (from < body.size()) parser.Feed(body.data() + from, body.size() - from);
    parser.Finish();
    out.Closed = parser.Closed();
  } catch (const std::runtime_error& e) {
    out.Error = e.what();
  }
  out.Parts = std::move(sink.Parts);
  if (out.Error.empty())
    for (const TPart& p : out.Parts) FUZZ_CHECK(p.Ended, "an accepted body left a part open");
  return out;
}

std::string Describe(const TOutcome& o) {
  std::string s = "error " + Shown(o.Error) + (o.Closed ? " closed" : "") + ";";
  for (const TPart& p : o.Parts)
    s += " [" + Shown(p.Name) + " " + Shown(p.FileName) + " " + Shown(p.Data) + "]";
  return s;
}

const char kBoundaryChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
const char kTokenChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < in.size() ? k[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
    if (out.size() % 78 == 76) out += "\r\n";  // lines of 76 characters
  }
  return out;
}

// Any body: pieces must not change what is parsed.
void SplitInvariance(TFuzzInput& in) {
  std::string boundary = in.Text(40);
  if (boundary.empty()) boundary.push_back('b');
  const std::string rest = in.Rest();
  // The last quarter of the input chooses the cuts, the rest is the body.
  const std::string body = rest.substr(0, rest.size() - rest.size() / 4);
  const std::string tail = rest.substr(body.size());
  TFuzzInput cutter(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
  const TOutcome whole = Parse(boundary, body, {});
  const TOutcome pieces = Parse(boundary, body, cutter.Pieces(body.size()));
  const TOutcome bytes = [&] {
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i <= body.size(); ++i) each.push_back(i);
    return Parse(boundary, body, each);
  }();
  // A refused body is refused for the same reason; how much of it was handed
  // on before the fault came to light depends on the pieces.
  const auto same = [&](const TOutcome& other) {
    if (!whole.Error.empty()) return whole.Error == other.Error;
    return other.Error.empty() && whole.Parts == other.Parts && whole.Closed == other.Closed;
  };
  FUZZ_CHECK(same(pieces), Describe(whole) + " vs " + Describe(pieces));
  FUZZ_CHECK(same(bytes), Describe(whole) + " vs byte by byte " + Describe(bytes));
}

// A body we build: every part comes back as written.
void RoundTrip(TFuzzInput& in) {
  std::string boundary = in.TextOf(70, kBoundaryChars);
  if (boundary.empty()) boundary = "XyZ";
  const std::string delimiter = "--" + boundary;
  const char* breaks[] = {"\r\n", "\n"};
  const std::string br = breaks[in.Byte() & 1];
  std::vector<TPart> parts(in.Below(5));
  std::string body = in.Bool() ? "preamble" + br : "";
  for (TPart& p : parts) {
    p.Name = in.TextOf(12, kTokenChars);
    if (in.Bool()) p.FileName = in.TextOf(12, kTokenChars);
    const bool base64 = in.Bool();
    p.Data = in.Text(300);
    if (p.Data.find(delimiter) != std::string::npos) return;  // not well formed
    // A CR before a LF line break makes a CR LF line break: not ours to keep.
    if (!base64 && br == "\n" && !p.Data.empty() && p.Data.back() == '\r') return;
    p.Ended = true;
    body += delimiter + br + "Content-Disposition: form-data; name=\"" + p.Name + "\"";
    if (!p.FileName.empty()) body += "; filename=\"" + p.FileName + "\"";
    body += br;
    if (base64) body += "Content-Transfer-Encoding: base64" + br;
    body += br + (base64 ? Base64(p.Data) : p.Data) + br;
  }
  if (parts.empty()) return;
  body += delimiter + "--" + br + (in.Bool() ? "epilogue" : "");
  const TOutcome got = Parse(boundary, body, in.Pieces(body.size()));
  std::vector<TPart> gotParts = got.Parts;
  for (TPart& p : gotParts) p.Headers.clear();
  FUZZ_CHECK(got.Error.empty() && got.Closed && gotParts == parts,
             "body " + Shown(body) + " gave " + Describe(got));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TFuzzInput in(data, size);
  if (in.Bool()) RoundTrip(in);
  else SplitInvariance(in);
  return 0;
}
