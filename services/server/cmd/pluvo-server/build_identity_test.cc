/*
 * Checks the identity code at three levels: hand-written build texts, the values this executable
 * was really compiled with, and bound addresses. The table-driven tests use an empty expected
 * error to mark a success case. The middle test ties the database part to the repository's schema
 * version and migration plan, so it follows them when they change.
 */
#include "services/server/cmd/pluvo-server/build_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/upgrade/plan.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::cmd {
namespace {

TEST(BuildIdentityTest, ChecksTheCompiledTextsInOrder) {
  struct Case {
    CompiledBuildTexts texts;
    std::string want_error;  // "" for success
  };
  // Several rows break more than one rule to pin the order: the second has a blank version, an
  // empty build ID and a bad major, yet only the version is reported. The first row shows that all
  // three texts are trimmed.
  const Case cases[] = {
      {{" 0.1.20 ", " abc ", " 2 "}, ""},
      {{"  ", "", "x"}, "compiled runtime version is empty"},
      {{"1", " ", "x"}, "compiled build ID is empty"},
      {{"1", "b", "0"}, "compiled protocol major \"0\" is invalid"},
      {{"1", "b", " -1"}, "compiled protocol major \" -1\" is invalid"},
      {{"1", "b", "one"}, "compiled protocol major \"one\" is invalid"},
      {{"1", "b", "1.5"}, "compiled protocol major \"1.5\" is invalid"},
      {{"1", "b", ""}, "compiled protocol major \"\" is invalid"},
  };
  for (const Case& c : cases) {
    Result<BuildIdentity> got = BuildIdentityFromTexts(c.texts);
    if (c.want_error.empty()) {
      PLUVO_ASSERT_OK(got);
      EXPECT_EQ(got->runtime_version, "0.1.20");
      EXPECT_EQ(got->build_id, "abc");
      EXPECT_EQ(got->protocol_major, 2);
    } else {
      // A fatal assertion leaves the whole test, so the error is read only from a failed Result.
      ASSERT_FALSE(got.ok()) << c.want_error;
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

TEST(BuildIdentityTest, ThisBuildHasAValidIdentity) {
  Result<BuildIdentity> got = CompiledSidecarBuildIdentity();
  PLUVO_ASSERT_OK(got);
  EXPECT_FALSE(got->build_id.empty());
  EXPECT_GT(got->protocol_major, 0);
  // The expected migration list is derived from this value: if it were 10, the list would run from
  // 3 to 9, which is 7 entries, or current - 3.
  const int64_t current = repository::kCurrentSchemaVersion;
  EXPECT_EQ(got->database.version, current);
  // Every version from 3 up to the one before the current.
  ASSERT_EQ(got->database.migration_from_versions.size(), static_cast<size_t>(current - 3));
  EXPECT_EQ(got->database.migration_from_versions.front(), 3);
  EXPECT_EQ(got->database.migration_from_versions.back(), current - 1);
  // Health and the sidecar line carry the plan this build migrates with.
  EXPECT_EQ(got->database.migration_plan_digest, repository::upgrade::MigrationPlanDigest());
  // Both bounds equal the current version, so an older database is a migration source and not
  // directly readable.
  EXPECT_EQ(got->database.minimum_readable_version, current);
  EXPECT_EQ(got->database.maximum_readable_version, current);
}

TEST(BuildIdentityTest, RuntimeIdentityFromTheBoundAddress) {
  BuildIdentity build{.runtime_version = "0.1.20", .build_id = "b", .protocol_major = 1};
  struct Case {
    std::string address;
    std::string origin;
    int port;
    std::string error_prefix;
  };
  // Ports 1 and 65536 probe the edges of the accepted range, and 0 is refused because a bound
  // address must name a real port. The bracketed row checks that an IPv6 host keeps its brackets
  // in the origin.
  const Case cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080", 8080, ""},
      {"[::]:49152", "http://[::]:49152", 49152, ""},
      {"0.0.0.0:1", "http://0.0.0.0:1", 1, ""},
      {"nohost", "", 0, "building sidecar runtime identity: address nohost"},
      {"::1:80", "", 0, "building sidecar runtime identity: address ::1:80"},
      {"127.0.0.1:0", "", 0, "building sidecar runtime identity: invalid bound port \"0\""},
      {"127.0.0.1:65536", "", 0, "building sidecar runtime identity: invalid bound port \"65536\""},
      {"127.0.0.1:http", "", 0, "building sidecar runtime identity: invalid bound port \"http\""},
  };
  for (const Case& c : cases) {
    Result<SidecarRuntimeIdentity> got = SidecarRuntimeIdentityFromAddress(c.address, build);
    if (c.error_prefix.empty()) {
      PLUVO_ASSERT_OK(got);
      EXPECT_EQ(got->origin, c.origin);
      EXPECT_EQ(got->port, c.port);
      EXPECT_EQ(got->build_id, "b");
      // The address says nothing about the workspace, so storage keeps its default.
      EXPECT_EQ(got->storage.workspace_root, "");
    } else {
      ASSERT_FALSE(got.ok()) << c.address;
      // Searching backwards from position 0 can match only at the start, making this a prefix
      // test. The "nohost" and "::1:80" rows thus leave out the reason that follows the address.
      EXPECT_EQ(got.error().Message().rfind(c.error_prefix, 0), 0u) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace pluvo::cmd
