// Coordinator: the engine- and storage-independent orchestrator of agent conversations. It
// manages sessions, admits one run at a time per session, runs each on its own thread
// against the Engine, numbers the run's events for the EventSink, carries answers, steering
// inputs and checkpoints between user and engine, and completes every run as "succeeded",
// "failed" or "cancelled", persisting each change through the optional StateStore before it
// takes it into memory. Every record handed out is a clone.
//
//   PLUVO_ASSIGN_OR_RETURN(auto coordinator,
//                          agent::NewCoordinator(scope, engine, sink, {agent::WithStateStore(s)}));
//   PLUVO_ASSIGN_OR_RETURN(agent::Run run, coordinator->StartRun(ctx, request));
//   auto [final, err] = coordinator->WaitRun(ctx, run.session_id, run.id);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/agent/clock.h"
#include "packages/agent/engine.h"
#include "packages/agent/event.h"
#include "packages/agent/id_generator.h"
#include "packages/agent/interaction_mailbox.h"
#include "packages/agent/run.h"
#include "packages/agent/run_input.h"
#include "packages/agent/run_leases.h"
#include "packages/agent/run_publisher.h"
#include "packages/agent/session.h"
#include "packages/agent/state_store.h"
#include "packages/base/clock.h"
#include "packages/base/one_shot.h"
#include "packages/kernel/scope.h"

namespace pluvo::agent {

struct SessionEngineRebind {
  EngineBinding previous;  // the binding the caller saw on the session
  EngineBinding next;      // the one to put in its place before the run starts
};

struct StartRunRequest {
  ProjectID project_id;
  SessionID session_id;
  RunID run_id;  // blank: one is generated
  PromptPlan prompt;
  std::vector<Attachment> attachments;
  std::vector<Capability> capabilities;
  EngineOptions options;
  uint64_t expected_session_revision = 0;  // 0: not examined
  std::optional<SessionEngineRebind> engine_rebind;
  // Runs once on the run's thread with the run's context, after the run has started and
  // before the engine: an error fails the run with its message and the engine never runs.
  std::function<Error(const Context&)> before_engine;
};

struct CreateSessionRequest {
  ProjectID project_id;
  SessionID session_id;  // blank: one is generated
  std::string title;
  std::optional<EngineBinding> engine_binding;
};

struct CoordinatorOptions {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<IDGenerator> ids;
  std::shared_ptr<StateStore> store;
  // Set when several instances share the store (see run_leases.h).
  std::shared_ptr<RunLeases> leases;
  // The account a request context acts for ("" for none); unset means none ever.
  std::function<std::string(const Context&)> account_of;
  // Where a refused completion waits before it is tried again.
  const TimeSource* retry_time = &RealTime();
};
using CoordinatorOption = std::function<void(CoordinatorOptions&)>;

CoordinatorOption WithStateStore(std::shared_ptr<StateStore> store);
// The store is shared with other instances: runs are leased, recovery recovers only runs
// whose lease expired, and sessions are read again before use.
CoordinatorOption WithRunLeases(std::shared_ptr<RunLeases> leases);
// Sessions are then seen only by the account that created them (or that the store loaded
// them for), as the store scopes its reads.
CoordinatorOption WithAccountOf(std::function<std::string(const Context&)> account_of);

namespace internal {
CoordinatorOption WithClock(std::shared_ptr<Clock> clock);
CoordinatorOption WithIDGenerator(std::shared_ptr<IDGenerator> ids);
CoordinatorOption WithRetryTimeSource(const TimeSource& time);
// The system clock in UTC and the random "<prefix>-<32 hex digits>" generator.
std::shared_ptr<Clock> SystemClock();
std::shared_ptr<IDGenerator> RandomIDGenerator();
}  // namespace internal

class Coordinator {
 public:
  ~Coordinator();  // closes, then joins every run thread
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Runs.
  Result<Run> StartRun(const Context& ctx, const StartRunRequest& request);
  Result<Run> GetRun(const Context& ctx, const SessionID& session, const RunID& run);
  Error WithRunSnapshot(const Context& ctx, const SessionID& session, const RunID& run,
                        const std::function<Error(const Run&, bool found)>& callback);
  std::pair<Run, Error> WaitRun(const Context& ctx, const SessionID& session, const RunID& run);
  Error CancelRun(const Context& ctx, const SessionID& session, const RunID& run);
  Error ResolveInteraction(const Context& ctx, const SessionID& session, const RunID& run,
                           const InteractionResponse& answer);
  std::pair<RunInputResult, Error> SubmitRunInput(const Context& ctx, const SessionID& session,
                                                  const RunID& run, const RunInput& input);
  Error Close(const Context& ctx);

  // Sessions.
  Result<Session> CreateSession(const Context& ctx, const CreateSessionRequest& request);
  Result<Session> GetSession(const Context& ctx, const SessionID& session);
  Result<std::vector<Session>> ListSessions(const Context& ctx, const ProjectID& project,
                                            const SessionStatus& status);
  Result<std::vector<Session>> ListRunningSessions(const Context& ctx);
  Result<std::pair<Session, bool>> SetSessionTitleIfEmpty(const Context& ctx,
                                                          const SessionID& session,
                                                          std::string_view title);
  Result<Session> ArchiveSession(const Context& ctx, const ProjectID& project,
                                 const SessionID& session);
  Result<Session> RestoreSession(const Context& ctx, const ProjectID& project,
                                 const SessionID& session);
  Error DeleteSession(const Context& ctx, const ProjectID& project, const SessionID& session);
  // Writes the end of the session's last run if the store refused it before: the store's
  // error while it still refuses it, none when there was nothing to write.
  Error SettleSession(const Context& ctx, const SessionID& session);
  // Finishes as "cancelled" every run the store still records as running; with leases only
  // those this instance does not run and could claim.
  Result<std::vector<Run>> RecoverInterruptedRuns(const Context& ctx);

