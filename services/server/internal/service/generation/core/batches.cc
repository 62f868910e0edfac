// Generation batches: several messages submitted as one request, each through the ordinary
// message entry. A batch has no record of its own: its id is stamped on every task it
// created, and reading it back derives its state from those tasks.
#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/base/thrown_text.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;

namespace {

// Submits the items of a batch on a few worker threads and later works out the batch's state from
// the tasks they left behind. Creation passes through write permission, the workspace lease, the
// held conversation, item checks and the batch id before any item is sent. After that each item
// succeeds or fails alone, and the counts decide the overall status. Reading back sees stored
// tasks only, so an item refused before it had a task is missing there.
constexpr size_t kMaxBatchItems = 50;
// The bound holds within one batch: two batches submitted together may have six items in progress.
constexpr size_t kBatchSubmitConcurrency = 3;
constexpr std::string_view kBatchIDPrefix = "generation-batch";
constexpr std::string_view kDefaultBatchConversationTitle = "批量生成";

Error BatchRefusal(std::string_view kind, std::string text) {
  return dg::WrapError(kind, Error(std::move(text)));
}

// Runs work(i) for every i below count on at most limit threads at once, and returns once
// all have finished.
void ForEachBounded(size_t count, size_t limit, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  // The atomic increment hands each index to exactly one worker. A worker stops at the first index
  // past the end, so the counter may finish above count without harm.
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  // Declared after the counter and the lambda, so it is destroyed before them. A jthread joins in
  // its destructor, which keeps the captured references valid and makes the function wait for all
  // work.
  std::vector<std::jthread> workers;
  const size_t threads = std::min(count, limit);
  workers.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    Result<std::jthread> thread = StartThread(worker);
    // A thread that cannot be started is no error: the work goes on with fewer workers.
    if (!thread.ok()) break;
    workers.push_back(std::move(*thread));
  }
  // The threads started take every item; without one, the caller does.
  if (workers.empty()) worker();
}

}  // namespace

// Only the whole word counts, after trimming and lowering: " FAILED " is a failure, while "fail"
// and an empty status are not.
bool IsFailedGenerationBatchStatus(std::string_view status) {
  const std::string word = strings::ToLower(strings::TrimSpace(status));
  return word == "error" || word == "failed" || word == "canceled" || word == "cancelled";
}

// Works on its own copy of the list and returns it with trimmed, unique ids. The order is kept, as
// positions later become batch indexes.
Result<std::vector<dg::GenerationBatchItemRequest>> NormalizeGenerationBatchItems(
    std::vector<dg::GenerationBatchItemRequest> items) {
  if (items.empty()) return Errorf("generation batch requires at least one item");
  if (items.size() > kMaxBatchItems) {
    return Errorf("generation batch supports at most %d items", kMaxBatchItems);
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string& id = items[i].id;
    id = strings::TrimSpaceCopy(id);
    // Numbered from one by position, so an unnamed second item becomes "item-2". If the first item
    // was given that same id, the insert below fails and the batch is refused.
    if (id.empty()) id = Sprintf("item-%d", i + 1);
    if (!seen.insert(id).second) return Errorf("generation batch item id %q is duplicated", id);
  }
  return items;
}

