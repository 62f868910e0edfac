/*
 * Judges a catalog state in three steps, where the first rule broken decides the error.
 */
#include "services/server/internal/domain/catalog_state.h"

#include "packages/base/format.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::domain {

Error CatalogState::Validate() const {
  // A state has no id of its own, so the scope's stands in; a malformed scope id is therefore
  // reported as "header", not "scope".
  PLUVO_TRY(ValidateCatalogHeader(schema_version, revision, scope.id, scope));
  if (!active_operation_id.empty() && !ValidCatalogID(active_operation_id)) {
    return ErrInvalidCatalogData;
  }
  if (status != kCatalogStateActive && status != kCatalogStateConflict &&
      status != kCatalogStateInactive && status != kCatalogStateMigrating &&
      status != kCatalogStateRecovering) {
    return Errorf("%w: scope status", ErrInvalidCatalogData);
  }
  return Error();
}

}  // namespace pluvo::domain
