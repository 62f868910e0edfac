// The flow run store on a real SQLite file and on the PostgreSQL test server: digest checks
// before any write, the revision compare-and-swap, the table's immutable columns, the run
// list filter and the snapshots that never change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/workflow/repositories.h"

namespace pluvo::repository::workflow {
namespace {

using generationstore::testing::At;
using projects::testing::EngineName;
using projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Digests are taken over these exact bytes, so spacing and key order count. Tests that need a
// valid but different text use one with schemaVersion 1.
constexpr std::string_view kDefinition =
    R"({"privateGraph":{"nodes":[],"edges":[]},"publicContract":{},"schemaVersion":2})";

// Builds a run that Create accepts: the digest is computed from the same text that is stored.
// Revision 1 and status "running" come from the model's defaults, and the empty document and
// section ids make it a run of no section. The number sets both times, so a higher one means a
// newer run in the list tests.
WorkflowFlowRunModel FlowRun(std::string id, int created, std::string settings = "{}") {
  return {.definition_json = std::string(kDefinition),
          .definition_digest = crypto::Sha256Hex(kDefinition),
          .id = std::move(id),
          .project_id = "p1",
          .pack_id = "pack",
          .flow_slug = "flow",
          .inputs_json = "{}",
          .state_json = R"({"s1":{"status":"pending"}})",
          .settings_json = std::move(settings),
          .created_at = At(created),
          .updated_at = At(created)};
}

// Each test body runs once per engine, on the database, context and helpers of the base fixture.
// The fixture adds two projects and the repository under test.
class WorkflowFlowRunRepositoryTest : public generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so without this
    // check the lines below would go on with a database that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    AddProject("p2");
    runs_ = std::make_unique<WorkflowFlowRunRepository>(db_);
  }
  void TearDown() override {
    // The repository shares ownership of the handle, so it lets go before the base fixture tears
    // the database down.
    runs_.reset();
    GenerationDatabaseTest::TearDown();
  }

  void CreateOK(const WorkflowFlowRunModel& run) { PLUVO_ASSERT_OK(runs_->Create(ctx_, run)); }
  // A failed read is recorded as a failure and yields a default row, so the caller can go on
  // comparing fields without touching the value of a failed result.
  WorkflowFlowRunModel Stored(const std::string& id) {
    auto row = runs_->Get(ctx_, id);
    PLUVO_EXPECT_OK(row);
    return row.ok() ? *row : WorkflowFlowRunModel{};
  }
  // Keeps the order in which List answered, so callers check the sorting as well as the selection.
  std::vector<std::string> Listed(const FlowRunListFilter& filter) {
    auto rows = runs_->List(ctx_, filter);
    PLUVO_EXPECT_OK(rows);
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const auto& r : *rows) ids.push_back(r.id);
    }
    return ids;
  }

  std::unique_ptr<WorkflowFlowRunRepository> runs_;
};

TEST_P(WorkflowFlowRunRepositoryTest, InsertsRefuseADigestThatIsNotTheLowercaseHashOfTheText) {
  const std::string digest = crypto::Sha256Hex(kDefinition);
  std::string upper = digest;
  // Only the letters a to f change, so this is the same hash value in another spelling; its
  // refusal shows that the digest is compared as text. The cast to unsigned char keeps toupper
  // within its defined range.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string digest;
  };
  for (const Case& c : {Case{"upper-case", upper}, Case{"another text", crypto::Sha256Hex("{}")},
                        Case{"empty", ""}}) {
    SCOPED_TRACE(c.name);
    WorkflowFlowRunModel run = FlowRun("r-" + c.name, 1);
    run.definition_digest = c.digest;
    Error err = runs_->Create(ctx_, run);
    // Stops here when Create wrongly succeeds, since the message check below needs an error to
    // read.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid flow definition digest");
    WorkflowFlowSnapshotModel snapshot{.id = "s-" + c.name,
                                       .pack_id = "pack",
                                       .flow_slug = "flow",
                                       .definition_json = std::string(kDefinition),
                                       .definition_digest = c.digest};
    Error snap = runs_->CreateSnapshot(ctx_, snapshot);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap.Message(), "invalid flow snapshot digest");
  }
  // Both tables are still empty after three refused inserts each, so no refused row was left
  // behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_flow_runs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_flow_snapshots"), 0);

  CreateOK(FlowRun("r1", 1));
  // The digest is right this time, so the insert gets past that check and fails on the id already
  // stored. Only the prefix is compared, because the text after it comes from the database layer.
  Error duplicate = runs_->Create(ctx_, FlowRun("r1", 2));
  ASSERT_TRUE(duplicate);
  EXPECT_THAT(duplicate.Message(), ::testing::StartsWith("creating flow run: "));

  // The message repeats the id with its blanks, which is why two spaces follow "run" in the
  // expected text.
  auto missing = runs_->Get(ctx_, " nope ");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), sqldb::ErrRecordNotFound()));
  EXPECT_EQ(missing.error().Message(), "loading flow run  nope : record not found");
}