// Returns an error only when the batch as a whole is refused. Once items are being submitted,
// their failures are reported inside a successful answer.
Result<dg::GenerationBatchResponse> GenerationService::CreateGenerationBatch(
    const Context& request_ctx, dg::GenerationBatchRequest batch) const {
  const GenerationService view = ForContext(request_ctx);
  const Fields& f = *view.fields_;
  PLUVO_TRY(view.RequireProjectWrite(batch.project_id, batch.scope_id, batch.conversation_id));
  if (!f.generation_tasks) {
    return BatchRefusal(dg::kErrorKindInternal, "generation task service is unavailable");
  }
  // Taken after the permission check, so a refused project costs no lease. From here on every
  // return gives the lease back through the guard.
  PLUVO_ASSIGN_OR_RETURN(WorkspaceLease lease, view.BeginWorkspaceAdmission(request_ctx));
  // Declared in this order so the conversation is given back before the workspace.
  OnExit workspace(std::move(lease));
  Result<execution::HeldContext> prepared =
      f.execution.PrepareConversation(request_ctx, batch.conversation_id, std::nullopt);
  if (!prepared.ok()) return dg::WrapError(dg::kErrorKindConflict, prepared.error());
  OnExit conversation(prepared->release);
  // The items run under the context that came with the held conversation, not under the one the
  // request arrived with.
  const Context ctx = prepared->ctx;

  Result<std::vector<dg::GenerationBatchItemRequest>> items =
      NormalizeGenerationBatchItems(std::move(batch.items));
  if (!items.ok()) return dg::WrapError(dg::kErrorKindInvalidInput, items.error());
  batch.items = std::move(items).value();
  for (std::string* text : {&batch.kind, &batch.conversation_id, &batch.conversation_title,
                            &batch.scope_id, &batch.project_id}) {
    *text = strings::TrimSpaceCopy(*text);
  }

  if (!batch.conversation_id.empty()) {
    // The conversation is created with the batch's kind, so a batch that names one must state it.
    if (batch.kind.empty()) {
      return BatchRefusal(dg::kErrorKindInvalidInput,
                          "generation batch kind is required with sessionId");
    }
    for (const dg::GenerationBatchItemRequest& item : batch.items) {
      const std::string_view kind = strings::TrimSpace(item.request.kind);
      // A blank kind is accepted because the item inherits the batch's kind on submission. " video
      // " is trimmed first and then refused in an image batch.
      if (!kind.empty() && kind != batch.kind) {
        return BatchRefusal(
            dg::kErrorKindInvalidInput,
            Sprintf("generation batch item %q kind does not match batch kind", item.id));
      }
    }
    if (batch.conversation_title.empty()) {
      batch.conversation_title = std::string(kDefaultBatchConversationTitle);
    }
    // Comes after the item checks, so a batch they refuse leaves no conversation behind.
    Result<tasks::GenerationConversationRecord> created =
        view.CreateGenerationConversation({.id = batch.conversation_id,
                                           .scope_id = batch.scope_id,
                                           .kind = batch.kind,
                                           .title = batch.conversation_title});
    if (!created.ok()) return created.error();
  }

  // The id must exist before the first item is sent, because every task is stamped with it and
  // nothing else ties them together.
  Result<std::string> drawn = f.generation_tasks->NewID(kBatchIDPrefix);
  if (!drawn.ok()) {
    return dg::WrapError(dg::kErrorKindInternal,
                         Errorf("creating generation batch id: %w", drawn.error()));
  }
  const std::string batch_id = strings::TrimSpaceCopy(*drawn);
  if (batch_id.empty()) {
    return BatchRefusal(dg::kErrorKindInternal, "creating generation batch id: empty id");
  }

  // Each worker writes only its own position, and the list is read after all have joined.
  std::vector<dg::GenerationBatchItemResponse> results(batch.items.size());
  // Returns only when every item has its result, which is what allows the unlocked read below.
  ForEachBounded(batch.items.size(), kBatchSubmitConcurrency, [&](size_t i) {
    const int64_t index = static_cast<int64_t>(i);
    // The item runs on a worker thread, which nothing thrown may leave (it would end the
    // process, where a request thread's throw ends only that request): it fails the item.
    try {
      results[i] = SubmitGenerationBatchItem(ctx, batch_id, index, batch, batch.items[i]);
    } catch (...) {
      // The whole entry is written anew, so a thrown item has no task id and is counted as failed.
      results[i] = {.id = batch.items[i].id, .index = index, .status = "failed"};
      results[i].error = "generation batch item panic: " +
                         ThrownText(std::current_exception(), {.texts = false, .nil = ""});
    }
  });

  dg::GenerationBatchResponse answer{.id = batch_id, .total = static_cast<int64_t>(results.size())};
  bool all_completed = true;
  for (const dg::GenerationBatchItemResponse& item : results) {
    // An item is accepted only if it has a task and that task has not already failed. Each item
    // lands in one of the two counts, so together they make the total.
    if (item.task_id.empty() || IsFailedGenerationBatchStatus(item.status)) {
      ++answer.failed;
      continue;
    }
    ++answer.accepted;
    if (!tasks::IsCompletedGenerationTaskStatus(item.status)) all_completed = false;
  }
  // The order of the tests matters. One queued and one refused item give "partial", three finished
  // ones "completed", and two finished with one queued "submitted".
  if (answer.accepted == 0) {
    answer.status = "failed";
  } else if (answer.failed > 0) {
    answer.status = "partial";
  } else if (all_completed) {
    answer.status = "completed";
  } else {
    answer.status = "submitted";
  }
  answer.items = std::move(results);
  return answer;
}

