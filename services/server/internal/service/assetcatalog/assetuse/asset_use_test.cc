/*
 * Checks that using library assets is refused whatever the request holds, and that the refusal
 * comes before any hook. The four hooks share one counter and would all succeed if called, so a
 * use that reached them would show up in the count rather than as a hook's error.
 */
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"

#include <gtest/gtest.h>

#include "services/server/internal/domain/errors.h"

namespace pluvo::service::assetcatalog::assetuse {
namespace {

TEST(AssetUseTest, RefusesEveryRequestWithoutCallingItsHooks) {
  int calls = 0;
  // The comma expression counts the call and then returns an empty Error, meaning success.
  Service use{.resolve = [&](const Context&, std::string_view) { return ++calls, Error(); },
              .materialize = [&](const Context&, std::string_view, std::string_view,
                                 std::string_view) -> pluvo::Result<domain::CatalogRecord> {
                ++calls;
                return domain::CatalogRecord{};
              },
              .validate = [&](const Context&, std::string_view,
                              const std::optional<Target>&) { return ++calls, Error(); },
              .append = [&](const Context&, std::string_view, const Target&,
                            const domain::CatalogRecord&) { return ++calls, Error(); }};
  // From an empty request to one with every field set, so that neither missing nor complete data
  // opens a way through.
  const std::vector<Request> requests = {
      {},
      {.operation_id = "op-1", .project_id = "p1", .asset_ids = {"a1", "a2"}},
      {.local_only = true,
       .operation_id = "op-2",
       .source_project_id = "p0",
       .project_id = "p1",
       .asset_ids = {"a1"},
       .target = Target{"doc-1", "sec-1"}},
  };
  for (const Request& request : requests) {
    SCOPED_TRACE(request.operation_id);
    auto items = use.Use(Context::Background(), request);
    ASSERT_FALSE(items.ok());
    EXPECT_TRUE(Is(items.error(), domain::ErrAssetLibraryReadOnly)) << items.error().Message();
    EXPECT_EQ(items.error().Message(), "素材库当前为只读");
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace pluvo::service::assetcatalog::assetuse
