// Task operations for clients: polling, listing and reading tasks brought up to date with
// their executions, changing and deleting asset slots, cancelling and deleting tasks, and
// the pending-generation worker's projections. Cancel, delete and slot deletion hold the
// task's mutation throughout; delete and slot deletion refuse while work of the task is in
// flight, cancel stops that work (a text stream first saves the text its client was sent).
#include "services/server/internal/service/generation/execution/client_tasks.h"

#include <chrono>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/log.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/message.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace {

namespace dg = domain::generationrecords;

// Shown on a task whose cancel found it still in its initial write or being handed over, so that
// no plug-in cancel was made.
constexpr std::string_view kLocalCancelNotice = "已取消本地任务，正在等待入队操作结束。";

// How long a cancel waits for a text stream to save the text its client was sent; a stream
// whose provider does not stop by then keeps only what was saved.
constexpr auto kStreamTextWait = std::chrono::seconds(10);

// Gives the task's mutation back with the lock held, on every way out.
struct FinishMutation {
  // Refers to the caller's lock, so it must be declared after that lock and is then destroyed
  // before it. Release expects the lock held, which is why the destructor takes it again if the
  // method had let it go.
  GenerationCoordinator::Lock& lock;
  std::function<void()> release;
  ~FinishMutation() {
    if (!lock.owns_lock()) lock.lock();
    release();
  }
};

// Cuts one page out of a list already filtered in memory. A negative offset counts as 0, one past
// the end gives an empty page, and a limit of 0 or less means no limit. With 5 tasks, limit 2 and
// offset 4, start is 4 and end is min(5, 6) = 5, so one task is returned.
std::vector<GenerationTaskRecord> ClientWindow(std::vector<GenerationTaskRecord> kept,
                                               int64_t limit, int64_t offset) {
  const size_t start = std::min(static_cast<size_t>(std::max<int64_t>(offset, 0)), kept.size());
  size_t end = kept.size();
  if (limit > 0) end = std::min(end, start + static_cast<size_t>(limit));
  return {std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(start)),
          std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(end))};
}

}  // namespace

Result<dg::GenerationMessageResponse> GenerationCoordinator::PollGenerationResult(
    const Context& ctx, std::string_view task_id) const {
  // Brings the row up to date before it is read. The projection hands nothing back here, so the
  // answer rests on the stored row alone.
  ProjectTask(ctx, task_id);
  if (!store_)
    return dg::WrapError(dg::kErrorKindInternal, Errorf("generation task service is nil"));
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(task_id);
  if (!read.ok()) return dg::WrapError(dg::kErrorKindInternal, read.error());
  if (!read->second) return dg::WrapError(dg::kErrorKindNotFound, ErrTaskMissing());
  return TaskMessageView(read->first);
}

