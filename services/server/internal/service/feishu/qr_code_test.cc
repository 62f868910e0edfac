// The QR code PNG read back with zlib: its chunks, its size, and the three finder
// patterns where a scanner looks for them.
#include "services/server/internal/service/feishu/qr_code.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::feishu {
namespace {

uint32_t ReadBigEndian32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(s[at + 3])};
}

// The gray pixels of an 8-bit grayscale PNG whose rows use filter 0, row by row.
std::vector<std::string> DecodeGray(const std::string& png, uint32_t* width) {
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  uint32_t height = 0;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = ReadBigEndian32(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, len);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    EXPECT_EQ(ReadBigEndian32(png, at + 8 + len), static_cast<uint32_t>(crc)) << type;
    if (type == "IHDR") {
      *width = ReadBigEndian32(data, 0);
      height = ReadBigEndian32(data, 4);
      EXPECT_EQ(data[8], 8);  // bit depth
      EXPECT_EQ(data[9], 0);  // grayscale
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + len;
  }
  uLongf raw_size = static_cast<uLongf>(height) * (*width + 1);
  std::string raw(raw_size, '\0');
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  std::vector<std::string> rows;
  for (uint32_t y = 0; y < height; ++y) {
    EXPECT_EQ(raw[y * (*width + 1)], 0);
    rows.push_back(raw.substr(y * (*width + 1) + 1, *width));
  }
  return rows;
}

TEST(QRCodeTest, TheLinkBecomesASquarePNGWithFinderPatterns) {
  const std::string link = "https://open.feishu.cn/page/openclaw?user_code=ABCD-1234&from=pluvo";
  Result<std::string> png = QRCodePNG(link, 256);
  PLUVO_ASSERT_OK(png);
  uint32_t width = 0;
  const std::vector<std::string> rows = DecodeGray(*png, &width);
  ASSERT_EQ(width, 256u);
  ASSERT_EQ(rows.size(), 256u);
  auto dark = [&](int x, int y) { return rows[y][x] == 0; };

  // The first dark pixel on the diagonal is the top-left finder's corner; its size gives
  // the module size, and the quiet zone before it is four modules.
  int origin = 0;
  while (origin < 256 && !dark(origin, origin)) ++origin;
  int module = 0;
  while (dark(origin + module, origin)) ++module;
  module /= 7;
  ASSERT_GT(module, 0);
  EXPECT_GE(origin, 4 * module);
  const int modules = (256 - 2 * origin) / module;
  // Finder: a dark ring, a light ring, a dark 3x3 core, in each of three corners.
  for (const auto& [fx, fy] :
       {std::pair{0, 0}, std::pair{modules - 7, 0}, std::pair{0, modules - 7}}) {
    SCOPED_TRACE(fx * 1000 + fy);
    for (int my = 0; my < 7; ++my) {
      for (int mx = 0; mx < 7; ++mx) {
        const bool ring = mx == 0 || my == 0 || mx == 6 || my == 6;
        const bool core = mx >= 2 && mx <= 4 && my >= 2 && my <= 4;
        const int px = origin + (fx + mx) * module + module / 2;
        const int py = origin + (fy + my) * module + module / 2;
        EXPECT_EQ(dark(px, py), ring || core) << mx << "," << my;
      }
    }
  }
  EXPECT_FALSE(dark(0, 0));
  EXPECT_FALSE(dark(255, 255));
}

TEST(QRCodeTest, TextTooLongForAQRCodeFails) {
  EXPECT_FALSE(QRCodePNG(std::string(4000, 'a'), 256).ok());
  EXPECT_FALSE(QRCodePNG("https://feishu.cn/x", 0).ok());
}

}  // namespace
}  // namespace pluvo::service::feishu
