// Coordinator: the generation execution engine's shared state and lifecycle, and the fenced
// writes of task rows. Every account view (ForAccount) shares one CoordinatorState, so the
// fences hold across accounts; only the account and the task store's view differ.
//
//   Coordinator coordinator(store);
//   coordinator.Install(runtime, open_err);
//   PLUVO_TRY(coordinator.Start(ctx));
//   PLUVO_TRY(coordinator.ForAccount("acct-1").CommitImported(ctx, task));
//
// Methods whose names end in Locked are entered with state().mu held (through the lock they
// are given) and leave with it held; they release it only while they wait or the store
// writes, and repeat every table check after taking it again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generation/catalog.h"
#include "services/server/internal/domain/generation/message_records.h"
#include "services/server/internal/service/generation/execution/coordinator_state.h"
#include "services/server/internal/service/generation/execution/execution_runtime.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::execution {

using tasks::GenerationTaskRecord;

// "generation task not found": a task row vanished under the coordinator.
const Error& ErrTaskMissing();
// "生成服务正在关闭": work refused once Close has begun.
const Error& ErrClosing();

class Coordinator {
 public:
  using Lock = std::unique_lock<std::mutex>;
  using TaskChange = std::function<GenerationTaskRecord(GenerationTaskRecord)>;

  // A null store leaves the coordinator without one (countActive then fails).
  explicit Coordinator(std::shared_ptr<const tasks::Service> store);

  // Hands the input resolver to the runtime, then a fresh root context, closing cleared,
  // empty tables; runs before any request.
  void Install(std::shared_ptr<ExecutionRuntime> runtime, Error init_err,
               InputResolver resolve_inputs = nullptr);
  // Starts the runtime once; an open or start error is returned again by every later call.
  [[nodiscard]] Error Start(const Context& ctx);
  // Cancels the root context, refuses new work and waits for the jobs to drain, then
  // closes the runtime. When ctx ends first its error is returned and the runtime is left
  // open; a later Close waits for the drain again.
  [[nodiscard]] Error Close(const Context& ctx);

  [[nodiscard]] std::shared_ptr<ExecutionRuntime> Runtime() const { return runtime_; }
  [[nodiscard]] Error InitializationError() const;
  [[nodiscard]] Coordinator ForAccount(std::string_view account_id) const;
  const std::string& account_id() const { return account_id_; }
  const tasks::Service* store() const { return store_.get(); }
  CoordinatorState& state() const { return *state_; }

  // The owner's account view and a context for work on that task.
  [[nodiscard]] std::pair<Context, Coordinator> TaskContext(const Context& ctx,
                                                            const GenerationTaskRecord& task) const;

  // Refuses writes into a project (an error); set while the service is wired.
  using ProjectWriteGuard = std::function<Error(std::string_view project_id)>;
  void SetProjectWriteGuard(ProjectWriteGuard guard) { project_write_guard_ = std::move(guard); }
  // The guard's answer for an existing task's project; a task that does not exist passes.
  [[nodiscard]] Error RequireTaskWrite(std::string_view task_id) const;
  // The task's own project, else the project of its conversation's scope; "" on any failure.
  [[nodiscard]] std::string ProjectIDForTask(const GenerationTaskRecord& task) const;
  [[nodiscard]] std::string ProjectIDForConversation(std::string_view conversation_id) const;

  [[nodiscard]] bool AdmissionPending(std::string_view task_id) const;
  // Writes a task built from imported media as this view's account.
  [[nodiscard]] Error CommitImported(const Context& ctx, GenerationTaskRecord task) const;
  // Busy while any work is in flight, a task row is active or the runtime is busy.
  [[nodiscard]] std::pair<bool, Error> WorkspaceBusy(const Context& ctx) const;
  // The task's route; a task whose route left the catalog but that has an execution keeps a
  // substitute route built from its own fields, so its execution can still be read.
  [[nodiscard]] std::optional<pluvo::generation::ModelRoute> TaskRoute(
      const GenerationTaskRecord& task) const;
  [[nodiscard]] bool AsyncTask(const GenerationTaskRecord& task) const;

  // --- Task writes -------------------------------------------------------------------------
  // True when no mutation or write is in flight on the task; false once ctx ended.
  [[nodiscard]] bool WaitPluginTaskWriteLocked(Lock& lock, const Context& ctx,
                                               const std::string& task_id) const;
  // An initial write (create or replace); not written is the changed-during-preparation
  // error.
  [[nodiscard]] Error UpsertPluginTaskLocked(Lock& lock, const Context& ctx,
                                             GenerationTaskRecord task) const;
  // The record is still the current submission: its row exists, is active and carries its
  // execution id, and no mutation of the task or its conversation is in flight.
  [[nodiscard]] Error RequireCurrentPluginTaskLocked(const GenerationTaskRecord& task) const;
  // A finishing write completes after Close began when a synchronous run of its execution
  // is alive; every other write is then refused with ErrClosing().
  [[nodiscard]] Result<bool> WritePluginTaskLocked(Lock& lock, const Context& ctx, bool observed,
                                                   bool finishing, GenerationTaskRecord task) const;
  // Written only when the row is still exactly snapshot.
  [[nodiscard]] Result<bool> WriteObservedPluginTaskLocked(Lock& lock, const Context& ctx,
                                                           bool finishing,
                                                           const GenerationTaskRecord& snapshot,
                                                           GenerationTaskRecord updated) const;
  // Applies change to the task as read and writes it observed; after a lost race with a
  // write that left the task's output alone, re-applies it to the fresh row (three tries).
  struct Rewrite {
    GenerationTaskRecord task;
    bool written = false;
  };
  [[nodiscard]] Result<Rewrite> RewritePluginTaskLocked(Lock& lock, const Context& ctx,
                                                        bool finishing, const TaskChange& change,
                                                        GenerationTaskRecord task) const;

 private:
  Coordinator() = default;
  [[nodiscard]] Result<int64_t> CountActive(const Context& ctx) const;
  [[nodiscard]] Error CheckConversationLocked(const GenerationTaskRecord& task) const;
  [[nodiscard]] bool RefusedWhileClosingLocked(bool finishing,
                                               const std::string& execution_id) const;

  std::shared_ptr<CoordinatorState> state_;
  std::string account_id_;
  std::shared_ptr<ExecutionRuntime> runtime_;
  std::shared_ptr<Error> runtime_err_;  // shared with the views: Start's result
  std::shared_ptr<const tasks::Service> store_;
  ProjectWriteGuard project_write_guard_;
};

// The immediate answer to a queued request; a fresh "generation" id when task_id is empty.
[[nodiscard]] domain::generation::GenerationMessageResponse QueuedResponse(std::string_view task_id,
                                                                           std::string_view kind);

// The bytes that change with the task's visible output (status, message, text, usage, error
// fields, provider task id, asset slots, result checkpoint), and not with selections, asset
// metadata, timings or attempts.
[[nodiscard]] Result<std::string> PluginTaskOutputSnapshot(const GenerationTaskRecord& task);

}  // namespace pluvo::service::generation::execution
