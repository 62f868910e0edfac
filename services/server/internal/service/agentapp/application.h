// AgentApplication: the agent use cases behind the agent endpoints, the bot bridge and the
// approvals' run guard. A user message becomes a new coordinator run (model route, binding,
// attachments, references, capabilities, prompt plan and run plan prepared first) or, while
// its session runs, a steering input; every message sent is first recorded as a receipt so
// that a repeated request is answered from it, and one that joins a run waiting for a card
// says it waits for the card. Sessions are reached through it, which checks
// the account and the project, and it titles new sessions on a thread of their own.
//
//   PLUVO_ASSIGN_OR_RETURN(auto app, AgentApplication::Create(coordinator, std::move(config)));
//   PLUVO_ASSIGN_OR_RETURN(AgentMessageResponse sent, app->SendMessage(ctx, request));
//   PLUVO_TRY(app->Close(ctx));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packages/agent/coordinator.h"
#include "packages/agent/prompt_plan.h"
#include "packages/agent/run_input.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/agents/coordinator_state_store.h"
#include "services/server/internal/service/agentapp/coordinator_event_projector.h"
#include "services/server/internal/service/agentapp/document_tool_scope.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/capability_resolver.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"
#include "services/server/internal/service/agentapp/run_relay.h"
#include "services/server/internal/service/agentapp/sessions/session_records.h"
#include "services/server/internal/service/agentapp/turn_intake.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/agentcontracts/decision_request.h"
#include "services/server/internal/service/agentcontracts/message_request.h"
#include "services/server/internal/service/agentcontracts/run_request.h"
#include "services/server/internal/service/approvals/run_decision_guard.h"

namespace pluvo::service::agentapp {

// The longest message payload a receipt keeps.
inline constexpr size_t kMaxAgentMessagePayloadBytes = 4 * 1024 * 1024;
// The longest a steering input waits for the engine to take it.
inline constexpr std::chrono::seconds kRunInputDeliveryTimeout{20};
inline constexpr std::string_view kDefaultAgentTag = "Quorvel Pluvo Agent";
// The runtime route of the online account's connection: only its runs bill the account.
inline constexpr std::string_view kAccountRuntimeRoute = "quorvel";

struct AgentApplicationWorkspace {
  std::function<std::string()> dir;
  // The directory of a registered project.
  std::function<Result<std::string>(std::string_view project_id)> project_dir;
};

struct AgentModelSelection {
  std::string runtime_route;
  std::string model;
  std::string model_provider;
};

struct AgentApplicationConfig {
  engine::Backend backend;
  bool web_mode = false;
  std::function<Error(std::string_view account_id, std::string_view project_id)>
      require_account_project;
  std::function<Error(std::string_view project_id)> require_project_write;
  // The online account's billing capture for a run id, called once at the start of every
  // run on the account's route; empty: nothing to capture.
  std::function<Error(const Context&, std::string_view run_id)> capture_billing;
  std::function<Result<modelplugins::pluginapi::AgentSelection>(const Context&,
                                                                std::string_view model)>
      resolve_model_route;
  std::shared_ptr<repository::agents::AgentCoordinatorStateStore> message_receipts;
  // How long a message waits for the delivery of the session's last run's end before it is
  // refused; the dispatcher delivers within one poll (half a second) unless its first tries
  // fail.
  std::chrono::milliseconds settling_wait{10000};
  std::function<Result<std::pair<agentcontracts::AgentEvent, bool>>(agentcontracts::AgentEvent)>
      append_event_once;
  std::function<Error(agentcontracts::AgentEvent)> publish_persisted;
  std::optional<AgentApplicationWorkspace> workspace;
  std::function<Result<std::vector<agentcontracts::AgentAttachment>>(
      const Context&, std::string_view project_id, std::string_view session_id,
      const std::vector<agentcontracts::AgentAttachmentReference>&)>
      resolve_attachments;
  std::function<Result<std::vector<agentcontracts::AgentResource>>(
      const Context&, std::string_view project_id,
      const std::vector<agentcontracts::AgentReference>&)>
      resolve_references;
  std::shared_ptr<engine::CapabilityResolver> capability_resolver;
  std::function<Result<pluvo::agent::PromptSegment>(const Context&,
                                                    const agentcontracts::AgentRunRequest&)>
      load_system_prompt;
  std::function<Result<std::vector<pluvo::agent::PromptSegment>>(
      const Context&, const agentcontracts::AgentRunRequest&)>
      build_context_segments;
  std::string workspace_dir;
  std::string bridge_url;
  std::string bridge_token;  // a secret: never logged
  std::string document_mcp_config_path;
  std::shared_ptr<CoordinatorEventProjector> events;
  std::shared_ptr<engine::CoordinatorRunPlanRegistry> run_plans;
  // Beside other instances: hands commands for turns running elsewhere to their instance.
  std::shared_ptr<RunRelay> relay;
  // Default: the prefix, "-" and 16 random hex digits.
  std::function<Result<std::string>(std::string_view prefix)> new_id;
  std::function<Result<pluvo::agent::Run>(const Context&, std::string_view session_id)>
      read_session_checkpoint;
  // Whether the run waits for a card its user has yet to answer: a message that joins it
  // reaches the model only once the card is answered or expires, and its answer says so.
  // Absent: no run waits for one.
  std::function<Result<bool>(const Context&, std::string_view project_id, std::string_view run_id)>
      run_waits_for_card;
  // Publishes an event to the live streams only; absent: what only they would show is not said.
  std::function<void(agentcontracts::AgentEvent)> publish;
  std::function<Result<chat::AgentChatStateResponse>(std::string_view project_id,
                                                     std::string_view session_id)>
      load_chat;
  // The model choice ("connection/model") the model picker offers first in a project, which
  // a new session's first turn takes unless its user picks another; "" when it offers none.
  // Without it, a session of a project that has had no turn is not started ahead.
  std::function<Result<std::string>(const Context&, std::string_view project_id)>
      first_offered_model;
};

// The continuation file of a continued session: the source session's visible history,
// oldest first, written once when the new session is created.
struct AgentSessionContinuation {
  int64_t version = 0;
  std::string source_session_id;
  std::string source_engine_id;
  std::vector<engine::HistoryMessage> messages;
  bool truncated = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &AgentSessionContinuation::version),
                      json::Field("sourceSessionId", &AgentSessionContinuation::source_session_id),
                      json::Field("sourceEngineId", &AgentSessionContinuation::source_engine_id),
                      json::Field("messages", &AgentSessionContinuation::messages),
                      json::Field("truncated", &AgentSessionContinuation::truncated));
};

