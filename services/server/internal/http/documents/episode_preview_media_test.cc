// The episode preview's media store over a real media facade and library: saved clips
// found by id, their files leased, nothing for unknown ids or another account, and the
// library's own clips admitted only where they are linked or their account plays them.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/documents/episode_preview.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/video_fixtures_testing.h"

namespace pluvo::http::documents {
namespace {

class PreviewMediaStoreTest : public service::assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before db_ and root_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto media = std::make_shared<service::media::MediaAssets>(
        service::media::MediaAssets::NewMediaAssetsFromRepository(
            std::make_shared<repository::media::MediaAssetRepository>(db_), root_ + "/library",
            root_, std::make_shared<repository::projects::WorkspaceRepository>(db_), Error()));
    auto library = std::make_shared<service::assetcatalog::Library>(Options());
    // The library is attached while the facade is still held through a non-const pointer; media_
    // and the store afterwards see it only as const.
    media->SetLibrary(library);
    media_ = media;
    store_ = NewMediaAssetsEpisodePreviewStore(media_, library);
  }

  // A clip saved through the facade (an account's copy when account is set) into project,
  // or into the library alone when project is empty.
  std::string SavedClip(const std::string& project = "active-db", const std::string& account = "") {
    // An empty path means no clip could be made. It is passed on as an empty id, which the tests
    // turn into a skip.
    const std::string path =
        service::media::testing::MakeVideoFixture(dir_.path(), "clip.mp4", {.seconds = 1});
    if (path.empty()) return "";
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The clip belongs to whichever facade saves it, so an account's clip must go through the copy
    // bound to that account.
    const service::media::MediaAssets saver =
        account.empty() ? *media_ : media_->ForAccount(account);
    auto saved =
        saver.SaveBytesForProject(bytes.str(), "clip.mp4", "video/mp4", "", project, "upload");
    // gtest's ASSERT macros work only in functions returning void, hence an EXPECT followed by an
    // explicit empty result.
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
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->kind, "video");

  // The path is opened while the lease is held, and release is called only after that, in the
  // order the preview itself has to follow.
  auto leased = store_->AcquireFile(ctx_, **found);
  PLUVO_ASSERT_OK(leased);
  std::ifstream file(leased->path, std::ios::binary);
  EXPECT_TRUE(file.good()) << leased->path;
  ASSERT_TRUE(leased->release);
  leased->release();

  // An id that matches no row is a successful answer with an empty optional, not an error. The
  // next lookup expects the same for an existing clip asked for by another account, so the two
  // cases cannot be told apart.
  auto unknown = store_->Get(ctx_, "0123456789abcdef0123456789abcdef");
  PLUVO_ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->has_value());
  auto foreign = store_->Get(domain::WithAccount(ctx_, "someone-else"), id);
  PLUVO_ASSERT_OK(foreign);
  EXPECT_FALSE(foreign->has_value());
  EXPECT_EQ(NewMediaAssetsEpisodePreviewStore(nullptr, nullptr), nullptr);
}

TEST_P(PreviewMediaStoreTest, LibraryClipsPlayWhereLinkedOrForTheirAccount) {
  const std::string linked = SavedClip("active-db");
  if (linked.empty()) GTEST_SKIP() << "no ffmpeg here to make a clip";
  const std::string unlinked = SavedClip("");
  const std::string accounts = SavedClip("", "acct-a");
  // The first clip has already shown that fixtures can be made here, so an empty id now counts as
  // a failure and no longer as a reason to skip.
  ASSERT_FALSE(unlinked.empty() || accounts.empty());
  // A row kept from the older media store, without a project of its own.
  ExecAll(
      {"INSERT INTO library_assets (id, archived, kind, filename, mime_type, size_bytes, "
       "created_at, updated_at) VALUES ('0123456789abcdef0123456789abcdee', 1, 'video', "
       "'old.mp4', 'video/mp4', 1, '2024-05-01 08:00:00', '2024-05-01 08:00:00')"});
  const Context account_ctx = domain::WithAccount(ctx_, "acct-a");

  // Each case pairs a context, an asset and a project with the expected verdict. The clip saved
  // into active-db is admitted there and refused in other-db, while the older row is admitted in
  // other-db without any link. The clip of acct-a is admitted in other-db under that account's
  // context, but the same clip and project are refused under the plain one.
  struct Case {
    std::string name;
    Context ctx;
    std::string asset;
    std::string project;
    bool admitted;
  } cases[] = {
      {"linked project", ctx_, linked, "active-db", true},
      {"another project", ctx_, linked, "other-db", false},
      {"a read-only project", ctx_, linked, "legacy", false},
      {"a trashed project", ctx_, linked, "gone", false},
      {"linked to none", ctx_, unlinked, "active-db", false},
      {"older row", ctx_, "0123456789abcdef0123456789abcdee", "other-db", true},
      {"the account's library", account_ctx, accounts, "other-db", true},
      {"an account's asset on the desktop", ctx_, accounts, "other-db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = store_->Get(c.ctx, c.asset);
    PLUVO_ASSERT_OK(found);
    ASSERT_TRUE(found->has_value());
    // No asset in the table has a project of its own, so the verdict cannot come from comparing
    // project ids and must rest on links, the account or the age of the row.
    ASSERT_EQ((*found)->project_id, "");
    auto admitted = store_->MayUse(c.ctx, c.project, **found);
    // A refusal is a successful result holding false, so the call must succeed even in the cases
    // that are not admitted.
    PLUVO_ASSERT_OK(admitted);
    EXPECT_EQ(*admitted, c.admitted);
  }
}

// Every TEST_P above runs once for each database engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, PreviewMediaStoreTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::http::documents
