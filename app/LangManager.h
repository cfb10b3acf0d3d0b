#pragma once
// The interface language: which one the user chose (TLangManager, kept in
// $XDG_CONFIG_HOME/Orvanto/Quillora.ini, section "Quillora", key "Language")
// and the translator that gives every text of the window in it.
//
// Threads: the user-interface thread.
#include <array>
#include <map>
#include <optional>
#include <string>

enum class TLanguageType { ltItalian, ltEnglish, ltFrench, ltSpanish, ltPortuguese, ltGerman, ltRomanian };

inline constexpr int kLanguageCount = 7;

// "ltItalian", "ltEnglish", ...
std::string LanguageTypeName(TLanguageType value);
// The enumeration value of that name (ASCII case ignored); nullopt for none.
std::optional<TLanguageType> LanguageTypeFromName(const std::string& name);

// The default from the primary language of the user's locale (LC_ALL, then
// LC_MESSAGES, then LANG): it, fr, es, pt, de, ro give theirs, anything else
// English.
TLanguageType LocaleDefaultLanguage();

class TLangManager {
 public:
  // The settings file: $XDG_CONFIG_HOME (default ~/.config) + "/Orvanto/Quillora.ini".
  static std::string SettingsFile();

  // The chosen language, read afresh at each access: the locale default when
  // the value is missing or empty, nullopt when it names no language.
  std::optional<TLanguageType> Language() const;
  // Writes the value's name, creating the file when missing.
  void SetLanguage(TLanguageType value);
};

// The translator: a table of sections of items with one text per language
// (numbered from 1 in TLanguageType's order; 1, Italian, is the design
// language and stands in for empty cells). The file format is described at
// the top of resources/embed/qllang.sib, which is also the built-in table.
class TTranslator {
 public:
  static const std::array<const char*, kLanguageCount> LanguageNames;  // "Italiano", ...

  TTranslator();  // with the built-in table, Italian active

  // Adds the file's texts to the table: each text it holds replaces that one
  // cell, every other text stays (an empty one in the file changes nothing);
  // false (table kept) when unreadable.
  bool LoadFromFile(const std::string& path);
  // Replaces the whole table with the text's.
  void LoadFromText(const std::string& text);
  // Adds the text's cells as LoadFromFile does.
  void MergeText(const std::string& text);

  // 1 to kLanguageCount; any other number selects Italian.
  void SetActiveLanguage(int number);
  int ActiveLanguage() const { return FActive; }

  // The item's text in the active language, Italian when that cell is empty,
  // English when that one is too; "" when the table has no such item.
  std::string Text(const std::string& section, const std::string& item) const;

 private:
  using TRow = std::array<std::string, kLanguageCount>;
  std::map<std::string, std::map<std::string, TRow>> FTable;
  int FActive = 1;
};

// Selects the translator's language from TLangManager; a value that names no
// language leaves it Italian.
void LoadLanguage(TTranslator& lang, const TLangManager& manager);
