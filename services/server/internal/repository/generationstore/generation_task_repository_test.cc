// The task reads, counts, cancel and delete on a real SQLite file and on the PostgreSQL
// test server: conditions, orders and limits of each listing, account scope and the
// identity checks.
#include "services/server/internal/repository/generationstore/generation_task_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::repository::generationstore {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using testing::At;
using ::testing::ElementsAre;
using testing::IDs;
using ::testing::IsEmpty;
using testing::Task;
using ::testing::UnorderedElementsAre;

// Every test below is a TEST_P, so its body runs once for each value in kEngines and may use only
// what holds on both databases. Tests seed rows with AddProject, Task and Put, act through the
// unscoped tasks_ or through a copy narrowed by ForAccount, and check the outcome with Stored or
// with raw SQL on db_. Raw SQL matters where the repository would normalise or assemble a value
// and so hide what is really in the columns.
class TaskQueryTest : public testing::GenerationDatabaseTest {
 protected:
  // n tasks "bulk-<i>" whose updated_at grows with i, written in one statement.
  void AddBulkTasks(int n) {
    // The cross join of three digit tables yields the numbers 0 to 999, with a as hundreds, b as
    // tens and c as units, so n can be at most 1000. For n = 510 the WHERE clause keeps 0 to 509.
    // The name column1 is what both SQLite and PostgreSQL give the first column of a bare VALUES
    // list, which lets one statement serve both engines.
    Exec(
        "INSERT INTO generation_tasks (id, kind, route_id, family_id, version_id, provider, "
        "model, prompt, params_json, status, message, created_at, updated_at) "
        "SELECT 'bulk-' || (a.column1 * 100 + b.column1 * 10 + c.column1), 'image', 'r', 'f', "
        "'v', 'p', 'm', 'x', '{}', 'queued', '', ?, ? FROM "
        "(VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)) a, "
        "(VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)) b, "
        "(VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)) c "
        "WHERE a.column1 * 100 + b.column1 * 10 + c.column1 < ?",
        At(0), At(0), n);
  }
};

// The 510 rows are ten more than the largest page, so a listing that ignored its cap would return
// a visibly different count.
TEST_P(TaskQueryTest, PagedListingsClampLimitAndOffset) {
  AddBulkTasks(510);
  struct Case {
    int64_t limit, offset;
    size_t want;
  };
  // A limit of 0 falls back to 200 rows and 1000 is cut to 500. An offset of -5 acts as 0 and
  // still gives the three rows asked for. With offset 505 just 510 - 505 = 5 rows remain, and the
  // limit of -1 neither fails nor empties the page.
  for (const Case& c : {Case{0, 0, 200}, Case{1000, 0, 500}, Case{3, -5, 3}, Case{-1, 505, 5}}) {
    auto rows = tasks_->ListGenerationTasks(ctx_, {.limit = c.limit, .offset = c.offset});
    PLUVO_ASSERT_OK(rows);
    EXPECT_EQ(rows->size(), c.want) << "limit " << c.limit << " offset " << c.offset;
  }
}

