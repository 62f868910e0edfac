// The text and image-understanding routes that text completion runs on.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"
#include "services/server/internal/service/generation/catalog/catalog_test_support.h"
#include "services/server/internal/service/generation/catalog/configured_view.h"

namespace pluvo::service::generation::catalog {
namespace {

using contract::ModelRoute;

// Asks a ConfiguredView for text and vision routes over a six-route catalog and compares the
// outcome as one string, either a route id or an error text. What varies between cases is which
// routes pass their check, set through the fixture's shared checks_. The last suite needs no
// catalog and shows what is answered without a runtime or after a failed installation.
class TextRoutesTest : public testing::CatalogRuntimeTest {
 protected:
  void SetUp() override {
    // The image route has the smallest priority of all, so a search that forgot to filter by kind
    // would pick it. t-plain and t-eyes have no priority and are reached only by the catalog-order
    // pass, t-plain first.
    StartRuntime({
        {.id = "image", .priority = 1},
        {.id = "t-plain", .kind = "text"},
        {.id = "t-five", .kind = "text", .priority = 5},
        {.id = "t-two", .kind = "text", .priority = 2},
        {.id = "t-three", .kind = "text", .priority = 3},
        {.id = "t-eyes", .kind = "text", .vision = true},
    });
  }
  // Each call builds a new view over the same plug-ins, so one question leaves nothing behind in
  // the view for the next.
  ConfiguredView View() const { return ConfiguredView(Plugins(), {.policy = testing::AllBut()}); }
  // The failure text carries the route's id, which lets a test tell whose reason was returned. A
  // failure lasts until Pass is called for that id.
  void Unconfigure(std::initializer_list<const char*> ids) {
    for (const char* id : ids) checks_->Fail(id, Error(std::string(id) + " needs a key"));
  }
  // Folding success and failure into one string lets a single comparison cover both, and avoids
  // reading the id of a route that was never chosen.
  std::string Chosen(Result<ModelRoute> route) const {
    return route.ok() ? route->id : "error: " + route.error().Message();
  }
};

TEST_F(TextRoutesTest, ANamedRouteMustBeAConfiguredTextRoute) {
  // t-two is refused when named although t-five and others could run: a named route has no
  // substitute.
  Unconfigure({"t-two"});
  EXPECT_EQ(Chosen(View().TextRoute(" t-five ")), "t-five");
  EXPECT_EQ(Chosen(View().TextRoute("missing")), R"(error: unknown generation route "missing")");
  EXPECT_EQ(Chosen(View().TextRoute("image")),
            R"(error: generation route "image" is not a text route)");
  EXPECT_EQ(Chosen(View().TextRoute("t-two")), "error: t-two needs a key");
}

TEST_F(TextRoutesTest, TheDefaultPrefersAConfiguredRouteOfTheSmallestPositivePriority) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> unconfigured;
    std::string chosen;
  };
  // The prioritised order is t-two, t-three, t-five. Failing t-two moves the choice to t-three,
  // and failing all three moves it to t-plain, the first text route in the catalog.
  const Case cases[] = {
      {"all configured", {}, "t-two"},
      {"the smallest needs a key", {"t-two"}, "t-three"},
      {"no prioritised one is configured", {"t-two", "t-three", "t-five"}, "t-plain"},
      // Nothing configured: the first available text route, with the reason it cannot run.
      {"none configured",
       {"t-plain", "t-two", "t-three", "t-five", "t-eyes"},
       "error: t-plain needs a key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every text route is set to pass again first, because the failures of the previous case would
    // otherwise carry over.
    for (const char* id : {"t-plain", "t-two", "t-three", "t-five", "t-eyes"}) checks_->Pass(id);
    Unconfigure(c.unconfigured);
    EXPECT_EQ(Chosen(View().TextRoute("")), c.chosen);
  }
}

TEST_F(TextRoutesTest, ImageUnderstandingNeedsATextRouteWithReferenceInput) {
  EXPECT_EQ(Chosen(View().VisionRoute("t-eyes")), "t-eyes");
  // These are a text route without vision, a route of another kind and an id not in the catalog.
  for (const char* id : {"t-five", "image", "missing"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Chosen(View().VisionRoute(id)), "error: " + std::string(kNoVisionDeclaredMessage));
  }
  // The default text route does not take images: the first configured one that does.
  EXPECT_EQ(Chosen(View().VisionRoute("")), "t-eyes");
  // Comes after the successful lookups because it changes the checks for the rest of the test.
  // Named, t-eyes gives its own reason; with a blank name the general message is given.
  Unconfigure({"t-eyes"});
  EXPECT_EQ(Chosen(View().VisionRoute("t-eyes")), "error: t-eyes needs a key");
  EXPECT_EQ(Chosen(View().VisionRoute("")), "error: " + std::string(kNoVisionConfiguredMessage));
}

// With no runtime the search runs out of routes, and each method ends with its own message. A
// stored installation error comes before that, whether or not a route is named.
TEST(TextRoutesWithoutRuntimeTest, NothingIsChosen) {
  const ConfiguredView view(PluginView(), {.policy = testing::AllBut()});
  EXPECT_EQ(view.TextRoute("").error().Message(), kNoTextRouteMessage);
  EXPECT_EQ(view.VisionRoute("").error().Message(), kNoVisionConfiguredMessage);
  const Error broken("plug-in host failed");
  const ConfiguredView failed(PluginView(nullptr, broken), {});
  EXPECT_EQ(failed.TextRoute("t").error().Message(), broken.Message());
  EXPECT_EQ(failed.VisionRoute("").error().Message(), broken.Message());
}

}  // namespace
}  // namespace pluvo::service::generation::catalog
