// Which SQLite database versions this build reads and migrates, for the sidecar identity
// line and the health answer. Building the record checks the registered migration chain:
// an error means the build itself is inconsistent, and the build that records it stops.
//
//   PLUVO_ASSIGN_OR_RETURN(DatabaseCompatibility compat, CurrentDatabaseCompatibility());
//   compat.migration_from_versions;   // 3, 4, ... 24
//   compat.migration_plan_digest;     // 64 lowercase hex digits
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/database_compatibility.h"
#include "services/server/internal/repository/migrations/step.h"

namespace pluvo::repository::resources {

using DatabaseCompatibility = domain::DatabaseCompatibility;

[[nodiscard]] Result<DatabaseCompatibility> CurrentDatabaseCompatibility();

// The same record as this build's tool worked it out when the executable was built: what a
// start-up reads, as the check and digest cost milliseconds and cannot change after the build.
[[nodiscard]] const DatabaseCompatibility& BuiltDatabaseCompatibility();

// One registered step as the chain check sees it: its versions, its operation and the
// documents that define it.
struct RegisteredMigrationStep {
  int64_t from = 0;
  int64_t to = 0;
  migrations::StepFunc apply = nullptr;
  std::vector<std::string> sources;
};

// The bytes of a document by name, nullopt when the build does not carry it.
using MigrationSourceLookup = std::function<std::optional<std::string_view>(std::string_view)>;

// The steps must lead contiguously from first to target, one version each, each with an
// operation and at least one document the lookup finds.
[[nodiscard]] Error ValidateMigrationChain(int64_t first, int64_t target,
                                           const std::vector<RegisteredMigrationStep>& steps,
                                           const MigrationSourceLookup& lookup);

// This build's registry: the steps with their documents, in registry order.
[[nodiscard]] std::vector<RegisteredMigrationStep> RegisteredMigrationSteps();

}  // namespace pluvo::repository::resources
