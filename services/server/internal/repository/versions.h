// The SQLite schema versions this build knows. The version lives in the database
// header ("PRAGMA user_version").
#pragma once

#include <cstdint>

namespace pluvo::repository {

// The only version an ordinary open accepts.
inline constexpr int64_t kCurrentSchemaVersion = 30;
// The versions the migration machinery can upgrade from.
inline constexpr int64_t kFirstMigrationSourceVersion = 3;
inline constexpr int64_t kLastMigrationSourceVersion = 29;

// True for the versions a migration-source open accepts (3 to 29).
constexpr bool IsMigrationSource(int64_t version) {
  return version >= kFirstMigrationSourceVersion && version <= kLastMigrationSourceVersion;
}

}  // namespace pluvo::repository
