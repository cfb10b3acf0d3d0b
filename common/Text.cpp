/*
 * TrimView finds the bounds; Trim copies that view.
 */
#include "common/Text.h"

std::string_view TrimView(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  // The subtraction below needs a found position.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string Trim(std::string_view s, std::string_view blanks) { return std::string(TrimView(s, blanks)); }
