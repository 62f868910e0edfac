// The placeholder cover of assets without a picture of their own.
#include <cstdint>

#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/imagepreview/image_decoder.h"

namespace pluvo::service::assetcatalog {
namespace {

constexpr int kCoverWidth = 320;
constexpr int kCoverHeight = 240;
constexpr int kCoverQuality = 85;
constexpr uint8_t kBackground[3] = {0xEE, 0xF1, 0xF7};
constexpr uint8_t kMark[3] = {0x85, 0x95, 0xAF};
// The mark's left, top, right and bottom edges; right and bottom lie outside it.
constexpr int kMarkLeft = 112, kMarkTop = 58, kMarkRight = 208, kMarkBottom = 182;

}  // namespace

Result<std::string> GenericCover() {
  imagepreview::internal::Pixels pixels;
  pixels.width = kCoverWidth;
  pixels.height = kCoverHeight;
  pixels.bands = 3;
  pixels.data.resize(static_cast<size_t>(kCoverWidth) * kCoverHeight * 3);
  for (int y = 0; y < kCoverHeight; ++y) {
    for (int x = 0; x < kCoverWidth; ++x) {
      const bool mark = x >= kMarkLeft && x < kMarkRight && y >= kMarkTop && y < kMarkBottom;
      const uint8_t* colour = mark ? kMark : kBackground;
      uint8_t* p = pixels.data.data() + (static_cast<size_t>(y) * kCoverWidth + x) * 3;
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
    }
  }
  return imagepreview::internal::EncodeJpeg(pixels, kCoverQuality);
}

}  // namespace pluvo::service::assetcatalog
