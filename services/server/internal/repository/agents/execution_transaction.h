// RunAgentWorkflowTransaction: the transaction runner of the workflow execution store and its
// unit of work. Each attempt is one database transaction bound to the caller's context; a
// busy SQLite database, a PostgreSQL serialization failure or deadlock, or a body that
// returns ErrRetryWorkflowTransaction rolls it back and runs the body again, up to 20
// attempts with waits of 5, 10, ... 100 ms, more patient than repository::Transaction since
// these transactions read before they write. Any other error is returned unchanged.
//
//   PLUVO_TRY(RunAgentWorkflowTransaction(ctx, *db, [&](sqldb::Handle& tx) -> Error {
//     PLUVO_ASSIGN_OR_RETURN(uint64_t next, internal::NextWorkflowEventSequenceTx(ctx, tx, p, w));
//     ...
//   }));
//
// The body may run several times: it keeps its results outside the database only from the
// attempt that succeeded.
#pragma once

#include <chrono>
#include <functional>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"

namespace pluvo::repository::agents {

// After the last attempt: "agent workflow transaction retries exhausted: agent execution
// revision is stale" (wrapping ErrExecutionRevisionStale). A context that has ended by a
// retryable failure gives the context's error; a wait is never cut short.
Error RunAgentWorkflowTransaction(const Context& ctx, sqldb::Handle& db, const sqldb::TxFunc& body);

namespace internal {

inline constexpr int kWorkflowTransactionAttempts = 20;
inline constexpr std::chrono::milliseconds kWorkflowTransactionWaitStep{5};

// How the runner waits between attempts; tests pass one that records the waits.
using WorkflowTransactionSleep = std::function<void(std::chrono::milliseconds)>;

Error RunAgentWorkflowTransaction(const Context& ctx, sqldb::Handle& db, const sqldb::TxFunc& body,
                                  const WorkflowTransactionSleep& sleep);

}  // namespace internal

}  // namespace pluvo::repository::agents
