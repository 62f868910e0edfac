// Generation batches over the fake studio plug-in running as a real child process: the
// limits and refusals that come before anything is submitted, the per-item outcomes with the
// batch's status, the bound of three items in the message entry at once, and the batch read
// back from its tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "packages/base/json.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/media_library_test_support.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
namespace fake = generationplugins::testing;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Sends batches through the real service entry and compares the answer with what reached the task
// store, the plug-in and the admission counter. Items that the route itself refuses make large
// batches cheap, since they never become tasks. Hooks in a prompt library let two tests stop or
// throw inside an item while it runs on its worker. The synchronous suite uses another fixture and
// follows tasks until they finish, and the last test checks the status words alone.
class GenerationBatchTest : public testing::FakeStudioServiceTest {
 protected:
  // Items that the route refuses on their own, so nothing reaches the plug-in.
  static std::vector<dg::GenerationBatchItemRequest> RefusedItems(size_t count) {
    // The items are left without ids, so normalization names them item-1, item-2 and so on.
    std::vector<dg::GenerationBatchItemRequest> items(count);
    for (dg::GenerationBatchItemRequest& item : items) {
      item.request = {.route_id = fake::kFakeImageSync, .prompt = "   "};
    }
    return items;
  }

  // Joins the error's kind and message into one string so a case can state both. A batch that is
  // unexpectedly answered shows its status instead of failing on a missing error.
  std::string BatchRefusal(dg::GenerationBatchRequest batch) {
    Result<dg::GenerationBatchResponse> answer = service_->CreateGenerationBatch(ctx_, batch);
    if (answer.ok()) return "answered " + answer->status;
    return dg::ErrorKindOf(answer.error()) + ": " + answer.error().Message();
  }
};

TEST_P(GenerationBatchTest, RefusalsOfTheWholeBatchComeBeforeAnythingIsSubmitted) {
  // The first id becomes "item-2" only after trimming, and the second item gets the same name from
  // its position. The clash therefore shows that uniqueness is checked after both steps.
  std::vector<dg::GenerationBatchItemRequest> named_like_the_second(2);
  named_like_the_second[0] = {.id = " item-2 ", .request = {.prompt = "a boat"}};
  named_like_the_second[1] = {.request = {.prompt = "a boat"}};

  struct Case {
    const char* name;
    dg::GenerationBatchRequest batch;
    std::string want;
  } cases[] = {
      {"no items", {}, "invalid_input: generation batch requires at least one item"},
      {"51 items",
       {.items = RefusedItems(51)},
       "invalid_input: generation batch supports at most 50 items"},
      {"a given id equal to a generated one",
       {.items = named_like_the_second},
       "invalid_input: generation batch item id \"item-2\" is duplicated"},
      {"a conversation without a kind",
       {.conversation_id = "conv-b", .items = RefusedItems(1)},
       "invalid_input: generation batch kind is required with sessionId"},
      {"an item of another kind than its conversation",
       {.kind = "image",
        .conversation_id = "conv-b",
        .items = {{.id = "clip", .request = {.kind = " video ", .prompt = "a boat"}}}},
       "invalid_input: generation batch item \"clip\" kind does not match batch kind"},
  };
  // The items of the conversation cases have acceptable ids and numbers, so those batches get past
  // normalization and are refused by the later kind checks.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BatchRefusal(c.batch), c.want);
  }
  // Neither the store nor the plug-in saw anything, which shows that each refusal came before
  // submission.
  EXPECT_TRUE(StoredTasks().empty());
  EXPECT_TRUE(Requests("generate").empty());
  // The conversation of a refused batch is never created.
  Result<std::optional<tasks::GenerationConversationRecord>> conversation =
      store_->GetConversation(ctx_, "conv-b");
  // The lookup itself must succeed: an empty optional then means that the conversation does not
  // exist, not that reading failed.
  PLUVO_ASSERT_OK(conversation);
  EXPECT_FALSE(conversation->has_value());
}

