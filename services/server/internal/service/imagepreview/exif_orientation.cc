/*
 * Finds the orientation by walking a JPEG's segments from the start to the first Exif block, then
 * searching that block's first TIFF directory. TiffReader decodes numbers in the block's byte
 * order; U16 and U32 do not check bounds, so a size test or Has must come before them. Malformed,
 * truncated or absent data ends in 1, the image as stored.
 */
#include "services/server/internal/service/imagepreview/exif_orientation.h"

#include <cstdint>

namespace pluvo::service::imagepreview::internal {
namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

class TiffReader {
 public:
  TiffReader(std::string_view block, bool little) : block_(block), little_(little) {}

  bool Has(size_t offset, size_t n) const {
    // Subtracting instead of adding keeps a huge offset from wrapping round.
    return offset <= block_.size() && n <= block_.size() - offset;
  }
  uint16_t U16(size_t at) const {
    auto b0 = static_cast<uint8_t>(block_[at]);
    auto b1 = static_cast<uint8_t>(block_[at + 1]);
    return little_ ? static_cast<uint16_t>(b0 | b1 << 8) : static_cast<uint16_t>(b0 << 8 | b1);
  }
  uint32_t U32(size_t at) const {
    uint32_t hi = U16(at);
    uint32_t lo = U16(at + 2);
    // hi is simply the half read first. The little-endian bytes 08 00 00 00 give hi 8 and lo 0,
    // hence 8.
    return little_ ? (lo << 16 | hi) : (hi << 16 | lo);
  }

 private:
  std::string_view block_;
  bool little_;
};

// The orientation in a TIFF block (the APP1 payload after "Exif\0\0"), or 1.
int TiffOrientation(std::string_view tiff) {
  if (tiff.size() < 8) return 1;
  bool little;
  if (tiff.substr(0, 2) == "II") {
    little = true;
  } else if (tiff.substr(0, 2) == "MM") {
    little = false;
  } else {
    return 1;
  }
  TiffReader r(tiff, little);
  if (r.U16(2) != 42) return 1;
  size_t ifd = r.U32(4);
  if (!r.Has(ifd, 2)) return 1;
  size_t entries = r.U16(ifd);
  for (size_t i = 0; i < entries; ++i) {
    size_t entry = ifd + 2 + 12 * i;
    if (!r.Has(entry, 12)) break;
    if (r.U16(entry) != kOrientationTag || r.U16(entry + 2) != kTypeShort ||
        r.U32(entry + 4) != 1) {
      continue;
    }
    // A SHORT fills the first two of the four value bytes in either byte order.
    int value = r.U16(entry + 8);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

}  // namespace

int JpegOrientation(std::string_view head) {
  if (head.size() > kOrientationScanBytes) head = head.substr(0, kOrientationScanBytes);
  auto byte = [&](size_t at) { return static_cast<uint8_t>(head[at]); };
  if (head.size() < 2 || byte(0) != 0xFF || byte(1) != 0xD8) return 1;
  size_t pos = 2;
  while (pos + 2 <= head.size()) {
    if (byte(pos) != 0xFF) return 1;
    uint8_t marker = byte(pos + 1);
    pos += 2;
    // Compressed data follows a start of scan, so the walk cannot go on past it.
    if (marker == 0xDA || marker == 0xD9) return 1;
    if (pos + 2 > head.size()) return 1;
    // The length counts its own two bytes: 0x0022 means 32 bytes of payload.
    size_t length = static_cast<size_t>(byte(pos)) << 8 | byte(pos + 1);
    if (length < 2) return 1;
    pos += 2;
    size_t payload_size = length - 2;
    if (payload_size > head.size() - pos) return 1;
    std::string_view payload = head.substr(pos, payload_size);
    pos += payload_size;
    // 14 is the 6-byte identifier plus the 8-byte TIFF header. Other APP1 blocks, such as XMP, are
    // passed over.
    if (marker == 0xE1 && payload.size() >= 14 &&
        payload.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      return TiffOrientation(payload.substr(6));
    }
  }
  return 1;
}

}  // namespace pluvo::service::imagepreview::internal
