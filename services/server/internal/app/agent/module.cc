// The agent module's start sequence and the finisher of a run's selection cards.
#include "services/server/internal/app/agent/module.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "packages/agentpi/left_processes.h"
#include "packages/base/filepath.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/sqldb/lost_race.h"

namespace pluvo::app::agentmodule {

namespace {

namespace ag = ::pluvo::agent;
namespace svc = ::pluvo::service::agentapp;

// Closes the cards a finished run left pending: status "cancelled" cancels them, any other status
// expires them. Failures are logged and not returned, so ending a run never fails on its cards.
// The project id is used as given, so callers convert it beforehand.
void FinishRunSelections(const service::selections::Service& selections,
                         std::string_view session_id, std::string_view project_id,
                         std::string_view run_id, std::string_view status) {
  // A background context, so the cleanup does not depend on the context of the run or request that
  // ended.
  const Context ctx = Context::Background();
  Result<int64_t> finished = status == "cancelled"
                                 ? selections.CancelPendingByRun(ctx, project_id, run_id)
                                 : selections.ExpirePendingByRun(ctx, project_id, run_id);
  log::Attrs attrs = {{"session_id", std::string(session_id)},
                      {"run_id", std::string(run_id)},
                      {"project_id", std::string(project_id)},
                      {"status", std::string(status)}};
  if (!finished.ok()) {
    attrs.push_back({"error", finished.error().Message()});
    Log().Warn("finishing pending selections for terminal agent run failed", attrs);
    return;
  }
  // A run without pending cards is the ordinary case and leaves no log line.
  if (*finished > 0) {
    attrs.push_back({"selection_count", *finished});
    Log().Info("finished pending selections for terminal agent run", attrs);
  }
}

// How often an instance among several looks for runs whose instance stopped renewing.
constexpr std::chrono::seconds kRecoveryInterval{5};

// Process 42 at Unix second 1714550400 gives "agent-terminal-42-1714550400000000000". The time
// part tells apart two processes that were given the same pid one after the other.
std::string TerminalOwner() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return "agent-terminal-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Whether the run has a card its user has yet to answer; none without the selection service.
std::function<Result<bool>(const Context&, std::string_view, std::string_view)> RunWaitsForCard(
    std::shared_ptr<service::selections::Service> selections) {
  // A null function, not one that answers false, so a caller can tell that there is no selection
  // service.
  if (!selections) return nullptr;
  return [selections](const Context& ctx, std::string_view project_id,
                      std::string_view run_id) -> Result<bool> {
    // Pending cards are listed by project and then matched by run. A failed listing is returned as
    // an error and is not taken for "no card".
    PLUVO_ASSIGN_OR_RETURN(std::vector<service::selections::Record> pending,
                           selections->ListPending(ctx, project_id));
    return std::any_of(
        pending.begin(), pending.end(),
        [&](const service::selections::Record& card) { return card.run_id == run_id; });
  };
}

}  // namespace

// The handler shares ownership of the service and can be called even when the service is null, in
// which case it does nothing. Callers therefore need no check of their own.
svc::AgentRunTerminalHandler NewRunSelectionFinalizer(
    std::shared_ptr<service::selections::Service> selections) {
  return [selections = std::move(selections)](const svc::AgentRunTerminalEvent& ended) {
    if (!selections) return;
    FinishRunSelections(*selections, ended.session_id, ended.project_id, ended.run_id,
                        ended.status);
  };
}

// The state store is always passed; leases are added only when configured, the same condition that
// RecoverRuns uses to start the recovery thread.
std::vector<ag::CoordinatorOption> Module::CoordinatorOptionList() const {
  std::vector<ag::CoordinatorOption> options = {ag::WithStateStore(deps_.coordinator_state)};
  if (deps_.run_leases) options.push_back(ag::WithRunLeases(deps_.run_leases));
  return options;
}

// Starts the thread that keeps recovering runs while this instance lives. It copies the
// coordinator and selections pointers, so it does not reach through the module. RecoverRuns calls
// this after the first recovery and registers the stop and join.
Error Module::StartRecoverer() {
  PLUVO_ASSIGN_OR_RETURN(
      recoverer_,
      StartThread([coordinator = coordinator, selections = deps_.selections](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is constantly false, so wait_for returns false on a timeout and on a stop
        // request alike, and the body runs either way. The first pass comes five seconds after the
        // start. The mutex is local and only serves the wait.
        while (!cv.wait_for(lock, stop, kRecoveryInterval, [] { return false; })) {
          // This is the way out of the loop: a stop request wakes the wait at once and must be
          // told apart from a timeout.
          if (stop.stop_requested()) return;
          Result<std::vector<ag::Run>> ended =
              coordinator->RecoverInterruptedRuns(Context::Background());
          // A failed pass does not end the thread; the next one comes after another interval.
          if (!ended.ok()) {
            Log().Warn("recovering agent runs of stopped instances failed",
                       {{"error", ended.error().Message()}});
            continue;
          }
          for (const ag::Run& run : *ended) {
            Log().Info("recovered the agent run of a stopped instance",
                       {{"session_id", run.session_id.String()}, {"run_id", run.id.String()}});
            if (!selections) continue;
            std::string project = run.project_id.String();
            // Runs name the global project "global", while the selection service is asked with an
            // empty id. Without this the lookup would use a different project id.
            if (project == "global") project.clear();
            FinishRunSelections(*selections, run.session_id.String(), project, run.id.String(),
                                "cancelled");
          }
        }
      }));
  return Error();
}

// Builds the parts in dependency order: engine, projector, scope, coordinator, recovery,
// application. The first failure returns and leaves what was already set in place. Each part is
// registered for closing as it appears; the order matters, since the run command relay, registered
// last, is meant to close before the application.
Error Module::Initialize(const Context& ctx, const Context& app_ctx,
                         const ResourceRegistrar& registrar,
                         svc::AgentRunTerminalHandler finalizer) {
  auto plans = std::make_shared<svc::engine::CoordinatorRunPlanRegistry>();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<ag::Engine> engine, StartEngine(registrar, plans));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<svc::CoordinatorEventProjector> projector,
                         StartProjector(registrar, plans, std::move(finalizer)));
  // 10. The root scope lives on the application context; closing it closes the
  // application first.
  PLUVO_ASSIGN_OR_RETURN(scope_, kernel::NewScope(app_ctx, kAgentScopeName));
  // The application does not exist yet at this point; the callback looks at the member when it
  // runs, so a start that failed earlier closes just the scope. It captures this, so the module
  // must outlive the registered callbacks.
  PLUVO_TRY(registrar("agent-scope", [this](const Context& c) {
    Error app_err = application ? application->Close(c) : Error();
    // Closed even when the application's close failed; Join reports both errors.
    Error scope_err = scope_.Close(c);
    return Join(app_err, scope_err);
  }));
  // 11.
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ag::Coordinator> made,
                         ag::NewCoordinator(scope_, engine, projector, CoordinatorOptionList()));
  coordinator = std::move(made);
  PLUVO_TRY(RecoverRuns(ctx, app_ctx, registrar));
  return StartApplication(registrar, plans, projector);
}

