/*
 * Decides whether a transaction runs once or goes through the retry loop.
 */
#include "services/server/internal/repository/transaction.h"

#include "packages/sqldb/lost_race.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::repository {

namespace internal {

Error RetryTransaction(const Context& ctx, const std::function<Error()>& attempt) {
  return sqldb::RetryLostRaces(ctx, attempt, IsRetryableTransactionError);
}

}  // namespace internal

Error Transaction(const Context& ctx, sqldb::Handle& db, const sqldb::TxFunc& fn) {
  return Transaction(ctx, db, fn, {});
}

Error Transaction(const Context& ctx, sqldb::Handle& db, const sqldb::TxFunc& fn,
                  const sqldb::TxOptions& options) {
  // Inside a transaction, a PostgreSQL conflict dooms the outer one, so repeating only the
  // savepoint could not help. The outermost call can retry the whole, provided its fn returns the
  // error.
  if (db.dialect().engine() != sqldb::Engine::kPostgres || db.InTransaction()) {
    return db.Transaction(ctx, fn, options);
  }
  return internal::RetryTransaction(ctx, [&] { return db.Transaction(ctx, fn, options); });
}

}  // namespace pluvo::repository
