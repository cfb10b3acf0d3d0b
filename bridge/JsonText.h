#pragma once
// The JSON text of the replies: compact, ASCII only. Strings escape the
// quotation mark, the reverse solidus and the solidus ("\/"), use \b \t \n \f
// \r, and write every other character below 32 or above 127 as \u with four
// lower-case hex digits of each UTF-16 code unit (a surrogate pair beyond
// U+FFFF). Ill-formed UTF-8 is written as U+FFFD instead of failing. Array
// positions never set are null.
//
// Threads: stateless; callable from any thread.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reply objects keep their members in the order they were put.
using TJson = nlohmann::ordered_json;

// Appends `text` (UTF-8) as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text);
// Appends the JSON text of `value`.
void AppendJson(std::string& out, const TJson& value);
std::string JsonText(const TJson& value);

// Byte arrays ("[1,2,255]") are written as they stream out, never built as a
// JSON array: a document can be many megabytes.
// The length of the text of the bytes between the brackets ("1,2,255").
std::size_t ByteArrayTextSize(const uint8_t* data, std::size_t size);
// Writes that text to `out`.
void WriteByteArrayText(std::ostream& out, const uint8_t* data, std::size_t size);
