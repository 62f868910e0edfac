// Result caching on the real media-asset facade over a workspace library: inline and
// downloaded images become library assets, refused and failed ones stay as warnings.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/base64.h"
#include "packages/base/strings.h"
#include "packages/base/testing/loopback_routes.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/artifacts/store.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/generation/results/asset_cache.h"
#include "services/server/internal/service/generation/results/message_turn.h"
#include "services/server/internal/service/generation/results/metadata_values.h"
#include "services/server/internal/service/generation/results/save_options.h"
#include "services/server/internal/service/generation/results/saved_assets.h"
#include "services/server/internal/service/media/media_assets_testing.h"

namespace pluvo::service::generation::results {
namespace asset_cache_library_test {

using generationengine::Asset;
using generationengine::Response;

constexpr char kPng[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89";
const std::string kPngBytes(kPng, sizeof kPng - 1);

// A loopback provider CDN: an image, and a redirect to another scheme.
class ProviderCDN {
 public:
  std::string URL(const std::string& path) const { return server_.URL(path); }

 private:
  testsupport::LoopbackRoutes server_{{
      {"GET", "/image.png",
       [](const testsupport::RoutedRequest&, testsupport::RoutedAnswer& res) {
         res.Content(kPngBytes, "image/png");
       }},
      {"GET", "/to-ftp",
       [](const testsupport::RoutedRequest&, testsupport::RoutedAnswer& res) {
         res.status = 302;
         res.headers.emplace_back("Location", "ftp://127.0.0.1/image.png");
       }},
  }};
};

class PngStream final : public generationengine::ByteStream {
 public:
  Result<size_t> Read(char* buffer, size_t size) override {
    size_t n = std::min(size, kPngBytes.size() - pos_);
    kPngBytes.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }
  Error Close() override { return Error(); }

 private:
  size_t pos_ = 0;
};

class LibraryCacheTest : public assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    auto projects = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    media_ = std::make_unique<media::MediaAssets>(media::MediaAssets::NewMediaAssetsFromRepository(
        repo, root_ + "/library", root_, projects, Error()));
    media_->SetLibrary(std::make_shared<assetcatalog::Library>(Options()));
    // The CDN runs on loopback, which the real guard refuses.
    media::MediaAssetsTestAccess::AdmitDownloadAddresses(
        *media_, [](std::string_view address) { return address == "127.0.0.1"; });
  }

  std::unique_ptr<media::MediaAssets> media_;
};

TEST_P(LibraryCacheTest, SavesWhatItMayAndReportsTheRest) {
  ProviderCDN cdn;
  Cache cache{.store = std::make_shared<MediaLibraryAssetStore>(*media_)};
  Response response{
      .id = "resp-1",
      .status = "completed",
      .model = "m",
      .assets = {
          Asset{.kind = "image", .base64 = EncodeBase64(kPngBytes), .mime_type = "image/png"},
          Asset{.kind = "image", .url = "ftp://127.0.0.1/image.png"},
          Asset{.kind = "image", .url = cdn.URL("/image.png")},
          Asset{.kind = "image", .url = cdn.URL("/to-ftp")}}};
  media::MediaAssetSaveOptions options = MediaSaveOptionsWithTitle("active-db", "", "", "Hero");

  Response out = cache.StoreResponse(ctx_, response, options);

  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    const Asset& saved = out.assets[i];
    EXPECT_TRUE(IsLocalMediaAssetURL(saved.url)) << saved.url;
    EXPECT_EQ(saved.base64, "");
    EXPECT_EQ(saved.mime_type, "image/png");
    std::string id = StringFromMetadata(saved.metadata, "asset_id");
    auto got = media_->GetForProject("active-db", id);
    PLUVO_ASSERT_OK(got);
    EXPECT_TRUE(got->found) << id;
  }
  auto downloaded = media_->Get(StringFromMetadata(out.assets[2].metadata, "asset_id"));
  PLUVO_ASSERT_OK(downloaded);
  EXPECT_EQ(downloaded->asset.source_url, cdn.URL("/image.png"));
  EXPECT_EQ(downloaded->asset.filename, "Hero.png");

  std::vector<std::string> warnings = StringSliceFromMetadata(out.metadata, "asset_cache_warnings");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "unsupported generated asset url \"ftp://127.0.0.1/image.png\"");
  EXPECT_TRUE(strings::HasPrefix(warnings[1], "caching remote asset: ")) << warnings[1];
  EXPECT_TRUE(strings::Contains(warnings[1], media::ErrDownloadRedirectInvalid.Message()))
      << warnings[1];
  EXPECT_EQ(out.assets[3].url, cdn.URL("/to-ftp"));
  EXPECT_TRUE(NeedsAssetCacheRetry(out));

  // Saving the same response again finds the same library assets instead of new copies.
  Response again = cache.StoreResponse(ctx_, response, options);
  EXPECT_EQ(StringFromMetadata(again.assets[0].metadata, "asset_id"),
            StringFromMetadata(out.assets[0].metadata, "asset_id"));
  EXPECT_EQ(StringFromMetadata(again.assets[2].metadata, "asset_id"),
            StringFromMetadata(out.assets[2].metadata, "asset_id"));

  // Once only the refused assets are left, a turn of the saved ones shows library ids.
  domain::generationrecords::GenerationMessageResponse turn =
      FromPlugin("image", ForAssetCacheRetry(out));
  ASSERT_EQ(turn.assets.size(), 2u);
  EXPECT_EQ(turn.assets[0].asset_id, StringFromMetadata(out.assets[0].metadata, "asset_id"));
}

TEST_P(LibraryCacheTest, PluginArtifactsArriveAsStreams) {
  auto artifacts = generationengine::artifacts::Store::Open(dir_.path() + "/artifacts", 0);
  PLUVO_ASSERT_OK(artifacts);
  std::shared_ptr<generationengine::artifacts::Store> store = std::move(artifacts).value();
  auto put = store->Put(
      ctx_,
      {.key = "frame-1", .kind = "image", .mime_type = "image/png", .open = [](const Context&) {
         return Result<std::unique_ptr<generationengine::ByteStream>>(
             std::make_unique<PngStream>());
       }});
  PLUVO_ASSERT_OK(put);
  Cache cache{.store = std::make_shared<MediaLibraryAssetStore>(*media_), .artifacts = store};

  Response out = cache.StoreResponse(ctx_, Response{.id = "resp-2", .assets = {*put}},
                                     MediaSaveOptions("active-db", "", ""));

  EXPECT_EQ(out.metadata.count("asset_cache_warnings"), 0u);
  ASSERT_TRUE(IsLocalMediaAssetURL(out.assets[0].url)) << out.assets[0].url;
  auto saved = media_->Get(StringFromMetadata(out.assets[0].metadata, "asset_id"));
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->asset.size_bytes, static_cast<int64_t>(kPngBytes.size()));
  EXPECT_EQ(saved->asset.mime_type, "image/png");
}

INSTANTIATE_TEST_SUITE_P(Engines, LibraryCacheTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace asset_cache_library_test
}  // namespace pluvo::service::generation::results
