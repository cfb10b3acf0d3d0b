#pragma once
// Decoding of url-encoded parameters (query strings and form bodies) into the
// request's name=value list. Output texts are UTF-8.
//
// Threads: stateless; callable from any thread.
#include <string>

#include "common/HttpTypes.h"

// The value of the "charset" parameter of a content type, unquoted and
// trimmed; empty when the type names none.
std::string CharsetOf(const std::string& contentType);

// Splits `text` at "&" into name=value items (an item without "=" has an
// empty value; empty items are skipped) and appends them to `params`. In names
// and values "+" is a space, %XX a byte and %uXXXX a UTF-16 code unit (a high
// and a low surrogate in a row make one character). Bytes are read in
// `charset`: UTF-8 when it names utf-8, another charset the system knows by
// conversion, and otherwise (ISO-8859-1, empty, unknown) byte n is character
// n. An escape that is not well formed stays as written; bytes that are not
// valid in the charset, and lone surrogates, become U+FFFD.
void DecodeParams(const std::string& text, const std::string& charset, TNameValueList& params);

// One name or value decoded by the rules above.
std::string DecodeParamText(const std::string& text, const std::string& charset);