using sessions::AgentSessionStatus;
using sessions::AgentSessionSummary;

// "agent session not found": a session missing, of another project, or archived.
[[nodiscard]] const Error& ErrAgentSessionNotFound();
// A decision that names a run the session never had.
[[nodiscard]] const Error& ErrDecisionRunNotOfSession();
// A decision on a live run that has no such interaction open: never asked, or answered.
[[nodiscard]] const Error& ErrInteractionNotOpen();
// A message refused for now, whose whole text (Chinese and English) tells its sender what to
// do; also a revision conflict. The text is in AgentMessageRefusal.
struct AgentMessageRefusal {
  std::string text;
  // The message cannot go as it is, however often it is sent again (its turn's prompt is
  // over the budget): invalid input rather than a conflict.
  bool as_sent = false;
};
[[nodiscard]] Error MessageRefusal(std::string text);
// A message whose turn cannot be built from what the project holds and the message says.
[[nodiscard]] Error MessageRefusedAsSent(std::string text);

// "running", "completed", "failed", "cancelled" or "" for a coordinator run status.
[[nodiscard]] std::string AgentRunUIStatus(std::string_view run_status);
// The status a run guard hands to a decision: the UI status, except that a run waiting for
// input or an approval is "waiting", so decisions on it are still taken.
[[nodiscard]] std::string AgentRunGuardStatus(std::string_view run_status);