// The first filter present, in the order batch, project, conversation, kind, chooses the store
// query; with none of them the tasks are listed unfiltered.
Result<std::vector<GenerationTaskRecord>> GenerationCoordinator::ListGenerationTasks(
    const GenerationTaskListQuery& query) const {
  if (!store_) return Errorf("generation task service is nil");
  const std::string batch_id = strings::TrimSpaceCopy(query.batch_id);
  const std::string kind = strings::TrimSpaceCopy(query.kind);
  const std::string conversation_id = strings::TrimSpaceCopy(query.conversation_id);
  const std::string project_id = strings::TrimSpaceCopy(query.project_id);
  const std::string scope_id = strings::TrimSpaceCopy(query.scope_id);
  const tasks::Service::ListOptions page{.limit = query.limit, .offset = query.offset};
  // A blank scope falls back to "studio", while scope_id itself stays blank so that the
  // conversation lookup can tell a chosen scope from the default.
  const std::string scope = scope_id.empty() ? std::string("studio") : scope_id;

  std::vector<GenerationTaskRecord> listed;
  if (!batch_id.empty()) {
    // The batch query takes no page, so the other filters are applied here and the window is cut
    // afterwards. Cutting it first would count tasks the filters drop and return short pages.
    PLUVO_ASSIGN_OR_RETURN(std::vector<GenerationTaskRecord> batch, store_->ListByBatch(batch_id));
    std::vector<GenerationTaskRecord> kept;
    for (GenerationTaskRecord& task : batch) {
      if (!project_id.empty() && project_id != strings::TrimSpace(task.project_id)) continue;
      if (!kind.empty() && kind != strings::TrimSpace(task.kind)) continue;
      if (!conversation_id.empty() && conversation_id != strings::TrimSpace(task.conversation_id)) {
        continue;
      }
      kept.push_back(std::move(task));
    }
    listed = ClientWindow(std::move(kept), query.limit, query.offset);
  } else if (!project_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(listed, store_->ListByProject(kind, project_id, page));
  } else if (!conversation_id.empty()) {
    Result<GenerationConversationRecord> resolved =
        ResolveConversationWithScopeFilter(conversation_id, scope, kind, !scope_id.empty());
    if (!resolved.ok()) {
      // An unknown conversation is an empty list for the client; other lookup errors are passed
      // on.
      if (dg::ErrorKindOf(resolved.error()) == dg::kErrorKindNotFound) {
        return std::vector<GenerationTaskRecord>();
      }
      return resolved.error();
    }
    // Uses the kind and id of the resolved conversation, not those of the query, whose kind may be
    // blank.
    PLUVO_ASSIGN_OR_RETURN(listed, store_->ListByConversation(resolved->kind, resolved->id, page));
  } else if (!kind.empty()) {
    // A kind alone means the default conversation of that kind in the scope, not every task of the
    // kind.
    PLUVO_ASSIGN_OR_RETURN(
        listed, store_->ListByConversation(kind, DefaultConversationID(scope, kind), page));
  } else {
    PLUVO_ASSIGN_OR_RETURN(listed, store_->List(page));
  }
  return TasksForClient(listed);
}

ClientTaskAnswer GenerationCoordinator::GetGenerationTask(std::string_view task_id) const {
  ProjectTask(Context::Background(), task_id);
  if (!store_) return {.err = Errorf("generation task service is nil")};
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(task_id);
  if (!read.ok()) return {.err = read.error()};
  // A missing task is answered with found left false and no error, so callers must look at both
  // fields.
  if (!read->second) return {.task = std::move(read->first)};
  // The projected cancellation goes into the answer only; this method does not save it.
  return {.task = tasks::ForClient(ProjectCancellation(read->first)), .found = true};
}

// Goes straight to the store without the coordinator's lock or the task's mutation, unlike slot
// deletion.
ClientTaskAnswer GenerationCoordinator::UpdateGenerationTaskAsset(
    std::string_view task_id, int64_t slot,
    const dg::UpdateGenerationTaskAssetRequest& request) const {
  if (!store_) return {.err = Errorf("generation task service is nil")};
  Result<std::pair<GenerationTaskRecord, bool>> updated =
      store_->UpdateAsset(task_id, slot, request.selected, request.title, request.resource_type);
  if (!updated.ok()) return {.err = updated.error()};
  if (!updated->second) return {.task = std::move(updated->first)};
  return {.task = tasks::ForClient(std::move(updated->first)), .found = true};
}

// Takes the task's mutation, checks that neither local nor remote work is unsettled, and only then
// deletes the slot. The mutation is held from before the read until the answer is built.
ClientTaskAnswer GenerationCoordinator::DeleteGenerationTaskAsset(std::string_view task_id,
                                                                  int64_t slot) const {
  if (!store_) return {.err = Errorf("generation task service is nil")};
  const std::string id = strings::TrimSpaceCopy(task_id);
  Lock lock(state_->mu);
  Result<HeldContext> mutation = BeginPluginTaskMutationLocked(lock, Context::Background(), id);
  if (!mutation.ok()) return {.err = mutation.error()};
  // Set up only after the mutation was granted, since a failed begin has nothing to release.
  FinishMutation finish{lock, mutation->release};
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(id);
  if (!read.ok()) return {.err = read.error()};
  if (!read->second) return {};
  const GenerationTaskRecord task = std::move(read->first);
  // Checked while the lock from the start of the mutation is still held, against the row just
  // read.
  if (Error busy = RequirePluginLocalExecutionSettled(task)) return {.err = busy};
  // The remote check and the store deletion run unlocked so that other tasks are not held up; the
  // mutation still covers this one.
  lock.unlock();
  if (Error busy = RequirePluginRemoteExecutionSettled(mutation->ctx, task)) return {.err = busy};
  Result<std::pair<GenerationTaskRecord, bool>> deleted = store_->DeleteAsset(id, slot);
  if (!deleted.ok()) return {.err = deleted.error()};
  if (!deleted->second) return {.task = std::move(deleted->first)};
  return {.task = tasks::ForClient(std::move(deleted->first)), .found = true};
}

