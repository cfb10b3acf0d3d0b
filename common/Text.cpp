/*
 * Trims blanks and cuts text into lines by moving views over the caller's characters; only Trim
 * copies them.
 */
#include "common/Text.h"

std::string_view TrimView(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // In "  ab " first is 2 and the last non-blank 3, so the length is 2.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string Trim(std::string_view s, std::string_view blanks) { return std::string(TrimView(s, blanks)); }

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a break the whole rest goes, which ends the loop; npos + 1 would wrap to 0 and
    // remove nothing.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  }
  return lines;
}
