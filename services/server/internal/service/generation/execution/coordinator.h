// GenerationCoordinator: the generation execution engine's shared state and lifecycle, and the
// fenced writes of task rows. Every account view (ForAccount) shares one CoordinatorState, so the
// fences hold across accounts; only the account and the task store's view differ.
//
//   GenerationCoordinator coordinator({.store = store, .notifications = NotificationsOf(service)});
//   coordinator.Install(runtime, open_err);
//   PLUVO_TRY(coordinator.Start(ctx));
//   PLUVO_TRY(coordinator.ForAccount("acct-1").CommitImported(ctx, task));
//
// Methods whose names end in Locked are entered with state().mu held (through the lock they
// are given) and leave with it held; they release it only while they wait or the store
// writes, and repeat every table check after taking it again.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/artifacts/store.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/tasks/store.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/domain/generationrecords/conversation_bodies.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/generation/execution/client_tasks.h"
#include "services/server/internal/service/generation/execution/coordinator_state.h"
#include "services/server/internal/service/generation/execution/execution_runtime.h"
#include "services/server/internal/service/generation/execution/text_stream.h"
#include "services/server/internal/service/generation/inputs/inline_references.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"
#include "services/server/internal/service/generation/tasks/notifications.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/transcripts/transcripts.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::generation::execution {

using tasks::GenerationConversationRecord;
using tasks::GenerationTaskRecord;

// "generation task not found": a task row vanished under the coordinator.
const Error& ErrTaskMissing();
// "生成服务正在关闭": work refused once Close has begun.
const Error& ErrClosing();
// "生成会话正在删除或已经改变，请重新选择会话": the conversation a request was prepared
// against is being deleted, or is no longer the one it was.
const Error& ErrConversationChanged();

// What the coordinator tells the notification service: submission tracks a new task's
// target, every coordinator write syncs the task, and a failed task is announced as
// terminal. The service binds the task's owner itself; an account view of the coordinator
// uses the notifications ForAccount gives.
class SubmissionNotifications {
 public:
  virtual ~SubmissionNotifications() = default;
  virtual Error TrackTaskTarget(
      const std::optional<domain::generationrecords::GenerationNotificationTarget>& target,
      const GenerationTaskRecord& task) = 0;
  virtual void SyncTask(const GenerationTaskRecord& task) = 0;
  virtual void AnnounceTaskTerminal(const GenerationTaskRecord& task) = 0;
  [[nodiscard]] virtual std::shared_ptr<SubmissionNotifications> ForAccount(
      std::string_view account_id) const = 0;
};

// The notification service as the coordinator's notifications; null for a null service.
[[nodiscard]] std::shared_ptr<SubmissionNotifications> NotificationsOf(
    std::shared_ptr<const tasks::Notifications> service);

// The media library that inline references are saved into, bound to an account's library.
using InlineReferenceBinder =
    std::function<std::shared_ptr<inputs::InlineReferenceStore>(std::string_view account_id)>;

// What a coordinator works with; each may be null. Without a store countActive fails,
// without inline references they are refused, and without the media library, transcripts or
// notifications completed results are not saved, studio transcripts not appended and
// nothing is announced. A view of an account binds its inline references through
// bind_inline_references (null: every view shares inline_references) and uses the account's
// media library, task store and notifications.
// The lease key of a synchronous run, before its execution id.
inline constexpr char kSyncRunLeasePrefix[] = "sync-run:";
// A synchronous run stopped because this instance lost its lease.
const Error& ErrSyncRunLeaseLost();

struct CoordinatorDependencies {
  std::shared_ptr<const tasks::Service> store;
  std::shared_ptr<SubmissionNotifications> notifications;
  std::shared_ptr<const media::MediaAssets> media_assets;
  std::shared_ptr<const transcripts::Transcripts> transcripts;
  std::shared_ptr<inputs::InlineReferenceStore> inline_references;
  InlineReferenceBinder bind_inline_references;
  // Several instances on one store: the lease each holds on the synchronous runs it runs, so
  // that no other takes a live run for gone. Without it this process is the store's only one.
  std::shared_ptr<generationengine::tasks::TaskLeases> sync_run_leases;
};