// Cancels in a fixed order: let a finishing stream end, stop local work, let a running stream save
// its text, mark the row cancelled, then cancel at the plug-in unless the task was still being
// started locally.
ClientTaskAnswer GenerationCoordinator::CancelGenerationTask(std::string_view task_id) const {
  if (!store_) return {.err = Errorf("generation task service is nil")};
  const std::string id = strings::TrimSpaceCopy(task_id);
  Lock lock(state_->mu);
  Result<HeldContext> mutation = BeginPluginTaskMutationLocked(lock, Context::Background(), id);
  // A text stream writing its final state waits for the task's mutation: it goes first, once.
  if (auto stream = state_->text_streams.find(id);
      mutation.ok() && stream != state_->text_streams.end() && stream->second.finishing) {
    // The signal is copied because the stream's entry may leave the map once the lock is released.
    const OneShot ended = stream->second.ended;
    // The stream cannot finish while this call holds the mutation, so waiting without releasing it
    // would only run into the timeout.
    mutation->release();
    lock.unlock();
    auto [wait_ctx, stop_wait] = WithTimeout(Context::Background(), kStreamTextWait);
    (void)ended.WaitOrEnd(wait_ctx);
    stop_wait();
    // Beginning a mutation needs the lock, so it is taken again first. The wait's outcome is
    // ignored: after ten seconds the cancel goes on regardless.
    lock.lock();
    mutation = BeginPluginTaskMutationLocked(lock, Context::Background(), id);
  }
  // Covers the first begin as well as the repeated one.
  if (!mutation.ok()) return {.err = mutation.error()};
  // Placed after the possible second begin, so that it gives back the mutation now held and not
  // the one already released.
  FinishMutation finish{lock, mutation->release};
  const Context& mutation_ctx = mutation->ctx;

  // Local work stops first: the write in flight, the local run or stream, the saving of a
  // result and the hand-over to the runtime.
  std::string initial_write_execution;
  if (auto write = state_->writes.find(id); write != state_->writes.end()) {
    // Remembers which execution the initial write belongs to, for comparison with the cancelled
    // row further down.
    if (write->second.initial) initial_write_execution = write->second.execution_id;
    write->second.cancel();
  }
  CancelActive(id);
  if (auto archive = state_->archives.find(id); archive != state_->archives.end()) {
    archive->second.cancel();
  }
  // An entry in admissions means the task is still being handed to the runtime; that alone makes
  // the cancel a local one.
  bool admission = false;
  if (auto admitting = state_->admissions.find(id); admitting != state_->admissions.end()) {
    admitting->second.cancel();
    admission = true;
  }
  std::optional<OneShot> stream_text;
  // A stream already finishing is left out: it was given its wait above, and asking it to save
  // text again would add a second one.
  if (auto stream = state_->text_streams.find(id);
      stream != state_->text_streams.end() && !stream->second.finishing) {
    // Set under the lock together with copying the signal; after the unlock the entry must not be
    // touched.
    stream->second.cancel_waits = true;
    stream_text = stream->second.text_saved;
  }
  // Waiting and the store calls below run without the lock, while the mutation stays held to the
  // end.
  lock.unlock();

  // The text a stream's client was sent after its last save goes on the task before the
  // cancelled state does.
  if (stream_text) {
    // Bound to the mutation's context, so the wait also ends when that does.
    auto [wait_ctx, stop_wait] = WithTimeout(mutation_ctx, kStreamTextWait);
    (void)stream_text->WaitOrEnd(wait_ctx);
    stop_wait();
  }

  // The row is cancelled before the plug-in is asked, so a failing remote cancel still leaves the
  // store's cancel in place.
  Result<std::pair<GenerationTaskRecord, bool>> cancelled = store_->Cancel(id);
  if (!cancelled.ok()) return {.err = cancelled.error()};
  if (!cancelled->second) return {.task = std::move(cancelled->first)};
  GenerationTaskRecord task = std::move(cancelled->first);
  const std::string execution_id = tasks::ExecutionID(task);
  // True while the task was being handed over, or when the interrupted initial write was for the
  // execution the row still names. A write for "e1" and a row at "e1" is local; a row at "e2" goes
  // on to the plug-in. An empty id never matches.
  const bool local_only =
      admission || (!initial_write_execution.empty() && initial_write_execution == execution_id);
  if (local_only) {
    Error notice_err;
    if (tasks::IsCancelledGenerationTaskStatus(task.status) && !execution_id.empty()) {
      // The notice is put on a copy, so if saving it fails the client gets the task as the store's
      // cancel returned it, along with the error.
      GenerationTaskRecord noticed = task;
      noticed.message = std::string(kLocalCancelNotice);
      Result<GenerationTaskRecord> saved = store_->UpdateExecutionNotice(mutation_ctx, noticed);
      if (saved.ok()) {
        task = std::move(saved).value();
      } else {
        notice_err = saved.error();
      }
    }
    SyncNotification(task);
    return {.task = tasks::ForClient(std::move(task)), .found = true, .err = notice_err};
  }

  // The error travels with the task and found set, because the row itself was found and has been
  // through the store's cancel.
  if (Error remote = CancelPluginTask(mutation_ctx, task)) {
    return {.task = tasks::ForClient(std::move(task)), .found = true, .err = remote};
  }
  // The cancel may return a row in some other status; such a row gets no cancellation notice. The
  // notice is saved only for tasks whose route still resolves and is asynchronous.
  if (tasks::IsCancelledGenerationTaskStatus(task.status)) {
    if (std::optional<generationengine::ModelRoute> route = TaskRoute(task);
        route && route->async) {
      Result<GenerationTaskRecord> saved =
          store_->UpdateExecutionNotice(mutation_ctx, ProjectCancellation(task));
      if (!saved.ok()) {
        return {.task = tasks::ForClient(std::move(task)), .found = true, .err = saved.error()};
      }
      task = std::move(saved).value();
    }
  }
  SyncNotification(task);
  return {.task = tasks::ForClient(std::move(task)), .found = true};
}

