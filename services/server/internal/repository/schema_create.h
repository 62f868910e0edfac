// Creation of the current schema: an empty SQLite database gets every table of its role,
// then the indexes, triggers and views, the metadata row with the role and the current
// schema version (versions.h), all in one transaction; a database that already holds the
// current version is validated instead. A database of any other version is left alone: only the migration
// machinery of the database resources may change it.
//
//   PLUVO_TRY(repository::EnsureWorkspaceSchema(ctx, *workspace_db));
//   PLUVO_TRY(repository::EnsureSettingsRepositorySchemas(ctx, *settings_db));
//   PLUVO_TRY(repository::EnsureSchema(ctx, *db, "combined"));   // both in one file
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/schema_catalog.h"

namespace pluvo::repository {

// A database that is neither empty nor of the current version: "database version %d
// requires automatic migration through database resources; original data preserved".
const Error& ErrSchemaRequiresMigration();

// Creates the current schema of the role in an empty database, or validates a database
// of the current version against the sets the catalog accepts at it. Creation is all or
// nothing.
[[nodiscard]] Error EnsureSchema(const Context& ctx, sqldb::Handle& db, std::string_view role,
                                 const SchemaCatalog& catalog = CurrentSchemaCatalog());

// EnsureSchema with the role "workspace" and "settings".
[[nodiscard]] Error EnsureWorkspaceSchema(const Context& ctx, sqldb::Handle& db,
                                          const SchemaCatalog& catalog = CurrentSchemaCatalog());
[[nodiscard]] Error EnsureSettingsRepositorySchemas(
    const Context& ctx, sqldb::Handle& db, const SchemaCatalog& catalog = CurrentSchemaCatalog());

}  // namespace pluvo::repository
