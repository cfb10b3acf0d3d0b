#pragma once
// Specimen pictures (PNG or BMP) as the pixels a PDF image needs: 8-bit RGB
// rows from the top, and 8-bit opacity when the picture has any.
//
// Threads: stateless.
#include <cstdint>
#include <span>
#include <string>

struct TRasterImage {
  int Width = 0, Height = 0;
  std::string Rgb;    // Width * Height * 3 bytes
  std::string Alpha;  // Width * Height bytes, or empty when fully opaque
};

// PNG (any colour type, through libpng) or uncompressed BMP (1, 4, 8, 24 or
// 32 bits per pixel, BI_RGB or BI_BITFIELDS). Throws EPdfSignError with
// qeBadSpecimenPicture for anything else or a damaged picture.
TRasterImage DecodeSpecimenImage(std::span<const std::uint8_t> bytes);
