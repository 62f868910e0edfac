/*
 * Validates a folder by its header first, reaching the location only if that passes.
 */
#include "services/server/internal/domain/catalog_folder.h"

namespace pluvo::domain {

Error CatalogFolder::Validate() const {
  PLUVO_TRY(ValidateCatalogHeader(schema_version, revision, id, scope));
  return location.Validate();
}

}  // namespace pluvo::domain
