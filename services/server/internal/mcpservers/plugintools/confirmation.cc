// The confirmation of plug-in tool calls: one card per exact call, a 90 s wait for the user,
// a claim so the confirmed call runs once, and the stored result every identical retry gets.
#include <chrono>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "services/server/internal/mcpservers/plugintools/server.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"

namespace pluvo::mcpservers::plugintools {
namespace {

namespace sel = service::selections;
namespace contracts = service::agentcontracts;

// The same value goes into the card request, the published card and the claim, so the three must
// change together.
constexpr std::string_view kActionKind = "plugin_tool";

// What a confirmed call keeps on its card.
struct ToolOutcome {
  // Written as 1, and a replay accepts nothing else. The default of 0 makes saved text without a
  // version fail that check.
  int64_t version = 0;
  ToolResult result;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("version", &ToolOutcome::version),
                                                      json::Field("result", &ToolOutcome::result));
};

// Announcing the card is best effort: if the payload can't be encoded, no event is sent and the
// caller goes on waiting for a decision on the card.
void PublishConfirmationCard(service::events::EventPublisher& events, const sel::Record& card,
                             std::string_view project_id) {
  contracts::AgentCardPayload payload{
      .kind = "selection",
      .selection = contracts::AgentSelectionCardContext{.id = card.id,
                                                        .session_id = card.session_id,
                                                        .run_id = card.run_id,
                                                        .kind = std::string(kActionKind)},
      .expires_at = card.expires_at};
  Result<std::string> text = json::MarshalChecked(payload);
  if (!text.ok()) return;
  contracts::AgentEvent event;
  event.type = "agent.ui";
  event.project_id = std::string(project_id);
  event.session_id = card.session_id;
  event.run_id = card.run_id;
  event.message = card.title;
  event.card = json::Raw(std::move(*text));
  events.PublishEvent(event);
}

ToolResult ErrorToolResult(std::string_view text) {
  return ToolResult{.text = std::string(text), .is_error = true};
}

}  // namespace

// The returned callback owns its ids and shared pointers, so it can run long after this function
// has returned. It reports a refusal or a failed run as an error ToolResult, and problems with the
// confirmation itself as an Error.
ConfirmTool Confirmation(std::shared_ptr<sel::Service> selections, std::string project_id,
                         std::string session_id, std::string run_id,
                         std::shared_ptr<service::events::EventPublisher> events) {
  return [selections = std::move(selections), project = std::move(project_id),
          session = std::move(session_id), run = std::move(run_id), events = std::move(events)](
             const Context& ctx, const json::Raw& arguments, const ExecuteTool& execute,
             const ToolRegistration& registration) -> Result<ToolResult> {
    const auto& declaration = registration.declaration;
    // Checked before a card is requested, so the user is never asked to approve arguments that the
    // tool's input declaration rejects.
    PLUVO_TRY(declaration.input.Check(arguments.text()));
    if (!selections || !declaration.confirmation) return Error("confirmation is unavailable");
    PLUVO_ASSIGN_OR_RETURN(std::string canonical, CanonicalArguments(arguments.text()));
    // Hashing the canonical form lets {"b":1,"a":2} and {"a":2,"b":1} count as the same call.
    const std::string fingerprint =
        CallFingerprint(registration.plugin_id, declaration.id, canonical);
    const auto& confirmation = *declaration.confirmation;
    sel::CreateRequest request{
        .session_id = session,
        .run_id = run,
        .kind = std::string(kActionKind),
        .title = Localize(confirmation.title),
        .prompt = ConfirmationPrompt(confirmation, canonical, fingerprint),
        .options = {{.id = "apply",
                     .label = "确认 / Confirm",
                     .description = "仅执行当前内容 / Apply this exact request"},
                    {.id = "reject",
                     .label = "取消 / Cancel",
                     .description = "不执行 / Do not apply"}},
        .timeout_seconds = kConfirmationSeconds,
        .action_fingerprint = fingerprint};
    PLUVO_ASSIGN_OR_RETURN(auto ensured,
                           selections->EnsureActionConfirmation(ctx, project, request));
    sel::Record card = std::move(ensured.first);
    // Without a publisher the event is skipped, but the call still waits for the decision.
    if (ensured.second && events) PublishConfirmationCard(*events, card, project);
    // A card that is already decided skips the wait, so a retry goes straight on to the check and
    // the claim.
    if (card.status == "pending") {
      PLUVO_ASSIGN_OR_RETURN(
          card, selections->WaitForSelection(ctx, project, card.id,
                                             std::chrono::seconds(kConfirmationSeconds),
                                             std::chrono::nanoseconds(0)));
    }
    // Anything but an explicit "apply" ends here without running the tool, including a rejection,
    // a card in another status and a missing decision.
    if (card.status != "selected" || !card.decision || card.decision->option_id != "apply") {
      return ErrorToolResult(kNotApproved);
    }
    // Approval alone doesn't permit a run, since two identical calls can both see "apply" on the
    // card. Only the call whose claim returns "claimed" executes.
    PLUVO_ASSIGN_OR_RETURN(
        sel::UseClaimResult claim,
        selections->ClaimActionUse(ctx, project, session, run, card.id, kActionKind, fingerprint));
    if (claim.status == "claimed") {
      Result<ToolResult> ran = execute();
      // A failed run becomes an ordinary error result and is saved like a success, so an identical
      // retry gets that error back instead of running the tool again. The original error text is
      // not kept.
      ToolResult result = ran.ok() ? std::move(ran).value() : ErrorToolResult(kOperationIncomplete);
      PLUVO_ASSIGN_OR_RETURN(std::string outcome,
                             json::MarshalChecked(ToolOutcome{.version = 1, .result = result}));
      // Saved before returning, so that later identical calls have an outcome to replay. If saving
      // fails, the caller gets that error although the tool has already run.
      PLUVO_TRY(selections->CompleteActionUse(ctx, project, card.id, fingerprint, outcome));
      return result;
    }
    if (claim.status == "replay") {
      ToolOutcome stored;
      if (json::Unmarshal(claim.outcome, &stored) || stored.version != 1) {
        return Error("invalid saved tool outcome");
      }
      return stored.result;
    }
    // The call was claimed earlier but has no outcome to replay. It may have taken effect, so it
    // is not run a second time.
    if (claim.status == "in_progress_or_unknown") return ErrorToolResult(kAlreadyAccepted);
    return sel::ErrActionUseConflict;
  };
}

}  // namespace pluvo::mcpservers::plugintools
