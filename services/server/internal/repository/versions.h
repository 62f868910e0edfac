// The SQLite schema versions this build knows, read from the registered steps
// (schema_steps.inc) and typed nowhere else: the current version is the last step's target,
// and the versions the migration machinery upgrades from are the steps' sources. The
// version lives in the database header ("PRAGMA user_version").
//
//   if (version == repository::kCurrentSchemaVersion) { /* an ordinary open */ }
//   if (repository::IsMigrationSource(version)) { /* an upgrade first */ }
#pragma once

#include <cstdint>
#include <iterator>

namespace pluvo::repository {

// The versions of one registered step; repository/migrations binds its operation.
struct SchemaStepVersions {
  int64_t from = 0;
  int64_t to = 0;
};

// Every registered step, oldest first.
inline constexpr SchemaStepVersions kSchemaStepVersions[] = {
#define PLUVO_SCHEMA_STEP(from, to, apply) {from, to},
#include "services/server/internal/repository/schema_steps.inc"
#undef PLUVO_SCHEMA_STEP
};

// The only version an ordinary open accepts.
inline constexpr int64_t kCurrentSchemaVersion = std::end(kSchemaStepVersions)[-1].to;
// The versions the migration machinery can upgrade from.
inline constexpr int64_t kFirstMigrationSourceVersion = kSchemaStepVersions[0].from;
inline constexpr int64_t kLastMigrationSourceVersion = std::end(kSchemaStepVersions)[-1].from;

// True for the versions a migration-source open accepts.
constexpr bool IsMigrationSource(int64_t version) {
  return version >= kFirstMigrationSourceVersion && version <= kLastMigrationSourceVersion;
}

}  // namespace pluvo::repository
