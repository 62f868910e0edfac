/*
 * Runs the localizer over a library, media facade and task store that share the test database,
 * once for each engine of the suite. SetUp uploads one image and records it as the single slot of
 * task-1. The tests then select it by slot or by id and expect its record, or select slots that do
 * not resolve and expect the not-found error.
 */
#include "services/server/internal/app/assets/artifact_localizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/generation/generation_task_repository.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"

namespace pluvo::app::assets {
namespace {

namespace gtasks = service::generation::tasks;
using service::documents::ArtifactSelection;

// A workspace library with one uploaded image of project "active-db" and a completed task
// of that project whose only slot holds it.
class ArtifactLocalizerTest : public service::assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    auto library = std::make_shared<service::assetcatalog::Library>(Options());
    auto media = std::make_shared<service::media::MediaAssets>(
        service::media::MediaAssets::NewMediaAssetsFromRepository(
            std::make_shared<repository::media::MediaAssetRepository>(db_), root_ + "/library",
            root_, std::make_shared<repository::projects::WorkspaceRepository>(db_), Error()));
    // The facade gets the same library the localizer reads from, so an id it returns can be looked
    // up there.
    media->SetLibrary(library);
    auto tasks = std::make_shared<gtasks::Service>(
        std::make_shared<repository::generation::GenerationTaskRepository>(db_));

    service::assetstorage::StringReader body("bytes of a frame");
    auto uploaded = library->Upload(
        ctx_, "active-db", body,
        {.operation_id = "op-frame", .filename = "frame.png", .mime_type = "image/png"});
    // The assertion leaves SetUp on failure, which keeps the dereference on the next line from
    // touching a failed result.
    PLUVO_ASSERT_OK(uploaded);
    asset_id_ = uploaded->id;
    gtasks::GenerationTaskRecord task;
    task.id = "task-1";
    task.kind = "image";
    task.route_id = "route";
    task.family_id = "family";
    task.version_id = "v1";
    task.provider = "provider";
    task.model = "model";
    task.prompt = "a frame";
    task.status = "completed";
    task.project_id = "active-db";
    // This one entry makes the asset count 1, so slot 0 is the only index within range.
    task.assets.push_back({.asset_id = asset_id_, .kind = "image", .slot_index = 0});
    PLUVO_ASSERT_OK(tasks->Upsert(task));
    localizer_ = std::make_unique<LibraryArtifactLocalizer>(tasks, media, library);
  }

  std::string asset_id_;
  std::unique_ptr<LibraryArtifactLocalizer> localizer_;
};

TEST_P(ArtifactLocalizerTest, ASelectedSlotOrAssetBecomesTheProjectsLibraryRecord) {
  // The third selection names slot 7 of a task with one asset, which would be out of range, yet it
  // succeeds because the asset id is set and the slot is never checked.
  for (const ArtifactSelection& selection :
       {ArtifactSelection{.task_id = "task-1", .slot_index = 0},
        ArtifactSelection{.asset_id = asset_id_},
        ArtifactSelection{.task_id = "task-1", .slot_index = 7, .asset_id = asset_id_}}) {
    SCOPED_TRACE(selection.task_id + "/" + std::to_string(selection.slot_index));
    Result<domain::CatalogRecord> record =
        localizer_->LocalizeArtifact(ctx_, "active-db", selection);
    PLUVO_ASSERT_OK(record);
    // The image was uploaded to active-db itself, so the id is expected to come back unchanged.
    EXPECT_EQ(record->id, asset_id_);
  }
}

TEST_P(ArtifactLocalizerTest, ASlotTheTaskDidNotFillIsNotFound) {
  struct Case {
    const char* name;
    std::string project;
    ArtifactSelection selection;
  };
  // Each case trips a different part of the check: 1 is not below the count of 1, -1 is rejected
  // before the cast to size_t could make it huge, task-9 does not exist, and the last has a valid
  // slot but a project id that differs from the task's.
  const Case cases[] = {
      {"slot equal to the asset count", "active-db", {.task_id = "task-1", .slot_index = 1}},
      {"negative slot", "active-db", {.task_id = "task-1", .slot_index = -1}},
      {"unknown task", "active-db", {.task_id = "task-9", .slot_index = 0}},
      {"task of another project", "other-db", {.task_id = "task-1", .slot_index = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<domain::CatalogRecord> record =
        localizer_->LocalizeArtifact(ctx_, c.project, c.selection);
    // Fatal, because the error is read on the next line and exists only on a failed result.
    ASSERT_FALSE(record.ok());
    EXPECT_TRUE(Is(record.error(), domain::ErrCatalogRecordNotFound)) << record.error().Message();
  }
}

// The TEST_P bodies run only through an instantiation; this one repeats them for each value of
// kEngines and names the runs with EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, ArtifactLocalizerTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::app::assets
