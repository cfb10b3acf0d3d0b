#pragma once
// The parts of a multipart form body held in memory, for the commands that
// take a small posted form. (The upload endpoint streams its parts to files
// instead; see Upload.h.)
//
// Threads: a TPostValues belongs to the request that parsed it.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "common/HttpTypes.h"

// The decoded parts of one form may hold no more than this in memory.
inline constexpr std::size_t kMaxInMemoryFormSize = 64 * 1024 * 1024;

// One part: its field name, its file name (empty for a plain field) and its
// decoded content.
class TPostValue {
 public:
  explicit TPostValue(std::string name) : Name(std::move(name)) {}

  std::string Name;
  std::string FileName;

  const std::string& Data() const { return FData; }
  std::size_t Size() const { return FData.size(); }
  void Write(const char* data, std::size_t size) { FData.append(data, size); }
  // The content as text: percent escapes decoded ("%XX" a byte, "%uXXXX" a
  // UTF-16 code unit), "+" kept, the result read as UTF-8.
  std::string AsString() const;

 private:
  std::string FData;
};

// The parts in body order; owns them.
class TPostValues {
 public:
  void Clear() { FItems.clear(); }
  int Count() const { return int(FItems.size()); }
  // Appends a new empty part.
  TPostValue& Add(const std::string& name);
  // The part at a zero-based index; throws std::out_of_range.
  TPostValue& GetItems(int index) const;
  // The first part whose name equals `name` ignoring ASCII case; null if none.
  TPostValue* GetValues(const std::string& name) const;
  // AsString of that part; "" when there is none.
  std::string GetValuesAsString(const std::string& name) const;
  // That text read as an integer (decimal, or hexadecimal after $, x, 0x); 0
  // when there is no such part or the text is not a number.
  int32_t GetValuesAsInteger(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<TPostValue>> FItems;
};

// The percent decoding of AsString: "%" and two hexadecimal digits give a
// byte, "%u" (or "%U") and four give the UTF-8 form of that UTF-16 code unit
// (a surrogate pair joined), an escape with other characters is dropped (three
// or six characters, fewer at the end), every other byte stays. The bytes are
// then read as UTF-8; what is not well-formed becomes U+FFFD.
std::string DecodeFormText(const std::string& bytes);

// Whether the request carries a body (a positive length or a chunked body).
bool RequestHasBody(const TRequest& request);

// The parts of the request's multipart body; null when the request has no body.
// Throws std::runtime_error when the body is not a multipart form, has no
// opening delimiter, has a part header without an end, or its parts exceed
// kMaxInMemoryFormSize.
std::unique_ptr<TPostValues> ParsePostValues(TRequest& request);
// The same for a body stream and its content type.
std::unique_ptr<TPostValues> ParsePostValues(std::istream& body, const std::string& contentType,
                                             int64_t expectedLength = -1);
