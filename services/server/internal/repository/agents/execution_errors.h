// The errors of the workflow execution store, tested by identity through any wraps.
//
//   if (Is(err, ErrExecutionRevisionStale())) { /* re-read the row and decide again */ }
//   return ErrRetryWorkflowTransaction();  // inside a runner body: run the body again
#pragma once

#include "packages/base/error.h"

namespace pluvo::repository::agents {

// A required identifier, owner, token, revision or time is missing, or a status pair is not
// allowed.
const Error& ErrExecutionRequestIncomplete();
// The row is missing or no longer at the expected revision, status or phase.
const Error& ErrExecutionRevisionStale();
// The caller no longer holds the row's lease.
const Error& ErrExecutionLeaseFenceStale();
// An idempotency key or artifact identity reused with different content; the same error the
// session index gives for an upsert into another project.
const Error& ErrCommandPayloadConflict();
// Raised by a transaction body to ask the workflow transaction runner for another attempt;
// the runner consumes it.
const Error& ErrRetryWorkflowTransaction();

}  // namespace pluvo::repository::agents
