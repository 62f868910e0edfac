/*
 * Repeats a whole database transaction until it commits, meets an error that a retry cannot cure,
 * or runs out of attempts. The loop takes its wait as a function, and the public overload supplies
 * a real thread sleep.
 */
#include "services/server/internal/repository/agents/execution_transaction.h"

#include <thread>

#include "services/server/internal/repository/agents/execution_errors.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::repository::agents {

namespace internal {

Error RunAgentWorkflowTransaction(const Context& ctx, sqldb::Handle& db, const sqldb::TxFunc& body,
                                  const WorkflowTransactionSleep& sleep) {
  for (int failed = 1; failed <= kWorkflowTransactionAttempts; ++failed) {
    Error err = db.Transaction(ctx, body);
    if (!err) return Error();
    if (!Is(err, ErrRetryWorkflowTransaction()) && !IsRetryableTransactionError(err)) return err;
    if (ctx.Done()) return ctx.Err();
    // The wait grows with the number of failures and also follows the last one, so a call that
    // uses all 20 attempts waits 5 * (1 + ... + 20) = 1050 ms.
    sleep(kWorkflowTransactionWaitStep * failed);
  }
  return Errorf("agent workflow transaction retries exhausted: %w", ErrExecutionRevisionStale());
}

}  // namespace internal

Error RunAgentWorkflowTransaction(const Context& ctx, sqldb::Handle& db,
                                  const sqldb::TxFunc& body) {
  return internal::RunAgentWorkflowTransaction(
      ctx, db, body, [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
}

}  // namespace pluvo::repository::agents
