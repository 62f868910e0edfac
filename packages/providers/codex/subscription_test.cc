/*
 * Checks the retired plug-in first through the catalog it builds, then once registered, where the
 * route must stay listed while check, create and the registry's own Check all fail. The expected
 * messages are written out in full instead of being taken from the constants, so a change of
 * wording shows up here.
 */
#include "packages/providers/codex/subscription.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/runtime/registry.h"

namespace pluvo::providers::codex {
namespace {

TEST(RetiredSubscriptionTest, CatalogKeepsTheGatedRouteWithItsParameters) {
  generationengine::ModelCatalog catalog = Catalog();
  // Ends the test on an empty list, since calling front() on an empty vector is undefined.
  ASSERT_EQ(catalog.routes.size(), 1u);
  const generationengine::ModelRoute& route = catalog.routes.front();
  EXPECT_EQ(route.id, "codex.gpt-image-2");
  EXPECT_EQ(route.status, "gated");
  EXPECT_EQ(route.status_reason, "订阅图片通道已下线；历史成果保留");
  EXPECT_EQ(route.max_reference_urls, 5);
  std::vector<std::string> names;
  for (const generationengine::ParamSpec& p : route.params) names.push_back(p.name);
  // Order counts: the checks below read n as params[3], so a parameter added before it moves that
  // index.
  EXPECT_EQ(names, (std::vector<std::string>{"aspectRatio", "resolution", "quality", "n"}));
  EXPECT_EQ(route.params[3].min, 1);
  EXPECT_EQ(route.params[3].max, 4);
  ASSERT_EQ(route.param_groups.size(), 1u);
  EXPECT_EQ(route.param_groups[0].params, (std::vector<std::string>{"aspectRatio", "resolution"}));
  // A fresh copy each time: changing one does not reach the next.
  catalog.routes.front().status = "available";
  EXPECT_EQ(Catalog().routes.front().status, "gated");
}

TEST(RetiredSubscriptionTest, EveryRequestFailsBeforeSubmissionAndAgainOnRetry) {
  generationengine::Plugin plugin = Plugin();
  Result<std::unique_ptr<generationengine::runtime::Registry>> registry =
      generationengine::runtime::NewRegistry({plugin});
  PLUVO_ASSERT_OK(registry);
  generationengine::ModelCatalog listed = (*registry)->Catalog(Context::Background());
  ASSERT_EQ(listed.routes.size(), 1u);
  EXPECT_EQ(listed.routes[0].status, "gated");
  EXPECT_FALSE(listed.routes[0].configured);

  // The second round shows that a refusal leaves nothing behind that would let a retry through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Error check = plugin.check(Context::Background(), listed.routes[0]);
    EXPECT_EQ(check.Message(), "订阅图片通道已下线；历史成果保留，请显式选择其他模型");
    Result<std::shared_ptr<generationengine::Provider>> created =
        plugin.create(Context::Background(), listed.routes[0]);
    ASSERT_FALSE(created.ok());
    // Is finds the sentinel through the %w wrapping; the exact text below pins how the two parts
    // are joined.
    EXPECT_TRUE(Is(created.error(), generationengine::ErrNotSubmitted()));
    EXPECT_EQ(created.error().Message(),
              "generation was not submitted: subscription image route was retired");
    EXPECT_FALSE((*registry)->Check(Context::Background(), kRouteID).ok());
  }
}

}  // namespace
}  // namespace pluvo::providers::codex
