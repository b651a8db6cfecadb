/*
 * Draws small RGB pictures and encodes them as PNG or JPEG in memory, and builds PNG chunks to
 * splice into an encoded PNG. Draw fills the packed pixel buffer that both encoders read with a
 * row length of width times 3. The PNG encoder reports failure by throwing.
 */
#include "productcatalog/testing/images.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace productcatalog::testing {

Pixels Draw(std::uint32_t width, std::uint32_t height,
            const std::function<std::array<std::uint8_t, 3>(std::uint32_t, std::uint32_t)>& colour) {
  Pixels p{width, height, {}};
  // The cast makes the product a size_t; in 32 bits 65536 by 65536 would wrap to 0.
  p.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto c = colour(x, y);
      p.rgb.insert(p.rgb.end(), c.begin(), c.end());
    }
  }
  return p;
}

Pixels Gradient(std::uint32_t width, std::uint32_t height) {
  return Draw(width, height, [&](std::uint32_t x, std::uint32_t y) {
    // Integer division keeps the last column below 255: at width 4 the red values are 0, 63, 127
    // and 191.
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 255 / std::max(1u, width)),
                                       static_cast<std::uint8_t>(y * 255 / std::max(1u, height)), 128};
  });
}

std::string EncodePNG(const Pixels& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = pixels.width;
  image.height = pixels.height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer this pass only computes the size needed; the second pass writes. Row stride 0
  // means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.rgb.data(), 0, nullptr)) {
    throw std::runtime_error(image.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.rgb.data(), 0, nullptr)) {
    throw std::runtime_error(image.message);
  }
  out.resize(size);
  return out;
}

std::string EncodeJPEG(const Pixels& pixels, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The standard error manager ends the process on a fatal libjpeg error, so no exception reaches
  // the caller.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates one with malloc and leaves it to the caller to free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = pixels.width;
  cinfo.image_height = pixels.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults are derived from in_color_space, so that is set first; the quality follows
  // because the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.rgb.data() + static_cast<std::size_t>(cinfo.next_scanline) *
                                                                pixels.width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // buffer and size are final only after jpeg_finish_compress.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// The length counts data alone and is written high byte first, so 5 bytes give 00 00 00 05. The
// CRC covers type and data but not the length. type has to be four characters for a well-formed
// chunk.
std::string PNGChunk(const std::string& type, const std::string& data) {
  std::string out;
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  put32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

std::string InsertBeforeIEND(const std::string& png, const std::string& extra) {
  // IEND is the last 12 bytes of an image libpng wrote.
  std::string out = png;
  // Those 12 bytes are length, type and CRC of 4 bytes each, with no data. For a string under 12
  // bytes the position wraps and insert throws std::out_of_range.
  out.insert(out.size() - 12, extra);
  return out;
}

}  // namespace productcatalog::testing