// The six tasks differ from the plain queued image task in one or two fields each, so a row
// missing from a listing points to the condition that dropped it.
TEST_P(TaskQueryTest, ListingsFilterAndOrder) {
  AddProject("p1");
  AddConversation("c1", "p1");
  // Update and creation times run in opposite directions: "conv-image" gets update 1 and creation
  // 99, "done" gets update 6 and creation 94. Sorting by the wrong column therefore reverses the
  // expected list instead of passing by luck.
  auto add = [&](const std::string& id, int updated, auto&& edit) {
    GenerationTaskModel t = Task(id, "p1");
    t.updated_at = At(updated);
    t.created_at = At(100 - updated);
    edit(t);
    Put(t);
  };
  auto none = [](GenerationTaskModel&) {};
  add("conv-image", 1, [](GenerationTaskModel& t) { t.conversation_id = "c1"; });
  add("loose-image", 2, none);
  add("loose-text", 3, [](GenerationTaskModel& t) { t.kind = "text"; });
  add("text-with-exec", 4, [](GenerationTaskModel& t) {
    t.kind = "text";
    t.execution_id = "exec-1";
  });
  add("route-unavailable", 5,
      [](GenerationTaskModel& t) { t.error_code = "plugin_route_unavailable"; });
  add("done", 6, [](GenerationTaskModel& t) { t.status = "completed"; });

  // With a kind given, an empty conversation ID selects the tasks that have no conversation, which
  // is why "conv-image" is absent. The kind is trimmed first, and the latest update leads: 6, 5,
  // 2.
  auto by_conv = tasks_->ListGenerationTasksByConversation(ctx_, " image ", "");
  PLUVO_ASSERT_OK(by_conv);
  EXPECT_THAT(IDs(*by_conv), ElementsAre("done", "route-unavailable", "loose-image"));
  // An empty kind lifts the kind filter, leaving the conversation as the sole condition.
  auto in_conv = tasks_->ListGenerationTasksByConversation(ctx_, "", "c1");
  PLUVO_ASSERT_OK(in_conv);
  EXPECT_THAT(IDs(*in_conv), ElementsAre("conv-image"));
  // With both arguments empty the restriction to tasks without a conversation goes too: all six
  // rows return, "conv-image" among them.
  auto everything = tasks_->ListGenerationTasksByConversation(ctx_, "", "");
  PLUVO_ASSERT_OK(everything);
  EXPECT_EQ(everything->size(), 6u);
  EXPECT_EQ(everything->front().id, "done");

  // The projection runs from the oldest update to the newest, here 1, 2, 4. It leaves out the text
  // task without an execution, the task with the unavailable route error and the completed one. A
  // limit of 0 does not mean zero rows.
  auto projection = tasks_->ListGenerationTasksForProjection(ctx_, 0);
  PLUVO_ASSERT_OK(projection);
  EXPECT_THAT(IDs(*projection), ElementsAre("conv-image", "loose-image", "text-with-exec"));

  // The project ID is trimmed, and the order is newest update first, 4 before 3.
  auto by_project = tasks_->ListGenerationTasksByProject(ctx_, "text", " p1 ");
  PLUVO_ASSERT_OK(by_project);
  EXPECT_THAT(IDs(*by_project), ElementsAre("text-with-exec", "loose-text"));

  // Created in reverse of their changes: the provider listing goes by creation.
  auto by_provider = tasks_->ListGenerationTasksByProviderAndStatuses(ctx_, "provider",
                                                                      {" Queued", "queued", ""}, 0);
  PLUVO_ASSERT_OK(by_provider);
  // " Queued" and "queued" both normalise to the same status, and the blank entry adds nothing.
  // Creation times ascend: 95, 96, 97, 98, 99.
  EXPECT_THAT(IDs(*by_provider), ElementsAre("route-unavailable", "text-with-exec", "loose-text",
                                             "loose-image", "conv-image"));
  // Adding "completed" brings in "done", whose creation time of 94 is the earliest. The limit is
  // applied after sorting, so the two oldest of six rows remain.
  by_provider = tasks_->ListGenerationTasksByProviderAndStatuses(ctx_, "provider",
                                                                 {"queued", "completed"}, 2);
  PLUVO_ASSERT_OK(by_provider);
  EXPECT_THAT(IDs(*by_provider), ElementsAre("done", "route-unavailable"));

  // Pending tasks come with the oldest update first, so the longest-waiting ones, updates 1 and 2,
  // fill the limit of two.
  auto pending = tasks_->ListPendingGenerationTasks(ctx_, "image", {" QUEUED "}, 2);
  PLUVO_ASSERT_OK(pending);
  EXPECT_THAT(IDs(*pending), ElementsAre("conv-image", "loose-image"));
  // A blank kind gives an empty result here, unlike the conversation listing, where it lifts the
  // filter.
  auto no_kind = tasks_->ListPendingGenerationTasks(ctx_, " ", {"queued"}, 2);
  PLUVO_ASSERT_OK(no_kind);
  EXPECT_THAT(*no_kind, IsEmpty());

  // Routes are trimmed like statuses. Text tasks qualify with or without an execution, oldest
  // update first: 3, then 4.
  auto routes = tasks_->ListGenerationTasksByKindRoutesAndStatuses(ctx_, "text", {" route ", ""},
                                                                   {"queued"}, 0);
  PLUVO_ASSERT_OK(routes);
  EXPECT_THAT(IDs(*routes), ElementsAre("loose-text", "text-with-exec"));
}

