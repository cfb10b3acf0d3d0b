#pragma once
// Header rules of multipart form parts: parameter extraction with MIME quoting,
// encoded words, the boundary of a content type and the stored-file-name rule.
//
// Threads: stateless; callable from any thread.
#include <optional>
#include <string>

#include "common/HttpTypes.h"

// The value of parameter `param` (ASCII case ignored) of a header value such as
// `form-data; name="a"; filename="b.txt"`; nullopt when absent. Quoted values
// lose their quotes; a backslash escapes the next character unless
// `backslashLiteral` (file names keep backslashes as path separators).
std::optional<std::string> HeaderParam(const std::string& headerValue, const std::string& param,
                                       bool backslashLiteral);

// The "boundary" parameter of a request content type (HTTP quoting); empty
// when absent.
std::string BoundaryOf(const std::string& contentType);

// Decodes the MIME encoded words ("=?charset?B?...?=", "=?charset?Q?...?=") of
// a header text into UTF-8; whitespace between two encoded words is dropped.
// A word with an unknown charset or bad encoding stays as written.
std::string DecodeEncodedWords(const std::string& text);

// The part's field name: the first "name" parameter of its header lines, in
// their order (MIME quoting); empty when none has one.
std::string PartFieldName(const TNameValueList& headers);

// The part's file name: "filename" of Content-Disposition, else "name" of
// Content-Type; a name that is not UTF-8 read as ISO-8859-1; encoded words
// decoded; everything up to the last "/" or "\" removed; each of
// \ / : * ? " < > | left replaced by "_". Empty for a plain field.
std::string PartFileName(const TNameValueList& headers);