// Follows the same steps as slot deletion, then answers with the tasks that remain.
ClientTaskDeletion GenerationCoordinator::DeleteGenerationTask(std::string_view task_id) const {
  if (!store_) return {.err = Errorf("generation task service is nil")};
  const std::string id = strings::TrimSpaceCopy(task_id);
  Lock lock(state_->mu);
  Result<HeldContext> mutation = BeginPluginTaskMutationLocked(lock, Context::Background(), id);
  if (!mutation.ok()) return {.err = mutation.error()};
  FinishMutation finish{lock, mutation->release};
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(id);
  if (!read.ok()) return {.err = read.error()};
  if (!read->second) return {};
  const GenerationTaskRecord task = std::move(read->first);
  // The local check needs no waiting and comes first; a task still at work is refused, not
  // cancelled.
  if (Error busy = RequirePluginLocalExecutionSettled(task)) return {.err = busy};
  lock.unlock();
  if (Error busy = RequirePluginRemoteExecutionSettled(mutation->ctx, task)) return {.err = busy};
  Result<bool> deleted = store_->Delete(id);
  if (!deleted.ok() || !*deleted) {
    // A store that deletes nothing without failing gives deleted false and an empty error.
    return {.deleted = deleted.ok() && *deleted, .err = deleted.ok() ? Error() : deleted.error()};
  }
  // An empty query has no filters, so the answer is the general listing, whichever project or
  // conversation the deleted task was in.
  Result<std::vector<GenerationTaskRecord>> remaining = ListGenerationTasks({});
  // The deletion stands even if the listing fails, so deleted stays true beside the error.
  if (!remaining.ok()) return {.deleted = true, .err = remaining.error()};
  return {.tasks = std::move(remaining).value(), .deleted = true};
}

