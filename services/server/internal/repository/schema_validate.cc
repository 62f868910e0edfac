/*
 * Checks an open SQLite database against the schemas accepted for its version and role.
 * ValidateSchema gathers the set names, catalog first and legacy after, and
 * ValidateSchemaDirectories makes sure the reads run inside a transaction. ValidateInTransaction
 * then reads the structure once, compares it with one set after another until one matches, and
 * looks at the stored role last. That order means an unknown structure is reported as such, not as
 * a failed role query.
 */
#include "services/server/internal/repository/schema_validate.h"

#include <optional>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::repository {

namespace {

constexpr int64_t kFirstLegacyVersion = 21;
constexpr int64_t kLastLegacyVersion = 24;

// Wraps the sentinel, so callers can test for the kind of error while the message carries the role
// and version.
Error StructureError(std::string_view role, int64_t version) {
  return WrapWithMessage(
      Sprintf("unsupported database structure for %s version %d; original data preserved", role,
              version),
      {ErrUnsupportedDatabaseStructure()});
}

Error RoleError(std::string_view stored, std::string_view expected) {
  return WrapWithMessage(
      Sprintf("unsupported database role %q; expected %q; original data preserved", stored,
              expected),
      {ErrUnsupportedDatabaseRole()});
}

Error ValidateInTransaction(const Context& ctx, sqldb::Handle& tx, std::string_view role,
                            int64_t version, const std::vector<std::string>& sets,
                            const SchemaCatalog& catalog) {
  PLUVO_ASSIGN_OR_RETURN(auto structure, ReadSchemaStructure(ctx, tx));
  bool matched = false;
  // An empty list ends as a structure error. A set the catalog cannot supply ends the loop at
  // once, even if a later set would have matched.
  for (const std::string& set : sets) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects, catalog.ObjectsAt(set, role));
    if (SchemaStructureMatches(structure, objects)) {
      matched = true;
      break;
    }
  }
  if (!matched) return StructureError(role, version);
  Result<std::string> stored =
      tx.Get<std::string>(ctx, "SELECT role FROM schema_metadata WHERE singleton = 1");
  if (!stored.ok()) return Errorf("reading database role: %w", stored.error());
  if (*stored != role) return RoleError(*stored, role);
  return Error();
}

}  // namespace

std::vector<std::string> LegacyWebDirectories(int64_t version) {
  // Both bounds belong to the range: 21 and 24 give two names, 20 and 25 give none.
  if (version < kFirstLegacyVersion || version > kLastLegacyVersion) return {};
  return {Sprintf("legacy-web/v%d", version), Sprintf("legacy-migrated-v%d", version)};
}

const Error& ErrUnsupportedDatabaseStructure() {
  static const Error err = Sentinel("unsupported database structure");
  return err;
}

const Error& ErrUnsupportedDatabaseRole() {
  static const Error err = Sentinel("unsupported database role");
  return err;
}

Result<std::map<std::string, std::string>> ReadSchemaStructure(const Context& ctx,
                                                               sqldb::Handle& db) {
  std::map<std::string, std::string> out;
  Error err =
      db.ForEach(ctx,
                 "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND type IN "
                 "('table','index','trigger','view')",
                 [&](const sqldb::Row& row) -> Error {
                   std::string name;
                   // The sql column can be NULL in sqlite_master; the optional lets such a row
                   // through as empty text.
                   std::optional<std::string> sql;
                   PLUVO_TRY(row.Scan(&name, &sql));
                   out[name] = std::string(strings::TrimSpace(sql.value_or("")));
                   return Error();
                 });
  if (err) return Errorf("reading database structure: %w", err);
  return out;
}

bool SchemaStructureMatches(const std::map<std::string, std::string>& structure,
                            const std::vector<SchemaObject>& objects) {
  // Equal counts rule out extra objects, given that names within a set are distinct: five entries
  // against a set of four fail here, before any text is compared.
  if (structure.size() != objects.size()) return false;
  for (const SchemaObject& o : objects) {
    auto found = structure.find(o.name);
    // The stored side was trimmed when read, so only the set's text is trimmed here. White space
    // inside a statement still counts.
    if (found == structure.end() || found->second != strings::TrimSpace(o.sql)) return false;
  }
  return true;
}

Error ValidateSchema(const Context& ctx, sqldb::Handle& db, std::string_view role, int64_t version,
                     const SchemaCatalog& catalog) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> sets, catalog.Directories(version));
  for (std::string& legacy : LegacyWebDirectories(version)) sets.push_back(std::move(legacy));
  return ValidateSchemaDirectories(ctx, db, role, version, sets, catalog);
}

Error ValidateSchemaDirectories(const Context& ctx, sqldb::Handle& db, std::string_view role,
                                int64_t version, const std::vector<std::string>& sets,
                                const SchemaCatalog& catalog) {
  // An unacceptable role is refused before the database is touched.
  PLUVO_TRY(CheckDatabaseRole(role));
  // SQLite does not nest plain transactions, so a caller's open one is reused; the checks then
  // also see its uncommitted changes.
  if (db.InTransaction()) return ValidateInTransaction(ctx, db, role, version, sets, catalog);
  // One snapshot for the structure and the role, and nothing written.
  return db.Transaction(
      ctx,
      [&](sqldb::Handle& tx) {
        return ValidateInTransaction(ctx, tx, role, version, sets, catalog);
      },
      sqldb::TxOptions{.read_only = true});
}

}  // namespace pluvo::repository