// Both sides of a status comparison have to be trimmed and lower-cased: the arguments and the
// stored column. The raw UPDATE below plants a value that only matches if the column side is
// normalised as well.
TEST_P(TaskQueryTest, StatusCountsAndCancelCompareNormalisedText) {
  AddProject("p1");
  Put(Task("t1", "p1", "queued"));
  Put(Task("t2", "p1", "completed"));
  // Stored text the write path would have normalised.
  Exec("UPDATE generation_tasks SET status = ' Running ' WHERE id = 't1'");

  // Two spellings of one status count the row once, not twice.
  EXPECT_THAT(tasks_->CountGenerationTasksByStatuses(ctx_, {"RUNNING", "", "running"}),
              testsupport::IsOkAndHolds(1));
  // A list with nothing left after trimming matches no rows; it must not turn into "no filter",
  // which would count both tasks.
  EXPECT_THAT(tasks_->CountGenerationTasksByStatuses(ctx_, {" "}), testsupport::IsOkAndHolds(0));
  const std::vector<std::string> active = {"submitting", "submitted",  "running",
                                           "pending",    "processing", "queued"};
  // The result tells whether a row was changed. The stored ' Running ' has to match "running" in
  // the list for that, and the new message is trimmed before it is saved.
  EXPECT_THAT(tasks_->CancelActiveGenerationTask(ctx_, "t1", active, " 生成已取消。 ", At(9)),
              testsupport::IsOkAndHolds(true));
  GenerationTaskModel cancelled = Stored("t1");
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.message, "生成已取消。");
  EXPECT_EQ(cancelled.updated_at, At(9));
  // "completed" is not in the active list, so the cancel reports false rather than an error and
  // the finished task keeps its status.
  EXPECT_THAT(tasks_->CancelActiveGenerationTask(ctx_, "t2", active, "x", At(9)),
              testsupport::IsOkAndHolds(false));
  EXPECT_EQ(Stored("t2").status, "completed");
  EXPECT_THAT(tasks_->GetGenerationTaskStatus(ctx_, "t2"), testsupport::IsOkAndHolds("completed"));
  // Reading the status of an unknown ID is an error, in contrast to a cancel that finds nothing to
  // change.
  EXPECT_TRUE(IsRecordNotFound(tasks_->GetGenerationTaskStatus(ctx_, "nope").error()));
}

