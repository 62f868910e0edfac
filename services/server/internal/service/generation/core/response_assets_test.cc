// Provider responses whose assets are kept in the real media library: saved assets carry
// their library ids, and an asset that cannot be saved is a warning, not a failure.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/core/media_library_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace contract = generationengine;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

constexpr char kOnePixelPNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg"
    "==";

class ResponseAssetsTest : public testing::MediaLibraryServiceTest {};

TEST_P(ResponseAssetsTest, SavedAssetsCarryTheirLibraryIdsAndFailuresBecomeWarnings) {
  contract::Response response{
      .id = "r1",
      .status = "succeeded",
      .assets = {{.kind = "image", .base64 = kOnePixelPNG, .mime_type = "image/png"},
                 {.kind = "image", .url = "ftp://example.com/a.png"}}};
  contract::Response cached = service_->CacheGenerationResponseAssets(ctx_, response);
  ASSERT_EQ(cached.assets.size(), 2u);
  ASSERT_TRUE(cached.assets[0].metadata.contains("asset_id"));
  EXPECT_FALSE(cached.assets[0].metadata.at("asset_id").is_null());
  EXPECT_TRUE(cached.assets[0].base64.empty());
  EXPECT_FALSE(cached.assets[1].metadata.contains("asset_id"));
  EXPECT_EQ(cached.assets[1].url, "ftp://example.com/a.png");
  ASSERT_TRUE(cached.metadata.contains("asset_cache_warnings"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ResponseAssetsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