// Opens the debug store and registers its closing before the backend is validated, so the store is
// still closed when validation or engine creation fails. The engine gets the same plans registry
// as the projector and the application.
Result<std::shared_ptr<ag::Engine>> Module::StartEngine(
    const ResourceRegistrar& registrar,
    const std::shared_ptr<svc::engine::CoordinatorRunPlanRegistry>& plans) {
  // 6.
  debug =
      service::agentdebug::Store::New(filepath::Join(options_.diagnostics_dir, "agent-debug", "v1"),
                                      {.detailed_capture_allowed = options_.debug_options_enabled});
  // No capture of this process has opened yet: what a killed one left mid-write goes now.
  (void)debug->SweepInterruptedWrites(ProcessStartTime());
  PLUVO_TRY(registrar("agent-debug", [store = debug](const Context&) {
    store->Close();
    return Error();
  }));
  // 7.
  PLUVO_TRY(options_.backend.Validate());
  return options_.backend.CreateEngine(
      {.debug_info = {{"buildId", options_.build_id}, {"runtimeVersion", options_.runtime_version}},
       .debug = debug,
       .run_plans = plans});
}

// Creates the terminal event dispatcher and the projector that feeds it. The dispatcher is only
// created here; RecoverRuns starts it once interrupted runs have been dealt with.
Result<std::shared_ptr<svc::CoordinatorEventProjector>> Module::StartProjector(
    const ResourceRegistrar& registrar,
    const std::shared_ptr<svc::engine::CoordinatorRunPlanRegistry>& plans,
    svc::AgentRunTerminalHandler finalizer) {
  // 8.
  PLUVO_ASSIGN_OR_RETURN(
      std::unique_ptr<svc::TerminalEventDispatcher> dispatcher,
      svc::TerminalEventDispatcher::Create({.store = deps_.coordinator_state,
                                            .append_once = deps_.append_event_once,
                                            .publish_persisted = deps_.publish_persisted,
                                            .owner = TerminalOwner()}));
  dispatcher_ = std::move(dispatcher);
  PLUVO_TRY(registrar("agent-terminal-events",
                      [d = dispatcher_](const Context& c) { return d->Close(c); }));
  // 9.
  auto publish = deps_.publish;
  // Stays empty when no journaling publisher is configured, so the projector receives an empty
  // function rather than a wrapper around one.
  svc::CoordinatorEventProjector::PublishCheckedFunc journaled;
  if (deps_.publish_journaled) {
    journaled = [j = deps_.publish_journaled](const service::agentcontracts::AgentEvent& e) {
      return j(e);
    };
  }
  return std::make_shared<svc::CoordinatorEventProjector>(
      [publish](service::agentcontracts::AgentEvent e) {
        // Without a configured publisher the event is dropped here; the dispatcher callback below
        // is separate and unaffected.
        if (publish) publish(std::move(e));
      },
      [d = dispatcher_](const service::agentcontracts::AgentEvent& e) { return d->Publish(e); },
      plans, deps_.proposals, finalizer, std::move(journaled));
}

