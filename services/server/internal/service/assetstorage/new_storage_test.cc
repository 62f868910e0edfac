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
  auto* as_local = dynamic_cast<Local*>(local->get());
  ASSERT_NE(as_local, nullptr);
  EXPECT_EQ(as_local->Root(), "/srv/workspace");
  EXPECT_EQ((*local)->Reference("library/a.png"),
            (domain::AssetObject{.backend = "local", .bucket = "", .key = "library/a.png"}));

  for (const char* cloud : {"s3", "oss"}) {
    Result<std::unique_ptr<AssetStorage>> got = New({.backend = cloud}, "");
    ASSERT_FALSE(got.ok()) << cloud;
    EXPECT_TRUE(Is(got.error(), ErrCloudStorageUnavailable)) << got.error().Message();
  }
  for (const char* unknown : {"", "ftp", "Local"}) {
    Result<std::unique_ptr<AssetStorage>> got = New({.backend = unknown}, "/srv/workspace");
    ASSERT_FALSE(got.ok()) << unknown;
    EXPECT_EQ(got.error().Message(), "unknown asset storage") << unknown;
  }
}

}  // namespace
}  // namespace pluvo::service::assetstorage
