/*
 * Reduces decoded pixels to a few colours by sampling a fixed grid, so the cost does not grow with
 * the image. The palette path converts samples to linear light, averages and darkens them there,
 * and converts back only for the hex text. The swatch path stays in 8-bit sRGB and counts coarse
 * colour cells instead.
 */
#include "services/server/internal/service/imagepreview/palette_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "packages/base/format.h"
#include "services/server/internal/service/imagepreview/errors.h"

namespace pluvo::service::imagepreview::internal {
namespace {

constexpr double kMaxLuminance = 0.14;

// Undoes the curve of LinearToByte: a straight segment near black, a power curve above it.
double SrgbToLinear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

std::string HexColor(int r, int g, int b) { return Sprintf("#%02X%02X%02X", r, g, b); }

// The 8-bit channels of one pixel, non-premultiplied; opaque when there is no alpha band.
std::array<uint32_t, 4> Rgba8(const Pixels& px, int x, int y) {
  const uint8_t* p = px.At(x, y);
  return {p[0], p[1], p[2], px.bands == 4 ? p[3] : 255u};
}

}  // namespace

int LinearToByte(double v) {
  v = std::clamp(v, 0.0, 1.0);
  double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::round(s * 255));
}

pluvo::Result<Palette> PaletteFromImage(const Pixels& px) {
  // The cast comes first so that the product is computed in size_t, not int; a buffer too short
  // for its stated size would be read past its end.
  if (px.width <= 0 || px.height <= 0 ||
      px.data.size() < static_cast<size_t>(px.width) * px.height * px.bands) {
    return Errorf("%w: image has invalid dimensions", ErrInvalidImage);
  }
  const int w = px.width;
  const int h = px.height;
  const int top = (2 * h) / 5;
  const int band = std::max(h - top, 1);
  const int rows = std::min(band, 24);
  const int columns = std::min(w, 32);
  double sum[3] = {0, 0, 0};
  // Samples sit in the middle of equal strips. With h = 180 the band starts at 72 and is 108 high,
  // so the first of 24 rows is 72 + 108 * 1 / 48 = 74 and the last is 177.
  for (int i = 0; i < rows; ++i) {
    int y = std::min(top + static_cast<int>(static_cast<int64_t>(band) * (2 * i + 1) / (2 * rows)),
                     h - 1);
    for (int j = 0; j < columns; ++j) {
      int x =
          std::min(static_cast<int>(static_cast<int64_t>(2 * j + 1) * w / (2 * columns)), w - 1);
      std::array<uint32_t, 4> c = Rgba8(px, x, y);
      // 16-bit premultiplied channels, then over white.
      uint32_t a16 = c[3] * 257;
      for (int k = 0; k < 3; ++k) {
        uint32_t c16 = c[k] * 257 * c[3] / 255;
        double over_white = std::min<uint32_t>(65535, c16 + 65535 - a16) / 65535.0;
        sum[k] += SrgbToLinear(over_white);
      }
    }
  }
  const double samples = static_cast<double>(rows) * columns;
  double r = sum[0] / samples;
  double g = sum[1] / samples;
  double b = sum[2] / samples;
  double luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  // Luminance is linear in the channels, so one common factor brings it to the limit and keeps
  // their proportions. White becomes 0.14 in each channel, which encodes to 105, "#696969".
  if (luminance > kMaxLuminance) {
    double scale = kMaxLuminance / luminance;
    r *= scale;
    g *= scale;
    b *= scale;
  }
  Palette palette;
  palette.color = HexColor(LinearToByte(r), LinearToByte(g), LinearToByte(b));
  palette.version = kPaletteVersion;
  palette.width = w;
  palette.height = h;
  return palette;
}

std::vector<std::string> SwatchesFromImage(const Pixels& px) {
  struct Bucket {
    int key = 0;
    int64_t count = 0;
    int64_t r = 0, g = 0, b = 0;
  };
  std::array<Bucket, 512> cells{};
  // Sorting moves the cells, so each carries its index to settle ties.
  for (int k = 0; k < 512; ++k) cells[k].key = k;
  if (px.width > 0 && px.height > 0) {
    for (int i = 0; i < 48; ++i) {
      // The largest index is 95 * height / 96, which stays below height; images smaller than the
      // grid have pixels sampled repeatedly.
      int y = static_cast<int>(static_cast<int64_t>(2 * i + 1) * px.height / 96);
      for (int j = 0; j < 48; ++j) {
        int x = static_cast<int>(static_cast<int64_t>(2 * j + 1) * px.width / 96);
        std::array<uint32_t, 4> c = Rgba8(px, x, y);
        if (c[3] < 128) continue;
        // The top three bits of each channel pick the cell: (200, 100, 50) gives 6, 3, 1 and so
        // index 384 + 24 + 1 = 409.
        Bucket& cell = cells[(c[0] >> 5) << 6 | (c[1] >> 5) << 3 | (c[2] >> 5)];
        ++cell.count;
        cell.r += c[0];
        cell.g += c[1];
        cell.b += c[2];
      }
    }
  }
  std::sort(cells.begin(), cells.end(), [](const Bucket& a, const Bucket& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  });
  std::vector<std::string> swatches;
  for (const Bucket& cell : cells) {
    // Empty cells sort last, so the first one ends the list and the division below never sees a
    // zero count.
    if (cell.count == 0 || swatches.size() == 8) break;
    swatches.push_back(HexColor(static_cast<int>(cell.r / cell.count),
                                static_cast<int>(cell.g / cell.count),
                                static_cast<int>(cell.b / cell.count)));
  }
  return swatches;
}

}  // namespace pluvo::service::imagepreview::internal