// Works on a copy of the item's request, and the batch fields stamped on it replace whatever the
// item carried. Failures become part of the result, so the caller has no error path to handle.
dg::GenerationBatchItemResponse GenerationService::SubmitGenerationBatchItem(
    const Context& ctx, std::string_view batch_id, int64_t index,
    const dg::GenerationBatchRequest& batch, const dg::GenerationBatchItemRequest& item) const {
  dg::GenerationMessageRequest request = item.request;
  request.batch_id = std::string(batch_id);
  request.batch_item_id = item.id;
  request.batch_index = index;
  // The item's own value wins, and a value of blanks counts as missing.
  const auto fill = [](std::string& field, const std::string& from_batch) {
    if (strings::TrimSpace(field).empty()) field = from_batch;
  };
  fill(request.kind, batch.kind);
  fill(request.conversation_id, batch.conversation_id);
  fill(request.project_id, batch.project_id);
  fill(request.scope_id, batch.scope_id);

  // Starts out as failed, so the early returns need to add only the reason.
  dg::GenerationBatchItemResponse result{.id = item.id, .index = index, .status = "failed"};
  // An item found bad beforehand never reaches the message entry but keeps its place and index in
  // the answer.
  if (!item.preflight_error.empty()) {
    result.error = item.preflight_error;
    return result;
  }
  Result<dg::GenerationMessageResponse> answer = CreateGenerationMessage(ctx, std::move(request));
  if (!answer.ok()) {
    result.error = answer.error().Message();
    return result;
  }
  result.task_id = answer->id;
  // An answer without an error may still carry a failed status, which the caller's count looks at
  // again.
  result.status = answer->status;
  result.message = answer->message;
  result.error = answer->error;
  return result;
}

// An error means the tasks could not be read, while an empty optional means that no such batch is
// known.
Result<std::optional<GenerationBatchTasksResponse>> GenerationService::GetGenerationBatch(
    std::string_view batch_id) const {
  if (!fields_ || !fields_->generation_tasks) {
    return Errorf("generation task service is unavailable");
  }
  const std::string id = strings::TrimSpaceCopy(batch_id);
  if (id.empty()) return std::optional<GenerationBatchTasksResponse>();
  PLUVO_ASSIGN_OR_RETURN(std::vector<tasks::GenerationTaskRecord> stored,
                         fields_->generation_tasks->ListByBatch(id));
  // Without stored tasks a batch cannot be told from an unknown id. A batch whose items were all
  // refused before they had a task therefore reads back as unknown.
  if (stored.empty()) return std::optional<GenerationBatchTasksResponse>();

  GenerationBatchTasksResponse answer{.id = id, .total = static_cast<int64_t>(stored.size())};
  answer.tasks.reserve(stored.size());
  // Taken by reference so that each record can be moved into its client form. The status is read
  // before that move.
  for (tasks::GenerationTaskRecord& task : stored) {
    if (tasks::IsActiveGenerationStatus(task.status)) {
      ++answer.active;
    } else if (tasks::IsCompletedGenerationTaskStatus(task.status)) {
      ++answer.completed;
    } else {
      // Any status that is neither active nor completed is counted here, including one this code
      // does not know.
      ++answer.failed;
    }
    answer.tasks.push_back(tasks::ForClient(std::move(task)));
  }
  // Active work outranks the rest: one running and one failed task read as "running". When the
  // running one completes, the same batch reads as "partial".
  if (answer.active > 0) {
    answer.status = "running";
  } else if (answer.completed == 0) {
    // The list is not empty and nothing is active, so no completed task means that all of them
    // failed.
    answer.status = "failed";
  } else if (answer.failed > 0) {
    answer.status = "partial";
  } else {
    answer.status = "completed";
  }
  return std::optional<GenerationBatchTasksResponse>(std::move(answer));
}

}  // namespace pluvo::service::generation::core