// A context that carries a held piece of work, and the release that gives it back.
struct HeldContext {
  Context ctx;
  std::function<void()> release;
};

class GenerationCoordinator {
 public:
  using Lock = std::unique_lock<std::mutex>;
  using TaskChange = std::function<GenerationTaskRecord(GenerationTaskRecord)>;

  explicit GenerationCoordinator(CoordinatorDependencies deps);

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
  [[nodiscard]] GenerationCoordinator ForAccount(std::string_view account_id) const;
  const std::string& account_id() const { return account_id_; }
  const tasks::Service* store() const { return store_.get(); }
  CoordinatorState& state() const { return *state_; }

  // The owner's account view and a context for work on that task.
  [[nodiscard]] std::pair<Context, GenerationCoordinator> TaskContext(
      const Context& ctx, const GenerationTaskRecord& task) const;

  // The terminal-task listener of the task store; the generation service registers it:
  //   store.SetTaskTerminalListener([c = coordinator](auto& t) { c.HandleTaskTerminal(t); });
  void HandleTaskTerminal(const GenerationTaskRecord& task) const;
  // Tells the notification service about a task this coordinator wrote, when it has one.
  void SyncNotification(const GenerationTaskRecord& task) const;
  // The artifact store plug-in artifacts are read from and inline content of results is
  // moved into before a checkpoint keeps them (may be null). It opens with the plug-in host,
  // after the coordinator is built.
  void SetArtifactStore(std::shared_ptr<generationengine::artifacts::Store> artifacts) {
    artifacts_ = std::move(artifacts);
  }
  // Opens what the route's provider needs for one operation before anything of it is sent
  // (the web target's per-operation authorisation of the online provider). ctx carries the
  // submitting request's sign-in and the operation's execution; operation_id is the
  // execution id and project_id the task's project ("" when it has none). Its error ends the
  // submission before the task is written. Without one nothing is opened.
  //
  // What it opened is removed by the discard it answers (null: nothing to remove), called
  // when the submission ends before the runtime holds the execution: refused at admission,
  // at the task write, by a closing coordinator, or by a runtime that took nothing. An
  // operation that never runs keeps no authorisation (and no token) behind. Once the
  // runtime may hold the execution the discard is dropped uncalled.
  using OperationDiscard = std::function<Error(const Context& ctx)>;
  using OperationOpener = std::function<Result<OperationDiscard>(
      const Context& ctx, std::string_view operation_id, std::string_view project_id,
      const generationengine::ModelRoute& route, const generationengine::Request& request)>;
  void SetOperationOpener(OperationOpener open) { operation_opener_ = std::move(open); }
  // Refuses writes into a project (an error); set while the service is wired. The context
  // carries the account of the view that asks.
  using ProjectWriteGuard = std::function<Error(const Context& ctx, std::string_view project_id)>;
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
  [[nodiscard]] std::optional<generationengine::ModelRoute> TaskRoute(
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

  // --- Submission -------------------------------------------------------------------------
  // A new request (empty retry_task_id) or an explicit retry becomes a task written "queued"
  // with a fresh execution id before the runtime sees it. A submission the runtime refused,
  // or whose outcome is uncertain, is settled on the task and answered with its view, not
  // returned as an error; an uncertain submission is never sent again.
  [[nodiscard]] Result<domain::generationrecords::GenerationMessageResponse> Submit(
      const Context& ctx, std::string_view retry_task_id,
      const domain::generationrecords::GenerationMessageRequest& message,
      generationengine::ModelRoute route, generationengine::Request request) const;
  // The first write of a submission; a task written but refused afterwards is settled.
  [[nodiscard]] Error PreparePluginTaskLocked(Lock& lock, const Context& ctx,
                                              const GenerationTaskRecord& task) const;
  // Fails a task that was written but never handed to the runtime.
  [[nodiscard]] Error SettleUnsubmittedPluginTaskLocked(Lock& lock, const Context& ctx,
                                                        const GenerationTaskRecord& task) const;
  // never_held, when given, is set true when the runtime's submit failed and the runtime
  // holds no execution: nothing of the operation was taken.
  [[nodiscard]] Result<GenerationTaskRecord> AdmitPluginTaskLocked(
      Lock& lock, const Context& ctx, const GenerationTaskRecord& task,
      const generationengine::Request& request, bool* never_held = nullptr) const;
  [[nodiscard]] Result<generationengine::Request> CompactPluginReferencesLocked(
      Lock& lock, const Context& ctx, generationengine::Request request) const;
  // The operation opener's answer for a submission, asked with the lock released: the
  // discard of what it opened. Opened while the coordinator began closing, it is discarded
  // at once and the closing error answered.
  [[nodiscard]] Result<OperationDiscard> OpenOperationLocked(
      Lock& lock, const Context& ctx, const GenerationTaskRecord& task,
      const generationengine::ModelRoute& route, const generationengine::Request& request) const;
  // Runs discard (when set) with the lock released, on ctx's values without its cancellation;
  // a failure is logged for the task, not returned: the submission's own answer stands.
  void DiscardOperationLocked(Lock& lock, const Context& ctx, const GenerationTaskRecord& task,
                              const OperationDiscard& discard) const;
  // Exclusive gates; the release must run with the lock held.
  [[nodiscard]] Result<HeldContext> BeginPluginMutationLocked(
      Lock& lock, const Context& ctx, const std::string& key,
      std::map<std::string, PluginTaskMutation>& gates) const;
  [[nodiscard]] Result<HeldContext> BeginPluginTaskMutationLocked(Lock& lock, const Context& ctx,
                                                                  std::string_view task_id) const;

  // --- Execution reads ----------------------------------------------------------------------
  // The task's execution, read with the lock released; the changed-during-preparation error
  // when the task moved meanwhile.
  [[nodiscard]] Result<generationengine::tasks::Task> ReadPluginExecutionLocked(
      Lock& lock, const Context& ctx, const GenerationTaskRecord& task) const;
  // Nothing of the task is in flight in this process (plain errors for clients).
  [[nodiscard]] Error RequirePluginLocalExecutionSettled(const GenerationTaskRecord& task) const;
  // Its asynchronous execution is terminal and holds no queue slot.
  [[nodiscard]] Error RequirePluginRemoteExecutionSettled(const Context& ctx,
                                                          const GenerationTaskRecord& task) const;

  // --- Projection ---------------------------------------------------------------------------
  // Brings an active task row up to date with its runtime execution (status, message, error
  // code, provider task id) and saves a completed result. Never fails: a projection that
  // cannot run leaves the row for the next one. Writes only when something visible changed.
  void ProjectTask(const Context& ctx, std::string_view task_id) const;
  void ProjectPluginTaskLocked(Lock& lock, const Context& ctx, const std::string& task_id) const;
  // A cancelled asynchronous task as clients see it: whether the provider may still hold
  // its work. Nothing is written.
  [[nodiscard]] GenerationTaskRecord ProjectCancellation(const GenerationTaskRecord& task) const;
  // ProjectCancellation, then the client form, of each task in order.
  [[nodiscard]] std::vector<GenerationTaskRecord> TasksForClient(
      const std::vector<GenerationTaskRecord>& tasks) const;
  // Cancels the asynchronous execution of the task, when it has one.
  [[nodiscard]] Error CancelPluginTask(const Context& ctx, const GenerationTaskRecord& task) const;
  // The user states that the provider's task ended: the execution gives back its slot and
  // the task may be retried. Plain errors for clients.
  [[nodiscard]] Error ConfirmPluginRemoteEnded(const Context& ctx, std::string_view task_id) const;
  // The answer to a retry of a task whose result is still being saved: waits for the
  // saving, resumes it once, and answers the task's view.
  [[nodiscard]] Result<domain::generationrecords::GenerationMessageResponse>
  ResumePluginArchiveResponseLocked(Lock& lock, const Context& ctx,
                                    const GenerationTaskRecord& task) const;

  // --- Result checkpoints and archiving --------------------------------------------------
  // A fresh checkpoint of response, without progress, on the task.
  [[nodiscard]] Result<GenerationTaskRecord> CheckpointPluginResultLocked(
      Lock& lock, const GenerationTaskRecord& task,
      const generationengine::Response& response) const;
  // Writes task with the checkpoint and the turn it shows (only saved assets, a saving or
  // progress message); observed is the row as the caller last read it. Retries on top of a
  // newer row that kept the same checkpoint, three times. A checkpoint over
  // results::kMaxCheckpointBytes is refused.
  [[nodiscard]] Result<GenerationTaskRecord> SavePluginResultCheckpointLocked(
      Lock& lock, GenerationTaskRecord task, const results::Checkpoint& checkpoint,
      const GenerationTaskRecord& observed) const;
  // The result as a checkpoint may keep it: a text of at most kTextStreamMaxBytes
  // (ErrTextResultTooLarge() otherwise) and, with an artifact store, its inline asset content
  // moved into the store ("生成结果无法保存: %w" when that fails). Takes no lock.
  [[nodiscard]] Result<generationengine::Response> KeepableResult(
      const Context& ctx, const std::string& execution_id,
      generationengine::Response response) const;
  // Ends the task, when it is still active under its execution, as failed with the turn of
  // err and without its checkpoint, and records an attempt of that kind: its result cannot
  // be saved. A finishing write on a background context, from current as last read.
  void FailPluginResultLocked(Lock& lock, const GenerationTaskRecord& current,
                              std::string_view attempt, const Error& err) const;
  // Saves the checkpoint's assets into the media library one at a time, rewriting the
  // checkpoint after each, and once all are saved writes the final turn without the
  // checkpoint. One archive per task at a time; the callers read the task again afterwards.
  void ArchivePluginResultLocked(Lock& lock, const Context& ctx,
                                 const GenerationTaskRecord& task) const;
  // True when no archive of the task is in flight (waiting for one), the context is alive
  // and the coordinator is not closing.
  [[nodiscard]] bool WaitPluginArchiveLocked(Lock& lock, const Context& ctx,
                                             const std::string& task_id) const;
  // A retry of a task whose completed result is (or should be) saved: handled false lets
  // the caller go on with an ordinary retry. Errors are always handled.
  struct ArchiveRetry {
    domain::generationrecords::GenerationMessageResponse turn;
    bool handled = false;
  };
  [[nodiscard]] Result<ArchiveRetry> RetryArchive(const Context& ctx,
                                                  std::string_view task_id) const;

  // --- Synchronous runs and local cancellation --------------------------------------------
  // Marks the task running, calls the route's provider within its time budget (an image
  // route's provider reports the images produced so far meanwhile), then fails the task or
  // checkpoints and archives the result. A task that moved on meanwhile is left alone.
  // With a resume id the run takes up one that another instance left: its provider reads
  // the result again by that id instead of generating.
  void RunSyncPlugin(const Context& admitted, GenerationTaskRecord task,
                     generationengine::ModelRoute route, generationengine::Request request,
                     const std::string& resume_id = "") const;
  // The local run or stream of a task that cancel stops (see CancellationGroup).
  [[nodiscard]] std::function<void()> RegisterCancellation(std::string_view task_id,
                                                           std::function<void()> cancel) const;
  void CancelActive(std::string_view task_id) const;

  // --- Streamed text -----------------------------------------------------------------------
  // Creates the task "running" and saves each piece of text before emitting it; returns once
  // the task has its final state, which the last event ("done" or "error") carries. Errors
  // are returned only before the task exists (no event sent) and for a final state that
  // could not be saved or emitted.
  [[nodiscard]] Error StreamPluginText(
      const Context& ctx, const TextStreamEmit& emit,
      const domain::generationrecords::GenerationMessageRequest& message,
      generationengine::ModelRoute route, generationengine::Request request,
      const GenerationConversationRecord& conversation) const;

  // --- Task operations for clients ----------------------------------------------------------
  // Reads bring the task up to date with its execution first; records are in client view.
  [[nodiscard]] Result<domain::generationrecords::GenerationMessageResponse> PollGenerationResult(
      const Context& ctx, std::string_view task_id) const;
  [[nodiscard]] Result<std::vector<GenerationTaskRecord>> ListGenerationTasks(
      const GenerationTaskListQuery& query) const;
  [[nodiscard]] ClientTaskAnswer GetGenerationTask(std::string_view task_id) const;
  [[nodiscard]] ClientTaskAnswer UpdateGenerationTaskAsset(
      std::string_view task_id, int64_t slot,
      const domain::generationrecords::UpdateGenerationTaskAssetRequest& request) const;
  // Refused while local or remote work of the task has not settled.
  [[nodiscard]] ClientTaskAnswer DeleteGenerationTaskAsset(std::string_view task_id,
                                                           int64_t slot) const;
  // Stops local work at once, cancels the task in the store, then the remote execution.
  [[nodiscard]] ClientTaskAnswer CancelGenerationTask(std::string_view task_id) const;
  // Refused while local or remote work of the task has not settled; answers every task left.
  [[nodiscard]] ClientTaskDeletion DeleteGenerationTask(std::string_view task_id) const;
  [[nodiscard]] bool TaskIsCancelled(std::string_view task_id) const;
  // Projects the pending tasks, at most kPendingProjectionWidth at once. A listing that
  // fails is logged and answered.
  [[nodiscard]] Error PollPendingGenerationTasks(const Context& ctx, int64_t limit) const;
  void PollGenerationTask(const Context& ctx, const GenerationTaskRecord& task) const;

  // --- Conversations ------------------------------------------------------------------------
  // Reserves the conversation for a request until the release runs: it cannot be deleted or
  // replaced meanwhile. A blank id reserves nothing. An expected record with a creation time
  // must still be the stored one.
  [[nodiscard]] Result<HeldContext> PrepareConversation(
      const Context& ctx, std::string_view conversation_id,
      const std::optional<GenerationConversationRecord>& expected) const;
  // The reservation ctx carries for the conversation still holds.
  [[nodiscard]] Error CheckPluginConversationLocked(const Context& ctx,
                                                    std::string_view conversation_id) const;
  // In an account view, reservations of the conversation by other accounts refuse it.
  [[nodiscard]] Error CheckConversationAccountLocked(std::string_view conversation_id) const;
  // Without the per-scope default conversations.
  [[nodiscard]] Result<std::vector<GenerationConversationRecord>> ListGenerationConversations(
      std::string_view scope_id, std::string_view kind) const;
  [[nodiscard]] Result<GenerationConversationRecord> CreateGenerationConversation(
      const domain::generationrecords::CreateGenerationConversationRequest& request) const;
  // Deletes the conversation with its tasks once none of them has work in flight.
  [[nodiscard]] Result<bool> DeleteGenerationConversation(std::string_view conversation_id) const;
  [[nodiscard]] Result<GenerationConversationRecord> ResolveConversation(
      std::string_view conversation_id, std::string_view scope_id, std::string_view kind) const;
  // Records built here are not stored: only their id, scope and kind are set.
  [[nodiscard]] Result<GenerationConversationRecord> ResolveConversationWithScopeFilter(
      std::string_view conversation_id, std::string_view scope_id, std::string_view kind,
      bool scope_filter) const;

 private:
  GenerationCoordinator() = default;
  [[nodiscard]] Result<int64_t> CountActive(const Context& ctx) const;
  [[nodiscard]] Error CheckConversationIdentity(std::string_view conversation_id) const;
  [[nodiscard]] Error CheckConversationExecutionsLocked(
      Lock& lock, const Context& mutation_ctx, const std::string& conversation_id,
      const std::map<std::string, std::string>& collected) const;
  // Submission steps that check an old task before its retry replaces it; ctx gains the
  // old row as write snapshot. A set answer ends the submission with it.
  struct RetryCheck {
    Context ctx;
    std::optional<domain::generationrecords::GenerationMessageResponse> answer;
  };
  [[nodiscard]] Result<RetryCheck> CheckRetryLocked(
      Lock& lock, const Context& ctx, const std::string& task_id,
      const std::string& remembered_execution, const generationengine::ModelRoute& route) const;
  // A write of projection: observed on stored, under the root context, dropped when the row
  // moved on; a written task is synced and, when attempt is set, recorded as a "plugin"
  // attempt.
  void WriteProjectionLocked(Lock& lock, const GenerationTaskRecord& stored,
                             GenerationTaskRecord updated, bool attempt) const;
  void ProjectExecutionLocked(Lock& lock, const Context& ctx, const GenerationTaskRecord& task,
                              const generationengine::ModelRoute& route) const;
  // The archive's walk over unsaved assets; false when it left early.
  [[nodiscard]] bool SaveArchiveAssetsLocked(Lock& lock, const Context& ctx,
                                             GenerationTaskRecord& task,
                                             results::Checkpoint& checkpoint) const;
  void FinishArchiveLocked(Lock& lock, const Context& ctx, const std::string& task_id,
                           const std::string& execution_id) const;
  // release_lease runs once the run has written its end and left the table.
  // The run takes release and release_lease; when no thread can be started for it they
  // stay the caller's and the error says why.
  [[nodiscard]] Error StartSyncRunLocked(const Context& admitted, std::function<void()>& release,
                                         std::function<void()>& release_lease,
                                         GenerationTaskRecord task,
                                         generationengine::ModelRoute route,
                                         generationengine::Request request,
                                         std::string resume_id = "") const;
  // A synchronous run gone with its instance whose provider left a resume id on the task, or
  // that never started its call and kept its request, is taken up here under the run's lease,
  // and its task stays active; false when there is neither or no run could be started for it.
  // True too while another instance takes it up or the route has no room yet: a later
  // projection tries again.
  [[nodiscard]] bool ResumeSyncRunLocked(const GenerationTaskRecord& task,
                                         const generationengine::ModelRoute& route) const;
  // Whether a run that ends before its call leaves its task queued for the next start or
  // another instance: the run was stopped, not by a cancel or delete of its task, and the
  // task, still queued and of the run, kept its request.
  [[nodiscard]] bool LeavesUnsentRunLocked(const Context& run_ctx,
                                           const GenerationTaskRecord& task) const;
  // Keeps the provider's resume id on the task while this run still owns it.
  [[nodiscard]] Error SaveResumeIDLocked(Lock& lock, const Context& ctx, const std::string& task_id,
                                         const std::string& execution_id,
                                         const std::string& resume_id) const;
  // Tells the other instances that this one runs the synchronous run of execution_id, before
  // any task row names it; the release gives the lease back. Without leases it does nothing.
  [[nodiscard]] Result<std::function<void()>> HoldSyncRunLocked(
      const Context& ctx, const std::string& execution_id) const;
  // Whether the synchronous run of execution_id still runs, here or on another instance;
  // true too when that cannot be told now, so that a live run is never settled as gone.
  [[nodiscard]] bool SyncRunAliveLocked(const std::string& execution_id) const;
  // Appends one window of the stream's text (and its latest usage) to the task as piece
  // seq, after the other coordinator writes of the task; the standard cancellation error
  // when the task no longer runs that execution. The last window, saved for a cancel that
  // holds the task's mutation and waits for it, waits only for writes in flight and goes
  // through while closing.
  [[nodiscard]] Error AppendStreamTextLocked(Lock& lock, const Context& ctx,
                                             const GenerationTaskRecord& task,
                                             const std::string& execution_id, int64_t seq,
                                             const std::string& window,
                                             const std::optional<generationengine::Usage>& usage,
                                             bool last_for_cancel = false) const;
  [[nodiscard]] bool RefusedWhileClosingLocked(bool finishing,
                                               const std::string& execution_id) const;
  // The steps of StreamPluginText. PumpTextStream runs the stream of the created task, each
  // piece saved before it is emitted, and leaves in rest what was sent; a cancel that waits
  // gets that rest saved as one more piece; the final write gives the task its final text
  // and state. EndTextStreamLocked lets a cancel waiting for the stream go on.
  [[nodiscard]] Error PumpTextStream(const Context& stream_ctx, const TextStreamEmit& emit,
                                     const generationengine::ModelRoute& route,
                                     const generationengine::Request& request,
                                     const GenerationTaskRecord& task,
                                     const std::string& execution_id,
                                     const std::string& conversation_id,
                                     std::optional<TextStreamRest>& rest) const;
  void SaveRestForCancelLocked(Lock& lock, const GenerationTaskRecord& task,
                               const std::string& execution_id, const TextStreamRest& rest) const;
  struct FinishedTextStream {
    GenerationTaskRecord stored;
    domain::generationrecords::GenerationMessageResponse final_turn;
    bool written = false;
  };
  [[nodiscard]] Result<FinishedTextStream> FinishTextStreamLocked(
      Lock& lock, const GenerationTaskRecord& task, const std::string& execution_id,
      std::optional<TextStreamRest>& rest, const Error& stream_err) const;
  void EndTextStreamLocked(const std::string& task_id) const;
  // The steps of RunSyncPlugin: the provider's call, whose progress reports of an image set
  // reported, and the outcome recorded on the task as it now stands.
  [[nodiscard]] Result<generationengine::Response> CallSyncProvider(
      const Context& run_ctx, const generationengine::ModelRoute& route,
      const generationengine::Request& request, const std::string& task_id,
      const std::string& execution_id, const std::shared_ptr<std::atomic<bool>>& reported,
      const std::shared_ptr<std::atomic<bool>>& sent, const std::string& resume_id) const;
  // Rewrites the task of the live synchronous run execution_id while it is still the run's.
  [[nodiscard]] Error RewriteOwnRunTaskLocked(Lock& lock, const Context& ctx,
                                              const std::string& task_id,
                                              const std::string& execution_id,
                                              const TaskChange& change) const;
  // Before a synchronous call is sent: the task, still the run's, gives up the request kept
  // for a run again, and sent is set. An error keeps the call unsent.
  [[nodiscard]] Error MarkSendingLocked(Lock& lock, const Context& ctx, const std::string& task_id,
                                        const std::string& execution_id,
                                        std::atomic<bool>& sent) const;
  void RecordSyncOutcomeLocked(Lock& lock, const Context& run_ctx,
                               const GenerationTaskRecord& current, Error run_err,
                               generationengine::Response response,
                               const generationengine::Response& given) const;

  std::shared_ptr<CoordinatorState> state_;
  std::string account_id_;
  std::shared_ptr<ExecutionRuntime> runtime_;
  std::shared_ptr<Error> runtime_err_;  // shared with the views: Start's result
  std::shared_ptr<const tasks::Service> store_;
  ProjectWriteGuard project_write_guard_;
  std::shared_ptr<inputs::InlineReferenceStore> inline_references_;
  InlineReferenceBinder bind_inline_references_;
  std::shared_ptr<SubmissionNotifications> notifications_;
  std::shared_ptr<const media::MediaAssets> media_assets_;
  std::shared_ptr<generationengine::artifacts::Store> artifacts_;
  std::shared_ptr<const transcripts::Transcripts> transcripts_;
  OperationOpener operation_opener_;
  std::shared_ptr<generationengine::tasks::TaskLeases> sync_run_leases_;
};

// "conversation-", the normalised scope ("studio" when blank), "-", the normalised kind
// ("image" when blank) and "-default".
[[nodiscard]] std::string DefaultConversationID(std::string_view scope_id, std::string_view kind);

// The immediate answer to a queued request; a fresh "generation" id when task_id is empty.
[[nodiscard]] domain::generationrecords::GenerationMessageResponse QueuedResponse(
    std::string_view task_id, std::string_view kind);

// A cancelled task's notice by the execution that the runtime's cancel returned: its
// provider task id, and a message that says whether the provider may still hold the work.
[[nodiscard]] GenerationTaskRecord WithCancellationNotice(
    GenerationTaskRecord task, const generationengine::tasks::Task& execution);

// The task with the turn folded in (TaskWithMessage), where each asset of the turn that is
// the same library asset in the same slot as one of the task keeps that asset's Selected
// flag: the user's choice survives every rewrite of the same assets.
[[nodiscard]] GenerationTaskRecord PluginTaskWithMessage(
    GenerationTaskRecord task, const domain::generationrecords::GenerationMessageResponse& turn);

// Whether a failed result write may succeed on a later pass: the task moved on, closed or
// went meanwhile, the coordinator closes, the context ended, or the database was busy. Any
// other failure is the result's own and ends the task.
[[nodiscard]] bool ResultWriteMayRecover(const Error& err);

// The bytes that change with the task's visible output (status, message, text, usage, error
// fields, provider task id, asset slots, result checkpoint), and not with selections, asset
// metadata, timings or attempts.
[[nodiscard]] Result<std::string> PluginTaskOutputSnapshot(const GenerationTaskRecord& task);

}  // namespace pluvo::service::generation::execution
