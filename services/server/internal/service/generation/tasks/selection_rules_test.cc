// Selection rules without storage: slot addressing, selection ids, the same-kind rule, the
// default-selection choice, download paths; and the JSON forms of the task records.
#include "services/server/internal/service/generation/tasks/selection_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::generation::tasks {
namespace {

// Meets every condition of ShouldDefaultSelectGenerationAsset but has no assets, so a test can
// break one condition at a time or add just the assets it needs.
GenerationTaskRecord VideoTask() {
  GenerationTaskRecord task;
  task.id = "t1";
  task.kind = "video";
  task.status = "completed";
  task.project_id = "p1";
  task.document_id = "d1";
  task.section_id = "s1";
  task.resource_type = "character";
  return task;
}

TEST(SelectionRulesTest, SlotsAreAddressedByEffectiveNumber) {
  GenerationTaskRecord task = VideoTask();
  // The second asset stores 0 but sits at position 1 and is found as slot 1, so a stored 0 does
  // not pin it to slot 0. A stored 7 is taken literally, which lets two assets share a slot.
  task.assets = {GenerationAsset{.asset_id = "a", .slot_index = 0},
                 GenerationAsset{.asset_id = "b", .slot_index = 0},
                 GenerationAsset{.asset_id = "c", .slot_index = 7},
                 GenerationAsset{.asset_id = "d", .slot_index = 7}};
  EXPECT_EQ(GenerationAssetPositionAtSlot(task, 0), 0);
  EXPECT_EQ(GenerationAssetPositionAtSlot(task, 1), 1);
  EXPECT_EQ(GenerationAssetPositionAtSlot(task, 7), 2);  // the first of two
  EXPECT_EQ(GenerationAssetPositionAtSlot(task, -1), -1);
  task.assets[0].slot_index = -3;  // unreachable by any slot operation
  // The lookup refuses a negative slot before it scans, so the equal stored number is never
  // compared.
  EXPECT_EQ(GenerationAssetPositionAtSlot(task, -3), -1);
}

TEST(SelectionRulesTest, IDsDependOnResourceAndSlotNotOnAsset) {
  GenerationTaskRecord task = VideoTask();
  task.assets = {GenerationAsset{.asset_id = "a", .kind = "video", .title = "Hero"}};
  auto [row, found] = ProjectSelectedAssetModelFromTaskAsset(0, false, task);
  ASSERT_TRUE(found);
  EXPECT_THAT(row.id, ::testing::MatchesRegex("selected-[0-9a-f]{24}"));
  EXPECT_EQ(row.source_type, "generated");
  EXPECT_EQ(row.resource_id, "s1");

  // The row has a task and slot 0, so its hash takes "task:t1:0" in place of the asset id, and
  // swapping the asset keeps the id.
  task.assets[0].asset_id = "b";
  EXPECT_EQ(ProjectSelectedAssetModelFromTaskAsset(0, false, task).first.id, row.id);
  // The asset's title becomes the row's resource title, which is hashed, so renaming it yields a
  // different id.
  task.assets[0].title = "Villain";
  EXPECT_NE(ProjectSelectedAssetModelFromTaskAsset(0, false, task).first.id, row.id);

  // The same deleted slot is refused or returned depending on the flag alone; the asset itself
  // stays in the list.
  task.deleted_asset_slots = {0};
  EXPECT_FALSE(ProjectSelectedAssetModelFromTaskAsset(0, false, task).second);
  EXPECT_TRUE(ProjectSelectedAssetModelFromTaskAsset(0, true, task).second);
  // Slot 0 is still deleted and deleted slots are allowed here, so the refusal can only come from
  // the kind.
  task.assets[0].kind = "text";
  EXPECT_FALSE(ProjectSelectedAssetModelFromTaskAsset(0, true, task).second);
}

// Starts from two rows that match and changes one field at a time, so each expectation depends on
// the latest change.
TEST(SelectionRulesTest, SameResourceKind) {
  repo::ProjectSelectedAssetModel existing{.project_id = "p1", .resource_type = "character"};
  existing.resource_id = "s1";
  existing.asset = repo::AssetModel{.kind = "video"};
  repo::ProjectSelectedAssetModel candidate = existing;
  // The candidate needs no loaded asset, because its kind arrives as the first argument; only the
  // existing row's asset is read.
  candidate.asset.reset();
  EXPECT_TRUE(SameProjectSelectedResourceKind("video", existing, candidate));
  EXPECT_FALSE(SameProjectSelectedResourceKind("image", existing, candidate));
  candidate.source_document_id = "d2";  // one side without a document matches any
  EXPECT_TRUE(SameProjectSelectedResourceKind("video", existing, candidate));
  // Both sides now name a document, "d1" and "d2", so the mismatch counts.
  existing.source_document_id = "d1";
  EXPECT_FALSE(SameProjectSelectedResourceKind("video", existing, candidate));
  // The documents agree again, which leaves the section, "s2" against "s1", as the sole reason for
  // the false result.
  candidate.source_document_id = "d1";
  candidate.resource_id = "s2";
  EXPECT_FALSE(SameProjectSelectedResourceKind("video", existing, candidate));
}

TEST(SelectionRulesTest, DefaultSelectionChoosesTheFirstLiveAssetOfTheTaskKind) {
  GenerationTaskRecord task = VideoTask();
  // Each earlier asset fails for its own reason: position 0 is deleted, position 1 is an image in
  // a video task, and position 2 has no asset id or URL. That leaves position 3.
  task.assets = {GenerationAsset{.asset_id = "gone", .kind = "video"},
                 GenerationAsset{.asset_id = "img", .kind = "image", .slot_index = 1},
                 GenerationAsset{.kind = "video", .slot_index = 2},
                 GenerationAsset{.asset_id = "v", .kind = "video", .slot_index = 3}};
  task.deleted_asset_slots = {0};
  EXPECT_TRUE(ShouldDefaultSelectGenerationAsset(task));
  EXPECT_EQ(FirstDefaultSelectableGenerationAssetIndex(task), 3);

  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(GenerationTaskRecord*);
  };
  // Each row breaks one condition. The spaces around the route and the blank section also show
  // that both are trimmed before they are tested.
  const Case cases[] = {
      {"owned", [](GenerationTaskRecord* t) { t->owner_account_id = "acct"; }},
      {"skipped", [](GenerationTaskRecord* t) { t->skip_default_selection = true; }},
      {"running", [](GenerationTaskRecord* t) { t->status = "running"; }},
      {"text", [](GenerationTaskRecord* t) { t->kind = "text"; }},
      {"library route", [](GenerationTaskRecord* t) { t->route_id = " media-library "; }},
      {"no resource", [](GenerationTaskRecord* t) { t->resource_type = "costume"; }},
      {"no section", [](GenerationTaskRecord* t) { t->section_id = " "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one change from hiding the next. It has no assets, which
    // does not matter because the predicate never reads them.
    GenerationTaskRecord changed = VideoTask();
    c.change(&changed);
    EXPECT_FALSE(ShouldDefaultSelectGenerationAsset(changed));
  }
}

TEST(SelectionRulesTest, DownloadPaths) {
  // "" is the default workspace; a served one is taken as given.
  for (const std::string served : {"", "/srv/served"}) {
    SCOPED_TRACE("workspace " + served);
    // The default base is asked of the resolver, so the expected paths follow whatever default it
    // gives.
    const std::string base = served.empty() ? workspacepaths::ResolveWorkspaceDir("") : served;
    struct Case {
      std::string rel;
      std::string want;
    };
    // None of these assets has a project, so they take the workspace-level branch; the absolute,
    // blank and outward-leading paths return before that branch is reached.
    const Case workspace_cases[] = {
        {"assets/a.png", filepath::Join(base, "library/assets/a.png")},
        {"library/assets/a.png", filepath::Join(base, "library/assets/a.png")},
        {".quorvel-pluvo/x/a.png", filepath::Join(base, ".quorvel-pluvo/x/a.png")},
        {"/abs/./dir/../a.png", "/abs/a.png"},
        {"  ", ""},
        {"library/../../outside.png", ""},
    };
    for (const Case& c : workspace_cases) {
      SCOPED_TRACE(c.rel);
      EXPECT_EQ(GenerationAssetDownloadPath(repo::AssetModel{.rel_path = c.rel}, served), c.want);
    }
    // The project id alone moves the asset out of the workspace library: with no project loaded
    // there is no directory to join, and the result is empty rather than a library path.
    repo::AssetModel project_asset{.rel_path = "media/a.png", .project_id = "p1"};
    // No project directory known.
    EXPECT_EQ(GenerationAssetDownloadPath(project_asset, served), "");
    project_asset.project = repository::projects::WorkspaceProjectModel{};
    // The project's own directory is still blank here, so the relative one is used under the
    // workspace base.
    project_asset.project->relative_dir = "projects/p1";
    EXPECT_EQ(GenerationAssetDownloadPath(project_asset, served),
              filepath::Join(base, "projects/p1/media/a.png"));
    // Takes precedence over the relative directory set above, so the expected path is the same for
    // both served values.
    project_asset.project->project_dir = "/srv/p1";
    EXPECT_EQ(GenerationAssetDownloadPath(project_asset, served), "/srv/p1/media/a.png");
    // The check for a path leading outwards applies to project assets as well, even when the
    // project directory is known.
    project_asset.rel_path = "../p2/a.png";
    EXPECT_EQ(GenerationAssetDownloadPath(project_asset, served), "");
  }

  // The client record of a selection takes the same path.
  repo::ProjectSelectedAssetModel row;
  // The asset has no project id, so the record's path falls under the library directory of the
  // workspace passed in.
  row.asset = repo::AssetModel{.kind = "image", .rel_path = "assets/a.png"};
  EXPECT_EQ(SelectedGenerationAssetRecordFromModel(row, "/srv/served").download_path,
            "/srv/served/library/assets/a.png");
}

// Compares the whole text, so a renamed key, a changed key order or a field newly written when
// empty makes it fail.
TEST(GenerationRecordsJSONTest, EmptyFieldsLeftOutAndParamsSorted) {
  GenerationTaskRecord task;
  task.id = "t1";
  // The account and the skip flag are set on purpose: neither appears in the expected text, which
  // shows that they stay out of the JSON.
  task.owner_account_id = "acct";
  task.skip_default_selection = true;
  // An ordered_json keeps insertion order, "z" before "a", so the sorted output must come from the
  // marshalling, at the nested level too.
  task.params["b"] = json::Value(nlohmann::ordered_json({{"z", 1}, {"a", 2}}));
  task.params["a"] = json::Value(nlohmann::ordered_json(true));
  // Only the kind is given; the expected text still has slotIndex 0, while the empty id, URL and
  // title are left out.
  task.assets = {GenerationAsset{.kind = "image"}};
  auto text = json::MarshalChecked(task);
  PLUVO_ASSERT_OK(text);
  EXPECT_EQ(*text,
            R"({"id":"t1","kind":"","routeId":"","familyId":"","versionId":"","provider":"",)"
            R"("model":"","prompt":"","referenceUrls":[],"referenceAssetIds":[],)"
            R"("params":{"a":true,"b":{"a":2,"z":1}},"status":"","message":"",)"
            R"("assets":[{"kind":"image","slotIndex":0}],"usage":{"inputTokens":0,)"
            R"("outputTokens":0,"totalTokens":0,"reasoningTokens":0,"cachedTokens":0},)"
            R"("createdAt":"","updatedAt":"","retryCount":0})");

  GenerationConversationRecord conversation{.id = "c1", .task_count = 2};
  EXPECT_EQ(json::MarshalChecked(conversation).value(),
            R"({"sessionId":"c1","scopeId":"","kind":"","title":"","taskCount":2,)"
            R"("createdAt":"","updatedAt":""})");
  // An absent label is written as null instead of being left out, unlike the empty asset fields
  // above.
  SelectedGenerationAssetRecord selected{.id = "s"};
  EXPECT_THAT(json::MarshalChecked(selected).value(), ::testing::HasSubstr(R"("label":null)"));
}

}  // namespace
}  // namespace pluvo::service::generation::tasks
