// PNG and JPEG decoding for the image checks; not part of the package's
// interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace productcatalog::detail {

struct ImageHeader {
  std::string format;  // "png" or "jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Recognises the format by its signature and reads the header alone. The
// error is the decoder's message.
errors::Result<ImageHeader> DecodeImageHeader(std::string_view bytes);

// Decodes every pixel, one row at a time, and the rest of the stream. The
// error is the decoder's message.
errors::Result<void> DecodeWholeImage(std::string_view bytes, const ImageHeader& header);

}  // namespace productcatalog::detail
