// Databases of an earlier line of the web target, which gave the versions 21 to 24 to its
// account changes without the document change that version 21 means here. A database of
// that line at version N already has every change of canonical version N+1 except the
// widened snapshot check of document_contents. It is recognised only by a complete
// structural match with one of the two legacy sets of its version, never by a version
// number or a single column, and is brought onto this chain by the document rebuild of step
// 20→21 run in place of the registered step; it then matches canonical N+1.
//
// The two sets at version N:
//   - "legacy-web/vN": that line's frozen schema of a database created at N, the files
//     legacy-web/vN/workspace.json and settings.json;
//   - "legacy-migrated-vN": computed, migrated-v20 with the account changes of the steps to
//     22 ... N+1 (the settings role gains only the change of the step to 25).
//
//   PLUVO_ASSIGN_OR_RETURN(bool legacy, migrations::IsLegacyWebSchema(ctx, tx, role, 22));
//   PLUVO_TRY(legacy ? migrations::ApplyLegacyWebStep(ctx, tx, role)
//                    : step.apply(ctx, tx, role));
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository::migrations {

inline constexpr std::string_view kLegacyWebPrefix = "legacy-web/v";
inline constexpr std::string_view kLegacyMigratedPrefix = "legacy-migrated-v";

// True for the frozen legacy sets "legacy-web/v21" ... "legacy-web/v24".
bool IsLegacyWebDirectory(std::string_view set);

// The objects of a computed legacy set for a role; "unsupported legacy Web schema %q" for a
// name that is not "legacy-migrated-v" followed by a version from 21 to 24.
[[nodiscard]] Result<std::vector<SchemaObject>> LegacyWebSchemaObjects(std::string_view set,
                                                                       std::string_view role);

// True when the database's tables, indexes, triggers and views equal one of the legacy sets
// of the version for the role; false at once outside 21 to 24.
[[nodiscard]] Result<bool> IsLegacyWebSchema(const Context& ctx, sqldb::Handle& db,
                                             std::string_view role, int64_t version);

// The operation run for a legacy database instead of the registered step: the rebuild of
// document_contents with the check of version 21 (rows, row ids and texts kept).
Error ApplyLegacyWebStep(const Context& ctx, sqldb::Handle& tx, std::string_view role);

}  // namespace pluvo::repository::migrations
