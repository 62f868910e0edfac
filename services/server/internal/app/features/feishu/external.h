// The Feishu bridge's answers about the studio's own selection cards: what a chat shows for a
// waiting card, how a press in the chat decides it, and whether it still waits.
//
//   deps.external_actions = [sel](auto& ctx, auto& conv, auto& ev) {
//     return FeishuExternalActions(*sel, ctx, conv, ev);
//   };
#pragma once

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/platform/feishu/records.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/feishu/service.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::app::feishumodule {

// The text and choices for a version-1 card of kind "selection" or "form". Cards the chat
// cannot answer fall back to the waiting text; a card of another run or session gives nothing.
[[nodiscard]] Result<service::feishu::Dependencies::ExternalCard> FeishuExternalActions(
    const service::selections::SelectionStore& selections, const Context& ctx,
    const platform::feishu::FeishuConversation& conversation,
    const service::agentcontracts::AgentEvent& event);

// Decides the card a pressed selection choice names; a card no longer pending for that
// session and run is a conflict, malformed values are invalid.
[[nodiscard]] Error ResolveFeishuExternal(const service::selections::SelectionStore& selections,
                                          const Context& ctx,
                                          const platform::feishu::FeishuAction& action);

// Whether the selection card of the action still waits; false for other kinds.
[[nodiscard]] Result<bool> FeishuExternalPending(
    const service::selections::SelectionStore& selections, const Context& ctx,
    const platform::feishu::FeishuAction& action);

}  // namespace pluvo::app::feishumodule
