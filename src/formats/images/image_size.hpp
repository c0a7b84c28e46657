// Width and height of a picture from its header, the format told by its content, not its name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kavi::formats {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;  // "png", "jpeg", "gif", "bmp", "webp", "tiff"
};

// PNG, JPEG, GIF, BMP, WebP (VP8, VP8L, VP8X) and TIFF (little and big endian). A failure says
// why the header could not be read.
Result<ImageSize> read_image_size(std::string_view bytes);

}  // namespace kavi::formats