class AgentApplication : public approvals::RunDecisionGuard,
                         public AgentMessageSender,
                         public AgentDecisionTaker,
                         public std::enable_shared_from_this<AgentApplication> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<AgentApplication>> Create(
      std::shared_ptr<pluvo::agent::Coordinator> coordinator, AgentApplicationConfig config);
  ~AgentApplication() override;

  // Messages.
  [[nodiscard]] Result<AgentMessageResponse> SendMessage(
      const Context& ctx, agentcontracts::AgentMessageRequest request) override;
  [[nodiscard]] Result<pluvo::agent::Run> SubmitMessageWithAdmission(
      const Context& ctx, const agentcontracts::AgentMessageRequest& request,
      std::string_view run_id);
  [[nodiscard]] Result<pluvo::agent::Run> SubmitMessage(
      const Context& ctx, const agentcontracts::AgentMessageRequest& request);

  // Sessions.
  [[nodiscard]] Result<pluvo::agent::Session> CreateSession(const Context& ctx,
                                                            std::string_view project_id,
                                                            std::string_view session_id,
                                                            std::string_view title);
  [[nodiscard]] Result<pluvo::agent::Session> Session(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view session_id);
  [[nodiscard]] Result<std::vector<pluvo::agent::Session>> ListSessions(const Context& ctx,
                                                                        std::string_view project_id,
                                                                        std::string_view status);
  // The project's most recently updated active session.
  [[nodiscard]] Result<std::pair<std::string, bool>> ProjectSessionID(const Context& ctx,
                                                                      std::string_view project_id);
  [[nodiscard]] Result<std::vector<AgentSessionSummary>> ListSessionSummaries(
      const Context& ctx, std::string_view project_id, std::string_view status);
  [[nodiscard]] Result<std::vector<AgentSessionSummary>> ListRunningSessionSummaries(
      const Context& ctx);
  [[nodiscard]] std::pair<AgentSessionStatus, Error> SessionStatus(
      const Context& ctx, std::string_view project_id, std::string_view session_id) override;
  using CancelResult = sessions::SessionCancelResult;
  [[nodiscard]] CancelResult CancelSessionRun(const Context& ctx, std::string_view project_id,
                                              std::string_view session_id);
  [[nodiscard]] Error CancelRun(const Context& ctx, std::string_view project_id,
                                std::string_view session_id, std::string_view run_id);
  [[nodiscard]] Result<pluvo::agent::Session> ArchiveSession(const Context& ctx,
                                                             std::string_view project_id,
                                                             std::string_view session_id);
  [[nodiscard]] Result<AgentSessionSummary> ArchiveSessionSummary(const Context& ctx,
                                                                  std::string_view project_id,
                                                                  std::string_view session_id);
  [[nodiscard]] Result<pluvo::agent::Session> RestoreSession(const Context& ctx,
                                                             std::string_view project_id,
                                                             std::string_view session_id);
  [[nodiscard]] Result<AgentSessionSummary> RestoreSessionSummary(const Context& ctx,
                                                                  std::string_view project_id,
                                                                  std::string_view session_id);
  [[nodiscard]] Error DeleteSession(const Context& ctx, std::string_view project_id,
                                    std::string_view session_id);
  [[nodiscard]] Result<pluvo::agent::Run> Run(const Context& ctx, std::string_view session_id,
                                              std::string_view run_id);
  [[nodiscard]] std::pair<pluvo::agent::Run, Error> WaitRun(const Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view run_id);
  // The callback sees the run's UI status while the run cannot change state.
  [[nodiscard]] Error WithRunStatus(const Context& ctx, std::string_view session_id,
                                    std::string_view run_id,
                                    const Callback& callback) const override;
  [[nodiscard]] std::vector<agentcontracts::AgentPermissionRequest> PendingPermissions(
      std::string_view session_id) const;

  // Interactions, permissions and continuation.
  [[nodiscard]] Error ResolveInteraction(
      const Context& ctx, const agentcontracts::AgentInteractionDecisionRequest& request) override;
  [[nodiscard]] Error ResolvePermission(
      const Context& ctx, const agentcontracts::AgentPermissionDecisionRequest& request) override;
  // Carries out a command another instance relayed for a turn running here; never relays
  // it on.
  [[nodiscard]] RelayedRunAnswer ServeRelayed(const Context& ctx, const RelayedRunCommand& command);
  using ChatReader = std::function<Result<chat::AgentChatStateResponse>(
      std::string_view project_id, std::string_view session_id)>;
  // Writes the source's visible history into the new session's continuation file, then
  // creates the new session; a failed creation removes the file.
  [[nodiscard]] Error ContinueSession(const Context& ctx, std::string_view project_id,
                                      std::string_view new_session_id,
                                      std::string_view source_session_id,
                                      const ChatReader& read_chat);

  // The document scope of the session's active run, for document tools of that run only.
  [[nodiscard]] Result<AgentDocumentToolScope> DocumentToolScope(const Context& ctx,
                                                                 std::string_view project_id,
                                                                 std::string_view session_id,
                                                                 std::string_view run_id);

  // Preparation and history.
  // Starts, off the calling thread, what the session's first turn would start (its pi), when
  // the session has had no turn yet and its engine starts ahead; that turn then takes it. A
  // start that cannot be made is logged, never the caller's failure.
  void StartSessionAhead(const Context& ctx, std::string_view project_id,
                         std::string_view session_id);
  [[nodiscard]] std::pair<AgentSessionStatus, Error> PrepareSession(const Context& ctx,
                                                                    std::string_view project_id,
                                                                    std::string_view session_id);
  // The chat as the session's engine shows it; on a failure the chat unchanged with the error.
  [[nodiscard]] std::pair<chat::AgentChatStateResponse, Error> DecorateHistory(
      const Context& ctx, const chat::AgentChatStateResponse& chat);

  // Lifecycle and bridge.
  [[nodiscard]] Error Close(const Context& ctx);
  // Accepts a tool call of a run at the web bridge: the context with the run's account.
  [[nodiscard]] Result<Context> AuthorizeRun(const Context& ctx, std::string_view token,
                                             std::string_view session_id, std::string_view run_id);
  [[nodiscard]] Result<std::string> SessionDirectory(std::string_view project_id,
                                                     std::string_view session_id) const;
  // The session's continuation file; none when the session was not continued.
  [[nodiscard]] Result<std::optional<AgentSessionContinuation>> ReadContinuation(
      std::string_view project_id, std::string_view session_id) const;

 private:
  [[nodiscard]] Error WhyNoOpenInteraction(const Context& ctx,
                                           const pluvo::agent::SessionID& session,
                                           const pluvo::agent::RunID& run, const Error& err);
  struct PreparedRunInput {
    pluvo::agent::RunInput input;
    std::function<void()> release;
    // Set when this instance holds no plan of the run: the choices the instance that runs it
    // checks against its own.
    std::optional<RelayedInputChoices> choices;
  };
  struct PreparedMessage {
    AgentMessageResponse response;
    std::optional<PreparedRunInput> input;
    // Preparation stopped: the session's last run is to be waited for without the lock.
    std::string wait_for_run;
    // Preparation stopped: the end of the session's last run is still being delivered.
    bool wait_for_settling = false;
  };

  AgentApplication(std::shared_ptr<pluvo::agent::Coordinator> coordinator,
                   AgentApplicationConfig config);

  // Core.
  [[nodiscard]] Error Available(const Context& ctx) const;
  [[nodiscard]] bool BeginLifecycleWork();
  void EndLifecycleWork();
  [[nodiscard]] Error RequireAccountProject(const Context& ctx, std::string_view project_id) const;
  [[nodiscard]] Error RequireAccountSession(const Context& ctx, std::string_view session_id) const;
  [[nodiscard]] Error RequireProjectWrite(std::string_view project_id) const;
  [[nodiscard]] Result<std::string> ProjectDir(std::string_view project_id) const;
  [[nodiscard]] Result<std::string> WorkingDir(const Context& ctx, std::string_view project_id,
                                               std::string_view session_id,
                                               std::string_view project_dir) const;
  engine::Backend BackendFor(const pluvo::agent::Session& session) const;
  std::shared_ptr<engine::SessionPreparer> PreparerFor(const pluvo::agent::Session& session) const;
  void MaybeGenerateSessionTitle(const pluvo::agent::Session& session,
                                 const agentcontracts::AgentMessageRequest& request);
  [[nodiscard]] Result<std::string> NewID(std::string_view prefix) const;

  // Messages, steering and start.
  // The message taken in as a new run or a steering input, without the session check first.
  [[nodiscard]] Result<AgentMessageResponse> TakeMessage(
      const Context& ctx, agentcontracts::AgentMessageRequest request);
  // A message that joined a run waiting for a card: its answer and the session's stream say
  // it waits for the card.
  void SayWhenTheMessageWaitsForACard(const Context& ctx, std::string_view project_id,
                                      std::string_view session_id, AgentMessageResponse& sent);
  // settled_waited: the end of the last run was waited for already; a run still settling
  // is then refused.
  [[nodiscard]] Result<PreparedMessage> PrepareMessage(const Context& ctx,
                                                       agentcontracts::AgentMessageRequest& request,
                                                       std::string_view waited_run,
                                                       bool settled_waited);
  // Waits, without the message lock, until the session admits a run again or the settling
  // bound passes.
  void WaitForSettledRun(const Context& ctx, std::string_view session_id);
  // Whether a message's choices are those of the run this instance runs.
  [[nodiscard]] Error CheckRunInputChoices(const pluvo::agent::RunID& run_id,
                                           const RelayedInputChoices& choices) const;
  [[nodiscard]] Result<PreparedRunInput> PrepareRunInput(
      const Context& ctx, std::string_view run_id,
      const agentcontracts::AgentMessageRequest& request);
  // The relay's answer for a command whose turn runs on another instance; none without a
  // relay or when no other instance holds the run.
  [[nodiscard]] Result<std::optional<RelayedRunAnswer>> Relay(const Context& ctx,
                                                              RelayedRunCommand command) const;
  // Cancels the run here or on the instance that runs it.
  [[nodiscard]] Error CancelAnywhere(const Context& ctx, const pluvo::agent::SessionID& session,
                                     const pluvo::agent::RunID& run);
  [[nodiscard]] Result<std::optional<RelayedRunAnswer>> RelayRunInput(
      const Context& ctx, std::string_view session_id, std::string_view run_id,
      const pluvo::agent::RunInput& input, const std::optional<RelayedInputChoices>& choices) const;
  [[nodiscard]] Result<AgentMessageResponse> DeliverRunInput(std::string_view session_id,
                                                             const AgentMessageResponse& prepared,
                                                             const PreparedRunInput& input);
  [[nodiscard]] Error ProjectRunInput(const Context& ctx, const agentcontracts::AgentEvent& event,
                                      std::string_view message_id);
  [[nodiscard]] Result<pluvo::agent::Run> StartLocked(const Context& ctx, std::string_view run_id,
                                                      agentcontracts::AgentMessageRequest request);
  [[nodiscard]] Result<pluvo::agent::PromptPlan> Prompt(
      const Context& ctx, const agentcontracts::AgentRunRequest& request);

  // Continuation.
  [[nodiscard]] Result<std::string> ContinuationPath(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view session_id,
                                                     bool new_session) const;

  // Sessions.
  AgentSessionStatus BaseStatus(const pluvo::agent::Session& session) const;
  AgentSessionSummary Summary(const pluvo::agent::Session& session) const;
  [[nodiscard]] Result<std::pair<std::string, std::string>> SessionCheckpointModel(
      const Context& ctx, const pluvo::agent::Session& session) const;
  // The model of the project's latest turn as "connection/model": the user's last choice,
  // and so the likely one of a new session's first turn; else the one of the latest turn
  // this server started in any project; "" when no turn names one.
  [[nodiscard]] std::string LastChosenModel(const Context& ctx, std::string_view project) const;

  const std::shared_ptr<pluvo::agent::Coordinator> coordinator_;
  AgentApplicationConfig config_;
  std::shared_ptr<engine::SessionPreparer> preparer_;
  std::map<std::string, std::shared_ptr<engine::SessionPreparer>, std::less<>> preparers_;

  // The model choice of the latest turn started here, in any project.
  mutable std::mutex last_model_mu_;
  std::string last_started_model_;

  mutable std::mutex lifecycle_mu_;
  std::condition_variable_any lifecycle_cv_;
  int64_t lifecycle_work_ = 0;
  bool closed_ = false;
  Context shutdown_ctx_;
  std::function<void()> shutdown_;
  std::vector<std::jthread> title_threads_;

  std::mutex message_mu_;
};

// The text a user message is shown with: the display prompt, else "" when the display
// metadata carries a non-empty list, else the prompt as given.
[[nodiscard]] std::string UserMessageDisplayText(
    const agentcontracts::AgentMessageRequest& request);
// Display metadata counts when one of its values is a non-empty JSON array.
[[nodiscard]] bool DisplayMetadataPresent(
    const std::optional<agentcontracts::DisplayMetadata>& metadata);

}  // namespace pluvo::service::agentapp
