/*
 * Checks JpegOrientation on small JPEGs built in memory, with the Exif block added by
 * testimages::WithOrientation. One test covers values in and out of range and inputs that are not
 * JPEGs; the other damages a readable block one byte at a time, then tries truncation and the scan
 * limit.
 */
#include "services/server/internal/service/imagepreview/exif_orientation.h"

#include <gtest/gtest.h>

#include <string>

#include "services/server/internal/service/imagepreview/imagepreview_test_util.h"

namespace pluvo::service::imagepreview::internal {
namespace {

// A JPEG start, then the given segments, then a start of scan.
std::string Jpeg(const std::string& segments) {
  // The lengths are explicit because a plain literal would end at its \x00.
  return std::string("\xFF\xD8", 2) + segments + std::string("\xFF\xDA\x00\x02", 4);
}

TEST(JpegOrientationTest, ReadsOnlyAPlausibleIfd0Entry) {
  const std::string base = Jpeg("");
  struct Case {
    std::string name;
    std::string bytes;
    int want;
  } cases[] = {
      {"no exif", base, 1},
      {"orientation 6", testimages::WithOrientation(base, 6), 6},
      {"orientation 8", testimages::WithOrientation(base, 8), 8},
      {"zero counts as 1", testimages::WithOrientation(base, 0), 1},
      {"nine counts as 1", testimages::WithOrientation(base, 9), 1},
      {"not a jpeg", "\x89PNG\r\n\x1A\n", 1},
      {"empty", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JpegOrientation(c.bytes), c.want);
  }
}

TEST(JpegOrientationTest, MalformedBlocksGiveOne) {
  std::string good = testimages::WithOrientation(Jpeg(""), 3);
  // Without this check the damaged cases could pass on a block that was never readable.
  ASSERT_EQ(JpegOrientation(good), 3);
  // Offsets skip 2 bytes of signature, 4 of marker and length and 6 of Exif identifier to reach
  // the TIFF block.
  struct Case {
    std::string name;
    size_t at;
    char value;
  } cases[] = {
      {"byte order", 2 + 4 + 6, 'X'},         // "MM" becomes "XM"
      {"magic number", 2 + 4 + 6 + 3, 0x2B},  // 42 becomes 43
      {"directory offset", 2 + 4 + 6 + 7, 0x7F},
      {"entry type", 2 + 4 + 6 + 8 + 2 + 3, 4},  // LONG, not SHORT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad[c.at] = c.value;
    EXPECT_EQ(JpegOrientation(bad), 1);
  }
  // A segment that claims more bytes than there are, and one beyond the scan limit.
  EXPECT_EQ(JpegOrientation(good.substr(0, good.size() - 20)), 1);
  // Each padding segment takes 65537 bytes, so four of them end at 262150, past the limit of
  // 262144.
  std::string padding = std::string("\xFF\xE2", 2) + "\xFF\xFF" + std::string(65533, 'p');
  std::string far = "\xFF\xD8";
  for (int i = 0; i < 4; ++i) far += padding;
  far += testimages::WithOrientation(Jpeg(""), 6).substr(2);
  EXPECT_EQ(JpegOrientation(far), 1);
  // The same block without padding reads as 6, so its distance alone caused the 1.
  EXPECT_EQ(JpegOrientation(far.substr(0, 2) + testimages::WithOrientation(Jpeg(""), 6).substr(2)),
            6);
}

}  // namespace
}  // namespace pluvo::service::imagepreview::internal
