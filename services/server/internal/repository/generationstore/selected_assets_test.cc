// Project selected assets and the catalog journal on a real SQLite file and on the
// PostgreSQL test server: soft deletes, the library check, account scope, and journal rows
// that exist exactly when their change committed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::repository::generationstore {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using testing::At;
using testing::Task;

// Exercises selections and the catalog journal through the task repository, once per database
// engine. Selection and Links build rows with fixed values that the tests vary in one or two
// fields. Where the repository's answers are not enough, raw SQL counts show what is really
// stored, such as softly deleted rows or journal entries left after a failure.
ProjectSelectedAssetModel Selection(const std::string& id, const std::string& project,
                                    const std::string& asset) {
  return {.id = id,
          .project_id = project,
          .resource_type = "character",
          .resource_id = "s1",
          .label = "first label",
          .asset_id = asset,
          .source_document_id = "doc"};
}

class SelectionTest : public testing::GenerationDatabaseTest {
 protected:
  // Returns the ids in listing order. A failed read is recorded as a test failure and gives an
  // empty list, so the test goes on.
  std::vector<std::string> Listed(const std::string& project) {
    auto rows = tasks_->ListProjectSelectedAssets(ctx_, project);
    PLUVO_EXPECT_OK(rows);
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const auto& r : *rows) ids.push_back(r.id);
    }
    return ids;
  }
};

TEST_P(SelectionTest, ASoftDeletedSelectionIsHiddenUntilUpsertedAgain) {
  AddProject("p1");
  AddAsset("a1", "p1");
  Link("p1", "a1");
  PLUVO_ASSERT_OK(tasks_->UpsertProjectSelectedAsset(ctx_, Selection("sel1", "p1", "a1")));
  EXPECT_THAT(Listed("p1"), ::testing::ElementsAre("sel1"));
  EXPECT_THAT(
      tasks_->HasProjectSelectedAssetForResource(ctx_, "p1", "character", "s1", "doc", "image"),
      testsupport::IsOkAndHolds(true));

  // The first delete marks the row and the second finds no live one, hence true and then false.
  EXPECT_THAT(tasks_->DeleteProjectSelectedAsset(ctx_, "sel1"), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(tasks_->DeleteProjectSelectedAsset(ctx_, "sel1"), testsupport::IsOkAndHolds(false));
  EXPECT_THAT(Listed("p1"), ::testing::IsEmpty());
  EXPECT_TRUE(IsRecordNotFound(tasks_->GetProjectSelectedAsset(ctx_, "sel1").error()));
  EXPECT_THAT(
      tasks_->HasProjectSelectedAssetForResource(ctx_, "p1", "character", "s1", "doc", "image"),
      testsupport::IsOkAndHolds(false));
  // The row is still in the table, which tells a soft delete from a real one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_selected_assets WHERE deleted_at IS NOT NULL"), 1);

  // Selection sets no deleted_at, so the upsert overwrites the stored mark with an empty value and
  // the same id is visible again.
  PLUVO_ASSERT_OK(tasks_->UpsertProjectSelectedAsset(ctx_, Selection("sel1", "p1", "a1")));
  EXPECT_THAT(Listed("p1"), ::testing::ElementsAre("sel1"));
  auto back = tasks_->GetProjectSelectedAsset(ctx_, "sel1");
  PLUVO_ASSERT_OK(back);
  ASSERT_TRUE(back->asset.has_value());
  EXPECT_EQ(back->asset->id, "a1");

  // A negative slot is answered before any lookup, so task "t1" need not exist.
  EXPECT_THAT(tasks_->DeleteProjectSelectedAssetByTaskSlot(ctx_, "p1", "character", "t1", -1),
              testsupport::IsOkAndHolds(false));
}

TEST_P(SelectionTest, LabelsAndSectionVersionsOfAnExistingSelection) {
  // Legacy file storage skips the library check, so both assets can be selected without being
  // linked to the project.
  AddProject("p1", projects::kStorageModeLegacyFiles);
  AddAsset("a1", "p1");
  AddAsset("a2", "p1");
  ProjectSelectedAssetModel row = Selection("sel1", "p1", "a1");
  row.source_section_version_id = "ver-1";
  PLUVO_ASSERT_OK(tasks_->UpsertProjectSelectedAsset(ctx_, row));
  row.asset_id = "a2";
  row.label = "second label";
  row.source_section_version_id = "ver-2";
  // The new asset gets through while "first label" and "ver-1" stay.
  PLUVO_ASSERT_OK(tasks_->UpsertProjectSelectedAssetPreservingLabel(ctx_, row));
  auto stored = tasks_->GetProjectSelectedAsset(ctx_, "sel1");
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->asset_id, "a2");
  EXPECT_EQ(stored->label, "first label");
  EXPECT_EQ(stored->source_section_version_id, "ver-1");
  // The same row again, now with the label taken over. The section version is still "ver-1",
  // because both kinds of upsert keep a stored one.
  PLUVO_ASSERT_OK(tasks_->UpsertProjectSelectedAsset(ctx_, row));
  stored = tasks_->GetProjectSelectedAsset(ctx_, "sel1");
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->label, "second label");
  EXPECT_EQ(stored->source_section_version_id, "ver-1");

  // Nothing to write: success without a row.
  PLUVO_ASSERT_OK(tasks_->UpsertProjectSelectedAsset(ctx_, Selection("sel2", "p1", " ")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_selected_assets"), 1);
}

TEST_P(SelectionTest, DatabaseProjectsAndAccountsGuardTheUpsert) {
  AddProject("db", projects::kStorageModeDocumentDB);
  // The asset exists but has no link to the project, so the count in the upsert is 0 and not 1.
  // The message is compared word for word, so rewording it breaks this test.
  AddAsset("unlinked", "db");
  EXPECT_EQ(tasks_->UpsertProjectSelectedAsset(ctx_, Selection("sel1", "db", "unlinked")).Message(),
            "选用素材不存在、已删除或未关联当前项目");

  AddProject("pa", projects::kStorageModeDocumentDB, "acct-a");
  AddProject("pb", projects::kStorageModeDocumentDB, "acct-b");
  AddAsset("aa", "pa", "acct-a");
  Link("pa", "aa");
  AddAsset("ab", "pb", "acct-b");
  Link("pb", "ab");
  GenerationTaskRepository a = tasks_->ForAccount("acct-a");
  GenerationTaskRepository b = tasks_->ForAccount("acct-b");
  // In account scope the resource must be an active level-two section of the document.
  EXPECT_TRUE(IsRecordNotFound(a.UpsertProjectSelectedAsset(ctx_, Selection("sel-a", "pa", "aa"))));
  // Both projects get the same document and section ids, matching those in Selection. With
  // acct-b's section and asset in place, its refusal below can only come from the id that is
  // already taken.
  AddDocumentAndSection("pa", "doc", "s1");
  AddDocumentAndSection("pb", "doc", "s1");
  PLUVO_ASSERT_OK(a.UpsertProjectSelectedAsset(ctx_, Selection("sel-a", "pa", "aa")));
  // The id is taken by acct-a's project: acct-b cannot overwrite it.
  EXPECT_TRUE(IsRecordNotFound(b.UpsertProjectSelectedAsset(ctx_, Selection("sel-a", "pb", "ab"))));
  // The unscoped repository sees the row of either account and shows that it still belongs to
  // "pa".
  auto kept = tasks_->GetProjectSelectedAsset(ctx_, "sel-a");
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->project_id, "pa");
  EXPECT_TRUE(IsRecordNotFound(b.GetProjectSelectedAsset(ctx_, "sel-a").error()));
  // Deleting another account's selection is reported as nothing deleted, not as an error.
  EXPECT_THAT(b.DeleteProjectSelectedAsset(ctx_, "sel-a"), testsupport::IsOkAndHolds(false));
}

