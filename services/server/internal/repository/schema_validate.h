// Validation of a SQLite database against the schema sets of its version and role: a
// database is trusted only when its tables, indexes, triggers and views are exactly
// those of one accepted set, each with the same CREATE text (surrounding white space
// aside), and its metadata row holds the expected role. Validation never changes the
// file.
//
//   PLUVO_TRY(repository::ValidateSchema(ctx, *db, "workspace", kCurrentSchemaVersion));
//   if (Is(err, repository::ErrUnsupportedDatabaseStructure())) { /* an unknown schema */ }
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/schema_catalog.h"

namespace pluvo::repository {

// No accepted set matches: "unsupported database structure for %s version %d; original
// data preserved".
const Error& ErrUnsupportedDatabaseStructure();
// A set matches but the stored role differs: "unsupported database role %q; expected %q;
// original data preserved".
const Error& ErrUnsupportedDatabaseRole();

// The database's tables, indexes, triggers and views (SQLite's own objects left out):
// each CREATE text, trimmed, by object name.
[[nodiscard]] Result<std::map<std::string, std::string>> ReadSchemaStructure(const Context& ctx,
                                                                             sqldb::Handle& db);

// True when the structure holds exactly the objects of the set, each with the same
// trimmed text.
bool SchemaStructureMatches(const std::map<std::string, std::string>& structure,
                            const std::vector<SchemaObject>& objects);

// The two sets of the legacy lineage at a version from 21 to 24: an earlier line of the web
// target gave those numbers to its account changes, without the document change that 21
// means here. "legacy-web/v%d" is that line's frozen schema of a database created at the
// version, "legacy-migrated-v%d" the structure its databases reached by migration. Empty for
// any other version.
//
//   LegacyWebDirectories(22)  // {"legacy-web/v22", "legacy-migrated-v22"}
std::vector<std::string> LegacyWebDirectories(int64_t version);

// Validation against the sets the catalog accepts at this version, then the legacy sets of
// the version (LegacyWebDirectories): a legacy database passes the source check at its
// version, and the catalog must know those sets.
[[nodiscard]] Error ValidateSchema(const Context& ctx, sqldb::Handle& db, std::string_view role,
                                   int64_t version,
                                   const SchemaCatalog& catalog = CurrentSchemaCatalog());

// Validation against the named sets, tried in order. A set that cannot be built is an
// error at once.
[[nodiscard]] Error ValidateSchemaDirectories(
    const Context& ctx, sqldb::Handle& db, std::string_view role, int64_t version,
    const std::vector<std::string>& sets, const SchemaCatalog& catalog = CurrentSchemaCatalog());

}  // namespace pluvo::repository
