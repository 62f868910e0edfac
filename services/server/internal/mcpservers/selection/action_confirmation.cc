/*
 * Gets the user's decision on one agent write by means of a stored card. A card with the same
 * contents is looked up first, so a repeated call joins the earlier question instead of asking
 * again. Otherwise a card is created, announced as an event and waited on. The result pairs the
 * answer with the card's own fingerprint, which the caller needs to claim the write afterwards;
 * nothing is claimed or written here.
 */
#include "services/server/internal/mcpservers/selection/action_confirmation.h"

#include <optional>
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/mcpservers/selection/tools.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"

namespace pluvo::mcpservers::selection {
namespace {

namespace sel = service::selections;
namespace contracts = service::agentcontracts;

void PublishActionCard(protocol::EventPublisher* events, const sel::Record& card,
                       const ActionCard& request) {
  if (events == nullptr) return;
  contracts::AgentCardPayload payload{.kind = "selection"};
  payload.selection = contracts::AgentSelectionCardContext{.id = card.id,
                                                           .session_id = request.session_id,
                                                           .run_id = request.run_id,
                                                           .kind = request.kind};
  payload.expires_at = card.expires_at;
  Result<std::string> text = json::MarshalChecked(payload);
  // A payload that cannot be encoded costs only the event: the card is already stored and the
  // caller still waits on it.
  if (!text.ok()) return;
  contracts::AgentEvent event;
  event.type = "agent.ui";
  event.session_id = request.session_id;
  event.run_id = request.run_id;
  event.message = request.title;
  event.card = json::Raw(std::move(text).value());
  events->PublishEvent(event);
}

}  // namespace

Result<ActionCardState> ConfirmAction(const Context& ctx, const sel::Service& selections,
                                      protocol::EventPublisher* events, const ActionCard& card,
                                      std::string_view action_fingerprint,
                                      const std::function<bool(std::string_view)>& accepts,
                                      const std::function<Error()>& before_create) {
  // Neither the fingerprint nor the timeout is part of the lookup, which is why accepts has to
  // check what was found.
  PLUVO_ASSIGN_OR_RETURN(std::optional<sel::Record> found,
                         selections.FindReusable(ctx, "",
                                                 {.session_id = card.session_id,
                                                  .run_id = card.run_id,
                                                  .kind = card.kind,
                                                  .title = card.title,
                                                  .prompt = card.prompt,
                                                  .options = card.options}));
  if (found) {
    // Tested before the status, so that an already approved card cannot lend its approval to
    // another write.
    if (!accepts(found->action_fingerprint)) return sel::ErrActionUseConflict;
    if (found->status == "pending") {
      // A retry resumes the wait with this call's timeout and sends no second event.
      PLUVO_ASSIGN_OR_RETURN(auto answer,
                             Wait(ctx, selections, "", found->id, card.timeout_seconds));
      return ActionCardState{.answer = std::move(answer),
                             .action_fingerprint = found->action_fingerprint};
    }
    // A decided card answers at once. The stored fingerprint is returned, not the argument,
    // because accepts may take one that differs and the claim must name the card's.
    return ActionCardState{.answer = OutputOf(*found),
                           .action_fingerprint = found->action_fingerprint};
  }
  if (before_create) PLUVO_TRY(before_create());
  PLUVO_ASSIGN_OR_RETURN(
      sel::Record made, selections.Create(ctx, "",
                                          {.session_id = card.session_id,
                                           .run_id = card.run_id,
                                           .kind = card.kind,
                                           .title = card.title,
                                           .prompt = card.prompt,
                                           .options = card.options,
                                           .timeout_seconds = card.timeout_seconds,
                                           .action_fingerprint = std::string(action_fingerprint)}));
  // Published after Create, which supplies the card's id and expiry, and before Wait, or the card
  // would be announced only once the wait was over.
  PublishActionCard(events, made, card);
  PLUVO_ASSIGN_OR_RETURN(auto answer, Wait(ctx, selections, "", made.id, card.timeout_seconds));
  return ActionCardState{.answer = std::move(answer),
                         .action_fingerprint = made.action_fingerprint};
}

}  // namespace pluvo::mcpservers::selection