TEST_P(GenerationBatchTest, FiftyItemsAreTakenAndFailingItemsFailOnlyThemselves) {
  // Normalizes the largest allowed list directly, next to the 51 refused above, and shows that
  // numbering runs from 1 to 50.
  Result<std::vector<dg::GenerationBatchItemRequest>> fifty =
      NormalizeGenerationBatchItems(RefusedItems(50));
  PLUVO_ASSERT_OK(fifty);
  EXPECT_EQ(fifty->back().id, "item-50");

  dg::GenerationBatchRequest batch{.items = RefusedItems(50)};
  // Index 7 is the eighth item. Its prompt is blank like the others, so seeing this text shows
  // that the earlier error is used before the entry can refuse the prompt.
  batch.items[7].preflight_error = "checked before: too dark";
  Result<dg::GenerationBatchResponse> answer = service_->CreateGenerationBatch(ctx_, batch);
  // The answer is a success even though all fifty items fail: only the status and counts tell of
  // it.
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->status, "failed");
  EXPECT_EQ(answer->total, 50);
  EXPECT_EQ(answer->accepted, 0);
  EXPECT_EQ(answer->failed, 50);
  // A search from the back limited to position 0 is a test for the prefix.
  EXPECT_EQ(answer->id.rfind("generation-batch-", 0), 0u) << answer->id;
  // Asserted rather than expected, because the loop below indexes the list by position.
  ASSERT_EQ(answer->items.size(), 50u);
  for (size_t i = 0; i < answer->items.size(); ++i) {
    SCOPED_TRACE(i);
    const dg::GenerationBatchItemResponse& item = answer->items[i];
    // Three workers finish in no fixed order, yet each result stands at its item's position with
    // the matching id.
    EXPECT_EQ(item.index, static_cast<int64_t>(i));
    EXPECT_EQ(item.id, "item-" + std::to_string(i + 1));
    EXPECT_EQ(item.status, "failed");
    EXPECT_TRUE(item.task_id.empty());
    EXPECT_EQ(item.error, i == 7 ? "checked before: too dark" : "缺少 prompt");
  }
  EXPECT_TRUE(StoredTasks().empty());
  EXPECT_TRUE(Requests("generate").empty());
}

TEST_P(GenerationBatchTest, AMixOfQueuedAndRefusedItemsIsPartialAndReadsBackAsRunning) {
  Conversation("conv-mix", "studio");
  std::shared_ptr<testing::CountingAdmission> admission = admission_;
  // The first item names neither kind nor conversation and takes both from the batch. The second
  // is refused for its empty prompt, so exactly one task can come out of this batch.
  dg::GenerationBatchRequest batch{
      .kind = "image",
      .conversation_id = "conv-mix",
      .items = {{.id = "queued", .request = {.prompt = "a boat"}},
                {.id = "refused", .request = {.route_id = fake::kFakeImageAsync, .prompt = ""}}}};
  Result<dg::GenerationBatchResponse> answer = service_->CreateGenerationBatch(ctx_, batch);
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->status, "partial");
  EXPECT_EQ(answer->accepted, 1);
  EXPECT_EQ(answer->failed, 1);
  EXPECT_EQ(answer->items[0].status, "queued");
  EXPECT_EQ(answer->items[1].error, "缺少 prompt");
  // One lease for the batch and one for each item, all given back.
  EXPECT_EQ(admission->taken, 3);
  // Equal counts show that the refused item gave its lease back too.
  EXPECT_EQ(admission->released, 3);

  std::vector<tasks::GenerationTaskRecord> stored = StoredTasks();
  ASSERT_EQ(stored.size(), 1u);
  // The item did not name this conversation itself, so the value must have been filled in from the
  // batch.
  EXPECT_EQ(stored[0].conversation_id, "conv-mix");
  Result<std::optional<GenerationBatchTasksResponse>> read =
      service_->GetGenerationBatch(answer->id);
  PLUVO_ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  // The creating answer was "partial", but the refused item left no task. Reading back sees one
  // active task and nothing failed.
  EXPECT_EQ((*read)->status, "running");
  EXPECT_EQ((*read)->active, 1);
  ASSERT_EQ((*read)->tasks.size(), 1u);
  // The stored record may carry this internal parameter, and the client form must not.
  EXPECT_EQ((*read)->tasks[0].params.count("_quorvel_plugin_execution_id"), 0u)
      << "tasks are read back as clients see them";

  // A blank id and one that no task carries are answered alike, with an empty optional and no
  // error.
  for (const char* unknown : {"", "  ", "generation-batch-none"}) {
    Result<std::optional<GenerationBatchTasksResponse>> none =
        service_->GetGenerationBatch(unknown);
    PLUVO_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << unknown;
  }
}

