/*
 * Forwards to the sqldb check, giving callers one domain-level name.
 */
#include "services/server/internal/domain/storage_full.h"

#include "packages/sqldb/errors.h"

namespace pluvo::domain {

bool IsStorageFull(const Error& err) { return sqldb::IsStorageFull(err); }

}  // namespace pluvo::domain