// Order matters: left processes end, runs are marked ended, the dispatcher starts, cards are
// finished, and last the periodic recovery begins. With recover_interrupted_runs off, the list
// stays empty and neither dispatcher nor thread is started.
Error Module::RecoverRuns(const Context& ctx, const Context& app_ctx,
                          const ResourceRegistrar& registrar) {
  // 12. Beside a live studio the stored runs are its own: nothing is recovered, and the
  // terminal events stay for its dispatcher to deliver.
  std::vector<ag::Run> recovered;
  // Held back rather than returned at once, so that the loop over the recovered runs still gets
  // its turn.
  Error start_err;
  if (options_.recover_interrupted_runs) {
    // What the runs of a server that was killed left running (a tool's command outlives its
    // pi) ends before its runs are marked ended.
    if (!options_.web_mode) agentpi::EndLeftProcesses(options_.workspace_dir);
    // Beside other instances the listing may lose a race with their writes: it runs again.
    Error ended = sqldb::RetryLostRaces(ctx, [&]() -> Error {
      // Each attempt assigns the whole list, so a retry replaces the earlier result and adds no
      // duplicates.
      PLUVO_ASSIGN_OR_RETURN(recovered, coordinator->RecoverInterruptedRuns(ctx));
      return Error();
    });
    // An Error converts to true when it holds a failure. Returning here leaves the cards
    // untouched, since it is not known which runs ended.
    if (ended) return Errorf("recovering interrupted Coordinator Agent runs: %w", ended);
    // 13. A dispatcher that does not start still lets the recovered runs' cards finish.
    start_err = dispatcher_->Start(app_ctx);
  }
  // 14.
  if (deps_.selections) {
    for (const ag::Run& run : recovered) {
      std::string project = run.project_id.String();
      if (project == "global") project.clear();
      FinishRunSelections(*deps_.selections, run.session_id.String(), project, run.id.String(),
                          "cancelled");
    }
  }
  if (start_err) return Errorf("starting terminal Agent event dispatcher: %w", start_err);
  // With leases, other instances may stop later while this one lives, so recovery has to repeat.
  // Without them the single pass above is all there is.
  if (deps_.run_leases && options_.recover_interrupted_runs) {
    PLUVO_TRY(StartRecoverer());
    PLUVO_TRY(registrar("agent-run-recovery", [this](const Context&) {
      // The stop request must come before the join, or the join would wait on a loop that never
      // ends. A pass already under way uses a background context and is waited for.
      recoverer_.request_stop();
      if (recoverer_.joinable()) recoverer_.join();
      return Error();
    }));
  }
  return Error();
}

