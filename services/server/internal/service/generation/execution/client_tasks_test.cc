/*
 * Drives a coordinator over a real task store and a fake provider runtime, then checks what
 * clients get back from polling, listing, deleting and cancelling. The parameterized suite repeats
 * each case for every engine in kEngines, with records going in through Put and coming back
 * through the coordinator. Where a case depends on work in flight, it either holds the fake
 * runtime at a known point or edits the coordinator's shared state under its mutex. The plain
 * tests at the end need no engine: they cover a failing store, a shortage of threads and the
 * progress text.
 */
#include "services/server/internal/service/generation/execution/client_tasks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "packages/base/log.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"
#include "services/server/internal/service/generation/execution/execution_test_fixture.h"
#include "services/server/internal/service/generation/execution/fake_provider_runtime.h"
#include "services/server/internal/service/generation/execution/progress_message.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

class ClientTasksTest : public testing::FakeProviderCoordinatorTest {
 protected:
  // Builds on Running, so a finished record differs from a pending one only in its status and in
  // being marked synchronous. Nothing is stored until Put is called.
  GenerationTaskRecord Finished(const std::string& id, const std::string& status = "completed") {
    GenerationTaskRecord task = Running(id);
    task.status = status;
    // A synchronous task: nothing remote to wait for once it is done.
    task.params[std::string(dg::kParamPluginAsync)] = json::Value(nlohmann::ordered_json(false));
    return task;
  }
  void Put(const GenerationTaskRecord& task) { PLUVO_ASSERT_OK(store_->Upsert(task)); }
  // Sorted, so comparisons check which tasks came back and not their order. A test that cares
  // about order has to narrow the page until one task is left.
  static std::vector<std::string> Ids(const std::vector<GenerationTaskRecord>& tasks) {
    std::vector<std::string> ids;
    for (const auto& task : tasks) ids.push_back(task.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// A missing task must carry the sentinel, the text and the "not_found" kind together, since
// callers may look at any one of them. A finished task is then answered from its stored record,
// with the text that was put there.
TEST_P(ClientTasksTest, PollingAMissingTaskIsNotFound) {
  Result<dg::GenerationMessageResponse> missing = coordinator_->PollGenerationResult(ctx_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrTaskMissing()));
  EXPECT_EQ(missing.error().Message(), "generation task not found");
  EXPECT_EQ(dg::ErrorKindOf(missing.error()), "not_found");

  GenerationTaskRecord done = Finished("task-done");
  done.text = "all done";
  Put(done);
  Result<dg::GenerationMessageResponse> polled = coordinator_->PollGenerationResult(ctx_, done.id);
  PLUVO_ASSERT_OK(polled);
  EXPECT_EQ(polled->role, "assistant");
  EXPECT_EQ(polled->status, "completed");
  EXPECT_EQ(polled->text, "all done");
}

TEST_P(ClientTasksTest, ListingsChooseTheirSourceAndPage) {
  for (int i = 0; i < 4; ++i) {
    GenerationTaskRecord task = Finished("batch-" + std::to_string(i));
    task.batch_id = "b1";
    // The index gives the batch a defined order, which the window case below relies on: offset 3
    // skips batch-0 to batch-2 and limit 1 leaves batch-3.
    task.batch_index = i;
    Put(task);
  }
  // Belongs to another batch and appears only in the unfiltered listing, so a batch filter that
  // let too much through would show up here.
  GenerationTaskRecord other_batch = Finished("other-batch");
  other_batch.batch_id = "b2";
  Put(other_batch);
  GenerationTaskRecord studio = Finished("studio-image");
  studio.conversation_id = DefaultConversationID("studio", "image");
  Put(studio);

  // The edges of the query: an offset of 10 into four tasks gives an empty page and no error, -3
  // starts from the first task, and padding around the batch id is ignored. An unknown
  // conversation answers an empty list and does not fall back to the scope's default conversation.
  struct Case {
    const char* name;
    GenerationTaskListQuery query;
    std::vector<std::string> want;
  } cases[] = {
      {"batch past its end", {.batch_id = "b1", .offset = 10}, {}},
      {"negative offset counts as none",
       {.batch_id = " b1 ", .offset = -3},
       {"batch-0", "batch-1", "batch-2", "batch-3"}},
      {"batch window", {.batch_id = "b1", .limit = 1, .offset = 3}, {"batch-3"}},
      {"batch of another kind", {.batch_id = "b1", .kind = "video"}, {}},
      {"unknown conversation within a scope",
       {.conversation_id = "conversation-missing", .scope_id = "studio"},
       {}},
      {"a kind lists its studio default conversation", {.kind = "image"}, {"studio-image"}},
      {"nothing lists every task",
       {},
       {"batch-0", "batch-1", "batch-2", "batch-3", "other-batch", "studio-image"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<GenerationTaskRecord>> listed = coordinator_->ListGenerationTasks(c.query);
    PLUVO_ASSERT_OK(listed);
    EXPECT_EQ(Ids(*listed), c.want);
    // The execution parameter is internal bookkeeping and must be stripped from whatever source
    // the listing chose, so it is checked for every case.
    for (const GenerationTaskRecord& task : *listed) {
      EXPECT_FALSE(task.params.contains(std::string(tasks::kPluginExecutionParam)))
          << "client view";
    }
  }
}

TEST_P(ClientTasksTest, DeletesRefuseWhileLocalWorkRunsAndAnswerWhatIsLeft) {
  // Deleting an unknown id is no error; the caller learns of it from deleted being false.
  ClientTaskDeletion missing = coordinator_->DeleteGenerationTask("nope");
  PLUVO_EXPECT_OK(missing.err);
  EXPECT_FALSE(missing.deleted);
  EXPECT_TRUE(missing.tasks.empty());

  // The status is already a final one, so the refusals below can only come from the entry in
  // sync_runs and not from the state of the record.
  GenerationTaskRecord busy = Finished("task-busy", "failed");
  GenerationTaskRecord kept = Finished("task-kept");
  Put(busy);
  Put(kept);
  {
    // sync_runs is keyed by execution id, not by task id. The inner block lets go of the mutex
    // before the coordinator is called.
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    coordinator_->state().sync_runs.insert(tasks::ExecutionID(busy));
  }
  ClientTaskDeletion refused = coordinator_->DeleteGenerationTask(busy.id);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(), "请先等待本地执行结束，再删除记录");
  // Deleting a single asset is held back by the same running work as deleting the whole task, with
  // the same message.
  ClientTaskAnswer slot_refused = coordinator_->DeleteGenerationTaskAsset(busy.id, 0);
  ASSERT_TRUE(slot_refused.err);
  EXPECT_EQ(slot_refused.err.Message(), "请先等待本地执行结束，再删除记录");
  {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    coordinator_->state().sync_runs.clear();
  }

  // Clearing sync_runs is the only change since the refusal, so this shows that a refused delete
  // leaves the task deletable. The padded id must be trimmed before the lookup.
  ClientTaskDeletion deleted = coordinator_->DeleteGenerationTask(" task-busy ");
  PLUVO_ASSERT_OK(deleted.err);
  EXPECT_TRUE(deleted.deleted);
  EXPECT_EQ(Ids(deleted.tasks), std::vector<std::string>{"task-kept"});
  EXPECT_TRUE(coordinator_->state().mutations.empty()) << "the mutation is given back";
}

// The submitter thread stays inside on_submit until its context ends, which keeps the task in
// admission while this thread cancels it. The cancel must come before the join: the submitter has
// nothing else to wake it.
TEST_P(ClientTasksTest, CancellingDuringAdmissionStaysLocal) {
  std::atomic<bool> submitting = false;
  runtime_->on_submit = [&](const Context& ctx, const std::string&) {
    submitting = true;
    ctx.Wait();  // the cancel below ends the admission
  };
  dg::GenerationMessageRequest message{.kind = "image", .route_id = "route", .prompt = "a cat"};
  generationengine::ModelRoute route;
  route.id = "route";
  route.kind = "image";
  route.async = true;
  std::thread submitter([&] {
    (void)coordinator_->Submit(ctx_, "", message, route, {.kind = "image", .route_id = "route"});
  });
  // Only once on_submit has been entered is the record sure to be stored, so the id is read after
  // this wait.
  ASSERT_TRUE(testsupport::Eventually([&] { return submitting.load(); }));
  auto listed = store_->List();
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  const std::string id = listed->front().id;
  EXPECT_TRUE(coordinator_->AdmissionPending(id));

  ClientTaskAnswer cancelled = coordinator_->CancelGenerationTask(id);
  submitter.join();
  PLUVO_ASSERT_OK(cancelled.err);
  ASSERT_TRUE(cancelled.found);
  EXPECT_TRUE(tasks::IsCancelledGenerationTaskStatus(cancelled.task.status));
  EXPECT_EQ(cancelled.task.message, "已取消本地任务，正在等待入队操作结束。");
  EXPECT_TRUE(coordinator_->TaskIsCancelled(id));
  // An unknown id counts as not cancelled; a missing record must not be taken for a cancelled one.
  EXPECT_FALSE(coordinator_->TaskIsCancelled("nope"));
}

// With reads held, projections pile up until the limit stops new ones, so 12 pending tasks settle
// at 5 readers. The peak is checked again after the release, because the remaining 7 start as
// earlier ones end and could overshoot then.
TEST_P(ClientTasksTest, PendingTasksAreProjectedAtMostFiveAtOnce) {
  for (int i = 0; i < 12; ++i) Put(Running("pending-" + std::to_string(i)));
  runtime_->HoldReads(true);
  std::thread poller([&] { PLUVO_EXPECT_OK(coordinator_->PollPendingGenerationTasks(ctx_, 12)); });
  ASSERT_TRUE(testsupport::Eventually([&] { return runtime_->Reading() == 5; }));
  runtime_->HoldReads(false);
  poller.join();
  EXPECT_EQ(runtime_->MostReading(), 5);
  EXPECT_EQ(runtime_->Reading(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ClientTasksTest, kEngines, EngineName);

// The store is built with an error in place of a repository, so listing fails at once. The poll
// must both return that error and log it with the limit it was given.
TEST(PendingGenerationPollTest, AListingFailureIsLoggedAndAnswered) {
  auto store =
      std::make_shared<tasks::Service>(nullptr, Error("generation task storage unavailable"));
  GenerationCoordinator coordinator({.store = store});
  auto memory = std::make_shared<log::MemoryHandler>();
  log::Logger previous = log::Default();
  log::SetDefault(log::Logger(memory));
  Error err = coordinator.PollPendingGenerationTasks(Context::Background(), 5);
  // Restored before the assertions, so that one which returns early cannot leave the memory
  // handler as the default logger for later tests.
  log::SetDefault(previous);
  EXPECT_EQ(err.Message(), "generation task storage unavailable");
  std::optional<log::Record> logged = memory->Find("pending generation tasks could not be listed");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->level, log::kWarn);
  EXPECT_EQ(log::MemoryHandler::AttrText(*logged, "error"), "generation task storage unavailable");
  EXPECT_EQ(log::MemoryHandler::AttrText(*logged, "limit"), "5");
}

TEST(PendingGenerationPollTest, AProjectionWithoutAThreadRunsOnThePollersThread) {
  std::vector<GenerationTaskRecord> pending;
  for (int i = 0; i < 8; ++i)
    pending.push_back(GenerationTaskRecord{.id = "t" + std::to_string(i)});
  // Every second start fails as it does when the process has no threads left.
  int starts = 0;
  // The counter starts at 0, so t0 gets a thread, t1 fails, t2 gets a thread and so on; the odd
  // ids are the ones expected on the poller.
  ProjectionThreadStarter flaky = [&](std::function<void()> run) {
    if (starts++ % 2 == 1) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::jthread(std::move(run));
  };
  // Guards both sets, as projections on their own threads insert at the same time as those on the
  // poller.
  std::mutex mu;
  // A multiset, so that a task projected twice, once by a thread and once by the fallback, would
  // be seen; a set would hide it.
  std::multiset<std::string> projected;
  std::set<std::string> on_poller;
  const std::thread::id poller = std::this_thread::get_id();
  auto memory = std::make_shared<log::MemoryHandler>();
  log::Logger previous = log::Default();
  log::SetDefault(log::Logger(memory));
  ProjectPendingTasks(
      Context::Background(), pending,
      [&](const std::string& id) {
        std::lock_guard<std::mutex> lock(mu);
        projected.insert(id);
        if (std::this_thread::get_id() == poller) on_poller.insert(id);
      },
      flaky);
  log::SetDefault(previous);
  EXPECT_EQ(projected,
            (std::multiset<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}));
  EXPECT_EQ(on_poller, (std::set<std::string>{"t1", "t3", "t5", "t7"}));
  std::optional<log::Record> logged =
      memory->Find("pending generation task projected without a thread of its own");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(log::MemoryHandler::AttrText(*logged, "task_id"), "t1");
}

// 3 of 2 is shown as 2/2 and gets the saving text, as does 2 of 2. A count of zero or less on
// either side gives the general running message, so the client never sees something like 0/4 or
// 2/0.
TEST(GenerationProgressMessageTest, CountsAreCappedAndNeedBothSides) {
  struct Case {
    int64_t done, total;
    const char* want;
  } cases[] = {
      {3, 2, "已生成 2/2 张，正在保存结果。"},
      {2, 2, "已生成 2/2 张，正在保存结果。"},
      {1, 4, "已生成 1/4 张，剩余继续生成中。"},
      {0, 4, "生成请求正在服务器上运行，可以安全刷新页面。"},
      {2, 0, "生成请求正在服务器上运行，可以安全刷新页面。"},
      {-1, 3, "生成请求正在服务器上运行，可以安全刷新页面。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
    EXPECT_EQ(GenerationProgressMessage(c.done, c.total), c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::generation::execution
