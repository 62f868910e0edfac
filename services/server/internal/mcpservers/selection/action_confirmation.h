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
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"
#include "services/server/internal/mcpservers/selection/tool_records.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::mcpservers::selection {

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
  AskUserSelectionOutput answer;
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

// What one kind of confirmed write says in its answers. `what` names the kind in error texts.
struct ConfirmedActionTexts {
  std::string_view what;
  std::string_view pending;
  std::string_view not_approved;
  std::string_view rejected;
  std::string_view applied;
  std::string_view unknown;
};

// The answer of a card that is not (or not yet) approved, or nullopt once the user chose
// "apply". Output is a change record with status, selection_id, fingerprint and message.
template <typename Output>
Result<std::optional<Output>> AnswerBeforeUse(const ActionCardState& state,
                                              std::string_view fingerprint,
                                              const ConfirmedActionTexts& texts) {
  Output out;
  out.selection_id = state.answer.selection_id;
  out.fingerprint = std::string(fingerprint);
  const std::string& status = state.answer.status;
  if (status == "pending") {
    out.status = "pending";
    out.message = std::string(texts.pending);
  } else if (status == "expired" || status == "cancelled") {
    out.status = status;
    out.message = std::string(texts.not_approved);
  } else if (status == "selected" && state.answer.option_id != "apply") {
    out.status = "rejected";
    out.message = std::string(texts.rejected);
  } else if (status == "selected") {
    return std::optional<Output>();
  } else {
    return Errorf("unexpected %s confirmation status %q", texts.what, status);
  }
  return std::optional<Output>(std::move(out));
}

// The stored outcome of a used card: its answer, versioned so that a later reader can tell.
template <typename Output>
struct ActionOutcome {
  int64_t version = 1;
  Output output;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &ActionOutcome::version),
                      json::Field("output", &ActionOutcome::output));
};

template <typename Output>
Result<Output> DecodeActionOutcome(std::string_view text, std::string_view what) {
  ActionOutcome<Output> outcome;
  outcome.version = 0;
  if (Error err = json::Unmarshal(text, &outcome)) {
    return Errorf("decoding %s action outcome: %w", what, err);
  }
  if (outcome.version != 1) {
    return Errorf("unsupported %s action outcome version %d", what, outcome.version);
  }
  return std::move(outcome.output);
}

// The one use of an approved card. The caller's session and run claim it (kind and
// action_fingerprint must be the card's); apply runs only for a fresh claim, and its outcome,
// a failure too, is recorded so that a retry replays it instead of writing again.
struct ActionUse {
  std::string session_id;
  std::string run_id;
  std::string selection_id;
  std::string kind;
  std::string action_fingerprint;  // the card's
  std::string fingerprint;         // the answer's
};

template <typename Output>
Result<Output> UseConfirmedAction(const Context& ctx,
                                  const service::selections::Service& selections,
                                  const ActionUse& use, const ConfirmedActionTexts& texts,
                                  const std::function<Result<Output>()>& apply) {
  PLUVO_ASSIGN_OR_RETURN(
      service::selections::UseClaimResult claim,
      selections.ClaimActionUse(ctx, "", use.session_id, use.run_id, use.selection_id, use.kind,
                                use.action_fingerprint));
  if (claim.status == "claimed") {
    Result<Output> applied = apply();
    Output out;
    if (applied.ok()) {
      out = std::move(applied).value();
      out.status = "applied";
      out.message = std::string(texts.applied);
    } else {
      out.status = "failed";
      out.message = applied.error().Message();
    }
    out.selection_id = use.selection_id;
    out.fingerprint = use.fingerprint;
    Result<std::string> outcome = json::MarshalChecked(ActionOutcome<Output>{.output = out});
    if (!outcome.ok()) {
      return Errorf("encoding %s action outcome: %w", texts.what, outcome.error());
    }
    PLUVO_TRY(selections.CompleteActionUse(ctx, "", use.selection_id, use.action_fingerprint,
                                           outcome.value()));
    return out;
  }
  if (claim.status == "replay") {
    PLUVO_ASSIGN_OR_RETURN(Output out, DecodeActionOutcome<Output>(claim.outcome, texts.what));
    if (out.status == "applied") out.status = "replay";
    out.replayed = true;
    return out;
  }
  if (claim.status == "in_progress_or_unknown") {
    Output out;
    out.status = "in_progress_or_unknown";
    out.selection_id = use.selection_id;
    out.fingerprint = use.fingerprint;
    out.message = std::string(texts.unknown);
    return out;
  }
  return Errorf("unexpected %s action claim status %q", texts.what, claim.status);
}

}  // namespace pluvo::mcpservers::selection
