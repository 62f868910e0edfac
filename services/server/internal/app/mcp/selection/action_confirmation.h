// The confirmation card of one agent write in the account-wide scope: an earlier card of the
// run with the same contents is found again (and waited on while pending), or a new card is
// made, shown as an "agent.ui" selection event and waited on. The card carries the write's
// action fingerprint, which the caller later claims once.
//
//   PLUVO_ASSIGN_OR_RETURN(ActionCardState state,
//                          ConfirmAction(ctx, *selections, events.get(), card, fp, accepts, {}));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/tools/selection/records.h"
#include "services/server/internal/app/mcp/protocol/document_config.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::app::mcp::selection {

struct ActionCard {
  std::string session_id;
  std::string run_id;
  std::string kind;
  std::string title;
  std::string prompt;
  std::vector<service::selections::Option> options;
  int64_t timeout_seconds = 0;
};

struct ActionCardState {
  ::pluvo::mcp::tools::selection::AskUserSelectionOutput answer;
  std::string action_fingerprint;  // the card's
};

// accepts tells whether a found card's action fingerprint belongs to this write (otherwise
// the call fails with the action-use conflict); before_create, when set, runs only before a
// new card is made and its error is the call's. events may be null: nothing is shown.
[[nodiscard]] Result<ActionCardState> ConfirmAction(
    const Context& ctx, const service::selections::Service& selections,
    protocol::EventPublisher* events, const ActionCard& card, std::string_view action_fingerprint,
    const std::function<bool(std::string_view existing)>& accepts,
    const std::function<Error()>& before_create);

}  // namespace pluvo::app::mcp::selection
