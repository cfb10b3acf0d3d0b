#pragma once
// Shared by the fuzz targets: reading structured values out of the fuzzer's
// bytes, and failing loudly when a property does not hold, so that both
// libFuzzer and the replay driver stop on the input that broke it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

// Prints what broke and aborts; libFuzzer keeps the input as a crash file.
[[noreturn]] inline void FuzzFail(const char* file, int line, const char* what,
                                  const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                  \
  do {                                                            \
    if (!(cond)) FuzzFail(__FILE__, __LINE__, #cond, (detail));   \
  } while (0)

// The text with its unprintable bytes escaped, for failure messages.
inline std::string Shown(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Takes values from the front of the input; an exhausted input reads as zeros
// and empty texts, so every input is usable.
class TFuzzInput {
 public:
  TFuzzInput(const uint8_t* data, std::size_t size) : FData(data), FSize(size) {}

  bool Empty() const { return FPos >= FSize; }
  uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  bool Bool() { return Byte() & 1; }
  // A number in [0, n); n must be positive.
  std::size_t Below(std::size_t n) {
    const std::size_t v = std::size_t(Byte()) | std::size_t(Byte()) << 8;
    return v % n;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  // A text of up to `maxLength` bytes whose length comes first.
  std::string Text(std::size_t maxLength) {
    std::size_t n = Below(maxLength + 1);
    if (n > FSize - std::min(FPos, FSize)) n = FSize - std::min(FPos, FSize);
    std::string s(reinterpret_cast<const char*>(FData + FPos), n);
    FPos += n;
    return s;
  }
  // A text of up to `maxLength` bytes, each one taken from `alphabet`.
  std::string TextOf(std::size_t maxLength, const std::string& alphabet) {
    std::string s = Text(maxLength);
    for (char& c : s) c = alphabet[uint8_t(c) % alphabet.size()];
    return s;
  }
  // Whatever is left.
  std::string Rest() {
    std::string s;
    if (FPos < FSize) s.assign(reinterpret_cast<const char*>(FData + FPos), FSize - FPos);
    FPos = FSize;
    return s;
  }
  // Cut points for handing `size` bytes over in pieces, drawn from the input.
  std::vector<std::size_t> Pieces(std::size_t size) {
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    while (at < size) {
      const std::size_t step = 1 + Below(Empty() ? size : 64);
      at = std::min(size, at + step);
      cuts.push_back(at);
    }
    return cuts;
  }

 private:
  const uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool IsValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A folder of this process for the files a target writes, removed at exit. In
// memory where the system has it, since the code under test syncs its files.
inline const std::string& FuzzFolder() {
  struct TFolder {
    std::string Path;
    TFolder() {
      for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(base) + "/ql-fuzz-XXXXXX";
        if (::mkdtemp(tmpl.data())) {
          Path = tmpl + "/";
          return;
        }
      }
      std::abort();
    }
    ~TFolder() {
      std::error_code ec;
      std::filesystem::remove_all(Path, ec);
    }
  };
  static const TFolder folder;
  return folder.Path;
}
