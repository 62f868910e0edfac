#include "services/server/internal/repository/transaction.h"

#include <chrono>

#include "services/server/internal/repository/errors.h"

namespace pluvo::repository {

namespace internal {

Error RetryTransaction(const Context& ctx, const std::function<Error()>& attempt) {
  for (int index = 0;; ++index) {
    if (ctx.Done()) return ctx.Err();
    Error err = attempt();
    if (!err || !IsRetryableTransactionError(err)) return err;
    if (index == kMaxTransactionAttempts - 1) return err;
    if (ctx.WaitFor(std::chrono::milliseconds(5 * (index + 1)))) return ctx.Err();
  }
}

}  // namespace internal

Error Transaction(const Context& ctx, sqldb::Handle& db, const sqldb::TxFunc& fn) {
  return Transaction(ctx, db, fn, {});
}

Error Transaction(const Context& ctx, sqldb::Handle& db, const sqldb::TxFunc& fn,
                  const sqldb::TxOptions& options) {
  if (db.dialect().engine() != sqldb::Engine::kPostgres || db.InTransaction()) {
    return db.Transaction(ctx, fn, options);
  }
  return internal::RetryTransaction(ctx, [&] { return db.Transaction(ctx, fn, options); });
}

}  // namespace pluvo::repository
