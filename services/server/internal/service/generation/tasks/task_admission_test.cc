// Narrow task changes on a real SQLite file and on the PostgreSQL test server: the
// settlement of a submission, execution notices, cancel, delete and attempt summaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/store_test_support.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::GenerationTaskModel;
using repository::generationstore::testing::Task;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs against each engine with a store built straight on the repository. The terminal listener
// writes into terminal_, so a test can check that a notice came, and just as well that none did.
class TaskAdmissionTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::generationstore::GenerationTaskRepository>(db_);
    store_ = std::make_unique<Service>(repo_);
    store_->SetTaskTerminalListener([this](const auto& t) { terminal_.push_back(t.id); });
  }

  // The id has to start with the task's own prefix: ExecutionID reads any other value back as an
  // empty string.
  static std::string Execution(const std::string& id) { return ExecutionPrefix(id) + "run-1"; }

  // A stored task carrying its execution and one ordinary param.
  void PutRunning(const std::string& id, const std::string& status,
                  const std::string& params = R"({"keep":1})") {
    GenerationTaskModel row = Task(id, "", status);
    // The execution goes into the row's own column, while ExecutionID looks in the params of the
    // loaded record. Tests check both places.
    row.execution_id = Execution(id);
    row.params_json = params;
    // A marker text: where a test still finds "before", the call left the message alone.
    row.message = "before";
    Put(row);
  }

  std::shared_ptr<repository::generationstore::GenerationTaskRepository> repo_;
  std::unique_ptr<Service> store_;
  std::vector<std::string> terminal_;
};

