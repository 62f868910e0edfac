// The sampling arithmetic behind palettes and swatches, over decoded pixels.
#pragma once

#include <string>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/service/imagepreview/image_decoder.h"
#include "services/server/internal/service/imagepreview/palette.h"

namespace pluvo::service::imagepreview::internal {

// The palette of pixels: the band from 40 % down to the bottom, sampled at most 24 x 32
// times, composited over white, averaged in linear light and darkened to luminance 0.14.
[[nodiscard]] pluvo::Result<Palette> PaletteFromImage(const Pixels& pixels);

// A linear-light channel as an 8-bit sRGB value.
[[nodiscard]] int LinearToByte(double v);

// The eight most frequent colour cells of a 48 x 48 sample grid, transparent samples left
// out.
[[nodiscard]] std::vector<std::string> SwatchesFromImage(const Pixels& pixels);

}  // namespace pluvo::service::imagepreview::internal