// A task that is missing or cannot be read counts as not cancelled, so false does not prove that
// it is still running.
bool GenerationCoordinator::TaskIsCancelled(std::string_view task_id) const {
  if (!store_) return false;
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(task_id);
  if (!read.ok() || !read->second) return false;
  return tasks::IsCancelledGenerationTaskStatus(read->first.status);
}

void GenerationCoordinator::PollGenerationTask(const Context& ctx,
                                               const GenerationTaskRecord& task) const {
  // Only the id is passed on; the other fields of the given row have no influence.
  ProjectTask(ctx, task.id);
}

// Returns an error only when the listing fails. Without a store there is nothing pending, which is
// not an error here.
Error GenerationCoordinator::PollPendingGenerationTasks(const Context& ctx, int64_t limit) const {
  if (!store_) return Error();
  Result<std::vector<GenerationTaskRecord>> pending = store_->ListPending(limit);
  if (!pending.ok()) {
    Log().Warn("pending generation tasks could not be listed",
               {{"limit", limit}, {"error", pending.error()}});
    return pending.error();
  }
  ProjectPendingTasks(ctx, *pending,
                      [this, &ctx](const std::string& task_id) { ProjectTask(ctx, task_id); });
  return Error();
}

// Projects each pending task once, with at most kPendingProjectionWidth at a time, and returns
// when those started have ended. The callback may run on several threads at once and must allow
// that. A finished context stops further starts but does not interrupt a projection already
// running.
void ProjectPendingTasks(const Context& ctx,
                         const std::vector<tasks::GenerationTaskRecord>& pending,
                         const std::function<void(const std::string& task_id)>& project,
                         const ProjectionThreadStarter& start_thread) {
  const size_t width = std::min(pending.size(), kPendingProjectionWidth);
  // For no task or a single one, or a width of one, threads would gain nothing, so the work runs
  // on the calling thread.
  if (width <= 1) {
    for (const GenerationTaskRecord& task : pending) {
      if (ctx.Done()) break;
      project(task.id);
    }
    return;
  }
  // Starts with as many slots as may run together: 3 pending tasks under a larger limit give 3
  // slots, and no more tasks than the limit ever hold one.
  std::counting_semaphore<kPendingProjectionWidth> slots(static_cast<std::ptrdiff_t>(width));
  std::vector<std::jthread> projections;
  // Reserved up front, so adding a started thread does not have to allocate.
  projections.reserve(pending.size());
  for (const GenerationTaskRecord& task : pending) {
    if (ctx.Done()) break;
    // Taken before the thread is created, so this loop blocks while all slots are in use. The
    // context is not looked at during that wait, only before the next task.
    slots.acquire();
    // The id is copied into the closure, while the callback and the semaphore are referenced and
    // must stay alive until the threads have joined. The slot is given back on each way out of the
    // projection.
    std::function<void()> run = [&project, &slots, id = task.id] {
      OnExit give_back([&slots] { slots.release(); });
      project(id);
    };
    try {
      // The thread receives a copy of run, which leaves run usable in the handler below if no
      // thread could be started.
      projections.push_back(start_thread ? start_thread(run) : std::jthread(run));
    } catch (const std::system_error& e) {
      Log().Warn("pending generation task projected without a thread of its own",
                 {{"task_id", task.id}, {"error", e.what()}});
      // The slot was already acquired, and run releases it itself, so the fallback neither leaks a
      // slot nor skips the task. The loop starts nothing else until it is done.
      run();
    }
  }
  // The threads join as the vector goes, before the semaphore does.
  projections.clear();
}

}  // namespace pluvo::service::generation::execution
