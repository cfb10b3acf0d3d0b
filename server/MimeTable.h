#pragma once
// The extension-to-type table the server sends with every file.
// Threads: filled at activation and never changed after, so the many
// connection threads read it without a lock.
#include <map>
#include <string>
#include <vector>

class TMimeTable {
 public:
  explicit TMimeTable(std::vector<std::string> lines);
  // The lower-case type for a file name's extension; "application/octet-stream"
  // when no line names it.
  std::string TypeOf(const std::string& fileName) const;

  // The built-in list of extension=type lines.
  static std::vector<std::string> BuiltInList();
  // Fills a table from lines extension=type: the first line of an extension wins,
  // lines without "=" or with an empty side are skipped, names are lower-cased
  // and get a leading dot.
  static void Load(const std::vector<std::string>& lines, std::map<std::string, std::string>& table);

 private:
  std::map<std::string, std::string> FTable;
};
