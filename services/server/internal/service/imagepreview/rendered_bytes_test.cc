// Thumbnails and decoded pixels of committed images, compared by digest: published
// thumbnails are cached and served under keys that do not change with the code that made
// them, so a change of rendering must not change a single byte of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/imagepreview/image_decoder.h"
#include "services/server/internal/service/imagepreview/imagepreview_test_util.h"
#include "services/server/internal/service/imagepreview/service.h"

namespace pluvo::service::imagepreview {
namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string DecodedDigest(const std::string& path) {
  pluvo::Result<internal::ImageSource> source = internal::ImageSource::OpenFile(path);
  if (!source.ok()) return "open: " + source.error().Message();
  pluvo::Result<internal::Pixels> px = internal::DecodePreviewImage(*source);
  if (!px.ok()) return "decode: " + px.error().Message();
  const std::string_view data(reinterpret_cast<const char*>(px->data.data()), px->data.size());
  return std::to_string(px->width) + "x" + std::to_string(px->height) + "x" +
         std::to_string(px->bands) + " " + crypto::Sha256Hex(data);
}

TEST(RenderedBytesTest, ThumbnailsAndDecodedPixelsKeepTheirBytes) {
  struct Case {
    const char* file;
    int orientation;  // spliced into the JPEG when not 1
    int max_dimension;
    const char* thumbnail_sha256;
    const char* decoded;  // size and SHA-256 of DecodePreviewImage's pixels
  } cases[] = {
      // Resampled in full, then with a block shrink while decoding (240 / 48 >= 4).
      {"photo.jpg", 1, 64, "bce39639300d823c74f3e9e90e6fa4a44e837c35bd471bd476963a73b1ac8477",
       "240x180x3 274717beaba1549e7e67365cb987bcc50c8efa75cfca3c01a82daf32d0abf1b3"},
      {"photo.jpg", 1, 48, "84061074da7fca9509c8dbe1dc9353e208ec8624ea46977e62566fdfe5aa83bb",
       "240x180x3 274717beaba1549e7e67365cb987bcc50c8efa75cfca3c01a82daf32d0abf1b3"},
      // Turned upright after scaling, and mirrored across the diagonal.
      {"photo.jpg", 6, 64, "1fd1f0ea8850dec1a8d059168f7cce2a150306f4515e0c73636ef6179dedee25",
       "180x240x3 31a5696479f90b93410d353ec6aae5ea6564aa10f030bccd412feaadbc0ca81e"},
      {"photo.jpg", 5, 64, "385de0634b87c8f99a2b4817ba8effaed0e1c2407615072eed3591cf782d9e46",
       "180x240x3 c570792851225834ca8b752bc6dfc44baca025d287ac6d5952ef0239d0f783c5"},
      // Alpha from transparent on the left to opaque, composited over white.
      {"alpha.png", 1, 64, "6ba68f6ee242fa36ad23c399e37b8f09c26d9504c780e2197f6f106fddfb3919",
       "200x150x4 d09a56e775ec099ce8abfa46b4ebee412555acad1789b5d4206b8ffea26ed5b3"},
      {"palette.gif", 1, 64, "54c4d1e3c40b89854a6ed9340899f490ee57fc39182b11246a353220de297173",
       "160x120x3 421c2dfe75b6d9e2bac248ea570a49074d21455f05d7033e9ed067c911d358d6"},
      {"photo.webp", 1, 64, "96d3cb952cc551115b048256f792ece754e361bdf6a42a7cd76629422006afe5",
       "200x150x3 6a95262c7e7b8bb2c86de9a7a4ff6fc31e847f0321a7a11510723404ab8b947f"},
      // Small enough to keep its size: only the white and the encoding.
      {"alpha.png", 1, 960, "787f572e82ee84896758a265f6a78a82b9a138ecca2630d52ba6df721c95067e",
       "200x150x4 d09a56e775ec099ce8abfa46b4ebee412555acad1789b5d4206b8ffea26ed5b3"},
  };
  testsupport::TempDir dir("rendered-bytes");
  const std::string testdata = PLUVO_IMAGEPREVIEW_TESTDATA;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.file << " orientation " << c.orientation << " max " << c.max_dimension);
    std::string bytes = ReadBytes(testdata + "/" + c.file);
    ASSERT_FALSE(bytes.empty());
    if (c.orientation != 1) bytes = testimages::WithOrientation(bytes, c.orientation);
    const std::string source = dir.Join(std::to_string(c.orientation) + "-" + c.file);
    testimages::WriteFile(source, bytes);

    std::shared_ptr<Service> service =
        NewService(dir.Join("cache-" + std::to_string(c.max_dimension)), c.max_dimension, 80);
    pluvo::Result<Result> got = service->Generate(source);
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(crypto::Sha256Hex(ReadBytes(got->file_path)), c.thumbnail_sha256);
    EXPECT_EQ(DecodedDigest(source), c.decoded);
  }
}

}  // namespace
}  // namespace pluvo::service::imagepreview
