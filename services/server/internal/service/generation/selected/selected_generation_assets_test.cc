// The selected-asset operations in the desktop target (no account): selecting and
// deselecting through one update, a library asset named by its URL, listing with filters,
// the refusals with their kinds, and deleting by id with and without a context.
#include "services/server/internal/service/generation/selected/selected_generation_assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/selected/selection_store_test_support.h"

namespace pluvo::service::generation::selected {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The empty subclass gives these tests a suite name of their own, which the instantiation at the
// end binds to the database engines.
class DesktopSelectionTest : public testing::SelectionStoreTest {};

TEST_P(DesktopSelectionTest, OneUpdateSelectsAndDeselects) {
  // Two images are made so that slot 1 can be chosen; its media id "t1-1" is the task id followed
  // by the slot.
  PutTask(DesktopTask("t1", "image", 2));
  auto selected = selections_->UpdateSelectedGenerationAsset(ctx_, "p1", SlotRequest("t1", 1));
  PLUVO_ASSERT_OK(selected);
  ASSERT_TRUE(selected->asset.has_value());
  EXPECT_FALSE(selected->deleted);
  EXPECT_EQ(selected->asset->media_asset_id, "t1-1");
  EXPECT_EQ(selected->asset->task_id, "t1");
  EXPECT_EQ(selected->asset->source_type, "generated");
  EXPECT_EQ(selected->asset->resource_type, "character");
  // A selection is recorded in two places, the project's row and the mark on the task's slot. Both
  // are checked after selecting and again after deselecting, since a change to one alone would
  // leave them disagreeing.
  EXPECT_THAT(StoredSelections("p1"), ElementsAre("t1-1"));
  EXPECT_THAT(SelectedSlots("t1"), ElementsAre(1));

  auto removed =
      selections_->UpdateSelectedGenerationAsset(ctx_, "p1", Deselect(SlotRequest("t1", 1)));
  PLUVO_ASSERT_OK(removed);
  EXPECT_TRUE(removed->deleted);
  EXPECT_FALSE(removed->asset.has_value());
  EXPECT_THAT(StoredSelections("p1"), IsEmpty());
  EXPECT_THAT(SelectedSlots("t1"), IsEmpty());

  // Removing what is no longer there is not an error, and never checks the resource type.
  Request again = Deselect(SlotRequest("t1", 1));
  // This type would be refused for a select, so a successful answer proves that the deselect
  // returned before that check.
  again.resource_type = "costume";
  auto nothing = selections_->UpdateSelectedGenerationAsset(ctx_, "p1", again);
  PLUVO_ASSERT_OK(nothing);
  EXPECT_FALSE(nothing->deleted);
}

TEST_P(DesktopSelectionTest, ALocalMediaRouteSelectsItsLibraryAssetAsUploaded) {
  AddLibraryAsset("lib", "p1", "image");
  // The request gives neither a media asset id nor a kind. The id "lib" has to come from the route
  // in the URL and the kind from the library record, and with no task involved the task id stays
  // empty.
  Request request{.resource_type = "character",
                  .resource_id = "s1",
                  .url = "http://localhost:7788/api/v1/media-assets/lib/content",
                  .source_document_id = "d1"};
  auto answer = selections_->UpdateSelectedGenerationAsset(ctx_, "p1", request);
  PLUVO_ASSERT_OK(answer);
  ASSERT_TRUE(answer->asset.has_value());
  EXPECT_EQ(answer->asset->media_asset_id, "lib");
  EXPECT_EQ(answer->asset->kind, "image");
  EXPECT_EQ(answer->asset->source_type, "uploaded");
  EXPECT_EQ(answer->asset->task_id, "");
  EXPECT_THAT(StoredSelections("p1"), ElementsAre("lib"));
}

TEST_P(DesktopSelectionTest, ListingFiltersTheProjectsSelections) {
  PutTask(DesktopTask("t1", "image", 1));
  AddLibraryAsset("clip", "p1", "video");
  // The task slot is selected before the clip, and the first case below expects that order because
  // listing is oldest first.
  PLUVO_ASSERT_OK(selections_->UpdateSelectedGenerationAsset(ctx_, "p1", SlotRequest("t1", 0)));
  PLUVO_ASSERT_OK(selections_->UpdateSelectedGenerationAsset(ctx_, "p1",
                                                             Request{.resource_type = "storyboard",
                                                                     .resource_id = "s9",
                                                                     .media_asset_id = "clip",
                                                                     .source_document_id = "d2"}));

  struct Case {
    std::string name;
    std::string project;
    SelectedGenerationAssetQuery query;
    std::vector<std::string> want;
  };
  // Filters combine, so a record must pass all those given: in "no match", "image" fits only t1-0
  // and "d2" fits only clip, which leaves nothing. An unknown type such as "hero" is not ignored
  // either; otherwise the resource id "s1" would still find t1-0.
  const std::vector<Case> cases = {
      {"everything", "p1", {}, {"t1-0", "clip"}},
      {"by kind", "p1", {.kind = "video"}, {"clip"}},
      {"by resource", "p1", {.resource_id = "s1", .resource_type = "character"}, {"t1-0"}},
      {"by document", "p1", {.source_document_id = "d2"}, {"clip"}},
      {"no match", "p1", {.kind = "image", .source_document_id = "d2"}, {}},
      {"a type that cannot be selected", "p1", {.resource_id = "s1", .resource_type = "hero"}, {}},
      {"a project id that cleans to nothing", " ", {}, {}},
      {"another project", "w1", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = selections_->ListSelectedGenerationAssets(c.project, c.query);
    PLUVO_ASSERT_OK(listed);
    std::vector<std::string> ids;
    for (const auto& r : listed->assets) ids.push_back(r.media_asset_id);
    // Comparing whole vectors checks the order as well as the members.
    EXPECT_EQ(ids, c.want);
  }
}

TEST_P(DesktopSelectionTest, RefusalsCarryTheirKinds) {
  PutTask(DesktopTask("t1", "image", 1));
  // The fixture's write guard refuses this one project, so the other cases get past it and fail at
  // their own check.
  refused_project_ = "p9";
  const std::string voice = "/api/v1/generation/voice-previews/route-a/voice-1/content";
  struct Case {
    std::string name;
    std::string project;
    Request request;
    std::string kind;
    std::string message;
  };
  // The cases stop at different steps of the update. "p9" is refused by the guard, " " passes it
  // and cleans to an empty project, and "costume" then fails the type check. The voice preview
  // fails while the request is being filled, and the missing task only when the store finds no
  // source.
  const std::vector<Case> cases = {
      {"blank project", " ", SlotRequest("t1", 0), "invalid_input", "project id is required"},
      {"resource type not selectable", "p1",
       Request{.resource_type = "costume", .task_id = "t1", .asset_index = 0}, "invalid_input",
       "resourceType is required"},
      {"read-only project", "p9", SlotRequest("t1", 0), "denied",
       "旧项目为只读，仅支持查看、预览和导出"},
      {"no source", "p1", SlotRequest("gone", 0), "not_found",
       "selected asset source was not found"},
      {"a voice preview cannot be imported", "p1",
       Request{.resource_type = "character", .resource_id = "s1", .url = voice}, "internal",
       "素材库当前为只读"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = selections_->UpdateSelectedGenerationAsset(ctx_, c.project, c.request);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(domain::generationrecords::ErrorKindOf(refused.error()), c.kind);
    // The exact text is compared to show that wrapping an error with a kind leaves its message
    // unchanged.
    EXPECT_EQ(refused.error().Message(), c.message);
  }
  // The task t1 exists and could have been selected, so empty results show that no refused update
  // left a row or a slot mark behind.
  EXPECT_THAT(StoredSelections("p1"), IsEmpty());
  EXPECT_THAT(SelectedSlots("t1"), IsEmpty());
}

TEST_P(DesktopSelectionTest, DeleteByIDWithAndWithoutAContext) {
  PutTask(DesktopTask("t1", "image", 2));
  std::vector<std::string> ids;
  for (int64_t slot : {0, 1}) {
    Request request = SlotRequest("t1", slot);
    // With append set, the second selection joins the first instead of taking its place; the
    // assertion after the loop needs both rows.
    request.append = true;
    auto answer = selections_->UpdateSelectedGenerationAsset(ctx_, "p1", request);
    PLUVO_ASSERT_OK(answer);
    ids.push_back(answer->asset->id);
  }
  ASSERT_THAT(StoredSelections("p1"), ElementsAre("t1-0", "t1-1"));

  // Another project's id deletes nothing.
  EXPECT_THAT(selections_->DeleteSelectedGenerationAsset("w1", ids[0]),
              testsupport::IsOkAndHolds(false));
  EXPECT_THAT(selections_->DeleteSelectedGenerationAsset("p1", ids[0]),
              testsupport::IsOkAndHolds(true));
  // Repeating a delete is not an error; it answers false because the row has already gone.
  EXPECT_THAT(selections_->DeleteSelectedGenerationAsset("p1", ids[0]),
              testsupport::IsOkAndHolds(false));
  // The fixture's context has no account here, so this takes the same path as the call without a
  // context.
  EXPECT_THAT(selections_->DeleteSelectedGenerationAssetContext(ctx_, "p1", ids[1]),
              testsupport::IsOkAndHolds(true));
  EXPECT_THAT(StoredSelections("p1"), IsEmpty());
  // Deleting by id has to clear the slot marks too, just as deselecting through an update does.
  EXPECT_THAT(SelectedSlots("t1"), IsEmpty());

  // The guard lets an empty project id pass, so the error comes from the project check that
  // follows it.
  auto blank = selections_->DeleteSelectedGenerationAsset("", "anything");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "project id is required");
  EXPECT_EQ(domain::generationrecords::ErrorKindOf(blank.error()), "internal");  // unclassified

  // Set only now because the deletes above need a writable project. The id is unknown on purpose:
  // "denied" instead of false shows that the guard is asked before the store looks for the row.
  refused_project_ = "p1";
  auto denied = selections_->DeleteSelectedGenerationAsset("p1", "unknown");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(domain::generationrecords::ErrorKindOf(denied.error()), "denied");
}

INSTANTIATE_TEST_SUITE_P(Engines, DesktopSelectionTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::selected
