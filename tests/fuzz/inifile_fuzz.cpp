// The settings file: a value written reads back (without its surrounding
// blanks), every other key of the file keeps the value it had, and names the
// format cannot hold are refused instead of written.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "common/HttpTypes.h"
#include "common/IniFile.h"

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string FilePath() { return FuzzFolder() + "Setting.ini"; }

// Section and key names that may be in the text: more than the file really
// holds does no harm, they are only asked for.
std::vector<std::string> Sections(const std::string& text, const std::string& extra) {
  std::vector<std::string> names{"", extra};
  std::size_t pos = 0;
  while ((pos = text.find('[', pos)) != std::string::npos) {
    ++pos;
    const std::size_t end = text.find_first_of("]\r\n", pos);
    names.push_back(Trim(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos)));
  }
  return names;
}

// The value each key of each section reads as: the first of its name wins.
using TValues = std::map<std::pair<std::string, std::string>, std::string>;
TValues ReadAll(const TIniFile& ini, const std::vector<std::string>& sections) {
  TValues values;
  for (const std::string& s : sections)
    for (const auto& [k, v] : ini.ReadSectionValues(s))
      values.emplace(std::make_pair(LowerCase(s), LowerCase(k)), v);
  return values;
}

const char kNameChars[] = "abAB1 \t=[];#\r\n\xef\xbb\xbf.";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TFuzzInput in(data, size);
  const std::string section = in.Bool() ? in.TextOf(6, kNameChars) : in.Text(6);
  const std::string key = in.Bool() ? in.TextOf(6, kNameChars) : in.Text(6);
  const std::string value = in.Text(12);
  const std::string text = in.Rest();
  {
    std::ofstream f(FilePath(), std::ios::binary | std::ios::trunc);
    f << text;
  }
  TIniFile ini(FilePath());
  const std::vector<std::string> sections = Sections(text, Trim(section));
  const TValues before = ReadAll(ini, sections);

  const bool refused = section.find_first_of("\r\n]") != std::string::npos ||
                       key.find_first_of("\r\n=") != std::string::npos || Trim(key).empty() ||
                       Trim(key)[0] == ';' || Trim(key)[0] == '[' ||
                       value.find_first_of("\r\n") != std::string::npos;
  bool threw = false;
  try {
    ini.WriteString(section, key, value);
  } catch (const std::invalid_argument&) {
    threw = true;
  }
  const std::string what = "section " + Shown(section) + " key " + Shown(key) + " value " +
                           Shown(value) + " file " + Shown(text);
  if (threw) {
    FUZZ_CHECK(refused, "refused: " + what);
    TValues after = ReadAll(ini, sections);
    FUZZ_CHECK(after == before, "a refused write changed the file: " + what);
    return 0;
  }
  FUZZ_CHECK(!refused, "written though the format cannot hold it: " + what);
  FUZZ_CHECK(ini.ReadString(section, key, "\x01") == Trim(value), what);

  TValues after = ReadAll(ini, sections);
  const auto written = std::make_pair(LowerCase(Trim(section)), LowerCase(Trim(key)));
  after.erase(written);
  TValues expected = before;
  expected.erase(written);
  for (const auto& [k, v] : expected) {
    const auto it = after.find(k);
    FUZZ_CHECK(it != after.end() && it->second == v,
               "[" + k.first + "] " + k.second + " was " + Shown(v) + " and became " +
                   (it == after.end() ? "absent" : Shown(it->second)) + " after " + what);
  }
  return 0;
}