 private:
  friend Result<std::unique_ptr<Coordinator>> NewCoordinator(const kernel::Scope&,
                                                             std::shared_ptr<Engine>,
                                                             std::shared_ptr<EventSink>,
                                                             const std::vector<CoordinatorOption>&);
  class RunControlImpl;
  class EngineSink;

  struct ProjectExecution {
    kernel::Scope scope;
  };
  struct SessionExecution {
    Session session;
    kernel::Scope scope;  // none while archived
    std::string owner;    // the account it was created or loaded for
    bool owner_known = false;
    // A checkpoint's store call is under way: the session's other writes wait for it.
    bool checkpointing = false;
    // The end of its last run as held in memory, which the store refused: written again
    // until the store takes it, and the session admits no run before.
    std::optional<RunCompletion> unsettled;
  };
  struct RunExecution {
    Run run;
    kernel::Scope scope;
    std::unique_ptr<internal::RunPublisher> publisher;
    std::shared_ptr<internal::InteractionMailbox> interactions;
    std::shared_ptr<internal::RunInputMailbox> inputs;
    OneShot done;
    Error err;
    bool user_stop_requested = false;
    // Its lease could not be kept: the run stops and nothing more is stored for it.
    bool lease_lost = false;
    // The engine took the run's own message.
    bool prompt_taken = false;
  };
  struct Outcome {
    RunStatus status;
    std::string message;
  };

  Coordinator(kernel::Scope scope, std::shared_ptr<Engine> engine, std::shared_ptr<EventSink> sink,
              CoordinatorOptions options);

  void Execute(std::shared_ptr<RunExecution> exec, RunRequest request,
               const std::function<Error(const Context&)>& before_engine);
  // The committed outcome (a stored terminal state adopted on a conflict), or the error.
  Result<Outcome> CommitRunCompletion(RunExecution& exec,
                                      const std::optional<EngineBinding>& binding,
                                      const Outcome& outcome);
  // Retries a refused completion; the outcome when it adopted the stored terminal state. With
  // may_rebuild, a swap missed because the session moved on returns the store's error as is.
  Result<std::optional<Outcome>> PersistCompletion(const Context& ctx, RunExecution& exec,
                                                   const RunCompletion& completion,
                                                   bool may_rebuild);
  // Whether the session's revision in memory is past the one the completion expected while
  // the run still owns it (a title written meanwhile).
  bool SessionMovedOn(const RunCompletion& completion);
  // Writes the session's unsettled completion; on a conflict takes what the store holds.
  // Nothing to do, or done: no error.
  Error SettleLocked(const Context& ctx, SessionExecution& entry);
  // From the run's thread: settles the completion the store refused, backing off, until it is
  // taken or the coordinator closes.
  void SettleUntilTaken(const SessionID& session, const RunID& run);
  Error FailAdmission(const std::shared_ptr<RunExecution>& exec, const Error& cause);
  void FinalizeExecution(RunExecution& exec, const Error& err);
  // Stops a run whose lease is lost, from the leases' thread: the run's events stop at once,
  // and the run ends without a completion of this instance's.
  void AbandonRun(const RunID& run);
  void ReapThreads();

  Result<ProjectExecution*> ProjectLocked(const ProjectID& project);
  Result<SessionExecution*> LoadSessionLocked(const Context& ctx, const SessionID& session);
  // With leases: takes the stored session in place of the held one unless a run of this
  // instance owns it.
  Error RefreshSharedSessionLocked(const Context& ctx, SessionExecution& entry);
  Result<SessionExecution*> SessionForProjectLocked(const Context& ctx, const ProjectID& project,
                                                    const SessionID& session);
  Result<RunExecution*> RunLocked(const SessionID& session, const RunID& run);
  std::shared_ptr<RunExecution> RunShared(const RunID& run);
  std::string AccountOf(const Context& ctx) const;
  bool Closing() const { return closing_ || closed_; }

  mutable std::mutex mu_;
  const kernel::Scope scope_;
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<EventSink> sink_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<IDGenerator> ids_;
  const std::shared_ptr<StateStore> store_;
  const std::shared_ptr<RunLeases> leases_;
  const std::function<std::string(const Context&)> account_of_;
  const TimeSource* const retry_time_;
  std::map<ProjectID, ProjectExecution> projects_;
  std::map<SessionID, SessionExecution> sessions_;
  std::map<RunID, std::shared_ptr<RunExecution>> runs_;
  int64_t work_ = 0;
  std::condition_variable work_cv_;
  std::condition_variable checkpoint_cv_;  // a session's checkpoint ended
  std::stop_source settle_stop_;           // requested when the coordinator closes
  bool closing_ = false;
  bool closed_ = false;
  OneShot close_done_;
  Error close_err_;
  std::jthread closer_;
  std::map<RunID, std::jthread> threads_;
  std::vector<RunID> finished_threads_;
};

[[nodiscard]] Result<std::unique_ptr<Coordinator>> NewCoordinator(
    const kernel::Scope& parent, std::shared_ptr<Engine> engine, std::shared_ptr<EventSink> sink,
    const std::vector<CoordinatorOption>& options = {});

}  // namespace pluvo::agent
