// The canvas store on a real SQLite file and on the PostgreSQL test server: the revision
// compare-and-swap, scoped listing, deletion with its links, and task links in rounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/workflow/repositories.h"

namespace pluvo::repository::workflow {
namespace {

using generationstore::testing::At;
using generationstore::testing::Task;
using projects::testing::EngineName;
using projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The listing test compares stored text with this string byte for byte, so the store has to hand a
// graph back unchanged, not parsed and written again.
constexpr std::string_view kGraph = R"({"schemaVersion":1,"nodes":[],"edges":[]})";

// Both times come from the one number, so a row's place in a listing and any later move of
// updated_at can be checked against At(created).
WorkflowDocumentModel Canvas(std::string id, std::string project, std::string scope_type,
                             std::string scope_id, int created) {
  return {.id = std::move(id),
          .project_id = std::move(project),
          .scope_type = std::move(scope_type),
          .scope_id = std::move(scope_id),
          .name = "Board",
          .graph_json = std::string(kGraph),
          .revision = 1,
          .created_at = At(created),
          .updated_at = At(created)};
}

class WorkflowDocumentRepositoryTest : public generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // In GoogleTest a skip or a fatal failure raised inside a called function returns from that
    // function only, so without this check the lines below would go on to use db_.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    AddProject("p2");
    canvases_ = std::make_unique<WorkflowDocumentRepository>(db_);
  }
  void TearDown() override {
    // The repository was built on db_, so it goes before the base fixture tears down.
    canvases_.reset();
    GenerationDatabaseTest::TearDown();
  }

  void CreateOK(const WorkflowDocumentModel& row) {
    PLUVO_ASSERT_OK(canvases_->CreateWorkflowDocument(ctx_, row));
  }
  // A failed read is recorded and gives an empty model, so the caller's comparisons go on without
  // touching a missing value.
  WorkflowDocumentModel Stored(const std::string& id) {
    auto row = canvases_->GetWorkflowDocument(ctx_, id);
    PLUVO_EXPECT_OK(row);
    return row.ok() ? *row : WorkflowDocumentModel{};
  }
  // Keeps the rows in the order they were returned, because callers assert that order. A failed
  // listing also gives an empty list, but it is recorded as a failure and so cannot pass for an
  // empty scope.
  std::vector<std::string> Listed(const std::string& project, const std::string& type,
                                  const std::string& scope) {
    auto rows = canvases_->ListWorkflowDocumentsByScope(ctx_, project, type, scope);
    PLUVO_EXPECT_OK(rows);
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const auto& r : *rows) ids.push_back(r.id);
    }
    return ids;
  }
  // The document id is padded on purpose, so each call also checks that it is trimmed. The round
  // is written on success only; after a failure it still holds the value of the previous call.
  std::string Append(const std::string& link, const std::string& node, const std::string& task,
                     int64_t* round) {
    auto row = canvases_->AppendWorkflowTaskLink(ctx_, link, " d1 ", node, task);
    PLUVO_EXPECT_OK(row);
    if (!row.ok()) return "";
    *round = row->round;
    return row->id;
  }

  std::unique_ptr<WorkflowDocumentRepository> canvases_;
};

