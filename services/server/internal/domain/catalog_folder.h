// A folder of the asset catalog: a directory below a catalog root, or a virtual folder
// that exists only in the catalog. Only the header and the location are checked; name,
// parent, role and aliases are the library's to interpret.
//
//   domain::CatalogFolder f;
//   f.schema_version = domain::kCatalogSchemaVersion; f.revision = 1; f.id = "folder-1";
//   f.scope = {"workspace", "main"}; f.location = {"library", "images"};
//   PLUVO_TRY(f.Validate());
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"

namespace pluvo::domain {

struct CatalogFolder {
  bool is_virtual = false;  // "virtual" in JSON
  std::string name;
  std::string parent_id;
  bool removed = false;
  int schema_version = 0;
  int64_t revision = 0;
  std::string id;
  CatalogScope scope;
  CatalogLocation location;
  std::string role;
  std::vector<CatalogAlias> aliases;

  // The header rule, then the location rule.
  [[nodiscard]] Error Validate() const;

  bool operator==(const CatalogFolder&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("virtual", &CatalogFolder::is_virtual, json::kOmitEmpty),
      json::Field("name", &CatalogFolder::name, json::kOmitEmpty),
      json::Field("parentId", &CatalogFolder::parent_id, json::kOmitEmpty),
      json::Field("removed", &CatalogFolder::removed, json::kOmitEmpty),
      json::Field("schemaVersion", &CatalogFolder::schema_version),
      json::Field("revision", &CatalogFolder::revision), json::Field("id", &CatalogFolder::id),
      json::Field("scope", &CatalogFolder::scope),
      json::Field("location", &CatalogFolder::location),
      json::Field("role", &CatalogFolder::role, json::kOmitEmpty),
      json::Field("aliases", &CatalogFolder::aliases, json::kOmitEmpty));
};

}  // namespace pluvo::domain