TEST_P(GenerationBatchTest, AtMostThreeItemsAreInTheMessageEntryAtOnce) {
  // The first lookups wait until three items are inside at once (within a bound), so a
  // batch that ran its items one by one would never get there.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int most = 0;
  // Stays true once set, so the items that come after the first three pass through the hook
  // without waiting.
  bool three_met = false;
  constexpr int kItems = 6;
  auto library = std::make_shared<testing::HookedPromptLibrary>();
  library->hook = [&] {
    // Guards the counters shared by the workers. Waiting on the condition variable releases the
    // lock, without which a second item could not enter while the first waits.
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    if (inside >= 3) three_met = true;
    cv.notify_all();
    // The time limit turns a missing third item into a failed expectation instead of a test that
    // hangs.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return three_met; });
    --inside;
  };
  service_->SetPromptReferenceLibrary(library);

  dg::GenerationBatchRequest batch;
  // Six items are twice the bound, so a fourth has every chance to enter if the limit is not kept.
  // The supplement is what makes each item consult the library and so reach the hook.
  for (int i = 0; i < kItems; ++i) {
    // Refused after the lookup, by references the route does not take: nothing is submitted.
    batch.items.push_back({.request = {.route_id = fake::kFakeImageSync,
                                       .prompt = "a boat",
                                       .prompt_supplements = {{.reference_id = "entry-1"}},
                                       .reference_urls = {"https://example.com/a.png"}}});
  }
  Result<dg::GenerationBatchResponse> answer = service_->CreateGenerationBatch(ctx_, batch);
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->failed, kItems);
  EXPECT_TRUE(three_met);
  // Equality checks both sides: fewer would mean the items do not overlap enough, and more would
  // mean the bound is broken.
  EXPECT_EQ(most, 3);
}

TEST_P(GenerationBatchTest, AThrowInAnItemsEntryFailsThatItemInsteadOfTheProcess) {
  // The items run on worker threads, where a throw must not end the process.
  auto library = std::make_shared<testing::HookedPromptLibrary>();
  // Thrown from inside the message entry, it leaves by way of the item's worker and has to be
  // caught there.
  library->hook = [] { throw std::runtime_error("prompt library down"); };
  service_->SetPromptReferenceLibrary(library);
  dg::GenerationBatchRequest batch;
  for (int i = 0; i < 3; ++i) {
    // The supplement's reference is needed to reach the throwing hook; the prompt alone would not
    // consult the library.
    batch.items.push_back({.request = {.route_id = fake::kFakeImageSync,
                                       .prompt = "a boat",
                                       .prompt_supplements = {{.reference_id = "entry-1"}}}});
  }
  Result<dg::GenerationBatchResponse> answer = service_->CreateGenerationBatch(ctx_, batch);
  // The batch is still answered, with each throw turned into the failure of its own item.
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->status, "failed");
  EXPECT_EQ(answer->failed, 3);
  for (const dg::GenerationBatchItemResponse& item : answer->items) {
    SCOPED_TRACE(item.id);
    EXPECT_EQ(item.status, "failed");
    // Searched for rather than compared, because the service puts its own words before the thrown
    // text.
    EXPECT_NE(item.error.find("prompt library down"), std::string::npos) << item.error;
  }
  EXPECT_TRUE(StoredTasks().empty());
}

