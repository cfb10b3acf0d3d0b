// The path helpers and ExpandEnvVars: the name, extension and folder parts
// of a path add up to it; folders end with "/"; a folder setting without ".."
// lands below its base; references expand as one pass from left to right
// when the values hold no "%", and a value that refers to itself stops.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "common/Paths.h"

namespace {

// The variables a text may refer to; one refers to itself and one doubles.
void SetVariables() {
  ::setenv("QLF_A", "alpha", 1);
  ::setenv("QLF_B", "", 1);
  ::setenv("QLF_SLASH", "/x/y/", 1);
  ::setenv("QLF_SELF", "<%QLF_SELF%>", 1);
  ::setenv("QLF_TWICE", "%QLF_TWICE%%QLF_TWICE%", 1);
  ::unsetenv("QLF_UNSET");
}

// Left to right: "%NAME%" is replaced, "%%" keeps its first "%" and lets the
// second open a reference, a "%" without a closing one stays.
std::string ExpandOnce(const std::string& text, int& references) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    const std::size_t close = text.find('%', i + 1);
    if (close == std::string::npos) break;
    if (close == i + 1) {
      out += '%';
      ++i;
      continue;
    }
    const char* v = std::getenv(text.substr(i + 1, close - i - 1).c_str());
    out += v ? v : "";
    ++references;
    i = close + 1;
  }
  return out + text.substr(std::min(i, text.size()));
}

const char kPathChars[] = "ab./%_QLF_ASELFTWICEUNS\\:*?\"<>| \t";
const char* const kNames[] = {"QLF_A", "QLF_B", "QLF_SLASH", "QLF_UNSET", "QLF_SELF", "QLF_TWICE"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetVariables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TFuzzInput in(data, size);
  // A text with references to the variables above among other bytes.
  std::string text;
  for (std::size_t n = in.Below(8); n > 0; --n) {
    text += in.TextOf(8, kPathChars);
    if (in.Bool()) text += std::string("%") + kNames[in.Below(6)] + "%";
  }
  const std::string raw = in.Rest();
  const std::string what = Shown(text);

  const std::string expanded = ExpandEnvVars(text);
  // After "%%" the search starts again before the kept "%", which one pass
  // from left to right does not; such texts are only bounded below.
  if (text.find("QLF_SELF%") == std::string::npos && text.find("QLF_TWICE%") == std::string::npos &&
      text.find("%%") == std::string::npos) {
    int references = 0;
    const std::string once = ExpandOnce(text, references);
    if (references <= kMaxEnvExpansions) FUZZ_CHECK(expanded == once, what + " gave " + Shown(expanded));
  }
  FUZZ_CHECK(expanded.size() <= text.size() + kMaxEnvExpansions * 64, what);

  for (const std::string& p : {text, raw}) {
    const std::string name = ExtractFileName(p), folder = ExtractFilePath(p), ext = ExtractFileExt(p);
    FUZZ_CHECK(folder + name == p && name.find('/') == std::string::npos, Shown(p));
    FUZZ_CHECK(folder.empty() || folder.back() == '/', Shown(p));
    FUZZ_CHECK(ext.empty() || (ext[0] == '.' && ext.find('.', 1) == std::string::npos &&
                               name.size() >= ext.size() &&
                               name.compare(name.size() - ext.size(), ext.size(), ext) == 0),
               Shown(p));
    const std::string normal = NormalizeFolder(p);
    FUZZ_CHECK(NormalizeFolder(normal) == normal && (p.empty() || normal.back() == '/'), Shown(p));
    const std::string clean = RemoveInvalidFileNameChars(p);
    FUZZ_CHECK(clean.find_first_of("\"*/:<>?\\|") == std::string::npos &&
                   RemoveInvalidFileNameChars(clean) == clean && clean.size() <= p.size(),
               Shown(p));
  }

  // A relative setting without ".." is appended to an absolute base.
  const std::string setting = ExtractFilePath(raw);
  const std::string resolved = ResolveFolder("/base/" + text, setting);
  const std::string expandedSetting = NormalizeFolder(ExpandEnvVars(setting));
  if (expandedSetting.find("..") == std::string::npos) {
    const std::string want = expandedSetting.empty() || expandedSetting[0] != '/'
                                 ? NormalizeFolder("/base/" + text) + expandedSetting
                                 : expandedSetting;
    FUZZ_CHECK(resolved == want, Shown(setting) + " gave " + Shown(resolved));
  }
  FUZZ_CHECK(resolved.empty() || resolved.back() == '/', Shown(setting) + " gave " + Shown(resolved));
  FUZZ_CHECK(ResolveFileName("/base/", raw) == ResolveFolder("/base/", ExtractFilePath(raw)) + ExtractFileName(raw),
             Shown(raw));
  return 0;
}