// Scoped repositories report another account's row exactly as they report a missing one, so
// callers cannot tell the two apart.
TEST_P(TaskQueryTest, AccountScopeHidesOtherRowsAndChecksIdentity) {
  AddProject("pa", projects::kStorageModeDocumentDB, "acct-a");
  AddProject("pb", projects::kStorageModeDocumentDB, "acct-b");
  GenerationTaskRepository a = tasks_->ForAccount(" acct-a ");
  GenerationTaskRepository b = tasks_->ForAccount("acct-b");
  // Put writes through the given repository here, and the row ends up owned by the trimmed account
  // "acct-a". The task without a repository argument below has no owner.
  Put(Task("ta", "pa"), &a);
  Put(Task("tb", "pb"), &b);
  Put(Task("unowned"));

  auto listed = a.ListAllGenerationTasks(ctx_);
  PLUVO_ASSERT_OK(listed);
  EXPECT_THAT(IDs(*listed), ElementsAre("ta"));
  EXPECT_EQ(Stored("ta").owner_account_id, "acct-a");
  EXPECT_TRUE(IsRecordNotFound(a.GetGenerationTask(ctx_, "tb").error()));

  // An owned task must name a project of its owner.
  GenerationTaskModel foreign = Task("t-foreign", "pb");
  EXPECT_TRUE(IsRecordNotFound(a.UpsertGenerationTask(ctx_, &foreign)));

  // An identity check passes when the ID is free or the existing row belongs to the scope. It
  // fails when the row has another owner or none.
  struct Check {
    const char* name;
    const GenerationTaskRepository* repo;
    std::string id;
    bool passes;
  };
  // An empty account is still a scope, one that owns nothing. It must not behave like the unscoped
  // tasks_, which passes the check for "tb" below.
  GenerationTaskRepository empty = tasks_->ForAccount("");
  for (const Check& c :
       {Check{"unknown id", &a, "missing", true}, Check{"own task", &a, "ta", true},
        Check{"other account", &a, "tb", false}, Check{"owner-less task", &a, "unowned", false},
        Check{"empty account", &empty, "ta", false}, Check{"unscoped", tasks_.get(), "tb", true}}) {
    SCOPED_TRACE(c.name);
    Error err = c.repo->CheckTaskIdentity(ctx_, c.id);
    if (c.passes) {
      PLUVO_EXPECT_OK(err);
    } else {
      EXPECT_TRUE(IsRecordNotFound(err)) << err.Message();
    }
  }

  auto none = empty.ListAllGenerationTasks(ctx_);
  PLUVO_ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(empty.CountGenerationTasksByStatuses(ctx_, {"queued"}), testsupport::IsOkAndHolds(0));
  EXPECT_TRUE(IsRecordNotFound(empty.RequireProject(ctx_, *db_, "pa")));
  // Attempts of a task outside the scope give a not-found error instead of an empty list.
  EXPECT_TRUE(IsRecordNotFound(empty.ListGenerationTaskAttempts(ctx_, "ta", 8).error()));
  // A delete outside the scope reports false and leaves the row, which the unscoped read then
  // confirms.
  EXPECT_THAT(a.DeleteGenerationTask(ctx_, "tb"), testsupport::IsOkAndHolds(false));
  EXPECT_EQ(Stored("tb").id, "tb");
}

// Rows whose prompt and text spill over many pages: a rewrite keeps every column it was
// given, and a write refused for another account leaves the row, prompt and text, as it was.
TEST_P(TaskQueryTest, LargeRowsAreRewrittenWholeAndARefusedWriteChangesNothing) {
  AddProject("pa", projects::kStorageModeDocumentDB, "acct-a");
  AddProject("pb", projects::kStorageModeDocumentDB, "acct-b");
  GenerationTaskRepository a = tasks_->ForAccount("acct-a");
  GenerationTaskRepository b = tasks_->ForAccount("acct-b");
  GenerationTaskModel task = Task("ta", "pa", "running");
  // The multi-byte characters at the very end would be the first to go if a long value were cut
  // short.
  task.prompt = std::string(20000, 'p') + "夜市";
  task.text = std::string(9000, 't');
  Put(task, &a);
  // The passes build on each other: the first rewrites the same 9000-byte text while the status
  // moves from running to completed, the second adds six bytes of UTF-8, the third adds one.
  for (const char* more : {"", "更多", "x"}) {
    SCOPED_TRACE(more);
    task.status = "completed";
    task.text += more;
    PLUVO_EXPECT_OK(a.UpsertGenerationTask(ctx_, &task));
    GenerationTaskModel stored = Stored("ta");
    EXPECT_EQ(stored.prompt, task.prompt);
    EXPECT_EQ(stored.text, task.text);
    EXPECT_EQ(stored.status, "completed");
  }
  // The intruder names project "pb", which account b does own, so the refusal can only come from
  // the owner of the existing row "ta".
  GenerationTaskModel intruder = Task("ta", "pb", "running");
  intruder.prompt = "short";
  EXPECT_TRUE(IsRecordNotFound(b.UpsertGenerationTask(ctx_, &intruder)));
  GenerationTaskModel kept = Stored("ta");
  EXPECT_EQ(kept.owner_account_id, "acct-a");
  EXPECT_EQ(kept.prompt, task.prompt);
  EXPECT_EQ(kept.text, task.text);
}

