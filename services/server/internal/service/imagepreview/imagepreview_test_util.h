// Test images made in memory: solid or two-coloured pixels encoded with libvips, a JPEG
// with an EXIF orientation spliced in, and a PNG that declares a size without the pixels.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::service::imagepreview::testimages {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// width x height pixels, the left half `left` and the right half `right`.
inline std::vector<uint8_t> Halves(int width, int height, int bands, Rgba left, Rgba right) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgba& c = x < width / 2 ? left : right;
      uint8_t* p = px.data() + (static_cast<size_t>(y) * width + x) * bands;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      if (bands == 4) p[3] = c.a;
    }
  }
  return px;
}

// Encodes pixels with the saver of format ("jpeg" or "png"); empty on failure.
inline std::string Encode(const std::vector<uint8_t>& px, int width, int height, int bands,
                          std::string_view format) {
  if (VIPS_INIT("imagepreview-test") != 0) return "";
  VipsImage* image =
      vips_image_new_from_memory(px.data(), px.size(), width, height, bands, VIPS_FORMAT_UCHAR);
  if (image == nullptr) return "";
  image->Type = VIPS_INTERPRETATION_sRGB;
  void* buffer = nullptr;
  size_t length = 0;
  int rc = -1;
  if (format == "png") {
    rc = vips_pngsave_buffer(image, &buffer, &length, "compression", 1, nullptr);
  } else if (format == "jpeg") {
    rc = vips_jpegsave_buffer(image, &buffer, &length, "Q", 90, nullptr);
  } else if (format == "webp") {
    rc = vips_webpsave_buffer(image, &buffer, &length, "lossless", TRUE, nullptr);
  } else if (format == "tiff") {
    rc = vips_tiffsave_buffer(image, &buffer, &length, nullptr);
  } else if (format == "gif") {
    rc = vips_gifsave_buffer(image, &buffer, &length, nullptr);
  }
  g_object_unref(image);
  if (rc != 0) return "";
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

// An uncompressed 24-bit BMP of one colour, bottom-up as most writers store it.
inline std::string SolidBmp(int width, int height, Rgba c) {
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  int row = (width * 3 + 3) / 4 * 4;
  uint32_t pixels = static_cast<uint32_t>(row * height);
  std::string bmp = "BM" + le32(54 + pixels) + le32(0) + le32(54);
  bmp += le32(40) + le32(static_cast<uint32_t>(width)) + le32(static_cast<uint32_t>(height));
  bmp += std::string("\x01\0\x18\0", 4) + le32(0) + le32(pixels) + le32(2835) + le32(2835) +
         le32(0) + le32(0);
  for (int y = 0; y < height; ++y) {
    std::string line;
    for (int x = 0; x < width; ++x)
      line += {static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r)};
    line.resize(static_cast<size_t>(row), '\0');
    bmp += line;
  }
  return bmp;
}

inline std::string SolidJpeg(int width, int height, Rgba c = {90, 120, 160, 255}) {
  return Encode(Halves(width, height, 3, c, c), width, height, 3, "jpeg");
}

// The JPEG with an APP1 block right after its SOI whose IFD0 holds one orientation entry.
inline std::string WithOrientation(std::string_view jpeg, int orientation) {
  std::string tiff("MM\0*\0\0\0\x08", 8);
  tiff += std::string("\0\x01", 2);                    // one entry
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);  // orientation, SHORT, 1
  tiff += static_cast<char>(orientation >> 8);
  tiff += static_cast<char>(orientation & 0xFF);
  tiff += std::string("\0\0", 2);
  tiff += std::string("\0\0\0\0", 4);  // no next directory
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  size_t length = payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  segment += payload;
  return std::string(jpeg.substr(0, 2)) + segment + std::string(jpeg.substr(2));
}

inline uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string PngChunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return Be32(static_cast<uint32_t>(data.size())) + body + Be32(Crc32(body));
}

// A PNG whose header declares width x height (8-bit grey) followed by a truncated image
// stream: its header reads, its pixels never decode.
inline std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  std::string ihdr = Be32(width) + Be32(height) + std::string("\x08\0\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", ihdr) +
         PngChunk("IDAT", std::string("\x78\x01", 2)) + PngChunk("IEND", "");
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace pluvo::service::imagepreview::testimages
