#include "bridge/TransferDecoding.h"

#include <stdexcept>
#include <string>

#include "common/HttpTypes.h"

namespace {

class TIdentityDecoder : public TTransferDecoder {
 public:
  explicit TIdentityDecoder(TOutput out) : FOut(std::move(out)) {}
  void Put(const char* data, std::size_t size) override {
    if (size) FOut(data, size);
  }
  void Finish() override {}

 private:
  TOutput FOut;
};

// Line breaks and blanks are skipped; "=" ends the data (what follows it in
// the part is ignored); a final group without padding is accepted.
class TBase64Decoder : public TTransferDecoder {
 public:
  explicit TBase64Decoder(TOutput out) : FOut(std::move(out)) {}

  void Put(const char* data, std::size_t size) override {
    std::string out;
    out.reserve(size / 4 * 3 + 3);
    for (std::size_t i = 0; i < size && !FEnded; ++i) {
      const char c = data[i];
      if (c == '=') {
        FlushGroup(out);
        FEnded = true;
        break;
      }
      const int v = Value(c);
      if (v < 0) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        throw std::runtime_error("Invalid character in base64 content of a form part");
      }
      FGroup = (FGroup << 6) | uint32_t(v);
      if (++FCount == 4) {
        out += char(FGroup >> 16);
        out += char(FGroup >> 8);
        out += char(FGroup);
        FGroup = 0;
        FCount = 0;
      }
    }
    if (!out.empty()) FOut(out.data(), out.size());
  }

  void Finish() override {
    std::string out;
    FlushGroup(out);
    if (!out.empty()) FOut(out.data(), out.size());
  }

 private:
  static int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  }
  // Writes the bytes of an incomplete last group (two or three characters).
  void FlushGroup(std::string& out) {
    if (FCount == 1) throw std::runtime_error("Truncated base64 content in a form part");
    if (FCount == 2) out += char(FGroup >> 4);
    if (FCount == 3) {
      out += char(FGroup >> 10);
      out += char(FGroup >> 2);
    }
    FGroup = 0;
    FCount = 0;
  }

  TOutput FOut;
  uint32_t FGroup = 0;
  int FCount = 0;
  bool FEnded = false;
};

// "=XX" gives a byte, "=" before a line break joins the lines, blanks at the
// end of a line are dropped, and an "=" not followed by two hexadecimal digits
// stays as written. Line breaks themselves pass through unchanged.
class TQuotedPrintableDecoder : public TTransferDecoder {
 public:
  explicit TQuotedPrintableDecoder(TOutput out) : FOut(std::move(out)) {}

  void Put(const char* data, std::size_t size) override {
    for (std::size_t i = 0; i < size; ++i) Step(data[i]);
    Flush();
  }

  void Finish() override {
    // A lone "=" at the very end is a soft break; "=X" stays as written;
    // blanks at the end belong to the last line and go.
    if (FHeld.size() == 2 && IsHex(FHeld[1])) FText += FHeld;
    FHeld.clear();
    FBlank.clear();
    Flush();
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static int Hex(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  }

  void Step(char c) {
    if (FSkipLF) {
      FSkipLF = false;
      if (c == '\n') return;
    }
    if (!FHeld.empty()) {  // inside "=", "=X" or "=" followed by blanks
      const bool blanksOnly = FHeld.find_first_not_of(" \t", 1) == std::string::npos;
      if (FHeld.size() == 1 && IsHex(c)) {
        FHeld += c;
        return;
      }
      if (FHeld.size() == 2 && IsHex(FHeld[1])) {
        if (IsHex(c)) {
          FText += char(Hex(FHeld[1]) * 16 + Hex(c));
          FHeld.clear();
          return;
        }
      } else if (blanksOnly && IsBlank(c)) {
        FHeld += c;
        return;
      } else if (blanksOnly && (c == '\r' || c == '\n')) {
        FHeld.clear();  // soft line break
        FSkipLF = c == '\r';
        return;
      }
      FText += FHeld;  // not an escape: keep it as written
      FHeld.clear();
    }
    if (c == '=') {
      FText += FBlank;
      FBlank.clear();
      FHeld.assign(1, '=');
    } else if (IsBlank(c)) {
      FBlank += c;
    } else if (c == '\r' || c == '\n') {
      FBlank.clear();
      FText += c;
    } else {
      FText += FBlank;
      FBlank.clear();
      FText += c;
    }
  }

  void Flush() {
    if (!FText.empty()) FOut(FText.data(), FText.size());
    FText.clear();
  }

  TOutput FOut;
  std::string FText;   // decoded, not yet handed on
  std::string FBlank;  // blanks that may turn out to end their line
  std::string FHeld;   // an escape in progress
  bool FSkipLF = false;
};

}  // namespace

std::unique_ptr<TTransferDecoder> MakeTransferDecoder(const std::string& encoding,
                                                      TTransferDecoder::TOutput output) {
  std::string e = encoding;
  while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.pop_back();
  while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.erase(0, 1);
  if (SameText(e, "base64")) return std::make_unique<TBase64Decoder>(std::move(output));
  if (SameText(e, "quoted-printable"))
    return std::make_unique<TQuotedPrintableDecoder>(std::move(output));
  return std::make_unique<TIdentityDecoder>(std::move(output));
}