// The two flags decide separate things. In every row not_submitted drops the execution id and its
// absence keeps it, whatever the status. A completed task keeps its status and message, and one
// already cancelled gets new text but no second terminal notice.
TEST_P(TaskAdmissionTest, SettlementFollowsItsTable) {
  struct Case {
    std::string name;
    std::string stored_status;
    bool not_submitted;
    bool cancelled;
    std::string status, message, error, code;
    // Whether the id is still there after the call, in the returned params as well as in the
    // stored column.
    bool keeps_execution;
    // True only where this call itself moves the task into a terminal status, so the listener must
    // hear of it once.
    bool terminal;
  };
  // For example, a queued task with not_submitted set fails with code plugin_not_submitted and
  // loses its execution. The same task without the flag also fails, but with an empty code and its
  // execution kept, since the run may exist and has to be looked up.
  const std::vector<Case> cases = {
      {"not submitted", "queued", true, false, "failed", "生成请求失败。",
       "插件任务未入队，请检查账号和参数后重试", "plugin_not_submitted", false, true},
      {"uncertain", "queued", false, false, "failed", "生成请求失败。",
       "插件任务未能确认入队，请核对执行状态后重试", "", true, true},
      {"not submitted, cancelled", "running", true, true, "cancelled",
       "已取消本地任务，尚未提交到供应商。", "", "plugin_not_submitted", false, true},
      {"uncertain, cancelled", "submitting", false, true, "cancelled",
       "已取消本地任务，正在等待入队操作结束。", "", "", true, true},
      {"not submitted, already cancelled", "cancelled", true, false, "cancelled",
       "已取消本地任务，尚未提交到供应商。", "", "plugin_not_submitted", false, false},
      {"not submitted, completed", "completed", true, false, "completed", "before", "", "", false,
       false},
      {"uncertain, completed", "completed", false, false, "completed", "before", "", "", true,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all the cases, so ids left by the previous case would spoil the
    // comparison at the end of the loop.
    terminal_.clear();
    // A fresh id, t1 to t7, keeps the cases from meeting each other's rows in the shared database.
    const std::string id = "t" + std::to_string(++n);
    PutRunning(id, c.stored_status);
    auto settled =
        store_->SettlePluginAdmission(ctx_, id, Execution(id), c.not_submitted, c.cancelled);
    PLUVO_ASSERT_OK(settled);
    EXPECT_EQ(settled->status, c.status);
    EXPECT_EQ(settled->message, c.message);
    EXPECT_EQ(settled->error, c.error);
    EXPECT_EQ(settled->error_code, c.code);
    EXPECT_EQ(ExecutionID(*settled), c.keeps_execution ? Execution(id) : "");
    // Other params survive the re-encoding.
    EXPECT_EQ(settled->params.at("keep").get().dump(), "1");
    // Read back from the database, so a settlement that only changed the returned record would
    // fail here.
    const GenerationTaskModel stored = Stored(id);
    EXPECT_EQ(stored.execution_id, c.keeps_execution ? Execution(id) : "");
    EXPECT_EQ(stored.status, c.status);
    // Comparing the whole list also catches a notice sent twice.
    EXPECT_EQ(terminal_, c.terminal ? std::vector<std::string>{id} : std::vector<std::string>{});
  }
}

// Each case breaks one condition of a settlement: no plugin result stored yet, the same execution,
// an existing row. All three give the same error, so a caller can't tell from it which condition
// failed.
TEST_P(TaskAdmissionTest, SettlementRefusesATaskThatMovedOn) {
  // The execution matches here, so the stored plugin result alone must cause the refusal.
  PutRunning("checkpoint", "running", R"({"_quorvel_plugin_result":{"version":1},"keep":1})");
  PutRunning("other", "queued");
  struct Case {
    std::string name, id, execution;
  };
  for (const Case& c : std::vector<Case>{
           {"result checkpoint", "checkpoint", Execution("checkpoint")},
           {"another execution", "other", ExecutionPrefix("other") + "run-2"},
           {"no row", "missing", Execution("missing")},
       }) {
    SCOPED_TRACE(c.name);
    // With these flags an accepted settlement would turn the task to failed and drop its
    // execution, so the unchanged rows below show that a refusal writes nothing.
    auto settled = store_->SettlePluginAdmission(ctx_, c.id, c.execution, true, false);
    ASSERT_FALSE(settled.ok());
    EXPECT_TRUE(Is(settled.error(), ErrTaskChangedDuringPreparation()))
        << settled.error().Message();
  }
  const GenerationTaskModel kept = Stored("checkpoint");
  EXPECT_EQ(kept.status, "running");
  EXPECT_EQ(kept.execution_id, Execution("checkpoint"));
  EXPECT_EQ(Stored("other").status, "queued");
  EXPECT_THAT(terminal_, IsEmpty());
}

// A notice is accepted only while the task still carries the execution named in the notice's
// params, which keeps a late message of an earlier run from overwriting the current one.
TEST_P(TaskAdmissionTest, NoticesBelongToTheirExecution) {
  PutRunning("t1", "running");
  GenerationTaskRecord notice;
  notice.id = "t1";
  notice.provider_task_id = "remote-7";
  notice.message = "rendering";
  notice.params[std::string(kPluginExecutionParam)] =
      json::Value(nlohmann::ordered_json(Execution("t1")));
  auto updated = store_->UpdateExecutionNotice(ctx_, notice);
  PLUVO_ASSERT_OK(updated);
  EXPECT_EQ(updated->provider_task_id, "remote-7");
  EXPECT_EQ(updated->message, "rendering");

  notice.message = "late";
  // run-0 has the same task prefix as the stored run-1, so comparing prefixes would let it
  // through. The whole id has to match.
  notice.params[std::string(kPluginExecutionParam)] =
      json::Value(nlohmann::ordered_json(ExecutionPrefix("t1") + "run-0"));
  auto stale = store_->UpdateExecutionNotice(ctx_, notice);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), ErrTaskChangedDuringPreparation()));
  // The stored message is still that of the accepted notice, not "late".
  EXPECT_EQ(Stored("t1").message, "rendering");
}

TEST_P(TaskAdmissionTest, CancelOnlyChangesActiveTasks) {
  PutRunning("queued", "queued");
  PutRunning("done", "completed");

  // The padded id still finds the row, as Cancel trims it first.
  auto cancelled = store_->Cancel(" queued ");
  PLUVO_ASSERT_OK(cancelled);
  EXPECT_TRUE(cancelled->second);
  EXPECT_EQ(cancelled->first.status, "cancelled");
  EXPECT_EQ(cancelled->first.message, "生成已取消。");
  EXPECT_EQ(Stored("queued").status, "cancelled");

  auto done = store_->Cancel("done");
  PLUVO_ASSERT_OK(done);
  // The flag says that the task was found, not that it changed: a completed task gives true and
  // comes back as it was.
  EXPECT_TRUE(done->second);
  EXPECT_EQ(done->first.status, "completed");
  EXPECT_EQ(done->first.message, "before");

  // An unknown id and a blank one are both a plain "not found" and no error.
  for (const char* id : {"missing", "  "}) {
    SCOPED_TRACE(id);
    auto none = store_->Cancel(id);
    PLUVO_ASSERT_OK(none);
    EXPECT_FALSE(none->second);
  }
}

