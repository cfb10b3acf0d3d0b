/*
 * Turns text and pictures into PDF syntax: drawing operators for a form's content, plus string and
 * number tokens. AppearanceContent fits the picture first, gives the remaining width to the lines
 * and picks one font size they all share. Both encodings, WinAnsi for drawn text and UTF-16BE for
 * text strings, read their UTF-8 through CodePoints, so malformed bytes become replacement
 * characters instead of errors.
 */
#include "component/PdfAppearance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>

namespace {
// Helvetica's advance widths (1/1000 em) of the characters 32 to 126.
constexpr short kHelvetica[95] = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,   // space to /
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,   // 0 to ?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // @ to O
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,   // P to _
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,   // ` to o
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};       // p to ~
// Assumed for bytes outside 32 to 126, such as accented letters, whose measured width is therefore
// an estimate.
constexpr int kOtherWidth = 556;
constexpr double kPadding = 3;      // points between the field's edge and its content
constexpr double kLineSpacing = 1.25;
constexpr double kMaxFontSize = 14;

// Windows-1252 codes 0x80 to 0x9F for the Unicode characters they hold.
constexpr std::uint16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// The code points of UTF-8 text; a malformed byte counts as U+FFFD.
std::vector<char32_t> CodePoints(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A stray continuation byte gives 0 and, like a sequence cut off by the end of the text,
    // yields one U+FFFD.
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + std::size_t(n) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: 0xC3 0xA9 gives 3 << 6 | 0x29 = 0xE9.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + std::size_t(k)]);
      ok = ok && (cc >> 6) == 2;
      cp = cp << 6 | (cc & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    // After a bad sequence only one byte is skipped, so a valid character inside the claimed
    // length is still read.
    i += ok ? std::size_t(n) : 1;
  }
  return out;
}

// One character makes one byte. U+2019 sits at index 18 of the table and becomes 0x92; a line
// break has no code here and becomes '?'.
std::string ToWinAnsi(const std::string& utf8) {
  std::string out;
  for (char32_t cp : CodePoints(utf8)) {
    if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF)) {
      out += char(cp);
      continue;
    }
    const auto* hit = std::find(std::begin(kCp1252High), std::end(kCp1252High), cp);
    // Unassigned codes are 0 in the table, so testing cp keeps U+0000 from matching one of them.
    out += hit != std::end(kCp1252High) && cp ? char(0x80 + (hit - kCp1252High)) : '?';
  }
  return out;
}

// Expects ToWinAnsi's output: "Hi" at 10 points is (722 + 222) * 10 / 1000 = 9.44.
double TextWidth(const std::string& winAnsi, double fontSize) {
  int units = 0;
  for (char c : winAnsi) {
    const auto u = static_cast<unsigned char>(c);
    units += u >= 32 && u < 127 ? kHelvetica[u - 32] : kOtherWidth;
  }
  return units * fontSize / 1000;
}

// Both callers pass text without control characters, which leaves these three characters to
// escape.
std::string Literal(const std::string& bytes) {
  std::string out = "(";
  for (char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}
}  // namespace

std::string PdfNumber(double value) {
  char buf[64];
  // Values that would round to zero are set to 0 first, which avoids "-0".
  std::snprintf(buf, sizeof buf, "%.3f", std::abs(value) < 5e-4 ? 0.0 : value);
  std::string s = buf;
  // The fixed decimals guarantee a point, where the trimming stops: "100.000" becomes "100." and
  // then "100".
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string PdfHexString(const std::string& bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "<";
  for (char c : bytes) {
    out += hex[static_cast<unsigned char>(c) >> 4];
    out += hex[c & 15];
  }
  return out + ">";
}

std::string PdfTextString(const std::string& utf8) {
  // Empty text counts as ASCII and gives "()"; a control character sends the text to UTF-16.
  const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (ascii) return Literal(utf8);
  std::string utf16 = "\xFE\xFF";
  auto unit = [&utf16](char32_t u) {
    utf16 += char(u >> 8);
    utf16 += char(u & 0xFF);
  };
  for (char32_t cp : CodePoints(utf8)) {
    if (cp >= 0x10000) {
      // Surrogate pair: U+1F600 leaves 0xF600, which splits into D83D and DE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return PdfHexString(utf16);
}

std::string AppearanceContent(double width, double height, int imageWidth, int imageHeight,
                              const std::vector<std::string>& lines) {
  std::string out = "q\n";
  double textLeft = kPadding;
  if (imageWidth > 0 && imageHeight > 0) {
    // The picture takes the left part, keeping its proportions; text the rest.
    const double boxW = lines.empty() ? width - 2 * kPadding : width * 0.45 - kPadding;
    const double boxH = height - 2 * kPadding;
    const double scale = std::min(boxW / imageWidth, boxH / imageHeight);
    const double w = imageWidth * scale, h = imageHeight * scale;
    const double y = (height - h) / 2;
    out += "q " + PdfNumber(w) + " 0 0 " + PdfNumber(h) + " " + PdfNumber(kPadding) + " " + PdfNumber(y) +
           " cm /Im1 Do Q\n";
    // Text starts after the whole box, even if the scaled picture is narrower.
    textLeft = kPadding + boxW + kPadding;
  }
  if (!lines.empty()) {
    std::vector<std::string> encoded;
    for (const std::string& line : lines) encoded.push_back(ToWinAnsi(line));
    const double textWidth = std::max(1.0, width - textLeft - kPadding);
    // Three lines in a height of 60 allow 54 / 3.75 = 14.4, capped to 14.
    double size = std::min(kMaxFontSize, (height - 2 * kPadding) / (double(lines.size()) * kLineSpacing));
    for (const std::string& line : encoded) {
      // The width at size 1 divides the room available, giving the largest size at which this line
      // fits.
      const double w = TextWidth(line, 1);
      if (w > 0) size = std::min(size, textWidth / w);
    }
    size = std::max(size, 1.0);
    const double leading = size * kLineSpacing;
    const double block = leading * double(lines.size());
    double baseline = (height + block) / 2 - size;  // centred block, first line on top
    out += "BT\n0 g\n/F1 " + PdfNumber(size) + " Tf\n";
    double x = 0, y = 0;
    for (const std::string& line : encoded) {
      // Td moves relative to the previous line's start, so x and y remember it; the first move
      // starts from the origin.
      out += PdfNumber(textLeft - x) + " " + PdfNumber(baseline - y) + " Td " + Literal(line) + " Tj\n";
      x = textLeft;
      y = baseline;
      baseline -= leading;
    }
    out += "ET\n";
  }
  return out + "Q\n";
}
