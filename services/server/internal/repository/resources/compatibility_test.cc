/*
 * Tests the compatibility record of this build and the chain check behind it. The first two tests
 * use the real registry: one compares the computed record with the version constants and the plan
 * digest, the other compares it with the built record. The last runs the check on small made-up
 * chains with its own document lookup, and compares whole error messages, so changing the wording
 * or the order of the checks can fail it.
 */
#include "services/server/internal/repository/resources/compatibility.h"

#include <gtest/gtest.h>

#include <set>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/upgrade/plan.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::resources {
namespace {

TEST(CompatibilityTest, ThisBuildMigratesFrom3ToTheCurrentVersionAndCarriesItsPlanDigest) {
  Result<DatabaseCompatibility> compat = CurrentDatabaseCompatibility();
  PLUVO_ASSERT_OK(compat);
  std::vector<int64_t> want;
  // Source versions stop one short of the current schema, since the last step starts there and
  // ends at the current one: a current version of 6 would give 3, 4, 5.
  for (int64_t v = 3; v < kCurrentSchemaVersion; ++v) want.push_back(v);
  EXPECT_EQ(compat->migration_from_versions, want);
  ASSERT_EQ(compat->migration_plan_digest.size(), 64u);
  EXPECT_EQ(compat->migration_plan_digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(compat->migration_plan_digest, upgrade::MigrationPlanDigest());
  EXPECT_EQ(compat->version, kCurrentSchemaVersion);
  EXPECT_EQ(compat->minimum_readable_version, kCurrentSchemaVersion);
  EXPECT_EQ(compat->maximum_readable_version, kCurrentSchemaVersion);
}

// A start reads the record the build worked out; it must be the one the check and digest give
// now, field by field, or the health answer and identity line would claim another plan.
TEST(CompatibilityTest, TheBuiltRecordIsTheOneWorkedOutNow) {
  Result<DatabaseCompatibility> current = CurrentDatabaseCompatibility();
  PLUVO_ASSERT_OK(current);
  const DatabaseCompatibility& built = BuiltDatabaseCompatibility();
  EXPECT_EQ(built.migration_from_versions, current->migration_from_versions);
  EXPECT_EQ(built.migration_plan_digest, current->migration_plan_digest);
  EXPECT_EQ(built.version, current->version);
  EXPECT_EQ(built.minimum_readable_version, current->minimum_readable_version);
  EXPECT_EQ(built.maximum_readable_version, current->maximum_readable_version);
}

// Stands in for a real operation. The check only compares the pointer with null and does not call
// it.
Error Noop(const Context&, sqldb::Handle&, std::string_view) { return Error(); }

// The versions need not be adjacent, which lets a case build a step such as 3-5.
RegisteredMigrationStep StepOf(int64_t from, int64_t to) {
  return {from, to, Noop, {Sprintf("migrations_v%d_v%d", from, to)}};
}

// Excludes the end as a starting version: ChainOf(3, 7) gives 3-4, 4-5, 5-6 and 6-7, and equal
// arguments give no steps.
std::vector<RegisteredMigrationStep> ChainOf(int64_t from, int64_t to) {
  std::vector<RegisteredMigrationStep> steps;
  for (int64_t v = from; v < to; ++v) steps.push_back(StepOf(v, v + 1));
  return steps;
}

TEST(CompatibilityTest, BrokenChainsAreRefusedWithTheirReason) {
  // Holds the document of each single step from 3 to 7, so those chains fail only for the reason
  // their case sets up.
  const std::set<std::string> carried = {"migrations_v3_v4", "migrations_v4_v5", "migrations_v5_v6",
                                         "migrations_v6_v7"};
  // Returns the name itself as the content, because the check looks only at whether a value is
  // present.
  MigrationSourceLookup lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    if (carried.count(std::string(name)) == 0) return std::nullopt;
    return name;
  };
  struct Case {
    const char* name;
    int64_t first, target;
    std::vector<RegisteredMigrationStep> steps;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"a contiguous chain", 3, 7, ChainOf(3, 7), ""},
      {"nothing to migrate", 3, 3, {}, ""},
      {"first version 0", 0, 7, ChainOf(3, 7), "invalid database migration range 0-7"},
      {"negative first version", -1, 7, ChainOf(3, 7), "invalid database migration range -1-7"},
      {"target below the first", 5, 4, ChainOf(3, 7), "invalid database migration range 5-4"},
      {"a gap",
       3,
       7,
       {StepOf(3, 4), StepOf(5, 6)},
       "invalid database migration step 5-6; expected registered step 4-5 toward schema 7"},
      {"a step over two versions",
       3,
       5,
       {StepOf(3, 5)},
       "invalid database migration step 3-5; expected registered step 3-4 toward schema 5"},
      {"a step past the target", 3, 4, ChainOf(3, 5),
       "invalid database migration step 4-5; expected registered step 4-5 toward schema 4"},
      {"a chain that starts late", 3, 7, ChainOf(4, 7),
       "invalid database migration step 4-5; expected registered step 3-4 toward schema 7"},
      {"a chain that ends early", 3, 7, ChainOf(3, 6),
       "database migrations end at 6, implemented schema is 7"},
  };
  {
    // Index 1 is step 4-5. Its versions are right, so the message names the same pair as found and
    // expected.
    Case c{"a step without an operation", 3, 5, ChainOf(3, 5),
           "invalid database migration step 4-5; expected registered step 4-5 toward schema 5"};
    c.steps[1].apply = nullptr;
    cases.push_back(std::move(c));
  }
  {
    Case c{"a step without documents", 3, 5, ChainOf(3, 5),
           "invalid database migration step 3-4; expected registered step 3-4 toward schema 5"};
    c.steps[0].sources.clear();
    cases.push_back(std::move(c));
  }
  {
    // Step 4-5 keeps its own carried document and gains a second one that is not, which shows that
    // the check goes past the first document.
    Case c{"a document the build does not carry", 3, 6, ChainOf(3, 6),
           "database migration 4-5 source: open testdata/schema-v4/gone.json: file does not "
           "exist"};
    c.steps[1].sources.push_back("testdata/schema-v4/gone.json");
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    Error err = ValidateMigrationChain(c.first, c.target, c.steps, lookup);
    // Success has an empty message, so accepted and refused cases share this comparison.
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pluvo::repository::resources
