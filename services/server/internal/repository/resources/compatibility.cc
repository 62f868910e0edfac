/*
 * Checks that the registered database migrations form an unbroken chain and builds the
 * compatibility record from them. The registry pairs each migration step with its documents, the
 * check walks those pairs from the first source version to the current schema, and only a chain
 * that passes is turned into a record. The record then takes its source versions from the same
 * checked list.
 */
#include "services/server/internal/repository/resources/compatibility.h"

#include "packages/base/format.h"
#include "services/server/internal/repository/migrations/steps.h"
#include "services/server/internal/repository/upgrade/plan.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::resources {

Error ValidateMigrationChain(int64_t first, int64_t target,
                             const std::vector<RegisteredMigrationStep>& steps,
                             const MigrationSourceLookup& lookup) {
  // An equal first and target is a valid range: with no steps, 3 to 3 passes as nothing to
  // migrate.
  if (first <= 0 || target < first) {
    return Errorf("invalid database migration range %d-%d", first, target);
  }
  int64_t expected = first;
  for (const RegisteredMigrationStep& step : steps) {
    // Contiguity alone would let a chain run on too far: with target 4, step 4-5 follows 3-4
    // correctly but is refused by the target test.
    if (step.from != expected || step.to != expected + 1 || step.to > target ||
        step.apply == nullptr || step.sources.empty()) {
      return Errorf(
          "invalid database migration step %d-%d; expected registered step %d-%d toward "
          "schema %d",
          step.from, step.to, expected, expected + 1, target);
    }
    for (const std::string& name : step.sources) {
      // An empty lookup function counts as finding nothing, so it is tested before the call.
      if (!lookup || !lookup(name)) {
        return Errorf("database migration %d-%d source: %w", step.from, step.to,
                      Errorf("open %s: file does not exist", name));
      }
    }
    expected = step.to;
  }
  // Reached with the last step's end version, or with first when there were no steps, so a chain
  // that stops early is caught here.
  if (expected != target) {
    return Errorf("database migrations end at %d, implemented schema is %d", expected, target);
  }
  return Error();
}

std::vector<RegisteredMigrationStep> RegisteredMigrationSteps() {
  const std::vector<migrations::Step>& registered = migrations::Steps();
  const std::vector<std::vector<std::string>>& sources = upgrade::MigrationStepSources();
  std::vector<RegisteredMigrationStep> steps;
  steps.reserve(registered.size());
  // Steps and document lists are matched by position, so both must keep the same order.
  for (size_t i = 0; i < registered.size(); ++i) {
    // A step without its list of documents is left with none, which the check refuses.
    steps.push_back({registered[i].from, registered[i].to, registered[i].apply,
                     i < sources.size() ? sources[i] : std::vector<std::string>{}});
  }
  return steps;
}

Result<DatabaseCompatibility> CurrentDatabaseCompatibility() {
  const std::vector<RegisteredMigrationStep> steps = RegisteredMigrationSteps();
  PLUVO_TRY(ValidateMigrationChain(kFirstMigrationSourceVersion, kCurrentSchemaVersion, steps,
                                   upgrade::MigrationSource));
  DatabaseCompatibility compatibility;
  for (const RegisteredMigrationStep& step : steps) {
    compatibility.migration_from_versions.push_back(step.from);
  }
  compatibility.migration_plan_digest = upgrade::MigrationPlanDigest();
  compatibility.version = kCurrentSchemaVersion;
  compatibility.minimum_readable_version = kCurrentSchemaVersion;
  compatibility.maximum_readable_version = kCurrentSchemaVersion;
  return compatibility;
}

}  // namespace pluvo::repository::resources
