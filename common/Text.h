#pragma once
// Small text helpers shared by the parsers of settings, headers and listings.
//
// Threads: stateless; callable from any thread.
#include <string>
#include <string_view>
#include <vector>

// Space and tab: the blanks HTTP and the settings file allow around a value.
inline constexpr std::string_view kBlanks = " \t";

// `s` without the leading and trailing characters found in `blanks`.
std::string Trim(std::string_view s, std::string_view blanks = kBlanks);
// The same as a view into `s`, for parsers that must not copy: valid only as
// long as the text `s` points into.
std::string_view TrimView(std::string_view s, std::string_view blanks = kBlanks);

// The lines of `text` without their line breaks (LF or CR LF; a CR that ends
// the text goes too); a last line without a break is a line too, so an empty
// text has none. Views into `text`.
std::vector<std::string_view> SplitLines(std::string_view text);
