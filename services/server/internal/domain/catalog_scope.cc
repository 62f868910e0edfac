/*
 * Builds scope keys and judges scopes and record headers. The header check applies its own rules
 * and then hands over to the scope's, so its callers need no separate scope check.
 */
#include "services/server/internal/domain/catalog_scope.h"

#include "packages/base/format.h"
#include "services/server/internal/domain/account_library.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::domain {

// Checks nothing: an empty scope gives ":".
std::string CatalogScope::Key() const {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind);
  key.push_back(':');
  key.append(id);
  return key;
}

Error CatalogScope::Validate() const {
  if ((kind != kCatalogScopeWorkspace && kind != kCatalogScopeProject) || !ValidCatalogID(id)) {
    return Errorf("%w: scope", ErrInvalidCatalogData);
  }
  return Error();
}

Error ValidateCatalogHeader(int schema_version, int64_t revision, std::string_view id,
                            const CatalogScope& scope) {
  // Comes before the other rules so that version 2 with revision 0 reports the version, not a bad
  // header; version 0 passes here and fails in the next test.
  if (schema_version > kCatalogSchemaVersion) return ErrUnsupportedCatalogVersion;
  if (schema_version != kCatalogSchemaVersion || revision <= 0 || !ValidCatalogID(id)) {
    return Errorf("%w: header", ErrInvalidCatalogData);
  }
  return scope.Validate();
}

CatalogScope AccountLibraryScope(std::string_view scope_kind, std::string_view scope_id,
                                 std::string_view account_id) {
  return CatalogScope{.kind = std::string(kAccountLibraryScopeKind),
                      .id = AccountLibraryScopeID(scope_kind, scope_id, account_id)};
}

}  // namespace pluvo::domain