// The lookup goes from an execution ID to its task without an account scope, and the result is
// what tells the caller the owner.
TEST_P(TaskQueryTest, ExecutionOwnerNeedsExactlyOneTask) {
  AddProject("pa", projects::kStorageModeDocumentDB, "acct-a");
  GenerationTaskModel one = Task("t1", "pa");
  one.execution_id = "exec-1";
  GenerationTaskRepository scoped = tasks_->ForAccount("acct-a");
  Put(one, &scoped);
  // Two tasks share one execution ID, which leaves no single owner to return.
  for (const std::string id : {"t2", "t3"}) {
    GenerationTaskModel t = Task(id);
    t.execution_id = "exec-shared";
    Put(t);
  }

  auto owner = tasks_->ExecutionOwner(ctx_, " exec-1 ");
  PLUVO_ASSERT_OK(owner);
  EXPECT_EQ(owner->owner_account_id, "acct-a");
  EXPECT_EQ(owner->id, "t1");
  EXPECT_EQ(owner->project_id, "pa");
  // An ambiguous ID and an unknown one give the same message. A blank ID has its own, so a missing
  // argument stays distinguishable from a failed lookup.
  EXPECT_EQ(tasks_->ExecutionOwner(ctx_, "exec-shared").error().Message(),
            "generation execution owner is unavailable");
  EXPECT_EQ(tasks_->ExecutionOwner(ctx_, "exec-none").error().Message(),
            "generation execution owner is unavailable");
  EXPECT_EQ(tasks_->ExecutionOwner(ctx_, "  ").error().Message(),
            "generation execution ID is required");
}

TEST_P(TaskQueryTest, GeneratedAssetsCountPerSectionOfCompletedTasks) {
  AddProject("p1", projects::kStorageModeLegacyFiles);
  for (const std::string id : {"a1", "a2", "a3", "a4"}) AddAsset(id, "p1");
  // Each asset takes its position in the list as slot_index, so {"a1", "a2", "a3"} fills slots 0,
  // 1 and 2.
  auto add = [&](const std::string& id, const std::string& status, const std::string& section,
                 std::vector<std::string> assets) {
    GenerationTaskModel t = Task(id, "p1", status);
    t.document_id = "doc";
    t.section_id = section;
    Put(t);
    std::vector<GenerationTaskAssetModel> rows;
    for (size_t i = 0; i < assets.size(); ++i) {
      rows.push_back({.slot_index = static_cast<int64_t>(i), .asset_id = assets[i]});
    }
    PLUVO_ASSERT_OK(tasks_->ReplaceGenerationTaskAssetRows(ctx_, id, rows));
  };
  // "Completed" counts despite its capital, giving s1 = 3. Asset a4 hangs on three tasks but
  // counts once: the failed task and the blank section are left out, and "succeeded" in s2 is
  // accepted as a finished status.
  add("three", "Completed", "s1", {"a1", "a2", "a3"});
  add("failed", "failed", "s1", {"a4"});
  add("blank-section", "success", " ", {"a4"});
  add("other", "succeeded", "s2", {"a4"});

  auto counts = tasks_->CountGeneratedAssetsByProjectSection(ctx_, "p1", "image");
  PLUVO_ASSERT_OK(counts);
  std::vector<std::string> got;
  for (const auto& c : *counts)
    got.push_back(c.document_id + "/" + c.section_id + "=" + std::to_string(c.count));
  // The section order is not part of the contract, hence the unordered comparison.
  EXPECT_THAT(got, UnorderedElementsAre("doc/s1=3", "doc/s2=1"));
}