TEST_P(WorkflowDocumentRepositoryTest, ListsOnlyTheExactScopeNewestFirst) {
  CreateOK(Canvas("d1", "p1", "project", "", 1));
  CreateOK(Canvas("d2", "p1", "project", "", 3));
  CreateOK(Canvas("d3", "p1", "project", "s1", 2));
  CreateOK(Canvas("d4", "p1", "resource", "s1", 4));
  CreateOK(Canvas("d5", "p2", "project", "", 5));
  // "S1" differs from the "s1" of d4 in case alone, so a comparison that ignored case would list
  // d4 and d6 together. The zero times leave it to the store to stamp the row.
  WorkflowDocumentModel untimed = Canvas("d6", "p1", "resource", "S1", 0);
  untimed.created_at = Time();
  untimed.updated_at = Time();
  CreateOK(untimed);

  // d1 was inserted first but is older (1 against 3), so newest first gives d2, d1. The padded
  // arguments must match after trimming.
  EXPECT_THAT(Listed(" p1 ", " project ", ""), ElementsAre("d2", "d1"));
  EXPECT_THAT(Listed("p1", "project", " s1 "), ElementsAre("d3"));
  EXPECT_THAT(Listed("p1", "resource", "s1"), ElementsAre("d4"));
  EXPECT_THAT(Listed("p1", "resource", "S1"), ElementsAre("d6"));
  EXPECT_TRUE(Listed("p3", "project", "").empty());

  const WorkflowDocumentModel stamped = Stored(" d6 ");
  EXPECT_FALSE(stamped.created_at.IsZero());
  EXPECT_EQ(stamped.created_at, stamped.updated_at);
  EXPECT_EQ(stamped.scope_id, "S1");
  EXPECT_EQ(stamped.graph_json, kGraph);

  // Only the prefix is compared: the rest may be the engine's own wording, and SQLite and
  // PostgreSQL word a duplicate key differently.
  Error duplicate = canvases_->CreateWorkflowDocument(ctx_, Canvas("d1", "p1", "project", "", 9));
  ASSERT_TRUE(duplicate);
  EXPECT_THAT(duplicate.Message(), ::testing::StartsWith("creating workflow document: "));
}

// A writer names the revision it read. A match stores the change and raises the revision by one,
// so the row made at 1 accepts expected revisions 1, 2 and 3 in turn.
TEST_P(WorkflowDocumentRepositoryTest, UpdateSwapsOnlyAtTheExpectedRevision) {
  CreateOK(Canvas("d1", "p1", "project", "", 1));
  const std::string next = R"({"schemaVersion":3,"nodes":[],"edges":[]})";

  // No name given means keep the name. A name that is given replaces the old one after trimming,
  // even when it is empty, as the third update shows.
  auto kept = canvases_->UpdateWorkflowDocumentGraph(ctx_, " d1 ", 1, next, std::nullopt);
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->revision, 2u);
  EXPECT_EQ(kept->graph_json, next);
  EXPECT_EQ(kept->name, "Board");
  EXPECT_EQ(kept->created_at, At(1));
  EXPECT_NE(kept->updated_at, At(1));

  auto renamed = canvases_->UpdateWorkflowDocumentGraph(ctx_, "d1", 2, kGraph, "  Plan  ");
  PLUVO_ASSERT_OK(renamed);
  EXPECT_EQ(renamed->revision, 3u);
  EXPECT_EQ(renamed->name, "Plan");
  auto cleared = canvases_->UpdateWorkflowDocumentGraph(ctx_, "d1", 3, kGraph, "");
  PLUVO_ASSERT_OK(cleared);
  EXPECT_EQ(cleared->name, "");

  // Read after the last accepted update, so a refused write that let even one column through would
  // show below. Revision 2 was used up by the renaming update.
  const WorkflowDocumentModel before = Stored("d1");
  auto stale = canvases_->UpdateWorkflowDocumentGraph(ctx_, "d1", 2, next, "Lost");
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), ErrWorkflowDocumentRevisionStale)) << stale.error().Message();
  EXPECT_EQ(stale.error().Message(), "workflow document d1: workflow document revision is stale");
  const WorkflowDocumentModel after = Stored("d1");
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(after.graph_json, before.graph_json);
  EXPECT_EQ(after.name, before.name);
  EXPECT_EQ(after.updated_at, before.updated_at);

  // A missing document and a stale revision both leave a compare-and-swap with no row to change,
  // so the store must tell them apart: one means reload, the other means the canvas is gone.
  auto missing = canvases_->UpdateWorkflowDocumentGraph(ctx_, "nope", 1, next, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), sqldb::ErrRecordNotFound())) << missing.error().Message();
  EXPECT_FALSE(Is(missing.error(), ErrWorkflowDocumentRevisionStale));
  EXPECT_EQ(missing.error().Message(), "loading workflow document nope: record not found");
}

