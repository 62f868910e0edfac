// Whose catalog a record belongs to, and the header every stored catalog value starts
// with (schema version, revision, id, scope). A scope is the workspace library (or one
// account's library in the web target) or one project's catalog; its key "kind:id" is
// what the library tables store.
//
//   domain::CatalogScope scope{.kind = "project", .id = project_id};
//   PLUVO_TRY(scope.Validate());                       // "invalid catalog data: scope"
//   row.scope = scope.Key();                           // "project:<id>"
//   PLUVO_TRY(domain::ValidateCatalogHeader(r.schema_version, r.revision, r.id, r.scope));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json_record.h"

namespace pluvo::domain {

// The only catalog schema version this build reads and writes.
inline constexpr int kCatalogSchemaVersion = 1;

inline constexpr std::string_view kCatalogScopeWorkspace = "workspace";
inline constexpr std::string_view kCatalogScopeProject = "project";

struct CatalogScope {
  std::string kind;
  std::string id;

  // kind + ":" + id.
  [[nodiscard]] std::string Key() const;
  // Kind "workspace" or "project" and a catalog id, else ErrInvalidCatalogData with "scope".
  [[nodiscard]] Error Validate() const;

  bool operator==(const CatalogScope&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("kind", &CatalogScope::kind),
                                                      json::Field("id", &CatalogScope::id));
};

// The header rule of records, folders, links, states and operations: a newer schema
// version is ErrUnsupportedCatalogVersion itself, whatever else is wrong; then version 1,
// a positive revision and a catalog id, else ErrInvalidCatalogData with "header"; then the
// scope rule.
[[nodiscard]] Error ValidateCatalogHeader(int schema_version, int64_t revision, std::string_view id,
                                          const CatalogScope& scope);

// The library scope of one web account below the base scope (scope_kind, scope_id): kind
// "workspace" and the id AccountLibraryScopeID gives (account_library.h).
[[nodiscard]] CatalogScope AccountLibraryScope(std::string_view scope_kind,
                                               std::string_view scope_id,
                                               std::string_view account_id);

}  // namespace pluvo::domain
