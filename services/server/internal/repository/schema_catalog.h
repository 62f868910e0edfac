// Where the schema sets come from that a SQLite database is created from and compared
// with. A set is a named list of schema objects for a database role, the metadata table
// first; a directory set ("schema", or a frozen schema of an earlier version) is read
// from the files "<dir>/workspace.json" and "<dir>/settings.json", and the role
// "combined" holds the workspace objects followed by the settings objects.
//
//   const repository::SchemaCatalog& catalog = repository::CurrentSchemaCatalog();
//   PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> sets, catalog.Directories(kCurrentSchemaVersion));
//   PLUVO_ASSIGN_OR_RETURN(auto objects, catalog.ObjectsAt(sets[0], "workspace"));
//
// The catalog here knows the current schema only. A catalog that also knows the earlier
// versions (their frozen schemas and the migrated lineage) belongs with the migration
// steps; the database resources hand that one to creation and validation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository {

// Present in every database of this system as the first object of every set; its single
// row holds the role the database was created for.
inline constexpr std::string_view kSchemaMetadataName = "schema_metadata";
inline constexpr std::string_view kSchemaMetadataSQL =
    "CREATE TABLE schema_metadata (singleton INTEGER NOT NULL PRIMARY KEY CHECK (singleton = 1), "
    "role TEXT NOT NULL)";

// The set of the current schema (kCurrentSchemaVersion), embedded from schema/.
inline constexpr std::string_view kCurrentSchemaSet = "schema";

class SchemaCatalog {
 public:
  virtual ~SchemaCatalog() = default;

  // The sets a database of this version may match, in the order they are tried; an
  // error for a version the catalog does not know.
  [[nodiscard]] virtual Result<std::vector<std::string>> Directories(int64_t version) const = 0;
  // The objects of a set for a role; an error for an unknown set or role.
  [[nodiscard]] virtual Result<std::vector<SchemaObject>> ObjectsAt(
      std::string_view set, std::string_view role) const = 0;
};

// kCurrentSchemaVersion and the set "schema" only; other versions fail with "unsupported
// database version %d; original data preserved".
const SchemaCatalog& CurrentSchemaCatalog();

// Fails with "unknown database role %q" unless role is "workspace", "settings" or
// "combined".
[[nodiscard]] Error CheckDatabaseRole(std::string_view role);

// Reads one schema file by its name below the embedded tree ("schema/workspace.json").
using SchemaFileReader = std::function<Result<std::vector<SchemaObject>>(std::string_view file)>;

// The objects of a directory set for a role: the metadata table, then the objects of the
// role's files in file order, each file read through read. A name that occurs twice is
// an error, so a set can never match a database by counting one object twice.
[[nodiscard]] Result<std::vector<SchemaObject>> DirectorySchemaObjects(
    std::string_view dir, std::string_view role, const SchemaFileReader& read);

}  // namespace pluvo::repository
