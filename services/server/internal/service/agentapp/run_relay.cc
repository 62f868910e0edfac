/*
 * Carries an error between instances as plain data. SetAnswerError flattens it into text, a kind
 * number and cause names; ErrorOfAnswer rebuilds an error whose causes are this process's own
 * sentinels. Both use one table, so a name must mean the same on either side.
 */
#include "services/server/internal/service/agentapp/run_relay.h"

#include <array>
#include <string_view>
#include <utility>

#include "packages/agent/errors.h"

namespace pluvo::service::agentapp {

namespace ag = pluvo::agent;

namespace {

struct NamedCause {
  std::string_view name;
  // A function pointer keeps the table constexpr while the sentinel is fetched on use. The array
  // size must match its entries: a spare slot would hold a null pointer that SetAnswerError calls.
  const Error& (*sentinel)();
};

// The causes callers tell apart; an answer names each it carries.
constexpr std::array<NamedCause, 17> kCauses = {{
    {"invalid_argument", &ag::ErrInvalidArgument},
    {"not_found", &ag::ErrNotFound},
    {"already_exists", &ag::ErrAlreadyExists},
    {"revision_conflict", &ag::ErrRevisionConflict},
    {"project_mismatch", &ag::ErrProjectMismatch},
    {"active_run", &ag::ErrActiveRun},
    {"session_archived", &ag::ErrSessionArchived},
    {"run_not_owner", &ag::ErrRunNotOwner},
    {"run_terminal", &ag::ErrRunTerminal},
    {"invalid_transition", &ag::ErrInvalidTransition},
    {"duplicate_prompt_segment", &ag::ErrDuplicatePromptSegment},
    {"prompt_budget_exceeded", &ag::ErrPromptBudgetExceeded},
    {"too_many_attachments", &ag::ErrTooManyAttachments},
    {"duplicate_capability", &ag::ErrDuplicateCapability},
    {"invalid_interaction", &ag::ErrInvalidInteraction},
    {"invalid_event", &ag::ErrInvalidEvent},
    {"coordinator_closed", &ag::ErrCoordinatorClosed},
}};

}  // namespace

const Error& ErrRunHolderGone() {
  static const Error err =
      Sentinel("the instance running this turn is gone; the turn is being recovered",
               ErrorKind::kUnavailable);
  return err;
}

void SetAnswerError(RelayedRunAnswer& answer, const Error& err) {
  // Resets the error part alone; the input and pending fields keep what the caller put there.
  answer.error.clear();
  answer.error_kind = 0;
  answer.causes.clear();
  if (!err) return;
  answer.error = err.Message();
  // ErrorOfAnswer reads empty text as success, so a failure without a message is given one.
  if (answer.error.empty()) answer.error = "agent run command failed";
  answer.error_kind = static_cast<int>(err.Kind());
  for (const NamedCause& cause : kCauses) {
    if (Is(err, cause.sentinel())) answer.causes.emplace_back(cause.name);
  }
}

Error ErrorOfAnswer(const RelayedRunAnswer& answer) {
  if (answer.error.empty()) return Error();
  std::vector<Error> causes;
  for (const std::string& name : answer.causes) {
    for (const NamedCause& cause : kCauses) {
      // A name the table lacks is dropped; the text and kind still arrive.
      if (cause.name == name) causes.push_back(cause.sentinel());
    }
  }
  ErrorKind kind = ErrorKind::kUnknown;
  // A number outside 1 to kInternal, such as -1, names no kind and becomes kUnknown.
  if (answer.error_kind > 0 && answer.error_kind <= static_cast<int>(ErrorKind::kInternal)) {
    kind = static_cast<ErrorKind>(answer.error_kind);
  }
  return WrapWithMessage(answer.error, std::move(causes), kind);
}

}  // namespace pluvo::service::agentapp
