/*
 * Tells an image's format from its leading bytes and reads width and height at fixed offsets or,
 * for JPEG, by walking the segments. ReadImageDimensions matches the signature and hands the whole
 * buffer to one reader. Each reader checks the length it needs before it uses the byte helpers,
 * which do no bounds check of their own. A size of zero is passed on as read, so the caller has to
 * reject it.
 */
#include "packages/providers/quorvel/image_header.h"

namespace pluvo::providers::quorvel {
namespace {

// The cast keeps a byte such as 0xFF at 255; a signed char would widen to 0xFFFFFFFF and spoil the
// shifts and comparisons below.
uint32_t HeaderByte(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t BigEndian16(std::string_view b, size_t i) {
  return (HeaderByte(b, i) << 8) | HeaderByte(b, i + 1);
}
uint32_t BigEndian32(std::string_view b, size_t i) {
  return (BigEndian16(b, i) << 16) | BigEndian16(b, i + 2);
}
uint32_t LittleEndian16(std::string_view b, size_t i) {
  return HeaderByte(b, i) | (HeaderByte(b, i + 1) << 8);
}
uint32_t LittleEndian24(std::string_view b, size_t i) {
  return LittleEndian16(b, i) | (HeaderByte(b, i + 2) << 16);
}

std::optional<ImageDimensions> PNGDimensions(std::string_view b) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageDimensions{BigEndian32(b, 16), BigEndian32(b, 20)};
}

std::optional<ImageDimensions> GIFDimensions(std::string_view b) {
  if (b.size() < 10) return std::nullopt;
  return ImageDimensions{LittleEndian16(b, 6), LittleEndian16(b, 8)};
}

std::optional<ImageDimensions> JPEGDimensions(std::string_view b) {
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (HeaderByte(b, i) != 0xFF) return std::nullopt;
    const uint32_t marker = HeaderByte(b, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const uint32_t length = BigEndian16(b, i + 2);
    if (length < 2) return std::nullopt;
    // 0xC4, 0xC8 and 0xCC lie inside the range of frame markers but carry no frame size, so they
    // are skipped like other segments.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > b.size()) return std::nullopt;
      return ImageDimensions{BigEndian16(b, i + 7), BigEndian16(b, i + 5)};
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before the data
    // The length counts its own two bytes but not the marker: a segment at offset 2 with length 16
    // puts the next marker at 20.
    i += 2 + length;
  }
  return std::nullopt;
}

std::optional<ImageDimensions> WebPDimensions(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // Key frame start code, then 14-bit width and height.
    if (HeaderByte(b, 23) != 0x9D || HeaderByte(b, 24) != 0x01 || HeaderByte(b, 25) != 0x2A) {
      return std::nullopt;
    }
    return ImageDimensions{LittleEndian16(b, 26) & 0x3FFF, LittleEndian16(b, 28) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    if (HeaderByte(b, 20) != 0x2F) return std::nullopt;
    const uint32_t bits = HeaderByte(b, 21) | (HeaderByte(b, 22) << 8) | (HeaderByte(b, 23) << 16) |
                          (HeaderByte(b, 24) << 24);
    // Each size is stored less one in 14 bits, so a stored 99 means 100 pixels.
    return ImageDimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8X") {
    return ImageDimensions{LittleEndian24(b, 24) + 1, LittleEndian24(b, 27) + 1};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageDimensions> ReadImageDimensions(std::string_view bytes) {
  if (bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n") return PNGDimensions(bytes);
  if (bytes.substr(0, 3) == "\xFF\xD8\xFF") return JPEGDimensions(bytes);
  if (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a") {
    return GIFDimensions(bytes);
  }
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return WebPDimensions(bytes);
  }
  return std::nullopt;
}

}  // namespace pluvo::providers::quorvel