// Delete has three outcomes: an error for an active task, true when a row was removed, and false
// when there was none.
TEST_P(TaskAdmissionTest, DeleteRemovesOnlyTerminalTasks) {
  PutRunning("running", "running");
  PutRunning("failed", "failed");
  auto active = store_->Delete("running");
  ASSERT_FALSE(active.ok());
  EXPECT_TRUE(Is(active.error(), ErrTaskStillActive()));
  EXPECT_EQ(active.error().Message(), "generation task is still active");
  // The refusal must leave the row in place with its status.
  EXPECT_EQ(Stored("running").status, "running");

  EXPECT_THAT(store_->Delete("failed"), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(repo_->GenerationTaskExists(ctx_, "failed"), testsupport::IsOkAndHolds(false));
  EXPECT_THAT(store_->Delete("missing"), testsupport::IsOkAndHolds(false));
}

TEST_P(TaskAdmissionTest, AttemptSummaryCountsRetries) {
  PutRunning("t1", "running");
  PutRunning("quiet", "running");
  // The padded action must be stored as "queue". Trimming matters because retries are counted by
  // exact comparison with "retry".
  PLUVO_ASSERT_OK(store_->RecordAttempt("t1", " queue ", "queued", "", Error()));
  PLUVO_ASSERT_OK(store_->RecordAttempt("t1", "retry", "queued", " again ", Error("busy")));
  PLUVO_ASSERT_OK(store_->RecordAttempt("t1", "retry", "queued", "", Error()));
  // A blank task id succeeds but stores nothing, which the listing at the end of this test
  // confirms.
  PLUVO_ASSERT_OK(store_->RecordAttempt("  ", "retry", "queued", "", Error()));

  auto task = store_->Get("t1");
  PLUVO_ASSERT_OK(task);
  ASSERT_TRUE(task->second);
  // Of the three stored attempts two are retries. The first, "queue", doesn't count.
  EXPECT_EQ(task->first.retry_count, 2);
  ASSERT_EQ(task->first.attempts.size(), 3u);
  EXPECT_FALSE(task->first.last_attempt_at.empty());
  std::vector<std::string> actions;
  for (const auto& a : task->first.attempts) actions.push_back(a.action);
  EXPECT_THAT(actions, ::testing::UnorderedElementsAre("queue", "retry", "retry"));
  bool saw_error = false;
  for (const auto& a : task->first.attempts) {
    // Stays false if the error was lost, and also if its message was stored with the blanks around
    // it.
    if (a.error == "busy") saw_error = a.message == "again";
  }
  EXPECT_TRUE(saw_error);

  auto quiet = store_->Get("quiet");
  PLUVO_ASSERT_OK(quiet);
  EXPECT_THAT(quiet->first.attempts, IsEmpty());
  EXPECT_EQ(quiet->first.retry_count, 0);
  // With no attempts there is no latest time, and the summary gives an empty string instead of a
  // zero date.
  EXPECT_EQ(quiet->first.last_attempt_at, "");
  EXPECT_THAT(repo_->ListAllGenerationTaskAttempts(ctx_, ""), testsupport::IsOkAndHolds(IsEmpty()));
}

TEST_P(TaskAdmissionTest, RecordErrorStoresASafeText) {
  PutRunning("t1", "running");
  // Error() means no error and stores an empty text.
  PLUVO_ASSERT_OK(store_->RecordError("t1", Error()));
  EXPECT_EQ(Stored("t1").error, "");
  PLUVO_ASSERT_OK(store_->RecordError("t1", Error("  upstream refused  ")));
  EXPECT_EQ(Stored("t1").error, "upstream refused");
  // Unlike Error(), this is an error whose text is blank once trimmed, so the general failure
  // message takes its place.
  PLUVO_ASSERT_OK(store_->RecordError("t1", Error(" ")));
  EXPECT_EQ(Stored("t1").error, "生成请求失败。");
}

class CancelDuringWriteTest : public testing::StoreDatabaseTest {};

// The write releases the store lock while it copies its assets into the project; a cancel
// that comes in then wins, and the write that began before it stores nothing.
TEST_P(CancelDuringWriteTest, AWriteThatBeganBeforeTheCancelSkips) {
  PLUVO_ASSERT_OK(store_->Upsert(NewTask("t1", "queued")));
  GenerationTaskRecord finished = Completed("t1", "image", 1);
  std::optional<Result<std::pair<GenerationTaskRecord, bool>>> cancelled;
  // The hook runs in the middle of the write, which makes the overlap repeatable without threads.
  // It may be called again, so only the first call cancels.
  media_->OnEnsure([&](const std::string&, const std::string&) {
    if (!cancelled) cancelled = store_->Cancel("t1");
    // Success is returned so that the skip below can only come from the cancel and not from a
    // failed copy.
    return Error();
  });
  // A write that lost to the cancel reports false and no error.
  EXPECT_THAT(store_->UpsertContext(ctx_, finished), testsupport::IsOkAndHolds(false));
  ASSERT_TRUE(cancelled.has_value());
  PLUVO_ASSERT_OK(*cancelled);
  EXPECT_EQ((*cancelled)->first.status, "cancelled");
  EXPECT_EQ(Read("t1").status, "cancelled");
  EXPECT_THAT(Read("t1").assets, IsEmpty());
}

// Adds a project with an in-memory catalog to the same store, so that deletes also have catalog
// links to remove.
class CatalogDeleteTest : public TaskAdmissionTest {
 protected:
  void SetUp() override {
    TaskAdmissionTest::SetUp();
    // When the base SetUp stopped early, store_ was never made and can't be used below.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("c1", repository::projects::kStorageModeLegacyFiles);
    catalog_ = std::make_shared<testing::MemoryCatalog>(domain::CatalogScope{"project", "c1"});
    store_->SetCatalogServices(testing::ResolverFor({{"c1", catalog_}}),
                               std::make_shared<testing::MemoryMedia>());
  }

  // A failed task of c1 with one output link in the catalog.
  void PutWithOutput(const std::string& id) {
    // The row is put directly into the database, past the store, so its output link has to be
    // written by hand as well.
    Put(Task(id, "c1", "failed"));
    domain::CatalogLink link;
    link.schema_version = 1;
    link.revision = 1;
    link.scope = catalog_->Scope();
    link.kind = std::string(domain::kLinkGenerationOutput);
    link.owner_id = id;
    link.asset_id = id + "-asset";
    link.id = domain::CatalogUseID(link.scope.kind, link.scope.id, link.kind, id, 0);
    PLUVO_ASSERT_OK(catalog_->WriteLinks(ctx_, "seed", {link}));
  }

  std::shared_ptr<testing::MemoryCatalog> catalog_;
};

TEST_P(CatalogDeleteTest, TheCatalogLetsGoOfTheTaskBeforeItsRowGoes) {
  PutWithOutput("t1");
  EXPECT_THAT(store_->Delete("t1"), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(catalog_->Live(domain::kLinkGenerationOutput, "t1"), IsEmpty());
  std::vector<std::string> operations = catalog_->Operations();
  // The seed write of PutWithOutput is the first operation and the delete adds two. The loop
  // therefore starts at 1.
  ASSERT_EQ(operations.size(), 3u);
  for (size_t i = 1; i < operations.size(); ++i) {
    EXPECT_EQ(operations[i].rfind("task-remove-", 0), 0u) << operations[i];
  }
  EXPECT_THAT(repo_->GenerationTaskExists(ctx_, "t1"), testsupport::IsOkAndHolds(false));

  // A read-only catalog refuses: the row stays.
  PutWithOutput("t2");
  const Error read_only("素材库当前为只读");
  // Set only after the seeding, which needs the catalog to accept writes.
  catalog_->FailWrites(read_only);
  auto refused = store_->Delete("t2");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), read_only));
  // The row outlives the refused catalog write, so the delete can be tried again later.
  EXPECT_THAT(repo_->GenerationTaskExists(ctx_, "t2"), testsupport::IsOkAndHolds(true));
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskAdmissionTest, kEngines, EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, CatalogDeleteTest, kEngines, EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, CancelDuringWriteTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
