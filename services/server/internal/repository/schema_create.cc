/*
 * Gives an empty SQLite database the current schema of a role, validates one that is already
 * current, and refuses the rest. EnsureSchema resolves the role and its objects before the
 * transaction begins, so an unknown role or set fails without touching the database.
 * EnsureInTransaction then reads version and structure and picks the branch, all on the same
 * transaction handle.
 */
#include "services/server/internal/repository/schema_create.h"

#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/schema_validate.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository {

namespace {

// Wraps the sentinel, so callers can test with Is(err, ErrSchemaRequiresMigration()) while the
// message names the version found.
Error RequiresMigration(int64_t version) {
  return WrapWithMessage(Sprintf("database version %d requires automatic migration through "
                                 "database resources; original data preserved",
                                 version),
                         {ErrSchemaRequiresMigration()});
}

// Every table first, so that indexes and triggers find the tables they name.
Error CreateObjects(const Context& ctx, sqldb::Handle& tx,
                    const std::vector<SchemaObject>& objects) {
  for (bool tables : {true, false}) {
    for (const SchemaObject& o : objects) {
      // The first pass runs only texts that begin exactly with "CREATE TABLE", the second all
      // others; within a pass the order of the set is kept.
      if (strings::HasPrefix(o.sql, "CREATE TABLE") != tables) continue;
      if (Error err = tx.Exec(ctx, o.sql).error()) return Errorf("creating %s: %w", o.name, err);
    }
  }
  return Error();
}

Error EnsureInTransaction(const Context& ctx, sqldb::Handle& tx, std::string_view role,
                          const std::vector<SchemaObject>& objects, const SchemaCatalog& catalog) {
  Result<int64_t> version = tx.Get<int64_t>(ctx, "PRAGMA user_version");
  if (!version.ok()) return Errorf("reading database version: %w", version.error());
  PLUVO_ASSIGN_OR_RETURN(auto structure, ReadSchemaStructure(ctx, tx));
  // Empty means version 0 and no objects. Tables at version 0, or another version without tables,
  // both end in RequiresMigration.
  if (*version != 0 || !structure.empty()) {
    if (*version == kCurrentSchemaVersion) {
      return ValidateSchema(ctx, tx, role, kCurrentSchemaVersion, catalog);
    }
    return RequiresMigration(*version);
  }
  PLUVO_TRY(CreateObjects(ctx, tx, objects));
  // Needs the schema_metadata table, which CreateObjects has just made from the set.
  if (Error err = tx.Exec(ctx, "INSERT INTO schema_metadata(singleton, role) VALUES (1, ?)", role)
                      .error()) {
    return Errorf("recording database role: %w", err);
  }
  if (Error err =
          tx.Exec(ctx, Sprintf("PRAGMA user_version = %d", kCurrentSchemaVersion)).error()) {
    return Errorf("setting database version: %w", err);
  }
  return Error();
}

}  // namespace

const Error& ErrSchemaRequiresMigration() {
  static const Error err = Sentinel("database requires automatic migration");
  return err;
}

Error EnsureSchema(const Context& ctx, sqldb::Handle& db, std::string_view role,
                   const SchemaCatalog& catalog) {
  PLUVO_TRY(CheckDatabaseRole(role));
  PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects,
                         catalog.ObjectsAt(kCurrentSchemaSet, role));
  // A failure anywhere rolls everything back, so the file stays empty.
  return db.Transaction(
      ctx, [&](sqldb::Handle& tx) { return EnsureInTransaction(ctx, tx, role, objects, catalog); });
}

Error EnsureWorkspaceSchema(const Context& ctx, sqldb::Handle& db, const SchemaCatalog& catalog) {
  return EnsureSchema(ctx, db, config::kDatabaseRoleWorkspace, catalog);
}

Error EnsureSettingsRepositorySchemas(const Context& ctx, sqldb::Handle& db,
                                      const SchemaCatalog& catalog) {
  return EnsureSchema(ctx, db, config::kDatabaseRoleSettings, catalog);
}

}  // namespace pluvo::repository
