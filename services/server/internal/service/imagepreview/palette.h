// Colour facts of an image: the palette colour (one dark tint taken from the lower part of
// the picture, never lighter than luminance 0.14, so light text stays readable on it) and
// up to eight swatches of its most frequent colours.
//
//   PLUVO_ASSIGN_OR_RETURN(imagepreview::Palette p, imagepreview::AnalyzePaletteFile(path));
//   p.color;     // "#1C222B", with p.version == imagepreview::kPaletteVersion
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::service::imagepreview {

// A stored palette of any other version is outdated and computed again.
inline constexpr int kPaletteVersion = 2;

struct Palette {
  std::string color;  // "#" and six uppercase hexadecimal digits
  int version = 0;
  int width = 0;  // the image's size after orientation
  int height = 0;
};

// The palette of an image held in memory; no bytes gives "%w: image is empty".
[[nodiscard]] pluvo::Result<Palette> AnalyzePaletteBytes(std::string_view bytes);
// The palette of an image file; an open failure gives "opening palette image: %w".
[[nodiscard]] pluvo::Result<Palette> AnalyzePaletteFile(const std::string& path);

struct Swatches {
  std::vector<std::string> colors;  // "#RRGGBB", most frequent first, at most eight
  int width = 0;
  int height = 0;
};
[[nodiscard]] pluvo::Result<Swatches> AnalyzeSwatchesFile(const std::string& path);

// "#" and six hexadecimal digits of either case.
[[nodiscard]] bool ValidPaletteColor(std::string_view color);

}  // namespace pluvo::service::imagepreview