// Creates the application from the parts built before it and then opens the relay to commands. The
// relay comes second because its callback needs the finished application.
Error Module::StartApplication(
    const ResourceRegistrar& registrar,
    const std::shared_ptr<svc::engine::CoordinatorRunPlanRegistry>& plans,
    const std::shared_ptr<svc::CoordinatorEventProjector>& projector) {
  // 15.
  auto state = deps_.coordinator_state;
  PLUVO_ASSIGN_OR_RETURN(
      application,
      svc::AgentApplication::Create(
          coordinator,
          {.backend = options_.backend,
           .web_mode = options_.web_mode,
           .require_account_project = deps_.require_account_project,
           .require_project_write = deps_.require_project_write,
           .capture_billing = options_.capture_billing,
           .resolve_model_route = options_.resolve_model_route,
           .message_receipts = state,
           .append_event_once = deps_.append_event_once,
           .publish_persisted = deps_.publish_persisted,
           .workspace = deps_.workspace,
           .resolve_attachments = deps_.resolve_attachments,
           .resolve_references = deps_.resolve_references,
           .capability_resolver = std::make_shared<svc::engine::QuorvelPluvoCapabilityResolver>(),
           .load_system_prompt = deps_.load_system_prompt,
           .build_context_segments = deps_.build_context_segments,
           .workspace_dir = options_.workspace_dir,
           .bridge_url = options_.bridge_url,
           .bridge_token = options_.bridge_token,
           .document_mcp_config_path = options_.document_mcp_config_path,
           .events = projector,
           .run_plans = plans,
           .relay = deps_.run_commands,
           .read_session_checkpoint =
               [state](const Context& c, std::string_view session_id) {
                 // The lambda owns a share of the state store, so the store lives as long as the
                 // application can ask for checkpoints.
                 return state->LatestSessionCheckpoint(c, ag::SessionID(std::string(session_id)));
               },
           .run_waits_for_card = RunWaitsForCard(deps_.selections),
           .publish = deps_.publish,
           .load_chat = deps_.load_chat,
           .first_offered_model = deps_.first_offered_model}));
  if (deps_.run_commands) {
    // The application is itself given this relay, so a strong pointer here could make the two keep
    // each other alive.
    deps_.run_commands->Serve([app = std::weak_ptr<svc::AgentApplication>(application)](
                                  const Context& c, const svc::RelayedRunCommand& command) {
      // The locked pointer keeps the application alive until this command has been answered.
      if (std::shared_ptr<svc::AgentApplication> live = app.lock()) {
        return live->ServeRelayed(c, command);
      }
      svc::RelayedRunAnswer gone;
      // A command that arrives after the application is gone gets an answer of kind kUnavailable
      // instead of being dropped.
      svc::SetAnswerError(gone,
                          Error("the agent application has stopped", ErrorKind::kUnavailable));
      return gone;
    });
    // Closed before the application: no command is carried out while it closes.
    PLUVO_TRY(registrar("agent-run-commands", [relay = deps_.run_commands](const Context&) {
      relay->Stop();
      return Error();
    }));
  }
  return Error();
}

// Wires the sessions, guards and attachments around Initialize. An initialization error is kept to
// the end, so the remaining parts are set up for the degraded mode before the caller sees it.
Error Module::Start(const Context& ctx, const Context& app_ctx,
                    const ResourceRegistrar& registrar) {
  // 1. Sessions: a session a restart cut off shows as paused, not running for good.
  sessions = std::make_shared<svc::sessions::SessionService>(deps_.sessions);
  // Beside other live instances only the coordinator's claimed recoveries end runs.
  if (deps_.sessions && options_.recover_interrupted_runs && !deps_.run_leases) {
    // Ends runs from the session index alone, with no regard to other instances, hence the
    // condition that no leases are in use.
    sessions->ReconcileInterruptedRuns(ctx);
  }
  // 3. Until the application exists the session index guards decisions on runs.
  if (deps_.selections) deps_.selections->SetRunDecisionGuard(sessions);
  if (deps_.document_selections) deps_.document_selections->SetRunDecisionGuard(sessions);
  // 4.
  svc::AgentRunTerminalHandler finalizer = NewRunSelectionFinalizer(deps_.selections);
  // 5. Degraded: the agent routes answer, runs are unavailable.
  Error init_err;
  // With a repository error Initialize is skipped and init_err stays empty, so Start itself
  // reports success although no application exists.
  if (!deps_.repository_error) {
    init_err = Initialize(ctx, app_ctx, registrar, std::move(finalizer));
    // 16. The application replaces the session index as the guard of run decisions.
    if (application) {
      if (deps_.selections) deps_.selections->SetRunDecisionGuard(application);
      if (deps_.document_selections) deps_.document_selections->SetRunDecisionGuard(application);
    }
  }
  // 17.
  if (deps_.attachments) attachments = deps_.attachments(sessions, application);
  return init_err;
}

}  // namespace pluvo::app::agentmodule
