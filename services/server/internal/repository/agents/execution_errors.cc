/*
 * Each error made here is a function-local static returned by reference, so repeated calls give
 * the same object; two accessors hand on errors the package already has.
 */
#include "services/server/internal/repository/agents/execution_errors.h"

#include "services/server/internal/repository/agents/session_repository.h"

namespace pluvo::repository::agents {

// One error with the session index's control row, which shares the text.
const Error& ErrExecutionRequestIncomplete() { return ErrAgentExecutionRequestIncomplete(); }

const Error& ErrExecutionRevisionStale() {
  static const Error err = Sentinel("agent execution revision is stale", ErrorKind::kConflict);
  return err;
}

const Error& ErrExecutionLeaseFenceStale() {
  static const Error err = Sentinel("agent execution lease fence is stale", ErrorKind::kConflict);
  return err;
}

const Error& ErrCommandPayloadConflict() { return ErrAgentCommandPayloadConflict(); }

// Carries no error kind, unlike the two conflicts above, since it asks for another attempt.
const Error& ErrRetryWorkflowTransaction() {
  static const Error err = Sentinel("retry agent workflow transaction");
  return err;
}

}  // namespace pluvo::repository::agents
