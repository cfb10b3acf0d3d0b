/*
 * Collects the parts of a multipart body in memory and looks them up by name or index.
 * ParsePostValues hands ParseMultipartBody a TMemorySink, which appends each part to the list as
 * its data arrives. Content is stored as received from the parser; percent escapes are decoded at
 * each AsString call, on which the string and integer lookups rest.
 */
#include "bridge/PostValues.h"

#include <stdexcept>

#include "bridge/MimeHeaders.h"
#include "bridge/MultipartParser.h"
#include "common/Convert.h"
#include "common/Utf8.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `count` hexadecimal digits at `pos`; -1 when one is not a digit
// or the text is too short.
int HexAt(const std::string& s, std::size_t pos, int count) {
  if (pos + count > s.size()) return -1;
  int v = 0;
  for (int k = 0; k < count; ++k) {
    const int d = HexValue(s[pos + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Collects the parts in memory, within kMaxInMemoryFormSize.
class TMemorySink : public IMultipartSink {
 public:
  explicit TMemorySink(TPostValues& list) : FList(list) {}
  void BeginPart(const TPartHeader& header) override {
    // The pointer outlives later additions, since the list holds each part through its own
    // unique_ptr.
    FPart = &FList.Add(header.Name);
    FPart->FileName = header.FileName;
  }
  void PartData(const char* data, std::size_t size) override {
    // Counts the data of all parts together and is checked before the append; a form of exactly
    // the limit still passes.
    FTotal += size;
    if (FTotal > kMaxInMemoryFormSize)
      throw std::runtime_error("The posted form is larger than " +
                               std::to_string(kMaxInMemoryFormSize) + " bytes");
    FPart->Write(data, size);
  }
  void EndPart() override { FPart = nullptr; }

 private:
  TPostValues& FList;
  TPostValue* FPart = nullptr;
  std::size_t FTotal = 0;
};

}  // namespace

std::string DecodeFormText(const std::string& s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      bytes += s[i++];
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
      const int unit = HexAt(s, i + 2, 4);
      // Skipped before the check, so a malformed escape vanishes whole; i may pass the end, which
      // the loop conditions allow for.
      i += 6;
      if (unit < 0) continue;
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < s.size() && s[i] == '%' &&
          (s[i + 1] == 'u' || s[i + 1] == 'U')) {
        const int low = HexAt(s, i + 2, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Example: %uD83D%uDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Without a matching low
          // half, only the first escape is consumed and the next is decoded by itself.
          AppendUtf8(bytes, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
          i += 6;
          continue;
        }
      }
      AppendUtf8(bytes, char32_t(unit));  // a lone half of a pair gives U+FFFD
      continue;
    }
    const int b = HexAt(s, i + 1, 2);
    i += 3;
    if (b >= 0) bytes += char(b);
  }
  // Checked only now, over the whole text, because one character may come from several escapes, as
  // in %C3%A9.
  return SanitizeUtf8(bytes);
}

std::string TPostValue::AsString() const { return DecodeFormText(FData); }

TPostValue& TPostValues::Add(const std::string& name) {
  FItems.push_back(std::make_unique<TPostValue>(name));
  return *FItems.back();
}

TPostValue& TPostValues::GetItems(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("Form part index " + std::to_string(index) + " out of range");
  return *FItems[std::size_t(index)];
}

TPostValue* TPostValues::GetValues(const std::string& name) const {
  // With duplicate names the first part in body order wins; later ones are reached by index only.
  for (const auto& item : FItems)
    if (SameText(item->Name, name)) return item.get();
  return nullptr;
}

std::string TPostValues::GetValuesAsString(const std::string& name) const {
  const TPostValue* v = GetValues(name);
  // A missing part and an empty one both give ""; GetValues tells them apart.
  return v ? v->AsString() : std::string();
}

int32_t TPostValues::GetValuesAsInteger(const std::string& name) const {
  return StrToIntDef(GetValuesAsString(name), 0);
}

bool RequestHasBody(const TRequest& request) {
  if (!request.Body) return false;
  if (request.ContentLength > 0) return true;
  // A negative length stands for an unstated one, so the header decides; a list such as "gzip,
  // Chunked" also counts. A length of 0 means no body.
  return request.ContentLength < 0 &&
         LowerCase(request.Headers.Get("Transfer-Encoding")).find("chunked") != std::string::npos;
}

std::unique_ptr<TPostValues> ParsePostValues(std::istream& body, const std::string& contentType,
                                             int64_t expectedLength) {
  auto list = std::make_unique<TPostValues>();
  TMemorySink sink(*list);
  // If parsing throws, the list is freed with the parts gathered so far, and the caller gets no
  // partial form.
  ParseMultipartBody(body, contentType, sink, expectedLength);
  return list;
}

std::unique_ptr<TPostValues> ParsePostValues(TRequest& request) {
  if (!RequestHasBody(request)) return nullptr;
  return ParsePostValues(*request.Body, request.ContentType, request.ContentLength);
}