TEST_P(TaskQueryTest, DeleteRemovesTheTaskWithItsChildRows) {
  AddProject("p1", projects::kStorageModeLegacyFiles);
  AddAsset("a1", "p1");
  Put(Task("t1", "p1", "completed"));
  // Each child table gets a row before the delete, so the zero counts at the end prove a removal
  // rather than a table that was empty all along.
  PLUVO_ASSERT_OK(
      tasks_->ReplaceGenerationTaskAssetRows(ctx_, "t1", {{.slot_index = 0, .asset_id = "a1"}}));
  PLUVO_ASSERT_OK(tasks_->ReplaceGenerationTaskDeletedSlotRows(ctx_, "t1", {{.slot_index = 3}}));
  PLUVO_ASSERT_OK(tasks_->ReplaceGenerationTaskReferenceRows(ctx_, "t1", {{.url = "https://x"}}));
  PLUVO_ASSERT_OK(tasks_->CreateGenerationTaskAttempt(
      ctx_, {.id = "att1", .task_id = "t1", .action = "submit", .status = "queued"}));
  PLUVO_ASSERT_OK(tasks_->UpsertProjectSelectedAsset(ctx_, {.id = "sel1",
                                                            .project_id = "p1",
                                                            .resource_type = "character",
                                                            .asset_id = "a1",
                                                            .source_task_id = "t1"}));

  EXPECT_THAT(tasks_->DeleteGenerationTask(ctx_, "unknown"), testsupport::IsOkAndHolds(false));
  EXPECT_THAT(tasks_->DeleteGenerationTask(ctx_, " t1 "), testsupport::IsOkAndHolds(true));
  for (const char* table :
       {"generation_tasks", "generation_task_assets", "generation_task_deleted_slots",
        "generation_task_references", "generation_task_attempts"}) {
    // A table name cannot be bound as a parameter, so it is joined into the statement from the
    // fixed list above. Counting whole tables works because "t1" is the only task in this test.
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The selection stays, no longer tied to the task.
  auto selection = tasks_->GetProjectSelectedAsset(ctx_, "sel1");
  PLUVO_ASSERT_OK(selection);
  EXPECT_FALSE(selection->source_task_id.has_value());
}

// A streamed task's pieces: every read gives the row text followed by the pieces in order,
// an append lands only on the active task of its execution and its account, a write that
// ends the task or only extends its text keeps row text and pieces (many joined into one),
// and a write of another text replaces both.
TEST_P(TaskQueryTest, StreamPiecesReadAsTheRowTextFollowedByThePiecesInOrder) {
  const std::vector<std::string> active = {"running"};
  // Counts the stored rows directly. The lambda returns a value, so it cannot use a fatal
  // assertion; -1 stands for a failed query because no real count can equal it.
  auto pieces = [&](const std::string& id) {
    auto n = db_->Get<int64_t>(
        ctx_, "SELECT COUNT(*) FROM generation_task_stream_pieces WHERE task_id = ?", id);
    PLUVO_EXPECT_OK(n);
    return n.ok() ? *n : -1;
  };
  // Reads the bare text column, without the pieces that repository reads add to it.
  auto row_text = [&](const std::string& id) {
    auto text = db_->Get<std::string>(ctx_, "SELECT text FROM generation_tasks WHERE id = ?", id);
    PLUVO_EXPECT_OK(text);
    return text.ok() ? *text : "";
  };
  AddProject("p1", projects::kStorageModeDocumentDB, "acct");
  AddConversation("c1", "p1", "acct");
  // Two tasks of one conversation, so that a listing interleaves their pieces' rows.
  for (const char* id : {"t1", "t2"}) {
    GenerationTaskModel task = Task(id, "p1", "running");
    // The owner is set by hand because this Put goes through no scoped repository, and the appends
    // below run under that account.
    task.owner_account_id = "acct";
    task.conversation_id = "c1";
    task.execution_id = std::string("run-") + id;
    task.text = "row:";
    Put(task);
  }
  const GenerationTaskRepository mine = tasks_->ForAccount("acct");
  // Appended out of order on purpose: the sequence, not the insertion, orders them.
  for (auto [id, seq, text] : std::vector<std::tuple<std::string, int64_t, std::string>>{
           {"t1", 2, "b"}, {"t2", 1, "x"}, {"t1", 1, "a"}, {"t1", 3, "c"}}) {
    EXPECT_THAT(mine.AppendGenerationTaskStreamPiece(ctx_, id, "run-" + id, active, seq, text,
                                                     std::nullopt),
                testsupport::IsOkAndHolds(true));
  }
  // An append with empty text still succeeds and saves its usage, but stores no piece:
  // total_tokens becomes 7 while the count stays at 3.
  EXPECT_THAT(mine.AppendGenerationTaskStreamPiece(ctx_, "t1", "run-t1", active, 4, "",
                                                   GenerationTaskUsageUpdate{.total_tokens = 7}),
              testsupport::IsOkAndHolds(true));

  // The repository is held by value, since one of the cases is built from a temporary returned by
  // ForAccount.
  struct Refused {
    const char* name;
    GenerationTaskRepository repo;
    std::string id, execution;
  };
  for (const Refused& r :
       std::vector<Refused>{{"another execution", mine, "t1", "run-old"},
                            {"another account", tasks_->ForAccount("b"), "t1", "run-t1"},
                            {"no such task", mine, "t9", "run-t9"}}) {
    SCOPED_TRACE(r.name);
    // A refused append is a plain false, not an error, whichever condition failed.
    EXPECT_THAT(r.repo.AppendGenerationTaskStreamPiece(ctx_, r.id, r.execution, active, 9, "z",
                                                       std::nullopt),
                testsupport::IsOkAndHolds(false));
  }
  EXPECT_EQ(pieces("t1"), 3);

  // Every read of the task sees the same text.
  auto one = mine.GetGenerationTask(ctx_, "t1");
  PLUVO_ASSERT_OK(one);
  EXPECT_EQ(one->text, "row:abc");
  EXPECT_EQ(one->total_tokens, 7);
  // The pieces of both tasks are fetched for one listing, so each must be attached to its own row:
  // "abc" to t1 and "x" to t2.
  auto listed = mine.ListGenerationTasksByConversation(ctx_, "image", "c1");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const GenerationTaskModel& task : *listed) {
    EXPECT_EQ(task.text, task.id == "t1" ? "row:abc" : "row:x") << task.id;
  }
  auto state = mine.ReadGenerationTaskWriteState(ctx_, "t1", "");
  PLUVO_ASSERT_OK(state);
  ASSERT_TRUE(state->task());
  EXPECT_EQ(state->task()->text, "row:abc");
  // Reading never folds the pieces into the row; the column still holds just the prefix.
  EXPECT_EQ(row_text("t1"), "row:");

  // A guarded whole-row write of what was read, ending the task with the text that came
  // after the last save, keeps the row and the pieces and adds that text as one more piece.
  GenerationTaskModel done = *state->task();
  done.status = "completed";
  done.text += "d";
  // The task as it was read is passed as the expected state, and the callback writes through the
  // tx it is handed. The state was read with its pieces joined, so the comparison has to work on
  // "row:abc", not on the column's "row:".
  auto wrote = mine.WithGenerationTaskWrite(
      ctx_, "t1", &*state->task(), "", nullptr,
      [&](GenerationTaskRepository& tx) { return tx.UpsertGenerationTask(ctx_, &done); });
  EXPECT_THAT(wrote, testsupport::IsOkAndHolds(true));
  EXPECT_EQ(done.text, "row:abcd") << "the caller's task keeps its whole text";
  EXPECT_EQ(row_text("t1"), "row:");
  // Only the added "d" is stored, as a fourth piece after a, b and c.
  EXPECT_EQ(pieces("t1"), 4);
  EXPECT_EQ(Stored("t1").text, "row:abcd");
  EXPECT_EQ(Stored("t1").status, "completed");
  EXPECT_THAT(
      mine.AppendGenerationTaskStreamPiece(ctx_, "t1", "run-t1", active, 5, "late", std::nullopt),
      testsupport::IsOkAndHolds(false))
      << "an ended task takes no more pieces";

  // Later whole-row writes, one after the other.
  struct Rewrite {
    const char* name;
    std::string text, row;
    int64_t pieces;
  };
  // The order of the cases matters, since each starts from what the one before left. Adding "e" to
  // "row:abcd" makes a fifth piece. "row:abX" does not begin with "row:abcde", so the column takes
  // the whole text and the pieces go. "row:abXY" does extend the stored text, but with no pieces
  // beside the row it goes into the column too.
  for (const Rewrite& w : std::vector<Rewrite>{
           {"the same text", "row:abcd", "row:", 4},
           {"a text extended again", "row:abcde", "row:", 5},
           {"a text that does not extend the stored one", "row:abX", "row:abX", 0},
           {"a text without pieces stored", "row:abXY", "row:abXY", 0},
       }) {
    SCOPED_TRACE(w.name);
    // Starting from a fresh read keeps the other columns unchanged, so the text alone decides what
    // happens.
    GenerationTaskModel task = Stored("t1");
    task.text = w.text;
    PLUVO_EXPECT_OK(mine.UpsertGenerationTask(ctx_, &task));
    EXPECT_EQ(row_text("t1"), w.row);
    EXPECT_EQ(pieces("t1"), w.pieces);
    EXPECT_EQ(Stored("t1").text, w.text);
  }

  // A cancel leaves the pieces beside the row.
  EXPECT_THAT(mine.CancelActiveGenerationTask(ctx_, "t2", active, "生成已取消。", At(9)),
              testsupport::IsOkAndHolds(true));
  EXPECT_EQ(row_text("t2"), "row:");
  EXPECT_EQ(pieces("t2"), 1);
  EXPECT_EQ(Stored("t2").text, "row:x");
  EXPECT_EQ(Stored("t2").status, "cancelled");

  // A long stream's many pieces are joined into one when it ends, under the first sequence
  // number, so that a stream still running appends after it.
  GenerationTaskModel long_task = Task("t4", "p1", "running");
  long_task.owner_account_id = "acct";
  long_task.execution_id = "run-t4";
  Put(long_task);
  std::string streamed;
  for (int seq = 1; seq <= 300; ++seq) {
    const std::string piece = "p" + std::to_string(seq) + " ";
    streamed += piece;
    ASSERT_THAT(mine.AppendGenerationTaskStreamPiece(ctx_, "t4", "run-t4", active, seq, piece,
                                                     std::nullopt),
                testsupport::IsOkAndHolds(true));
  }
  GenerationTaskModel still_running = Stored("t4");
  ASSERT_EQ(still_running.text, streamed);
  // Writing back the unchanged text is enough to join the 300 pieces, even with the task still
  // running. The short stream of t1 kept its 4 and 5 pieces apart.
  PLUVO_EXPECT_OK(mine.UpsertGenerationTask(ctx_, &still_running));
  EXPECT_EQ(pieces("t4"), 1);
  // The joined text lives in the remaining piece, not in the row; otherwise reads would give it
  // twice.
  EXPECT_EQ(row_text("t4"), "");
  // Sequence 301 sorts after the joined piece, so the new text lands at the end.
  EXPECT_THAT(mine.AppendGenerationTaskStreamPiece(ctx_, "t4", "run-t4", active, 301, "end",
                                                   std::nullopt),
              testsupport::IsOkAndHolds(true));
  EXPECT_EQ(Stored("t4").text, streamed + "end");

  // A deleted task takes its pieces along.
  GenerationTaskModel third = Task("t3", "p1", "running");
  third.owner_account_id = "acct";
  third.execution_id = "run-t3";
  Put(third);
  EXPECT_THAT(
      mine.AppendGenerationTaskStreamPiece(ctx_, "t3", "run-t3", active, 1, "q", std::nullopt),
      testsupport::IsOkAndHolds(true));
  EXPECT_THAT(mine.DeleteGenerationTask(ctx_, "t3"), testsupport::IsOkAndHolds(true));
  // The direct count is needed here, because a repository read of a deleted task could not reveal
  // leftover pieces.
  EXPECT_EQ(pieces("t3"), 0);
}

// Without this instantiation the TEST_P bodies above would not run at all. EngineName supplies the
// suffix that tells the engines apart in the test names.
INSTANTIATE_TEST_SUITE_P(Engines, TaskQueryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::generationstore
