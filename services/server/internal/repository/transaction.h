// Transaction: the one way to run a multi-statement write. On PostgreSQL, where every
// transaction is serializable, a transaction that lost a serialization conflict or a
// deadlock is run again, up to sqldb::kLostRaceAttempts attempts in all, after jittered
// waits; on SQLite it runs once (a busy database is waited for inside the connection
// instead). Called on a transaction handle, fn runs in a savepoint of it and is never
// retried there.
//
//   PLUVO_TRY(repository::Transaction(ctx, db, [&](sqldb::Handle& tx) -> pluvo::Error {
//     PLUVO_TRY(tx.Exec(ctx, "INSERT INTO projects ...", ...).error());
//     return tx.Exec(ctx, "INSERT INTO documents ...", ...).error();
//   }));
//
// fn may run more than once and must keep no effects outside the database between runs.
#pragma once

#include <functional>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"

namespace pluvo::repository {

Error Transaction(const Context& ctx, sqldb::Handle& db, const sqldb::TxFunc& fn);
// The same with the transaction's options (for one, its marks).
Error Transaction(const Context& ctx, sqldb::Handle& db, const sqldb::TxFunc& fn,
                  const sqldb::TxOptions& options);

namespace internal {
// The retry rule: runs attempt until it succeeds, fails with an error that is not
// retryable, or has failed sqldb::kLostRaceAttempts times, waiting sqldb::LostRaceWait in
// between; ends with the context's error when the context ends first.
Error RetryTransaction(const Context& ctx, const std::function<Error()>& attempt);
}  // namespace internal

}  // namespace pluvo::repository