TEST_P(SelectionTest, ReplacingTheSelectionsOfATaskIsAllOrNothing) {
  AddProject("p1", projects::kStorageModeLegacyFiles);
  AddAsset("a1", "p1");
  AddAsset("a2", "p1");
  // Replacing requires a stored task, so "t1" is put in first.
  Put(Task("t1", "p1"));
  ProjectSelectedAssetModel old = Selection("old", "p1", "a1");
  old.source_task_id = "t1";
  PLUVO_ASSERT_OK(tasks_->UpsertProjectSelectedAsset(ctx_, old));

  ProjectSelectedAssetModel fresh = Selection("fresh", "p1", "a2");
  fresh.source_task_id = "t1";
  ProjectSelectedAssetModel stray = Selection("stray", "p1", "a2");
  stray.source_task_id = "t2";
  // "fresh" is valid, but "stray" names "t2", so the call fails before anything is marked and
  // "old" stays listed.
  EXPECT_TRUE(
      IsRecordNotFound(tasks_->ReplaceProjectSelectedAssetRowsForTask(ctx_, "t1", {fresh, stray})));
  EXPECT_THAT(Listed("p1"), ::testing::ElementsAre("old"));

  // With valid rows only, "old" is softly deleted and "fresh" takes its place.
  PLUVO_ASSERT_OK(tasks_->ReplaceProjectSelectedAssetRowsForTask(ctx_, "t1", {fresh}));
  EXPECT_THAT(Listed("p1"), ::testing::ElementsAre("fresh"));
}

class CatalogJournalTest : public testing::GenerationDatabaseTest {
 protected:
  // Only the asset id varies. Calling it again with the same asset gives an equal list, which the
  // tests compare with what the journal returns.
  std::vector<domain::CatalogLink> Links(const std::string& asset) {
    domain::CatalogLink link;
    link.schema_version = 1;
    link.id = "use-1";
    link.scope = {.kind = "project", .id = "p1"};
    link.asset_id = asset;
    link.kind = std::string(domain::kLinkGenerationOutput);
    link.owner_id = "t1";
    return {link};
  }
};

