/*
 * Checks that database compatibility reaches the health identity and that the health message
 * callback shows only the storage layer's public text.
 */
#include "services/server/internal/app/http_options.h"

#include <gtest/gtest.h>

#include "packages/base/format.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::app {
namespace {

TEST(HTTPOptionsTest, HealthShowsTheStorageLayersPublicText) {
  Config config;
  config.database_compatibility.version = 25;
  config.database_compatibility.migration_plan_digest = "d1g35t";
  http::router::RouterOptions options = HTTPOptions(config);
  EXPECT_EQ(options.health_identity.database.version, 25);
  EXPECT_EQ(options.health_identity.database.migration_plan_digest, "d1g35t");

  ASSERT_TRUE(options.health_public_message);
  Error version = repository::NewUnsupportedDatabaseVersionError(7);
  // The error is wrapped, so its public text has to be found through the chain.
  EXPECT_EQ(options.health_public_message(Errorf("opening workspace database: %w", version)),
            repository::PublicMessage(version));
  // Without this, two empty strings would satisfy the comparison above.
  EXPECT_FALSE(repository::PublicMessage(version).empty());
  // An unrecognised error gives no text at all.
  EXPECT_EQ(options.health_public_message(Error("disk full")), "");
}

}  // namespace
}  // namespace pluvo::app
