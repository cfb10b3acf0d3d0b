// The memory-file names: a file name below the files folder is served from
// the component's memory exactly when it is "memory/" and the whole name of
// an item the component holds, the client script otherwise when its last
// segment is "QLSIGN.JS" (letter case ignored in both), and nothing else is.
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "Imports/QLComManager.h"
#include "bridge/MemoryFiles.h"
#include "bridge/QlHTTPServer.h"
#include "support/FakeComponent.h"

namespace {

// Keeps the reply body in memory and drops the headers, so the checks see only the body bytes and
// the handled flag.
class TCapture : public TResponseChannel {
 public:
  std::ostringstream Body;
  std::ostream& SendHeaders(TResponse&) override { return Body; }
};

// Changes ASCII letters only, whatever the locale. The length stays the same, so an offset found
// in the upper-case copy also fits the original text.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits when the whole name is "<prefix><digits><suffix>", case ignored.
std::optional<std::string> Numbered(const std::string& name, const std::string& prefix,
                                    const std::string& suffix) {
  const std::string u = Upper(name);
  // The "<=" demands at least one character between prefix and suffix, so "signature.bmp" is no
  // match. It also keeps the subtraction in the suffix test from wrapping below zero.
  if (u.size() <= prefix.size() + suffix.size() || u.compare(0, prefix.size(), prefix) != 0 ||
      u.compare(u.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  for (char c : digits)
    if (!IsDigit(c)) return std::nullopt;
  return digits;
}

// The one-based number when it names one of `count` specimens.
bool Names(const std::string& digits, std::size_t count) {
  // Leading zeros are skipped, so "002" names specimen 2 and "00" names none. At most nine
  // significant digits reach stol, which keeps it in range even for a 32-bit long; "4294967297"
  // has ten and is refused here.
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos || digits.size() - first > 9) return false;
  const long n = std::stol(digits.substr(first));
  return n >= 1 && std::size_t(n) <= count;
}

TqlxBytes Bytes(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }

// Built once and reused for every input. Fake must stay declared before Manager, whose initializer
// calls it.
struct TWorld {
  std::string Folder;
  std::shared_ptr<TFakeComponent> Fake = TFakeComponent::Create();
  std::unique_ptr<TQLComManager> Manager = std::make_unique<TQLComManager>(Fake->Factory());
  std::unique_ptr<TQlHTTPServer> Server;
  TWorld() {
    Folder = FuzzFolder();
    Server = std::make_unique<TQlHTTPServer>(Folder, Folder + "sessions/");
  }
};

// "4294967297" is 2^32 + 1, which would turn into 1 if a number were cut to 32 bits.
const char* const kPieces[] = {"MEMORY/", "memory/", "Signature", "photo", ".BMP", ".jpg",
                               "document.pdf", "signeddocument.pdf", "SignedDocumentFlat.PDF",
                               "specimens.zip", "QLSIGN.JS", "/", "0", "1", "2", "3", "9",
                               "00", "4294967297", "x", ".", ".html", "/memory/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static TWorld world;
  TFuzzInput in(data, size);
  TFakeComponent& fake = *world.Fake;
  const uint8_t held = in.Byte();
  // Bits 0 to 3 of held switch the four files on, bits 4 and 5 give zero to three specimens. With
  // 0x25 the component holds the document, the flat signed document and two specimens.
  fake.Document = held & 1 ? std::optional(Bytes("DOC")) : std::nullopt;
  fake.SignedDocument = held & 2 ? std::optional(Bytes("SIGNED")) : std::nullopt;
  fake.SignedDocumentFlat = held & 4 ? std::optional(Bytes("FLAT")) : std::nullopt;
  fake.SpecimensFile = held & 8 ? std::optional(Bytes("ZIP")) : std::nullopt;
  // The fake outlives each input, so specimens left from the previous one must go first.
  fake.Specimens.clear();
  // Each specimen gets its own text, so the body shows which one was served.
  for (std::size_t i = 0; i < std::size_t(held >> 4 & 3); ++i)
    fake.Specimens.push_back({Bytes("BMP" + std::to_string(i + 1)), Bytes("JPG" + std::to_string(i + 1)), true});
  fake.ClearCalls();

  std::string rest;
  while (!in.Empty()) {
    const uint8_t b = in.Byte();
    if (b < 200) rest += kPieces[b % (sizeof kPieces / sizeof *kPieces)];
    else rest += char(in.Byte());
  }
  const std::string name = world.Server->FilesDir() + rest;

  // What the rules pick: the fixed name, the numbered bitmap or photo, whole.
  std::optional<std::string> want;
  // The prefix counts only at the very start of rest. Without it item stays empty, which matches
  // none of the names below.
  const std::string item = Upper(rest).rfind("MEMORY/", 0) == 0 ? rest.substr(7) : std::string();
  const struct {
    const char* Name;
    const std::optional<TqlxBytes>& Item;
  } fixed[] = {{"DOCUMENT.PDF", fake.Document},
               {"SIGNEDDOCUMENT.PDF", fake.SignedDocument},
               {"SIGNEDDOCUMENTFLAT.PDF", fake.SignedDocumentFlat},
               {"SPECIMENS.ZIP", fake.SpecimensFile}};
  for (const auto& f : fixed)
    if (Upper(item) == f.Name && f.Item) want = std::string(f.Item->begin(), f.Item->end());
  // Names runs first and guarantees a nonzero digit and a number stol can hold. "Signature02.bmp"
  // with two specimens held expects "BMP2".
  if (auto d = Numbered(item, "SIGNATURE", ".BMP"); d && Names(*d, fake.Specimens.size()))
    want = "BMP" + std::to_string(std::stol(d->substr(d->find_first_not_of('0'))));
  if (auto d = Numbered(item, "PHOTO", ".JPG"); d && Names(*d, fake.Specimens.size()))
    want = "JPG" + std::to_string(std::stol(d->substr(d->find_first_not_of('0'))));
  // Without a slash, npos + 1 wraps to 0 and the whole name is compared.
  const std::size_t slash = name.rfind('/');
  const bool script = Upper(name.substr(slash + 1)) == "QLSIGN.JS";

  TRequest request;
  request.Headers.Add("Host", "127.0.0.1:1");
  TCapture channel;
  TResponse response(&channel);
  bool handled = false;
  const TMissingFileSource source{*world.Server, "S-1", world.Folder + "sessions/", world.Manager.get()};
  ServeMissingFile(source, request, handled, name, response);
  const std::string body = channel.Body.str();
  const std::string what = Shown(name) + " held " + std::to_string(held) + " served " + Shown(body);
  // want and script cannot both hold, because no item name ends in the script's name.
  FUZZ_CHECK(handled == (want || script), what);
  if (want) FUZZ_CHECK(body == *want, what);
  else if (script) FUZZ_CHECK(body.find("<%") == std::string::npos && body.size() > 100, what);
  return 0;
}
