// The pixel size that an image's own header declares, read without decoding any pixel, for
// the PNG, JPEG, WebP and GIF files that reference images may be.
//
//   std::optional<ImageDimensions> size = ReadImageDimensions(bytes);
//   if (!size) return Error("unreadable image header");
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pluvo::providers::quorvel {

struct ImageDimensions {
  int64_t width = 0;
  int64_t height = 0;
};

// None when the bytes are none of the four formats or their header is cut short.
[[nodiscard]] std::optional<ImageDimensions> ReadImageDimensions(std::string_view bytes);

}  // namespace pluvo::providers::quorvel
