// CoordinatorEventProjector: the coordinator's event sink. Each coordinator event of a run
// becomes zero, one or two agent UI events for the broker; a run's terminal event goes to
// the terminal-event dispatcher instead. On the way it keeps what the application reads of
// running runs: context compaction, the last model activity, the completed messages already
// shown and the interactions and permissions still waiting for the user. Its one lock
// guards only those maps and is never held while an event is published, a plan is loaded,
// a proposal applied or a handler called.
//
//   auto projector = std::make_shared<agentapp::CoordinatorEventProjector>(
//       [&](agentcontracts::AgentEvent e) { broker.Publish(std::move(e)); },
//       [&](const agentcontracts::AgentEvent& e) { return dispatcher->Publish(e); }, plans);
//   PLUVO_TRY(projector->Publish(ctx, coordinator_event));
//   auto [project, session, run] = *projector->PermissionTarget(sid, request, "allow_once", false);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/agent/event.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/agentcontracts/message_request.h"
#include "services/server/internal/service/agentevents/event_bus.h"

namespace pluvo::service::agentapp {

// Applies a document proposal of a run's final answer, publishing what it does on the bus.
class AgentDocumentProposalApplier {
 public:
  virtual ~AgentDocumentProposalApplier() = default;
  [[nodiscard]] virtual Error Apply(const Context& ctx,
                                    const agentcontracts::AgentDocumentProposal& proposal,
                                    std::string_view agent_tag, std::string_view run_id,
                                    const agentevents::AgentEventBus& bus,
                                    const agentcontracts::AgentMessageRequest& request) = 0;
};

// The journal refused the message that starts a run: the run is not admitted, and the message
// was not kept.
const Error& ErrRunMessageNotKept();

// A run that ended; the project id is empty for the global scope and the status is
// "completed", "failed" or "cancelled".
struct AgentRunTerminalEvent {
  std::string session_id;
  std::string project_id;
  std::string run_id;
  std::string status;
};
using AgentRunTerminalHandler = std::function<void(const AgentRunTerminalEvent&)>;

// The application's projection of a steering input the engine took in.
using RunInputHandler = std::function<Error(const Context&, const agentcontracts::AgentEvent&,
                                            std::string_view item_id)>;

struct PermissionTargetResult {
  std::string project_id;  // the coordinator's ("global" for the account-wide scope)
  std::string session_id;
  std::string run_id;
};

class CoordinatorEventProjector : public pluvo::agent::EventSink {
 public:
  using PublishFunc = std::function<void(agentcontracts::AgentEvent)>;
  using PublishCheckedFunc = std::function<Error(const agentcontracts::AgentEvent&)>;

  // Everything but publish may be empty: without an applier final-answer proposals are not
  // applied, without a terminal handler nobody hears of runs that end. publish_journaled
  // reports a journal that refused the event: the message that starts a run goes through it,
  // so that a run whose message cannot be kept is not admitted; without it that message is
  // published as any other event.
  CoordinatorEventProjector(PublishFunc publish, PublishCheckedFunc publish_checked,
                            std::shared_ptr<engine::CoordinatorRunPlanRegistry> plans,
                            std::shared_ptr<AgentDocumentProposalApplier> documents = nullptr,
                            AgentRunTerminalHandler terminal_handler = nullptr,
                            PublishCheckedFunc publish_journaled = nullptr);

  Error Publish(const Context& ctx, pluvo::agent::Event event) override;

  // The application, built over this projector, installs its steering projection.
  void SetInputHandler(RunInputHandler handler);
  // Forgets every run's state.
  void Clear();

  bool ContextCompacting(std::string_view project_id, std::string_view session_id,
                         std::string_view run_id) const;
  // The stored activity with the time since it arrived added to its counters while active.
  std::optional<pluvo::agent::ModelActivity> ModelActivity(std::string_view project_id,
                                                           std::string_view session_id,
                                                           std::string_view run_id) const;

  // The session's waiting tool approvals (not those brought as interaction cards), oldest
  // first; the session id is trimmed.
  std::vector<agentcontracts::AgentPermissionRequest> PendingPermissions(
      std::string_view session_id) const;
  // Where a decision on a waiting approval goes; the entry stays until the coordinator's
  // resolution comes back.
  Result<PermissionTargetResult> PermissionTarget(std::string_view session_id,
                                                  std::string_view request_id,
                                                  std::string_view option_id, bool cancelled) const;
  // The ids of every interaction of the session still waiting, sorted; not trimmed.
  std::vector<std::string> PendingInteractionIDs(std::string_view session_id) const;

 private:
  struct Scope {
    std::string project_id, session_id, run_id;
    auto operator<=>(const Scope&) const = default;
  };
  struct ObservedActivity {
    pluvo::agent::ModelActivity activity;
    Clock::time_point received_at;
  };
  struct PendingInteraction {
    std::vector<agentcontracts::AgentInteractionAction> actions;
    bool native = false;
    std::string project_id, session_id, run_id;
    std::string kind;
    agentcontracts::AgentPermissionRequest permission;
  };

  Error ProjectMessageCompleted(const Context& ctx, const pluvo::agent::Event& event,
                                agentcontracts::AgentEvent base);
  Error ProjectRunEnd(const pluvo::agent::Event& event, agentcontracts::AgentEvent base);
  void ProjectInteractionRequest(const pluvo::agent::Event& event, agentcontracts::AgentEvent base);
  void ProjectInteractionResponse(const pluvo::agent::Event& event,
                                  agentcontracts::AgentEvent base);
  void ProjectInteractionClosure(const pluvo::agent::Event& event, agentcontracts::AgentEvent base);
  // One kind of coordinator event each, projected from the event's base fields.
  Error ProjectMessageDelta(const pluvo::agent::MessageEvent& m, agentcontracts::AgentEvent base);
  Error ProjectCompletedMessage(const Context& ctx, const pluvo::agent::Event& event,
                                agentcontracts::AgentEvent base);
  void ProjectTool(std::string_view kind, const pluvo::agent::ToolEvent& t,
                   agentcontracts::AgentEvent base) const;
  void ProjectModelActivity(const Scope& scope, const pluvo::agent::ModelActivity& activity,
                            agentcontracts::AgentEvent base);
  void ProjectContextCompaction(const Scope& scope, bool active, agentcontracts::AgentEvent base);
  void EmitThought(const pluvo::agent::MessageEvent& m, bool completed,
                   agentcontracts::AgentEvent base) const;
  Error EmitAccepted(const pluvo::agent::Event& event, const agentcontracts::AgentEvent& base);
  void Emit(agentcontracts::AgentEvent event) const;
  Error EmitJournaled(agentcontracts::AgentEvent event) const;
  Error EmitChecked(agentcontracts::AgentEvent event) const;

  PublishFunc publish_;
  PublishCheckedFunc publish_checked_;
  std::shared_ptr<engine::CoordinatorRunPlanRegistry> plans_;
  const std::shared_ptr<AgentDocumentProposalApplier> documents_;
  const AgentRunTerminalHandler terminal_handler_;
  const PublishCheckedFunc publish_journaled_;

  mutable std::mutex mu_;
  RunInputHandler input_handler_;
  std::map<std::string, PendingInteraction, std::less<>> pending_;
  std::set<std::string, std::less<>> completed_;
  std::set<Scope> compacting_;
  std::map<Scope, ObservedActivity> model_activities_;
};

// The four options of a tool approval, named by the request's "action.<id>" labels.
[[nodiscard]] std::vector<agentcontracts::AgentPermissionOption> PermissionOptions(
    const std::map<std::string, std::string>& labels);

}  // namespace pluvo::service::agentapp