TEST_P(WorkflowFlowRunRepositoryTest, UpdatesSwapOneRevisionAtATime) {
  CreateOK(FlowRun("r1", 1));
  // The padded id still finds r1: Get trims the id for the lookup.
  WorkflowFlowRunModel first = Stored(" r1 ");
  EXPECT_EQ(first.revision, 1u);
  // Two copies at revision 1 stand for two writers that read the run before either of them saved.
  WorkflowFlowRunModel second = first;

  first.status = "completed";
  first.state_json = R"({"s1":{"status":"confirmed","taskId":"t1","confirmedSlot":0}})";
  first.error = "kept";
  PLUVO_ASSERT_OK(runs_->Update(ctx_, first));
  // Update writes the new revision and time back into the caller's record, so the same record can
  // be saved again without a fresh read.
  EXPECT_EQ(first.revision, 2u);
  EXPECT_NE(first.updated_at, At(1));

  // This copy still says revision 1 while the row is at 2, so the swap finds nothing to change.
  second.status = "failed";
  Error conflict = runs_->Update(ctx_, second);
  EXPECT_TRUE(Is(conflict, ErrFlowRunRevisionConflict)) << conflict.Message();
  EXPECT_EQ(conflict.Message(), "flow run revision conflict");
  EXPECT_EQ(second.revision, 1u) << "a refused update leaves the caller's record";
  EXPECT_EQ(second.updated_at, At(1));

  const WorkflowFlowRunModel stored = Stored("r1");
  EXPECT_EQ(stored.revision, 2u);
  EXPECT_EQ(stored.status, "completed");
  EXPECT_EQ(stored.state_json, first.state_json);
  EXPECT_EQ(stored.error, "kept");
  // The time handed back to the caller equals the one read from the row, so it loses no precision
  // in storage.
  EXPECT_EQ(stored.updated_at, first.updated_at);
  EXPECT_EQ(stored.created_at, At(1));

  // Revisions the swap cannot take are refused before the database sees them.
  for (uint64_t revision : {uint64_t{0}, uint64_t{9223372036854775807ull}}) {
    // Revisions start at 1, so 0 names no stored state. The other value is the largest signed
    // 64-bit integer, and raising it by one would overflow that type.
    WorkflowFlowRunModel odd = stored;
    odd.revision = revision;
    odd.status = "cancelled";
    EXPECT_TRUE(Is(runs_->Update(ctx_, odd), ErrFlowRunRevisionConflict)) << revision;
  }
  // A run that does not exist gives the same conflict as a moved revision; Update has no separate
  // not-found answer.
  WorkflowFlowRunModel gone = stored;
  gone.id = "nope";
  EXPECT_TRUE(Is(runs_->Update(ctx_, gone), ErrFlowRunRevisionConflict));
  // The row still holds the first writer's status and revision, so none of the refused updates
  // reached it.
  EXPECT_EQ(Stored("r1").status, "completed");
  EXPECT_EQ(Stored("r1").revision, 2u);
}

// Goes around the repository with plain SQL, so the refusal has to come from the table itself and
// holds for other writers too.
TEST_P(WorkflowFlowRunRepositoryTest, TheTableKeepsTheDefinitionInputsAndSettingsOfARun) {
  CreateOK(FlowRun("r1", 1));
  for (const char* column : {"definition_json", "definition_digest", "inputs_json", "settings_json",
                             "pack_id", "flow_slug"}) {
    SCOPED_TRACE(column);
    // Each value differs from the stored one, so every statement attempts a real change: another
    // definition, a digest of the usual 64 characters, and "{}x" against "{}", "pack" or "flow".
    const std::string value = std::string(column) == "definition_json"
                                  ? R"({"privateGraph":{"nodes":[],"edges":[]},"schemaVersion":1})"
                              : std::string(column) == "definition_digest" ? std::string(64, 'a')
                                                                           : "{}x";
    // A column name cannot be a bound parameter, so it is joined into the text from the fixed list
    // above; the value and the id are bound.
    Error err =
        db_->Exec(ctx_,
                  "UPDATE workflow_flow_runs SET " + std::string(column) + " = ? WHERE id = ?",
                  value, "r1")
            .error();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("flow run definition and inputs are immutable"));
  }
  EXPECT_EQ(Stored("r1").definition_json, kDefinition);
}