TEST_P(WorkflowDocumentRepositoryTest, DeletingRemovesTheCanvasWithItsLinks) {
  CreateOK(Canvas("d1", "p1", "project", "", 1));
  CreateOK(Canvas("d2", "p1", "project", "", 2));
  Put(Task("t1", "p1"));
  PLUVO_ASSERT_OK(canvases_->AppendWorkflowTaskLink(ctx_, "l1", "d1", "n1", "t1"));
  // Both canvases link the same task, so the deletion has to choose links by document and not by
  // task.
  PLUVO_ASSERT_OK(canvases_->AppendWorkflowTaskLink(ctx_, "l2", "d2", "n1", "t1"));

  PLUVO_ASSERT_OK(canvases_->DeleteWorkflowDocument(ctx_, " d1 "));
  auto gone = canvases_->GetWorkflowDocument(ctx_, "d1");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(Is(gone.error(), sqldb::ErrRecordNotFound()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_task_links WHERE document_id = 'd1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_task_links WHERE document_id = 'd2'"), 1);

  // A second deletion finds no row and reports it instead of passing as done.
  Error again = canvases_->DeleteWorkflowDocument(ctx_, "d1");
  EXPECT_TRUE(Is(again, sqldb::ErrRecordNotFound())) << again.Message();
  EXPECT_EQ(again.Message(), "deleting workflow document d1: record not found");
}

TEST_P(WorkflowDocumentRepositoryTest, LinksCountRoundsPerNodeAndRepeatNothing) {
  CreateOK(Canvas("d1", "p1", "project", "", 1));
  for (const char* task : {"t1", "t2", "t3", "t4"}) Put(Task(task, "p1"));

  int64_t round = 0;
  EXPECT_EQ(Append("l1", "n1", "t1", &round), "l1");
  EXPECT_EQ(round, 1);
  EXPECT_EQ(Append("l2", " n1 ", " t2 ", &round), "l2");
  EXPECT_EQ(round, 2);
  EXPECT_EQ(Append("l3", "n1", "t3", &round), "l3");
  EXPECT_EQ(round, 3);
  // t1 already has a link on n1, so that link, l1 with round 1, comes back and the offered id l4
  // is not stored.
  EXPECT_EQ(Append("l4", "n1", "t1", &round), "l1") << "the same task keeps its first link";
  EXPECT_EQ(round, 1);
  EXPECT_EQ(Append("l5", "n2", "t1", &round), "l5") << "another node counts on its own";
  EXPECT_EQ(round, 1);

  // A link removed with its task frees its number; the next round follows the highest left.
  auto removed = tasks_->DeleteGenerationTask(ctx_, "t3");
  PLUVO_ASSERT_OK(removed);
  // With t3 gone n1 holds rounds 1 and 2, so t4 gets 2 + 1 = 3.
  EXPECT_EQ(Append("l6", "n1", "t4", &round), "l6");
  EXPECT_EQ(round, 3);

  // Links come grouped by node and then by round, not in the order they were added: l5 on n2 is
  // older than l6 on n1 but is listed after it.
  auto links = canvases_->ListWorkflowTaskLinks(ctx_, " d1 ");
  PLUVO_ASSERT_OK(links);
  std::vector<std::string> order;
  for (const WorkflowTaskLinkModel& l : *links) {
    order.push_back(l.node_id + "/" + std::to_string(l.round) + "/" + l.task_id);
    EXPECT_FALSE(l.created_at.IsZero());
  }
  EXPECT_THAT(order, ElementsAre("n1/1/t1", "n1/2/t2", "n1/3/t4", "n2/1/t1"));

  // A task that is not there, or is another project's, is not linked.
  Put(Task("t-elsewhere", "p2"));
  for (const char* task : {"t9", "t-elsewhere"}) {
    auto refused = canvases_->AppendWorkflowTaskLink(ctx_, "l7", "d1", "n1", task);
    ASSERT_FALSE(refused.ok()) << task;
    EXPECT_TRUE(Is(refused.error(), sqldb::ErrRecordNotFound())) << refused.error().Message();
  }
  // Three links on n1 and one on n2; neither refused call left a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_task_links"), 4);
}

// Runs every test above once for each engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, WorkflowDocumentRepositoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::workflow
