// The views over the fake studio plug-in running as a real child process: its checks
// configure its routes, its image route is the default, and its provider generates.
#include <gtest/gtest.h>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"
#include "services/server/internal/service/generation/catalog/catalog_test_support.h"
#include "services/server/internal/service/generation/catalog/catalog_views.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"

namespace pluvo::service::generation::catalog {
namespace {

using contract::ModelRoute;
using domain::generationrecords::GenerationModelsResponse;
using generationplugins::testing::kFakeImageSync;
using testsupport::Eventually;

// Runs the views against the packaged plug-in in its own process, with no provider disabled.
class FakeStudioCatalogTest : public testing::CatalogRuntimeTest {
 protected:
  void SetUp() override {
    Result<contract::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    StartPlugins({*plugin});
  }

  generationplugins::testing::FakeStudioPackage package_;
  // The lambda reads runtime_ on every call. This member is built before SetUp starts the runtime,
  // so a pointer copied here would miss it.
  CatalogViews views_{[this] { return InstalledPlugins{.runtime = runtime_}; },
                      {.policy = testing::AllBut()},
                      nullptr};
};

TEST_F(FakeStudioCatalogTest, ItsRoutesAreConfiguredByItsOwnCheckAndRun) {
  // Checks finish in the background, so the list is polled until it settles. The size test matters
  // because all_of is true for an empty list.
  EXPECT_TRUE(Eventually([&] {
    GenerationModelsResponse list = views_.ListGenerationModels();
    return !list.local_catalog_pending && list.routes.size() == 3 &&
           std::all_of(list.routes.begin(), list.routes.end(),
                       [](const ModelRoute& route) { return route.configured; });
  }));

  // The empty message names neither route nor kind, so the kind falls back to image and the
  // default priority picks the route.
  Result<ModelRoute> image = views_.Plugins().ResolveRoute(Context(), {});
  PLUVO_ASSERT_OK(image);
  EXPECT_EQ(image->id, kFakeImageSync);
  // The route id is right but the version is not the one it declares, so the request is refused
  // rather than run on another version.
  EXPECT_EQ(views_.Plugins()
                .ResolveRoute(Context(), {.route_id = kFakeImageSync, .version_id = "pictures-0"})
                .error()
                .Message(),
            kRouteChangedMessage);

  Result<std::shared_ptr<contract::Provider>> provider = views_.NewProvider(*image);
  PLUVO_ASSERT_OK(provider);
  Result<contract::Response> answer = (*provider)->Generate(
      Context(), {.kind = "image", .route_id = kFakeImageSync, .prompt = "a cat"});
  PLUVO_ASSERT_OK(answer);
  // This plug-in echoes the prompt, so the text proves that the request reached it and the answer
  // came back.
  EXPECT_EQ(answer->text, "a cat");

  // The studio plug-in is not the online provider: account mode lists none of its routes.
  Result<GenerationModelsResponse> online =
      views_.ListGenerationModelsContext(domain::WithAccount(Context(), "acct-1"));
  PLUVO_ASSERT_OK(online);
  // Having no online routes is a successful empty list, not an error.
  EXPECT_TRUE(online->routes.empty());
}

}  // namespace
}  // namespace pluvo::service::generation::catalog
