// The schema sets that a database of an earlier version is compared with: the frozen
// schemas that newly created databases of every earlier version but 4 had (directory sets
// such as "testdata/schema-v8"), the schema a database has after migrating to a version
// whose step changed the schema (the computed sets "migrated-v4" onwards, up to the current
// version), the current schema ("schema") and the sets of the legacy lineage at 21 to 24
// (legacy_web.h). A set for a role starts with the metadata table; the role "combined" holds
// the workspace objects followed by the settings objects. MigrationSchemaCatalog offers them
// to the creation and validation of the repository.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> sets, migrations::SchemaDirectories(9));
//   // {"testdata/schema-v9", "migrated-v9"}
//   PLUVO_ASSIGN_OR_RETURN(auto objects, migrations::SchemaObjectsAt(sets[1], "workspace"));
//   PLUVO_TRY(repository::ValidateSchemaDirectories(ctx, tx, role, 9, sets,
//                                                   migrations::MigrationSchemaCatalog()));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/repository/schema_catalog.h"
#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository::migrations {

// The objects of a set for a role: a directory set ("schema", "testdata/schema-v3" ...,
// "legacy-web/v21" ...) or a computed one ("migrated-v4" ..., "legacy-migrated-v21" ...).
// Unknown names and roles are errors.
[[nodiscard]] Result<std::vector<SchemaObject>> SchemaObjectsAt(std::string_view set,
                                                                std::string_view role);

// The sets a database of this version may match; "unsupported database version %d;
// original data preserved" for a version that is neither a migration source nor the
// current one (versions.h).
[[nodiscard]] Result<std::vector<std::string>> SchemaDirectories(int64_t version);

// The catalog of every version this build can migrate from, and of the current one.
const SchemaCatalog& MigrationSchemaCatalog();

}  // namespace pluvo::repository::migrations
