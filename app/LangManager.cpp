#include "app/LangManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "common/FileIO.h"
#include "common/HttpTypes.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "resources/Embedded.h"
#include "common/Text.h"

namespace {

// Indexed by the enumeration value. These names are also what the settings file stores, so
// renaming one makes values saved earlier unrecognisable.
constexpr std::array<const char*, kLanguageCount> kTypeNames = {
    "ltItalian", "ltEnglish", "ltFrench", "ltSpanish", "ltPortuguese", "ltGerman", "ltRomanian"};
constexpr const char* kSection = "Quillora";
constexpr const char* kKey = "Language";

// An unset variable and an empty one look the same to callers, which lets each of them fall
// through to the next source.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A backslash before n or t gives a newline or tab, and before any other character gives that
// character, so a doubled backslash yields one. A lone backslash at the end of the text is kept.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

const std::array<const char*, kLanguageCount> TTranslator::LanguageNames = {
    "Italiano", "English", "Francais", "Espanol", "Portugues", "Deutsch", "Romanian"};

std::string LanguageTypeName(TLanguageType value) { return kTypeNames[int(value)]; }

std::optional<TLanguageType> LanguageTypeFromName(const std::string& name) {
  for (int i = 0; i < kLanguageCount; ++i)
    if (SameText(name, kTypeNames[i])) return TLanguageType(i);
  return std::nullopt;
}

TLanguageType LocaleDefaultLanguage() {
  std::string locale = Env("LC_ALL");
  if (locale.empty()) locale = Env("LC_MESSAGES");
  if (locale.empty()) locale = Env("LANG");
  // Cuts at the first separator: "pt_BR.UTF-8" becomes "pt". A locale without one, such as "C", is
  // used whole, matches no code and so gives English.
  const std::string primary = LowerCase(locale.substr(0, locale.find_first_of("_.@-")));
  static const std::map<std::string, TLanguageType> kByCode = {
      {"it", TLanguageType::ltItalian},    {"fr", TLanguageType::ltFrench},
      {"es", TLanguageType::ltSpanish},    {"pt", TLanguageType::ltPortuguese},
      {"de", TLanguageType::ltGerman},     {"ro", TLanguageType::ltRomanian}};
  const auto it = kByCode.find(primary);
  return it == kByCode.end() ? TLanguageType::ltEnglish : it->second;
}

std::string TLangManager::SettingsFile() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty()) base = Env("HOME") + "/.config";
  return NormalizeFolder(base) + "Orvanto/Quillora.ini";
}

std::optional<TLanguageType> TLangManager::Language() const {
  const std::string value = TIniFile(SettingsFile()).ReadString(kSection, kKey, "");
  if (value.empty()) return LocaleDefaultLanguage();
  return LanguageTypeFromName(value);
}

void TLangManager::SetLanguage(TLanguageType value) {
  const std::string file = SettingsFile();
  // The first save may find no settings folder yet, so it is made before the file is written.
  ForceFolders(ExtractFilePath(file));
  TIniFile(file).WriteString(kSection, kKey, LanguageTypeName(value));
}

TTranslator::TTranslator() { LoadFromText(std::string(qlres::Find("qllang.sib"))); }

bool TTranslator::LoadFromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  const bool ok = ReadFd(fd, text);
  ::close(fd);
  if (!ok) return false;
  MergeText(text);
  return true;
}

void TTranslator::LoadFromText(const std::string& text) {
  FTable.clear();
  MergeText(text);
}

void TTranslator::MergeText(const std::string& text) {
  std::string section;
  for (const std::string_view view : SplitLines(text)) {
    const std::string line(view);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const std::size_t eq = line.find('=');
    const std::size_t dot = line.rfind('.', eq);
    if (eq == std::string::npos || dot == std::string::npos) continue;
    const std::string language = line.substr(dot + 1, eq - dot - 1);
    for (int i = 0; i < kLanguageCount; ++i)
      if (SameText(language, LanguageNames[i])) {
        // An empty text would blank a caption the table already has.
        std::string cell = Unescape(line.substr(eq + 1));
        if (!cell.empty()) FTable[section][line.substr(0, dot)][i] = std::move(cell);
      }
  }
}

void TTranslator::SetActiveLanguage(int number) {
  // Keeps FActive within 1 to kLanguageCount, which the lookup relies on when it indexes a row
  // with FActive - 1.
  FActive = number >= 1 && number <= kLanguageCount ? number : 1;
}

std::string TTranslator::Text(const std::string& section, const std::string& item) const {
  const auto s = FTable.find(section);
  if (s == FTable.end()) return "";
  const auto r = s->second.find(item);
  if (r == s->second.end()) return "";
  // The active language, else Italian (the design language), else English.
  const TRow& row = r->second;
  if (!row[FActive - 1].empty()) return row[FActive - 1];
  return row[0].empty() ? row[int(TLanguageType::ltEnglish)] : row[0];
}

void LoadLanguage(TTranslator& lang, const TLangManager& manager) {
  const std::optional<TLanguageType> language = manager.Language();
  // Enumeration values start at 0 and columns at 1, so ltEnglish (1) selects column 2. The 0 for
  // an unknown name is out of range and therefore selects column 1.
  lang.SetActiveLanguage(language ? int(*language) + 1 : 0);
}
