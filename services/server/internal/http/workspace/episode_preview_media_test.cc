// The episode preview's media store over a real media facade and library: saved clips
// found by id, their files leased, and nothing for unknown ids or another account.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/workspace/episode_preview.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/video_fixtures_testing.h"

namespace pluvo::http::workspace {
namespace {

// Each test gets its own facade and store, built over the base fixture's db_ and root_ directory
// for the engine the test parameter names.
class PreviewMediaStoreTest : public service::assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // GTEST_SKIP and ASSERT failures inside the base SetUp return from that function alone, so
    // without this check the lines below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    auto media = std::make_shared<service::media::MediaAssets>(
        service::media::MediaAssets::NewMediaAssetsFromRepository(
            std::make_shared<repository::media::MediaAssetRepository>(db_), root_ + "/library",
            root_, std::make_shared<repository::projects::WorkspaceRepository>(db_), Error()));
    // The library is attached while the local pointer is still non-const; media_ and the store get
    // the const view afterwards.
    media->SetLibrary(std::make_shared<service::assetcatalog::Library>(Options()));
    media_ = media;
    store_ = NewMediaAssetsEpisodePreviewStore(media_);
  }

  // Saves a one-second clip through the facade and gives its id. An empty id means that no clip
  // could be made or that the save failed; the failed save has also recorded a test failure.
  std::string SavedClip() {
    const std::string path =
        service::media::testing::MakeVideoFixture(dir_.path(), "clip.mp4", {.seconds = 1});
    if (path.empty()) return "";
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto saved = media_->SaveBytesForProject(bytes.str(), "clip.mp4", "video/mp4", "", "active-db",
                                             "upload");
    EXPECT_TRUE(saved.ok()) << saved.error().Message();
    return saved.ok() ? saved->id : "";
  }

  std::shared_ptr<const service::media::MediaAssets> media_;
  std::shared_ptr<const EpisodePreviewMediaStore> store_;
};

TEST_P(PreviewMediaStoreTest, FindsSavedVideosAndLeasesTheirFiles) {
  const std::string id = SavedClip();
  if (id.empty()) GTEST_SKIP() << "no ffmpeg here to make a clip";
  ASSERT_TRUE(store_->LeasesFiles());
  auto found = store_->Get(ctx_, id);
  PLUVO_ASSERT_OK(found);
  // The lookup has two layers: the Result tells whether it ran, the optional whether a clip was
  // found. Both must hold before **found is read.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->kind, "video");

  auto leased = store_->AcquireFile(ctx_, **found);
  PLUVO_ASSERT_OK(leased);
  std::ifstream file(leased->path, std::ios::binary);
  EXPECT_TRUE(file.good()) << leased->path;
  // Calling an empty std::function throws, so the test stops here when no release was given.
  ASSERT_TRUE(leased->release);
  leased->release();

  auto unknown = store_->Get(ctx_, "0123456789abcdef0123456789abcdef");
  PLUVO_ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->has_value());
  // The id is a real one, so the account in the context is what makes the difference; the answer
  // is an empty optional and no error, as for an unknown id.
  auto foreign = store_->Get(domain::WithAccount(ctx_, "someone-else"), id);
  PLUVO_ASSERT_OK(foreign);
  EXPECT_FALSE(foreign->has_value());
  // A null facade gives a null store, which callers can test for.
  EXPECT_EQ(NewMediaAssetsEpisodePreviewStore(nullptr), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, PreviewMediaStoreTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::http::workspace
