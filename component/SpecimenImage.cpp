/*
 * Decodes a picture held in memory into top-down RGB rows with an optional opacity plane.
 * DecodeSpecimenImage picks the decoder by the leading bytes: PNG goes through libpng, while BMP
 * is parsed here in the order header, palette, pixels, with each part checked against the buffer
 * before use. Unreadable input leaves through Bad, which throws, so no partial image is returned.
 */
#include "component/SpecimenImage.h"

#include <cstring>
#include <png.h>

#include "component/CmsSignature.h"

namespace {
// A specimen is a signature picture; anything larger is not one.
constexpr std::uint32_t kMaxSide = 16384;

[[noreturn]] void Bad(const std::string& why) {
  throw EPdfSignError(qeBadSpecimenPicture, "The specimen picture cannot be read: " + why);
}

std::uint32_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  if (at + 2 > b.size()) Bad("the BMP is truncated");
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8;
}
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  if (at + 4 > b.size()) Bad("the BMP is truncated");
  return U16(b, at) | U16(b, at + 2) << 16;
}

// The value of a channel under a bit mask, scaled to 0..255.
std::uint8_t Channel(std::uint32_t pixel, std::uint32_t mask) {
  // A zero mask has no lowest set bit, so the loop below would never end.
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  // Scales by the mask's own maximum: under mask 0x7c00 the shift is 10 and max is 31, so a field
  // of 31 becomes 255.
  const std::uint32_t max = mask >> shift;
  return std::uint8_t(((pixel & mask) >> shift) * 255 / max);
}

TRasterImage DecodeBmp(std::span<const std::uint8_t> b) {
  const std::uint32_t pixelOffset = U32(b, 10);
  const std::uint32_t headerSize = U32(b, 14);
  // Sixty-four bits wide, so that negating the lowest 32-bit height cannot overflow before the
  // size test.
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = 0, colours = 0;
  std::size_t paletteAt = 14 + headerSize, paletteEntry = 4;
  std::uint32_t masks[4] = {0x00ff0000, 0x0000ff00, 0x000000ff, 0};
  if (headerSize == 12) {
    width = U16(b, 18);
    height = std::int16_t(U16(b, 20));
    bpp = U16(b, 24);
    paletteEntry = 3;
  } else if (headerSize >= 40) {
    width = std::int32_t(U32(b, 18));
    height = std::int32_t(U32(b, 22));
    bpp = U16(b, 28);
    compression = U32(b, 30);
    colours = U32(b, 46);
    if (compression == 3) {  // BI_BITFIELDS: masks after a short header, inside a longer one
      for (int i = 0; i < 3; ++i) masks[i] = U32(b, 54 + 4 * std::size_t(i));
      masks[3] = headerSize >= 56 ? U32(b, 66) : 0;
      if (headerSize == 40) paletteAt += 12;
    } else if (compression != 0) {
      Bad("compressed BMP pictures are not supported");
    }
  } else {
    Bad("unknown BMP header");
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;
  // Bounds the sizes computed below as well: at 16384 by 16384 and 32 bits the pixel data is 1
  // GiB.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) Bad("bad picture size");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) Bad("unsupported BMP depth");
  if (compression == 3 && bpp != 32) Bad("unsupported BMP bit fields");

  // Zero-filled for all 256 indexes, so a pixel pointing past a short palette comes out black
  // instead of reading stray memory.
  std::uint8_t palette[256][3] = {};
  if (bpp <= 8) {
    const std::uint32_t n = colours ? colours : 1u << bpp;
    if (n > 256) Bad("bad BMP palette");
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = paletteAt + i * paletteEntry;
      if (at + 3 > b.size()) Bad("the BMP is truncated");
      palette[i][0] = b[at + 2];
      palette[i][1] = b[at + 1];
      palette[i][2] = b[at];
    }
  }
  const std::size_t w = std::size_t(width), h = std::size_t(height);
  // Rows are padded to four bytes: 10 pixels at 24 bits are 240 bits, and (240 + 31) / 32 * 4
  // gives 32 bytes.
  const std::size_t stride = (w * bpp + 31) / 32 * 4;
  if (pixelOffset > b.size() || b.size() - pixelOffset < stride * h) Bad("the BMP is truncated");

  TRasterImage img;
  img.Width = int(w);
  img.Height = int(h);
  img.Rgb.resize(w * h * 3);
  const bool alpha = bpp == 32 && masks[3] != 0;
  if (alpha) img.Alpha.resize(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    // A BMP with a positive height stores its bottom row first, so output row 0 comes from stored
    // row h - 1.
    const std::uint8_t* row = b.data() + pixelOffset + stride * (topDown ? y : h - 1 - y);
    char* out = img.Rgb.data() + y * w * 3;
    for (std::size_t x = 0; x < w; ++x, out += 3) {
      if (bpp <= 8) {
        const std::size_t bit = x * bpp;
        // Leftmost pixels sit in the high bits. At 4 bits per pixel, x = 1 gives bit 4 and a shift
        // of 0, the low half of the byte.
        const unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        std::memcpy(out, palette[index], 3);
      } else if (bpp == 24) {
        out[0] = char(row[x * 3 + 2]);
        out[1] = char(row[x * 3 + 1]);
        out[2] = char(row[x * 3]);
      } else {
        std::uint32_t px;
        std::memcpy(&px, row + x * 4, 4);  // little-endian machine, as BMP
        out[0] = char(Channel(px, masks[0]));
        out[1] = char(Channel(px, masks[1]));
        out[2] = char(Channel(px, masks[2]));
        if (alpha) img.Alpha[y * w + x] = char(Channel(px, masks[3]));
      }
    }
  }
  // Drops an opacity plane that hides nothing, keeping the rule that an empty Alpha means fully
  // opaque.
  if (alpha && img.Alpha.find_first_not_of('\xff') == std::string::npos) img.Alpha.clear();
  return img;
}

TRasterImage DecodePng(std::span<const std::uint8_t> b) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, b.data(), b.size())) Bad(image.message);
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    // The begun read holds libpng memory that has to be released here, since Bad does not return
    // and the read is never finished.
    png_image_free(&image);
    Bad("bad picture size");
  }
  image.format = PNG_FORMAT_RGBA;
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) Bad(image.message);
  TRasterImage img;
  img.Width = int(image.width);
  img.Height = int(image.height);
  const std::size_t n = std::size_t(img.Width) * std::size_t(img.Height);
  img.Rgb.resize(n * 3);
  img.Alpha.resize(n);
  bool opaque = true;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&img.Rgb[i * 3], &rgba[i * 4], 3);
    img.Alpha[i] = rgba[i * 4 + 3];
    opaque = opaque && img.Alpha[i] == '\xff';
  }
  if (opaque) img.Alpha.clear();
  return img;
}
}  // namespace

TRasterImage DecodeSpecimenImage(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) return DecodePng(bytes);
  // The 26 bytes cover the 14-byte file header and the shortest, 12-byte, picture header.
  if (bytes.size() >= 26 && bytes[0] == 'B' && bytes[1] == 'M') return DecodeBmp(bytes);
  Bad("it is neither a PNG nor a BMP picture");
}
