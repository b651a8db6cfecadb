// Real PNG and JPEG images made in tests with libpng and libjpeg.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace productcatalog::testing {

// Packed 8-bit RGB pixels, row by row.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// A pattern of the given size: colour(x, y) gives {r, g, b}.
Pixels Draw(std::uint32_t width, std::uint32_t height,
            const std::function<std::array<std::uint8_t, 3>(std::uint32_t x, std::uint32_t y)>& colour);
// A small gradient.
Pixels Gradient(std::uint32_t width, std::uint32_t height);

std::string EncodePNG(const Pixels& pixels);
std::string EncodeJPEG(const Pixels& pixels, int quality = 85);

// A PNG chunk (length, type, data, CRC) to splice into an image.
std::string PNGChunk(const std::string& type, const std::string& data);
// The PNG with extra inserted before the IEND chunk, or after it.
std::string InsertBeforeIEND(const std::string& png, const std::string& extra);

}  // namespace productcatalog::testing
