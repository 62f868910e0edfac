/*
 * Exercises a generation coordinator's Submit against a fake runtime and a real task store,
 * comparing the answer, the stored row and what the runtime recorded. Taken together, the tests
 * fix one order: the operation opener runs first, then admission, then the row write, then the
 * runtime's submit. Failures before the row is written come back as errors, while a runtime
 * failure after it is settled on the row. One fixture supplies new submissions, retries and
 * planted execution states; a second builds on it with a credential store and an opener that
 * stores a token for each operation, to check when that token is removed or kept.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/platform/secretbox/secret_box.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/settings/api_key_store.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/credentials/sealed_key_store.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"
#include "services/server/internal/service/generation/results/checkpoint.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The id and kind match those in CatMessage and CatRequest, so the three arguments describe one
// submission and async is the sole variable.
generationengine::ModelRoute SubmitRoute(bool async) {
  generationengine::ModelRoute route;
  route.id = "route";
  route.family_id = "family";
  route.kind = "image";
  route.provider = "provider";
  route.model = "model";
  route.async = async;
  return route;
}

// Submit takes the message and the engine request separately, so these values have to stay in step
// with CatRequest.
dg::GenerationMessageRequest CatMessage() {
  dg::GenerationMessageRequest message;
  message.kind = "image";
  message.route_id = "route";
  message.prompt = "a cat";
  return message;
}

generationengine::Request CatRequest() {
  return {.kind = "image", .route_id = "route", .prompt = "a cat"};
}

// Records what submission tells the notification service, in order.
class RecordingNotifications : public SubmissionNotifications {
 public:
  // With no target the middle part is empty, so the entry has two spaces: "track  t1". With kind
  // "section" it reads "track section t1".
  Error TrackTaskTarget(const std::optional<dg::GenerationNotificationTarget>& target,
                        const GenerationTaskRecord& task) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("track " + (target ? target->kind : "") + " " + task.id);
    return Error();
  }
  // The status is part of the entry, so a test can tell which state of the task was reported, not
  // just that a sync took place.
  void SyncTask(const GenerationTaskRecord& task) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("sync " + task.id + " " + task.status);
  }
  void AnnounceTaskTerminal(const GenerationTaskRecord& task) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("terminal " + task.id);
  }
  std::shared_ptr<SubmissionNotifications> ForAccount(std::string_view) const override {
    return nullptr;
  }
  // Guards calls while the callbacks append to it; the test reads the log directly once Submit has
  // returned.
  std::mutex mu;
  std::vector<std::string> calls;
};

class SubmissionTest : public testing::CoordinatorDatabaseTest {
 protected:
  // The empty id asks for a new task; Retry passes an existing id and otherwise sends the same
  // arguments.
  Result<dg::GenerationMessageResponse> SubmitNew(bool async = true) {
    return coordinator_->Submit(ctx_, "", CatMessage(), SubmitRoute(async), CatRequest());
  }
  Result<dg::GenerationMessageResponse> Retry(const std::string& id, bool async = true) {
    return coordinator_->Submit(ctx_, id, CatMessage(), SubmitRoute(async), CatRequest());
  }
  // Indexing creates the execution when it is absent, so a test can plant a state for an id the
  // fake runtime was never given. Callers that want "no record" must therefore not call this at
  // all.
  void SetExecution(const std::string& execution_id, const std::string& status, bool slot_held) {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->executions[execution_id].status = status;
    runtime_->executions[execution_id].slot_held = slot_held;
  }
  size_t Submissions() {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    return runtime_->submitted.size();
  }
};

// The hook runs from inside the runtime's submit and lists the store at that moment. Finding the
// row there, with the same execution id, is what proves the write came first; checking after
// Submit returned would not show the order.
TEST_P(SubmissionTest, TheQueuedRowWithItsExecutionIdIsWrittenBeforeTheRuntimeSeesIt) {
  std::vector<GenerationTaskRecord> seen;
  // A failed ASSERT inside the lambda leaves the lambda and not the test, so the size check on
  // seen further down is needed to stop the test when no row was captured.
  runtime_->on_submit = [&](const Context& ctx, const std::string& execution_id) {
    auto listed = store_->List();
    PLUVO_ASSERT_OK(listed);
    for (const GenerationTaskRecord& task : *listed) {
      if (tasks::ExecutionID(task) == execution_id) seen.push_back(task);
    }
    // The context handed to the runtime carries the execution id too, and it must agree with the
    // id passed as an argument.
    auto identity = domain::AccountGenerationExecutionFrom(ctx);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->execution_id, execution_id);
  };
  generationengine::Request request = CatRequest();
  // Sets one option so that the later check for empty options has something to catch; with none
  // set it would pass trivially.
  request.options["_quorvel_asset_title"] = json::Value(nlohmann::ordered_json("Hero"));
  auto answer = coordinator_->Submit(ctx_, "", CatMessage(), SubmitRoute(true), request);
  PLUVO_ASSERT_OK(answer);

  // Zero would mean the row was not yet written when the runtime was called, and two would mean
  // that rows share an execution id.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, answer->id);
  EXPECT_EQ(seen[0].status, "queued");
  EXPECT_EQ(seen[0].params.at("_quorvel_plugin_async").get(), true);
  // rfind with position 0 can match just at the start, so a result of 0 means "starts with". The
  // id must begin with the prefix for this task followed by "run-".
  EXPECT_EQ(tasks::ExecutionID(seen[0]).rfind(tasks::ExecutionPrefix(answer->id) + "run-", 0), 0u);
  EXPECT_EQ(answer->status, "queued");
  EXPECT_EQ(answer->role, "assistant");
  ASSERT_EQ(runtime_->requests.size(), 1u);
  EXPECT_TRUE(runtime_->requests[0].options.empty()) << "options never reach the runtime";
  EXPECT_EQ(runtime_->admitted, std::vector<std::string>{"route"});
  EXPECT_EQ(runtime_->releases.load(), 1) << "the admission is given back";
  auto attempts = store_->ListAttempts(answer->id, 8);
  PLUVO_ASSERT_OK(attempts);
  ASSERT_EQ(attempts->size(), 1u);
  EXPECT_EQ((*attempts)[0].action, "queue");
  // Both maps track submissions in progress, so an entry left here after Submit has returned would
  // be a leak.
  EXPECT_TRUE(coordinator_->state().admissions.empty());
  EXPECT_TRUE(coordinator_->state().conversation_preparations.empty());
}

// The same submit error has two outcomes, depending on whether the runtime still holds the
// execution. If it holds nothing, the task fails and drops its execution id; if it holds the work,
// the task stays queued and keeps the id, because that id is the link to work that may be running.
TEST_P(SubmissionTest, AFailedRuntimeSubmitIsSettledOnTheTaskNotReturned) {
  struct Case {
    const char* name;
    bool held;
    std::string status, error_code;
    bool keeps_execution;
  } cases[] = {
      {"nothing held", false, "failed", "plugin_not_submitted", false},
      {"the runtime holds it", true, "queued", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope releases the mutex before SubmitNew enters the fake runtime; std::mutex
      // cannot be locked twice by one thread.
      std::lock_guard<std::mutex> lock(runtime_->mu);
      runtime_->submit_err = Errorf("plugin process exited");
      runtime_->keep_on_failure = c.held;
    }
    auto answer = SubmitNew();
    PLUVO_ASSERT_OK(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->error_code, c.error_code);
    GenerationTaskRecord stored = Stored(answer->id);
    EXPECT_EQ(stored.status, c.status);
    EXPECT_EQ(stored.error_code, c.error_code);
    EXPECT_EQ(!tasks::ExecutionID(stored).empty(), c.keeps_execution);
  }
}

// The status is "unknown" for both retries and just slot_held changes, so the held slot is what
// decides between refusal and a new run.
TEST_P(SubmissionTest, AnUncertainExecutionHoldingItsSlotIsNeverSubmittedAgain) {
  auto first = SubmitNew();
  PLUVO_ASSERT_OK(first);
  GenerationTaskRecord before = Stored(first->id);
  const std::string execution_id = tasks::ExecutionID(before);
  SetExecution(execution_id, "unknown", true);

  auto refused = Retry(first->id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "原执行尚未确认结束，请继续查询；不确定提交需先确认远端已结束");
  EXPECT_EQ(dg::ErrorKindOf(refused.error()), "conflict");
  EXPECT_EQ(Submissions(), 1u);
  // A refusal must leave the old execution id on the row, or the work that may still be running
  // could no longer be queried.
  EXPECT_EQ(tasks::ExecutionID(Stored(first->id)), execution_id);

  SetExecution(execution_id, "unknown", false);  // the user confirmed the remote end
  auto retried = Retry(first->id);
  PLUVO_ASSERT_OK(retried);
  EXPECT_EQ(retried->id, first->id);
  GenerationTaskRecord after = Stored(first->id);
  // An unchanged creation time together with the same id shows that a retry reuses the task's row;
  // the execution id is what changes.
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_NE(tasks::ExecutionID(after), execution_id);
  EXPECT_EQ(tasks::ExecutionID(after).rfind(tasks::ExecutionPrefix(first->id), 0), 0u);
  EXPECT_EQ(Submissions(), 2u);
  auto attempts = store_->ListAttempts(first->id, 8);
  PLUVO_ASSERT_OK(attempts);
  ASSERT_EQ(attempts->size(), 2u);
  // Of the two attempts the retry is at index 0, so the list comes back newest first.
  EXPECT_EQ((*attempts)[0].action, "retry");
}

// Each case stores an old task in a different state of doubt and expects its own message. All but
// the missing task are conflicts, and none may reach the runtime.
TEST_P(SubmissionTest, RetriesAreRefusedWhileTheOldTaskMayStillRun) {
  struct Case {
    const char* name;
    bool async;
    bool with_execution;
    std::string execution_status;  // "" : the runtime has no record
    std::string message;
    std::string kind;
  } cases[] = {
      {"missing task", true, true, "", "原任务不存在", "not_found"},
      {"execution running", true, true, "running",
       "原执行尚未确认结束，请继续查询；不确定提交需先确认远端已结束", "conflict"},
      {"execution unreadable", true, true, "", "执行记录无法读取，请先核对远端任务，不要重复生成",
       "conflict"},
      {"active, no receipt", true, false, "", "旧任务没有插件恢复回执，请先在供应商处核对原任务",
       "conflict"},
      {"synchronous, active", false, true, "", "原任务仍在执行或保存，请继续查询", "conflict"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "old-" + std::to_string(++n);
    // The missing-task case is recognised by its expected message and gets no row, so the retry
    // names an id the store does not have.
    if (c.message != "原任务不存在") {
      GenerationTaskRecord old = Running(id);
      // Clearing params removes the execution id from the row, which leaves an active task that
      // cannot be traced to any execution.
      if (!c.with_execution) old.params.clear();
      PLUVO_ASSERT_OK(store_->Upsert(old));
      // An empty status must skip SetExecution, since calling it would create the record. For
      // "old-3" the row names an execution the runtime does not know, which gives the unreadable
      // message.
      if (!c.execution_status.empty())
        SetExecution(tasks::ExecutionID(old), c.execution_status, true);
    }
    // "old-3" and "old-5" have the same kind of row and no runtime record; they differ in c.async
    // alone, and that selects between the unreadable message and the still-running one.
    auto refused = Retry(id, c.async);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), c.message);
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), c.kind);
  }
  EXPECT_EQ(Submissions(), 0u);
}

// The row carries a checkpoint of a completed response under its own execution id, so the work is
// done and just the saving remains. The retry is answered with that task and starts no second run.
TEST_P(SubmissionTest, ARetryWhileTheResultIsBeingSavedAnswersWithTheSavingTask) {
  GenerationTaskRecord old = Running("t1");
  // An asset still to be saved, with no media library to save it into: the saving stays.
  auto checkpoint = results::CheckpointValue(
      {.version = 1,
       .execution_id = tasks::ExecutionID(old),
       .response = {.id = "r1",
                    .status = "completed",
                    .model = "model",
                    .assets = {{.kind = "image", .url = "https://cdn.example/a.png"}}}});
  PLUVO_ASSERT_OK(checkpoint);
  old.params["_quorvel_plugin_result"] = *checkpoint;
  old.message = "saving";
  PLUVO_ASSERT_OK(store_->Upsert(old));
  auto answer = Retry("t1");
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->id, "t1");
  EXPECT_EQ(answer->message, "saving");
  EXPECT_EQ(Submissions(), 0u);
  EXPECT_EQ(tasks::ExecutionID(Stored("t1")), tasks::ExecutionID(old));
}

TEST_P(SubmissionTest, ATaskCancelledDuringAdmissionGetsTheNoticeAndItsExecutionIsCancelled) {
  // Cancels from inside the runtime's submit, when the row is already stored but the submission
  // has not finished. Matching on the execution id finds the row because it was written first.
  runtime_->on_submit = [&](const Context&, const std::string& execution_id) {
    auto listed = store_->List();
    PLUVO_ASSERT_OK(listed);
    for (const GenerationTaskRecord& task : *listed) {
      if (tasks::ExecutionID(task) == execution_id) {
        PLUVO_EXPECT_OK(store_->Cancel(task.id));
      }
    }
  };
  auto answer = SubmitNew();
  PLUVO_ASSERT_OK(answer);
  GenerationTaskRecord stored = Stored(answer->id);
  EXPECT_EQ(stored.status, "cancelled");
  EXPECT_EQ(stored.message, "已取消本地任务，但提交结果不确定；请核实远端任务后确认结束。");
  EXPECT_EQ(stored.error_code, "plugin_submission_unknown");
  // The answer reflects the cancelled row rather than the queued state the submission started
  // with.
  EXPECT_EQ(answer->status, "cancelled");
  // Cancelling the row does not stop work the runtime has just received, so the coordinator must
  // also cancel the execution by its id.
  EXPECT_EQ(runtime_->cancelled, std::vector<std::string>{tasks::ExecutionID(stored)});
}

// A free slot means nothing is left remotely. With the slot held, a provider id or a "pending"
// cancellation gives the message about further checking; with neither, the result is uncertain and
// gets an error code.
TEST(CancellationNoticeTest, TheMessageSaysWhetherTheProviderMayStillHoldTheWork) {
  struct Case {
    const char* name;
    bool slot_held;
    std::string provider_task_id, remote_cancellation, message, code;
  } cases[] = {
      {"no slot", false, "", "", "已取消本地任务，远端已结束或尚未提交。", ""},
      {"provider id", true, "p-1", "",
       "已取消本地任务；供应商未确认远端取消，将继续检查远端是否结束。", ""},
      {"pending", true, "", "pending",
       "已取消本地任务；供应商未确认远端取消，将继续检查远端是否结束。", ""},
      {"uncertain", true, "", "unknown",
       "已取消本地任务，但提交结果不确定；请核实远端任务后确认结束。", "plugin_submission_unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    generationengine::tasks::Task execution;
    execution.slot_held = c.slot_held;
    execution.ref.provider_task_id = c.provider_task_id;
    execution.remote_cancellation = c.remote_cancellation;
    GenerationTaskRecord task;
    // Seeds an old code to show that the notice replaces it, even with an empty one: three of the
    // four cases expect "stale" to be cleared.
    task.error_code = "stale";
    GenerationTaskRecord out = WithCancellationNotice(task, execution);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.error_code, c.code);
    // The task starts without a provider id, so a value of "p-1" here can only have been copied
    // from the execution.
    EXPECT_EQ(out.provider_task_id, c.provider_task_id);
  }
}

TEST_P(SubmissionTest, RefusalsBeforeTheFirstWriteLeaveNoRow) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeRuntime&, generationengine::Request&)> arrange;
    std::string message, kind;
  } cases[] = {
      {"admission refused",
       [](testing::FakeRuntime& runtime, generationengine::Request&) {
         std::lock_guard<std::mutex> lock(runtime.mu);
         runtime.admit_err = Errorf("generation route unavailable");
       },
       "generation route unavailable", "unavailable"},
      {"inline reference without a library",
       [](testing::FakeRuntime& runtime, generationengine::Request& request) {
         std::lock_guard<std::mutex> lock(runtime.mu);
         // Lifts the refusal set by the previous case; the runtime is shared across the table, and
         // a standing admission error could hide the library error expected here.
         runtime.admit_err = Error();
         request.reference_urls = {"data:image/png;base64,iVBORw0KGgo="};
       },
       "素材库不可用，无法保存参考素材", "invalid_input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    generationengine::Request request = CatRequest();
    c.arrange(*runtime_, request);
    auto refused = coordinator_->Submit(ctx_, "", CatMessage(), SubmitRoute(true), request);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), c.message);
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), c.kind);
    auto listed = store_->List();
    PLUVO_ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
  }
  // Comes last because the fixture's coordinator refuses submissions once closed, which would
  // spoil the cases above.
  PLUVO_ASSERT_OK(coordinator_->Close(ctx_));
  auto closed = SubmitNew();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "生成服务正在关闭");
  EXPECT_EQ(dg::ErrorKindOf(closed.error()), "unavailable");
}

TEST_P(SubmissionTest, TheNotificationTargetIsTrackedBeforeTheFirstSync) {
  auto notifications = std::make_shared<RecordingNotifications>();
  // Builds a separate coordinator so that the recorder can be passed in, sharing the fixture's
  // store and runtime. Install has to come before Submit to hand it the runtime.
  GenerationCoordinator coordinator({.store = store_, .notifications = notifications});
  coordinator.Install(runtime_, Error());
  dg::GenerationMessageRequest message = CatMessage();
  message.notification_target = dg::GenerationNotificationTarget{.kind = "section"};
  auto answer = coordinator.Submit(ctx_, "", message, SubmitRoute(true), CatRequest());
  PLUVO_ASSERT_OK(answer);
  // Comparing the whole log checks the order and also that nothing else was reported, such as a
  // terminal notice.
  EXPECT_EQ(notifications->calls, (std::vector<std::string>{"track section " + answer->id,
                                                            "sync " + answer->id + " queued"}));
  PLUVO_EXPECT_OK(coordinator.Close(ctx_));
}

TEST_P(SubmissionTest, TheOperationIsOpenedBeforeItsTaskIsWrittenAndARefusalWritesNothing) {
  // A snapshot taken inside the opener. rows_then is the number of task rows at that moment, with
  // 99 standing for a failed listing so that it cannot pass for the expected 0.
  struct Opened {
    std::string operation, project, model, execution_in_ctx;
    size_t rows_then = 0;
  };
  std::vector<Opened> opened;
  // The opener captures this by reference. While it is empty the opener succeeds; assigning an
  // error later makes the following calls fail without installing a new opener.
  Error refusal;
  coordinator_->SetOperationOpener([&](const Context& ctx, std::string_view operation_id,
                                       std::string_view project_id,
                                       const generationengine::ModelRoute& route,
                                       const generationengine::Request& request)
                                       -> Result<GenerationCoordinator::OperationDiscard> {
    EXPECT_EQ(request.prompt, "a cat");
    auto listed = store_->List();
    auto execution = domain::AccountGenerationExecutionFrom(ctx);
    opened.push_back({std::string(operation_id), std::string(project_id), route.model,
                      execution ? execution->execution_id : "", listed.ok() ? listed->size() : 99});
    if (refusal) return refusal;
    // An empty discard, as this opener creates nothing that would need undoing.
    return GenerationCoordinator::OperationDiscard();
  });

  auto answer = SubmitNew();
  PLUVO_ASSERT_OK(answer);
  ASSERT_EQ(opened.size(), 1u);
  const std::string execution_id = tasks::ExecutionID(Stored(answer->id));
  // The operation id is the execution id itself, so the row leads back to the operation opened for
  // it.
  EXPECT_EQ(opened[0].operation, execution_id);
  EXPECT_EQ(opened[0].execution_in_ctx, execution_id) << "the provider's calls see the same id";
  EXPECT_EQ(opened[0].project, "");
  EXPECT_EQ(opened[0].model, "model");
  EXPECT_EQ(opened[0].rows_then, 0u);
  EXPECT_EQ(Submissions(), 1u);

  // A lease that cannot be opened ends the submission with its own error: no row, nothing
  // admitted or sent.
  refusal = Error("Web 生成授权暂不可用（HTTP 503）");
  for (bool async : {true, false}) {
    SCOPED_TRACE(async ? "async" : "sync");
    auto refused = SubmitNew(async);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "Web 生成授权暂不可用（HTTP 503）");
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), dg::kErrorKindUnavailable);
  }
  auto listed = store_->List();
  PLUVO_ASSERT_OK(listed);
  // The one row, submission and admission are those of the first, successful submit; the two
  // refused ones add nothing.
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(Submissions(), 1u);
  EXPECT_EQ(runtime_->admitted.size(), 1u);
  EXPECT_TRUE(coordinator_->state().admissions.empty());
  EXPECT_TRUE(coordinator_->state().sync_runs.empty());

  // A retry of the ended task whose lease is refused leaves the old row as it was.
  const GenerationTaskRecord before = Stored(answer->id);
  // An ended execution with a free slot lets the retry past the checks on the old run, so it gets
  // as far as the opener and fails there.
  SetExecution(execution_id, "failed", false);
  auto retried = Retry(answer->id);
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().Message(), "Web 生成授权暂不可用（HTTP 503）");
  const GenerationTaskRecord after = Stored(answer->id);
  EXPECT_EQ(tasks::ExecutionID(after), execution_id);
  EXPECT_EQ(after.status, before.status);
  // Equal update times show the row was not rewritten, which an equal status alone would not
  // prove.
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(Submissions(), 1u);
  auto attempts = store_->ListAttempts(answer->id, 8);
  PLUVO_ASSERT_OK(attempts);
  EXPECT_EQ(attempts->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SubmissionTest, kEngines, EngineName);

// Operations opened as the web target opens them: a lease per operation, holding its token,
// in the application's credential store (the sealed key store of the settings database;
// PostgreSQL keeps both databases in one).
class OperationLeaseTest : public SubmissionTest {
 protected:
  void SetUp() override {
    SubmissionTest::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function, so control comes back
    // here and must stop before using a database that may not be open.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_db_ = db_;
    // SQLite keeps the settings in a file of their own, which needs its schema created here;
    // otherwise settings_db_ stays the same handle as db_.
    if (GetParam() == repository::projects::testing::TestEngine::kSQLite) {
      auto opened = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
      PLUVO_ASSERT_OK(opened);
      settings_db_ = *opened;
      PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *settings_db_));
    }
    auto box =
        platform::secretbox::SecretBox::FromKey(std::string(platform::secretbox::kKeySize, 'k'));
    PLUVO_ASSERT_OK(box);
    credentials_ = std::make_shared<credentials::Service>(
        std::make_shared<credentials::SealedKeyStore>(
            std::make_shared<repository::settings::APIKeyStore>(settings_db_, *box)),
        nullptr);
    coordinator_->SetOperationOpener(
        [this](
            const Context&, std::string_view operation_id, std::string_view,
            const generationengine::ModelRoute&,
            const generationengine::Request&) -> Result<GenerationCoordinator::OperationDiscard> {
          const std::string key = LeaseKey(operation_id);
          {
            std::lock_guard<std::mutex> lock(mu_);
            opened_.push_back(std::string(operation_id));
            // Runs with mu_ held, so a hook must not call Opened(), which locks the same
            // non-recursive mutex. It also runs before the token is stored, so whatever it sets
            // off is under way by the time the lease exists.
            if (on_open_) on_open_();
          }
          Error stored = credentials_->Set(key, R"({"token":"lease-token"})");
          PLUVO_EXPECT_OK(stored) << "a lease that was never stored proves nothing";
          PLUVO_TRY(stored);
          // The key is captured by value because the discard can run after the opener has
          // returned, when operation_id may no longer be valid.
          return GenerationCoordinator::OperationDiscard([this, key](const Context& ctx) {
            EXPECT_FALSE(ctx.Done()) << "the removal outlives the submission's context";
            return credentials_->Clear(key);
          });
        });
  }
  void TearDown() override {
    // Closes the handle just when it is separate; a shared one is left to the base class. It is
    // null when SetUp stopped early. The base TearDown comes after, as the settings file lies in
    // the base fixture's directory.
    if (settings_db_ && settings_db_ != db_) {
      PLUVO_EXPECT_OK(settings_db_->Close());
    }
    SubmissionTest::TearDown();
  }

  // The opener and the lookups both build the key here, so they cannot drift apart: "op1" becomes
  // "web-generation-op1".
  static std::string LeaseKey(std::string_view operation_id) {
    return "web-generation-" + std::string(operation_id);
  }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  // The lease as the credential store answers it, and whether its sealed row is still there.
  std::string Lease(const std::string& operation_id) {
    // A key that is not stored reads as success with an empty value, so a failed read returns "?"
    // to keep it from looking like a removed lease.
    auto stored = credentials_->Get(LeaseKey(operation_id));
    PLUVO_EXPECT_OK(stored);
    return stored.ok() ? stored->value : "?";
  }
  // Queries the table directly instead of asking the credential service, so a row that is hidden
  // but still present gets counted. A failed query gives -1, which matches neither expected count.
  int64_t SealedRows(const std::string& operation_id) {
    auto n = settings_db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM api_keys WHERE key_name = ?",
                                        LeaseKey(operation_id));
    PLUVO_EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }
  // Refuses every insert of a task row, as a store that cannot take it would.
  void RefuseTaskInserts() {
    const bool sqlite = GetParam() == repository::projects::testing::TestEngine::kSQLite;
    // SQLite can raise the error in the trigger body, while PostgreSQL needs the function to exist
    // before the trigger that calls it, so the statements run in list order.
    const std::vector<std::string> guard =
        sqlite ? std::vector<std::string>{"CREATE TRIGGER refuse_task_insert BEFORE INSERT ON "
                                          "generation_tasks BEGIN SELECT RAISE(ABORT, 'task "
                                          "write refused'); END"}
               : std::vector<std::string>{
                     "CREATE FUNCTION refuse_task_insert() RETURNS trigger AS $$ BEGIN RAISE "
                     "EXCEPTION 'task write refused'; END $$ LANGUAGE plpgsql",
                     "CREATE TRIGGER refuse_task_insert BEFORE INSERT ON generation_tasks FOR "
                     "EACH ROW EXECUTE FUNCTION refuse_task_insert()"};
    for (const std::string& sql : guard) PLUVO_ASSERT_OK(db_->Exec(ctx_, sql).error());
  }

  std::shared_ptr<sqldb::DB> settings_db_;
  std::shared_ptr<credentials::Service> credentials_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::function<void()> on_open_;
};

// Covers failure at admission, at the row write and at the runtime's submit. In all of these the
// lease was already stored, so its absence afterwards shows that the discard ran.
TEST_P(OperationLeaseTest, ASubmissionTheRuntimeNeverTookLeavesNoLeaseOrToken) {
  struct Case {
    const char* name;
    bool async;
    std::function<void()> arrange;
    bool answered;  // the submission answers a settled task instead of an error
  } cases[] = {
      {"admission refused", true,
       [this] {
         std::lock_guard<std::mutex> lock(runtime_->mu);
         runtime_->admit_err = Errorf("generation route unavailable");
       },
       false},
      {"synchronous admission refused", false,
       [this] {
         std::lock_guard<std::mutex> lock(runtime_->mu);
         runtime_->admit_err = Errorf("generation route unavailable");
       },
       false},
      {"runtime took nothing", true,
       [this] {
         std::lock_guard<std::mutex> lock(runtime_->mu);
         runtime_->submit_err = Errorf("plugin process exited");
         runtime_->keep_on_failure = false;
       },
       true},
      // Last: the refusal stays for the rest.
      {"task write refused", true, [this] { RefuseTaskInserts(); }, false},
      {"synchronous task write refused", false, [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Clears both errors left by the previous case, so that a case fails for its own reason
      // alone.
      std::lock_guard<std::mutex> lock(runtime_->mu);
      runtime_->admit_err = Error();
      runtime_->submit_err = Error();
    }
    c.arrange();
    // The count guards the use of back(): without exactly one new entry, the id read below could
    // belong to an earlier case and its lease would already be gone.
    const size_t before = Opened().size();
    auto answer = SubmitNew(c.async);
    ASSERT_EQ(Opened().size(), before + 1) << "the lease was opened first";
    const std::string operation = Opened().back();
    EXPECT_EQ(answer.ok(), c.answered);
    if (answer.ok()) {
      EXPECT_EQ(answer->error_code, "plugin_not_submitted");
    }
    EXPECT_EQ(Lease(operation), "");
    EXPECT_EQ(SealedRows(operation), 0) << "the token is gone from the store, not just hidden";
  }
}

// Stages a close that begins while the opener is running. The lease is stored after closing has
// started, so the submission must notice the shutdown and remove the lease itself.
TEST_P(OperationLeaseTest, AnOperationOpenedWhileTheCoordinatorClosesIsDiscarded) {
  std::thread closing;
  on_open_ = [&] {
    // Close gets its own thread so that the opener can carry on while it is in progress.
    closing = std::thread([&] { PLUVO_EXPECT_OK(coordinator_->Close(ctx_)); });
    // Holds the opener until closing is set. The lock is taken and dropped on each turn, which
    // gives the closing thread a chance to acquire it and set the flag.
    for (;;) {
      std::lock_guard<std::mutex> lock(coordinator_->state().mu);
      if (coordinator_->state().closing) break;
    }
  };
  auto refused = SubmitNew();
  // Joins before any ASSERT can return: destroying a joinable std::thread terminates the process,
  // and the thread also uses the fixture's coordinator.
  closing.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "生成服务正在关闭");
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_EQ(Lease(Opened()[0]), "");
  EXPECT_EQ(SealedRows(Opened()[0]), 0);
  EXPECT_EQ(Submissions(), 0u);
}

// The counterpart of the removal test: once the runtime has or may have the execution, its token
// must stay, since the work may still need it.
TEST_P(OperationLeaseTest, AnExecutionTheRuntimeMayHoldKeepsItsLease) {
  struct Case {
    const char* name;
    bool async;
    bool runtime_fails_but_holds;
  } cases[] = {
      {"asynchronous, admitted", true, false},
      {"synchronous, started", false, false},
      {"submit answer lost, the runtime holds it", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(runtime_->mu);
      // The third case sets the error and the hold together: Submit sees a failure although the
      // runtime kept the execution, so the error alone must not trigger the discard.
      runtime_->submit_err = c.runtime_fails_but_holds ? Errorf("answer lost") : Error();
      runtime_->keep_on_failure = c.runtime_fails_but_holds;
    }
    auto answer = SubmitNew(c.async);
    PLUVO_ASSERT_OK(answer);
    const std::string operation = tasks::ExecutionID(Stored(answer->id));
    // Ties the lease checked below to the execution on the stored row, not merely to the latest
    // one opened.
    ASSERT_EQ(Opened().back(), operation);
    EXPECT_EQ(Lease(operation), R"({"token":"lease-token"})");
    EXPECT_EQ(SealedRows(operation), 1);
  }
  // Closing the coordinator must not discard leases, as the executions they belong to may outlast
  // it. The credential service belongs to the fixture, so it can still be read afterwards.
  PLUVO_EXPECT_OK(coordinator_->Close(ctx_));
  for (const std::string& operation : Opened()) {
    EXPECT_EQ(Lease(operation), R"({"token":"lease-token"})") << "closing leaves them too";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, OperationLeaseTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
