#pragma once
// TIniFile: one settings file in the desktop profile ("INI") format.
//
// Rules: "[section]" lines open sections; "key=value" lines belong to the last
// section opened; lines beginning with ";" are comments; CR LF or LF line ends.
// Section and key names compare ignoring ASCII case and surrounding blanks (in
// the file and as asked for); values lose their surrounding blanks and are
// otherwise taken as written (no quote removal). The first of duplicate keys
// wins; a section that appears twice reads as one.
// A missing or unreadable file reads as empty.
//
// An object made with the file name alone opens and reads the file afresh on
// every call, nothing is cached; one made by `Loaded` reads it once and answers
// every later read from those bytes (for start-up, which reads many keys).
// One made by `Over` reads its own file first and another one under it: the
// user's settings over the administrator's; it writes only its own.
// Threads: any thread may call it; concurrent WriteString calls on one file
// are not serialised against each other.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TIniFile {
 public:
  explicit TIniFile(std::string fileName);
  // The file as it is now; its reads no longer look at the disk. A write still
  // reads the file afresh and then holds what it wrote.
  static TIniFile Loaded(std::string fileName);
  // `top` answers first; a key it lacks is read from `under`, and a section's
  // lines are top's followed by under's whose keys top lacks.
  static TIniFile Over(TIniFile top, TIniFile under);

  const std::string& FileName() const { return FFileName; }

  // The value of the first `key` of `section`; `def` when there is none.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;

  // Every key=value line of the section, in file order, duplicates included.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(
      const std::string& section) const;

  // Sets one value and keeps every other byte of the file: an existing line
  // becomes key=value (key as written in the file); a new key goes after the
  // last line of the section, a new section at the end of the file (CR LF).
  // Throws std::invalid_argument for names or values holding line breaks (or a
  // key holding "=" or beginning with ";" or "[", a section holding "]"),
  // std::runtime_error when the file cannot be read or written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Removes every `key` line of the section (in each of its appearances),
  // keeping every other byte; nothing is written when there is none. Throws
  // std::runtime_error when the file cannot be read or written.
  void DeleteKey(const std::string& section, const std::string& key);

 private:
  std::string Text() const;
  std::optional<std::string> Find(const std::string& section, const std::string& key) const;

  std::string FFileName;
  std::optional<std::string> FText;  // set by Loaded
  std::shared_ptr<const TIniFile> FUnder;  // set by Over
};