// Taking no lease at all shows that permission is checked before admission, so there is nothing to
// give back.
TEST_P(GenerationBatchTest, AReadOnlyProjectRefusesTheBatchBeforeItsAdmission) {
  std::shared_ptr<testing::CountingAdmission> admission = admission_;
  AddProject("ro1");
  guard_.ReadOnly("ro1");
  Result<dg::GenerationBatchResponse> answer =
      service_->CreateGenerationBatch(ctx_, {.scope_id = "project-ro1", .items = RefusedItems(1)});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(dg::ErrorKindOf(answer.error()), "denied");
  EXPECT_EQ(admission->taken, 0);
}

// A type of its own, since this test needs the media library fixture instead of the fake studio
// one.
class SynchronousBatchTest : public testing::MediaLibraryServiceTest {};

TEST_P(SynchronousBatchTest, ItemsFinishedSynchronouslyCompleteTheBatch) {
  // The blanks around the project id are deliberate: the tasks must end up with the trimmed form.
  dg::GenerationBatchRequest batch{.project_id = " p1 "};
  for (const char* prompt : {"a boat", "a harbour", "a gull"}) {
    batch.items.push_back({.request = {.route_id = fake::kFakeImageSync, .prompt = prompt}});
  }
  Result<dg::GenerationBatchResponse> answer = service_->CreateGenerationBatch(ctx_, batch);
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->accepted, 3);
  EXPECT_EQ(answer->failed, 0);
  for (const dg::GenerationBatchItemResponse& item : answer->items) {
    EXPECT_FALSE(item.task_id.empty()) << item.id;
  }

  // Kept outside the lambda so the failure message can show the last state that was read.
  std::optional<GenerationBatchTasksResponse> read;
  ASSERT_TRUE(testsupport::Eventually([&] {
    Result<std::optional<GenerationBatchTasksResponse>> got =
        service_->GetGenerationBatch(answer->id);
    // A failed or empty read counts as not yet, and polling goes on.
    if (!got.ok() || !got->has_value()) return false;
    read = **got;
    // Waits only for activity to end, not for success, so a batch that failed is reported at once
    // by the checks below and not by a timeout.
    return read->active == 0;
  })) << (read ? json::Marshal(read->tasks.front().status) + " " + read->tasks.front().message
               : "never read");
  EXPECT_EQ(read->status, "completed");
  EXPECT_EQ(read->total, 3);
  EXPECT_EQ(read->completed, 3);

  // Each task carries the batch, its item and its position, and the batch's project.
  std::vector<tasks::GenerationTaskRecord> stored = StoredTasks();
  ASSERT_EQ(stored.size(), 3u);
  // Sorted by batch position because three workers create the tasks in no fixed order. After that,
  // stored[i] belongs to answer->items[i].
  std::sort(stored.begin(), stored.end(),
            [](const auto& a, const auto& b) { return a.batch_index < b.batch_index; });
  for (int64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].batch_id, answer->id);
    EXPECT_EQ(stored[i].batch_item_id, "item-" + std::to_string(i + 1));
    EXPECT_EQ(stored[i].batch_index, i);
    // Ties the two views together: the id handed to the caller is that of the stored task at the
    // same position.
    EXPECT_EQ(stored[i].id, answer->items[i].task_id);
    EXPECT_EQ(stored[i].project_id, "p1");
  }
}

// Covers both spellings of canceled, mixed case and surrounding blanks. "fail" is on the other
// list to show that part of a word does not match.
TEST(GenerationBatchStatusTest, FailedStatusesIgnoreCaseAndBlanks) {
  for (const char* failed : {"error", " FAILED ", "canceled", "Cancelled"}) {
    EXPECT_TRUE(IsFailedGenerationBatchStatus(failed)) << failed;
  }
  for (const char* other : {"", "queued", "completed", "running", "fail"}) {
    EXPECT_FALSE(IsFailedGenerationBatchStatus(other)) << other;
  }
}

// Tests written with TEST_P run only for the parameters given here, and each suite needs its own
// line, so a new suite must be added as well.
INSTANTIATE_TEST_SUITE_P(Engines, GenerationBatchTest, kEngines, EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, SynchronousBatchTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
