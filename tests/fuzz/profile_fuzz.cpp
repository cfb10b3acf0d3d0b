// The component's profile loader: any text either gives a machine or is
// refused with a message naming what is wrong (std::runtime_error), never
// anything else; a machine it gives has every path absolute and its data
// folder ending in "/".
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "component/Profile.h"

namespace {
bool AbsoluteOrNone(const std::string& path) { return path.empty() || path[0] == '/'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TComponentProfile p;
  try {
    p = ParseComponentProfile(text, "/base", "/data/");
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(!std::string(e.what()).empty(), Shown(text));
    return 0;
  }
  FUZZ_CHECK(!p.DataFolder.empty() && p.DataFolder[0] == '/' && p.DataFolder.back() == '/',
             Shown(text) + " -> " + Shown(p.DataFolder));
  for (const auto& c : p.Certificates) FUZZ_CHECK(AbsoluteOrNone(c.File) && !c.File.empty(), Shown(text));
  FUZZ_CHECK(AbsoluteOrNone(p.Signer.SignedDocument) && AbsoluteOrNone(p.Signer.SignedDocumentFlat), Shown(text));
  for (const auto& s : p.Signer.Specimens)
    FUZZ_CHECK(AbsoluteOrNone(s.Bitmap) && AbsoluteOrNone(s.Photo), Shown(text));
  return 0;
}
