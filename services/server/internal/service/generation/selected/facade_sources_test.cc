// The media facade behind the selection media interface, on rows of the older media store
// that the facade serves itself: records keep their fields, an asset of another project is
// refused for a project, an account view sees only that account's rows, and imports are
// refused as the facade refuses them.
#include "services/server/internal/service/generation/selected/facade_sources.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"

namespace pluvo::service::generation::selected {
namespace {

// facade_ stays beside the adapter built from it, so a test can compare the adapter's answer with
// a direct read of the same rows.
class FacadeSelectionMediaTest : public assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it uses what the base prepares.
    if (IsSkipped() || HasFatalFailure()) return;
    auto repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    auto projects = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    facade_ = std::make_unique<media::MediaAssets>(media::MediaAssets::NewMediaAssetsFromRepository(
        repo, root_ + "/library", root_, projects, Error()));
    facade_->SetLibrary(std::make_shared<assetcatalog::Library>(Options()));
    media_ = MediaAssetsSelectionMedia(*facade_);
  }

  // Writes the row directly, because the facade refuses imports. Filename, path and hash derive
  // from the id: "clip" gives "clip.mp4", "library/clip.mp4" and "hash-clip", so rows with
  // different ids differ in all three. An empty project is stored as NULL, an empty owner as an
  // empty string. No media file is created.
  void AddRow(const std::string& id, const std::string& project, const std::string& owner) {
    std::optional<std::string> project_id;
    if (!project.empty()) project_id = project;
    Time at = Time::Now();
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO library_assets (id, archived, project_id, kind, "
                              "filename, mime_type, size_bytes, storage_status, payload, rel_path, "
                              "content_hash, source, owner_account_id, created_at, updated_at) "
                              "VALUES (?, ?, ?, 'video', ?, 'video/mp4', 4, 'ready', '{}', ?, ?, "
                              "'generation', ?, ?, ?)",
                              id, true, project_id, id + ".mp4", "library/" + id + ".mp4",
                              "hash-" + id, owner, at, at)
                        .error());
  }

  std::unique_ptr<media::MediaAssets> facade_;
  std::shared_ptr<SelectionMediaAssets> media_;
};

TEST_P(FacadeSelectionMediaTest, ReadsKeepTheRecordAndHonourProjectsAndAccounts) {
  // One row for each rule: "clip" has a project and no owner, "theirs" belongs to a different
  // project, and "owned" has an owner and no project.
  AddRow("clip", "gone", "");
  AddRow("theirs", "other-db", "");
  AddRow("owned", "", "acct-1");

  auto clip = media_->Get("clip");
  PLUVO_ASSERT_OK(clip);
  ASSERT_TRUE(clip->found);
  EXPECT_EQ(clip->asset.id, "clip");
  EXPECT_EQ(clip->asset.kind, "video");
  EXPECT_EQ(clip->asset.filename, "clip.mp4");
  EXPECT_EQ(clip->asset.mime_type, "video/mp4");
  EXPECT_EQ(clip->asset.project_id, "gone");
  // URL, file path and storage kind are worked out by the facade, so they are compared with its
  // own answer rather than spelled out.
  auto direct = facade_->Get("clip");
  PLUVO_ASSERT_OK(direct);
  EXPECT_EQ(clip->asset.url, direct->asset.url);
  EXPECT_EQ(clip->asset.file_path, direct->asset.file_path);
  EXPECT_EQ(clip->asset.storage_kind, direct->asset.storage_kind);

  auto missing = media_->Get("0123456789abcdef");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->found);

  // The asset exists, so the refusal must arrive as an error; found false would claim there is no
  // such asset.
  auto foreign = media_->GetForProject("gone", "theirs");
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(Is(foreign.error(), media::ErrAssetNotInProject)) << foreign.error().Message();

  auto mine = media_->ForAccount("acct-1");
  auto owned = mine->Get("owned");
  PLUVO_ASSERT_OK(owned);
  EXPECT_TRUE(owned->found);
  auto not_mine = mine->Get("clip");
  // An error and found false both hide the row, so either is accepted. What may not happen is a
  // successful read that found it.
  EXPECT_TRUE(!not_mine.ok() || !not_mine->found);
  auto stranger = media_->ForAccount("acct-2")->Get("owned");
  EXPECT_TRUE(!stranger.ok() || !stranger->found);
}

TEST_P(FacadeSelectionMediaTest, ImportsAreRefusedByTheFacade) {
  auto imported = media_->ImportReferenceURL(
      ctx_, "active-db", "/api/v1/generation/voice-previews/r/v/content", "Narrator");
  ASSERT_FALSE(imported.ok());
  // The check is on the error's identity, which shows that the adapter hands the facade's error
  // through.
  EXPECT_TRUE(Is(imported.error(), domain::ErrAssetLibraryReadOnly)) << imported.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Engines, FacadeSelectionMediaTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::generation::selected
