/*
 * Builds a store for each backend name and judges the choice by what the store answers: its name,
 * its references and its local path. No object is read or written, so neither a workspace nor an
 * endpoint has to exist.
 */
#include "services/server/internal/service/assetstorage/new_storage.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/assetstorage/local_storage.h"

namespace pluvo::service::assetstorage {
namespace {

TEST(NewTest, PicksTheStoreTheSettingsName) {
  Result<std::unique_ptr<AssetStorage>> local = New({.backend = "local"}, "/srv/workspace");
  PLUVO_ASSERT_OK(local);
  EXPECT_EQ((*local)->Backend(), "local");
  // Root() is read through the concrete type, so the cast both proves the choice and gives access
  // to the root.
  auto* as_local = dynamic_cast<Local*>(local->get());
  ASSERT_NE(as_local, nullptr);
  EXPECT_EQ(as_local->Root(), "/srv/workspace");
  EXPECT_EQ((*local)->Reference("library/a.png"),
            (domain::AssetObject{.backend = "local", .bucket = "", .key = "library/a.png"}));

  for (const char* cloud : {"s3", "oss"}) {
    // The cloud stores ignore the local root; their objects live below the prefix.
    Result<std::unique_ptr<AssetStorage>> got = New(
        {.backend = cloud, .endpoint = "https://objects.example", .bucket = "b", .prefix = "p/q"},
        "");
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ((*got)->Backend(), cloud);
    // The configured prefix and the key are joined with a slash: "p/q" and "library/a.png" give
    // "p/q/library/a.png".
    EXPECT_EQ((*got)->Reference("library/a.png"),
              (domain::AssetObject{.backend = cloud, .bucket = "b", .key = "p/q/library/a.png"}));
    Result<std::string> path = (*got)->LocalPath((*got)->Reference("library/a.png"));
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().Message(), "cloud assets require an explicit local file lease");
  }
  // Matching is exact, so "Local" with a capital is as unknown as "ftp".
  for (const char* unknown : {"", "ftp", "Local"}) {
    Result<std::unique_ptr<AssetStorage>> got = New({.backend = unknown}, "/srv/workspace");
    ASSERT_FALSE(got.ok()) << unknown;
    EXPECT_EQ(got.error().Message(), "unknown asset storage") << unknown;
  }
}

}  // namespace
}  // namespace pluvo::service::assetstorage