TEST_P(CatalogJournalTest, ASelectionCommitOfAMissingTaskLeavesNoRow) {
  AddProject("p1");
  Error err = tasks_->CommitCatalogSelection(ctx_, "missing", "character", "2024-05-01T00:00:00Z",
                                             "m1", "p1", Links("a1"), std::nullopt);
  EXPECT_TRUE(Is(err, domain::ErrCatalogRecordNotFound)) << err.Message();
  // The missing task must not leave entry "m1" behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_catalog_mutation_rows"), 0);

  Put(Task("t1", "p1"));
  PLUVO_ASSERT_OK(tasks_->CommitCatalogSelection(
      ctx_, "t1", "scene", "2024-05-01T00:00:05Z", "m2", "p1", Links("a1"),
      GenerationCatalogTaskTransition{.task_id = "t1", .status = "completed", .completed = true}));
  EXPECT_EQ(Stored("t1").resource_type, "scene");
  // A blank task id touches no task, yet the entry is journaled. That makes two pending entries,
  // "m2" with a transition and "m3" without.
  PLUVO_ASSERT_OK(tasks_->CommitCatalogSelection(ctx_, "", "", "", "m3", "p1", {}, std::nullopt));
  auto pending = tasks_->PendingCatalogMutations(ctx_, "p1");
  PLUVO_ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].id, "m2");
  EXPECT_EQ((*pending)[0].links, Links("a1"));
  ASSERT_TRUE((*pending)[0].transition.has_value());
  EXPECT_TRUE((*pending)[0].transition->completed);
  EXPECT_EQ((*pending)[1].id, "m3");
  EXPECT_FALSE((*pending)[1].transition.has_value());
}

TEST_P(CatalogJournalTest, PendingRowsComeInCreationThenIdOrderAndMustMatchTheirPayload) {
  AddProject("p1");
  AddProject("p2");
  // Raw inserts allow the creation time to be chosen. "m-c" gets offset 0 and the others 5, so it
  // comes first although it is inserted last; "m-a" and "m-b" tie and fall back to id order.
  for (const std::string id : {"m-b", "m-a", "m-c"}) {
    Exec(
        "INSERT INTO generation_catalog_mutation_rows (id, project_id, payload, created_at) "
        "VALUES (?, 'p1', ?, ?)",
        id, R"({"id":")" + id + R"(","projectId":"p1","links":[]})", At(id == "m-c" ? 0 : 5));
  }
  auto pending = tasks_->PendingCatalogMutations(ctx_, "p1");
  PLUVO_ASSERT_OK(pending);
  std::vector<std::string> ids;
  for (const auto& m : *pending) ids.push_back(m.id);
  EXPECT_THAT(ids, ::testing::ElementsAre("m-c", "m-a", "m-b"));

  PLUVO_ASSERT_OK(tasks_->CompleteCatalogMutation(ctx_, "m-c"));
  // Completing an entry that is already gone succeeds, so the call can be repeated.
  PLUVO_ASSERT_OK(tasks_->CompleteCatalogMutation(ctx_, "m-c"));
  // The column says "p1" but the payload says "p2". This one mismatch makes the whole read fail
  // instead of being skipped.
  Exec(
      "INSERT INTO generation_catalog_mutation_rows (id, project_id, payload, created_at) VALUES "
      "('m-x', 'p1', ?, ?)",
      std::string(R"({"id":"m-x","projectId":"p2","links":[]})"), At(9));
  Error err = tasks_->PendingCatalogMutations(ctx_, "p1").error();
  EXPECT_TRUE(Is(err, domain::ErrCatalogConflict)) << err.Message();
  // "m-a", "m-b" and "m-x" remain: completing "m-c" removed its row, and the failed read removed
  // nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_catalog_mutation_rows"), 3);
}

TEST_P(CatalogJournalTest, TaskUpsertWithMutationRollsBackTogether) {
  AddProject("p1");
  GenerationTaskModel t = Task("t1", "p1");
  // The deleted slot is handed over beside the task and must show up in the stored task
  // afterwards.
  PLUVO_ASSERT_OK(tasks_->UpsertGenerationTaskWithCatalogMutation(
      ctx_, {{.slot_index = 1}}, "m1", "p1", Links("a1"), std::nullopt, &t));
  EXPECT_EQ(Stored("t1").deleted_slots.size(), 1u);
  // The journal id is taken: the insert fails and takes the task change with it.
  GenerationTaskModel changed = Stored("t1");
  changed.message = "changed";
  EXPECT_FALSE(tasks_
                   ->UpsertGenerationTaskWithCatalogMutation(ctx_, {}, "m1", "p1", Links("a1"),
                                                             std::nullopt, &changed)
                   .ok());
  // The task is read again from the database, since the local copy holds the changed message in
  // any case. The empty message and the one deleted slot are those of the first call.
  GenerationTaskModel stored = Stored("t1");
  EXPECT_EQ(stored.message, "");
  EXPECT_EQ(stored.deleted_slots.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_catalog_mutation_rows"), 1);
}

// Parameterized tests run only for the suites listed here, so a new fixture of this kind needs its
// own line.
INSTANTIATE_TEST_SUITE_P(Engines, SelectionTest, kEngines, EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, CatalogJournalTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::generationstore
