// The migration plan: the chain of registered steps from a database's version to the
// current one (kCurrentSchemaVersion of versions.h, the last step's target), the digest that
// identifies this build's chain, the in-place migration of one open database inside the
// caller's exclusive transaction, and the integrity check every stage runs. Nothing here
// commits.
//
//   PLUVO_TRY(upgrade::MigrateSchema(ctx, tx, "workspace", 24, kCurrentSchemaVersion));
//   PLUVO_TRY(upgrade::CheckDatabaseIntegrity(ctx, tx));
//   std::string plan = upgrade::MigrationPlanDigest();  // 64 lowercase hex digits
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/migrations/step.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::upgrade {

// The documents that define each registered step, in registry order: the step's code
// ("migrations_v3_v4"), the schema snapshots it was written against and the data files it or
// the schema check reads; step 21→22 also lists the legacy lineage's code and schemas.
const std::vector<std::vector<std::string>>& MigrationStepSources();

// The bytes of one document a step names, as this build carries them: a data file, or for a
// code document the source files that define it. nullopt for a name the build does not
// carry.
[[nodiscard]] std::optional<std::string_view> MigrationSource(std::string_view name);

// SHA-256 over the bytes of every step's documents; the same for the life of the build.
const std::string& MigrationPlanDigest();

// The steps from one version to another, in order.
[[nodiscard]] Result<std::vector<migrations::Step>> MigrationChain(int64_t from, int64_t to);

// Migrates the open database in place inside the caller's transaction. A step whose source
// database belongs to the legacy lineage runs the document rebuild of step 20→21 instead of
// its own operation; after every step the database must match the canonical schema of the
// step's target.
[[nodiscard]] Error MigrateSchema(const Context& ctx, sqldb::Handle& tx, std::string_view role,
                                  int64_t from, int64_t to);

// SQLite's integrity check must answer exactly "ok" and the foreign-key check nothing.
[[nodiscard]] Error CheckDatabaseIntegrity(const Context& ctx, sqldb::Handle& db);

}  // namespace pluvo::repository::upgrade