TEST_P(WorkflowFlowRunRepositoryTest, ListsByCanvasOwnerOrExactDocumentSectionNewestFirst) {
  const std::string canvas_a = R"({"_canvas":{"documentId":"d1","nodeId":"n1"}})";
  // Another key stands before the owner here, so a match on the start of the settings text would
  // miss this run.
  const std::string canvas_b = R"({"kind":"image","_canvas":{"documentId":"d1","nodeId":"n2"}})";
  CreateOK(FlowRun("c1", 1, canvas_a));
  CreateOK(FlowRun("c2", 3, canvas_a));
  CreateOK(FlowRun("c3", 2, canvas_b));
  // Settings that are not JSON must not make the canvas queries fail, and the run must still show
  // up in lists that do not look at the canvas.
  CreateOK(FlowRun("bad", 4, "not json"));
  // The only run with a document section; it appears only when both ids are given.
  WorkflowFlowRunModel in_section = FlowRun("doc", 5);
  in_section.document_id = "doc1";
  in_section.section_id = "sec1";
  CreateOK(in_section);
  // Has the same canvas owner as c1 and c2 but another project and pack, so it shows whether those
  // filters narrow a canvas list.
  WorkflowFlowRunModel other_project = FlowRun("p2run", 6, canvas_a);
  other_project.project_id = "p2";
  other_project.pack_id = "other";
  CreateOK(other_project);

  struct Case {
    std::string name;
    FlowRunListFilter filter;
    std::vector<std::string> want;
  };
  // Expected ids follow the creation numbers downwards: p2run 6, doc 5, bad 4, c2 3, c3 2, c1 1.
  // The padded ids in some filters check that they are trimmed.
  const std::vector<Case> cases = {
      {"canvas node", {.canvas_document_id = "d1", .canvas_node_id = "n1"}, {"p2run", "c2", "c1"}},
      {"canvas node in a project",
       {.canvas_document_id = "d1", .canvas_node_id = "n1", .project_id = " p1 "},
       {"c2", "c1"}},
      {"canvas ignores the document fields",
       {.canvas_document_id = "d1", .canvas_node_id = "n2", .document_id = "doc1"},
       {"c3"}},
      {"canvas document without node falls back to the document filter",
       {.canvas_document_id = "d1", .pack_id = "pack"},
       {"bad", "c2", "c3", "c1"}},
      {"no document lists runs of no section", {.project_id = "p1"}, {"bad", "c2", "c3", "c1"}},
      {"document section", {.document_id = " doc1 ", .section_id = "sec1"}, {"doc"}},
      {"document without its section", {.document_id = "doc1"}, {}},
      {"pack and slug", {.flow_slug = "flow", .pack_id = "other"}, {"p2run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Listed(c.filter), ElementsAreArray(c.want));
  }
}

TEST_P(WorkflowFlowRunRepositoryTest, ListAnswersTheNewestFifty) {
  // With a limit of 50 this stores r1 to r53, so the three oldest, r1 to r3, must drop out and r4
  // becomes the last one listed.
  for (int i = 1; i <= kFlowRunListLimit + 3; ++i) CreateOK(FlowRun("r" + std::to_string(i), i));
  const std::vector<std::string> ids = Listed({.project_id = "p1"});
  // Must be fatal: front and back are undefined on an empty vector.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kFlowRunListLimit));
  EXPECT_EQ(ids.front(), "r53");
  EXPECT_EQ(ids.back(), "r4");
}

TEST_P(WorkflowFlowRunRepositoryTest, SnapshotsAreInsertedOnceAndNeverChange) {
  const std::string other =
      R"({"privateGraph":{"nodes":[],"edges":[]},"publicContract":{},"schemaVersion":1})";
  WorkflowFlowSnapshotModel snapshot{.id = "s1",
                                     .pack_id = "pack",
                                     .flow_slug = "flow",
                                     .definition_json = std::string(kDefinition),
                                     .definition_digest = crypto::Sha256Hex(kDefinition),
                                     .created_at = At(1)};
  PLUVO_ASSERT_OK(runs_->CreateSnapshot(ctx_, snapshot));
  // The copy keeps the id but carries a digest that fits its own text, so it passes the digest
  // check and only the id clash decides. The call reports success and the first row stays.
  WorkflowFlowSnapshotModel again = snapshot;
  again.pack_id = "elsewhere";
  again.definition_json = other;
  again.definition_digest = crypto::Sha256Hex(other);
  PLUVO_ASSERT_OK(runs_->CreateSnapshot(ctx_, again));

  auto stored = runs_->GetSnapshot(ctx_, "s1");
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->pack_id, "pack");
  EXPECT_EQ(stored->definition_json, kDefinition);
  EXPECT_EQ(stored->created_at, At(1));

  // Plain SQL again, so the refusal comes from the table; the one row stored above is enough to
  // set it off.
  Error update = db_->Exec(ctx_, "UPDATE workflow_flow_snapshots SET pack_id = 'x'").error();
  ASSERT_TRUE(update);
  EXPECT_THAT(update.Message(), HasSubstr("flow snapshot is immutable"));

  // Snapshot ids are not trimmed, unlike run ids: the padded id misses although s1 is stored.
  auto missing = runs_->GetSnapshot(ctx_, " s1 ");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), sqldb::ErrRecordNotFound()));
  EXPECT_EQ(missing.error().Message(), "record not found") << "read by the id as given, unwrapped";
}

INSTANTIATE_TEST_SUITE_P(Engines, WorkflowFlowRunRepositoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::workflow
