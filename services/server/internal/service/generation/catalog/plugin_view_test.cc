// The declared catalog: default routes, stale route choices, task routes, declarations, the
// presentation rules, and what the view answers before plug-ins are installed.
#include "services/server/internal/service/generation/catalog/plugin_view.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"
#include "services/server/internal/service/generation/catalog/catalog_test_support.h"

namespace pluvo::service::generation::catalog {
namespace {

using contract::ModelCatalog;
using contract::ModelRoute;

using domain::generationrecords::GenerationMessageRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks route choice against one eight-route catalog that SetUp installs before each fixture
// test, so the expected ids depend on that table's order, priorities and statuses. A second suite
// builds views directly from a null runtime, an absent runtime or an installation error and asks
// them the same questions. A third applies the presentation rules to a hand-built ModelCatalog,
// with no runtime at all. Refusals are compared by their whole message, so a changed wording shows
// up here.
class PluginViewTest : public testing::CatalogRuntimeTest {
 protected:
  void SetUp() override {
    // Each row has a part to play: img-down has the smallest positive priority but is unavailable,
    // the two routes of priority 2 settle ties, and img-other is the default only when its
    // provider is asked for. A new row changes the snapshot count expected below and may change a
    // default.
    StartRuntime({
        {.id = "img-zero"},  // first in catalog order, but never a default
        {.id = "img-five", .priority = 5},
        {.id = "img-down", .priority = 1, .status = "unavailable"},
        {.id = "img-two", .priority = 2},
        {.id = "img-two-later", .priority = 2},
        {.id = "img-other", .provider = "other", .priority = 3},
        {.id = "vid-seven", .kind = "video", .priority = 7},
        {.id = "text-zero", .kind = "text"},
    });
  }
};

// For an image without a provider the positive priorities are 5, 1, 2, 2 and 3. The 1 is
// unavailable, so 2 wins, and the first route in catalog order that has it is img-two.
TEST_F(PluginViewTest, DefaultRouteHasTheSmallestPositivePriority) {
  struct Case {
    const char* kind;
    const char* provider;
    const char* route;
  };
  const Case cases[] = {
      {"", "", "img-two"},  // no kind means image; the earlier of two equal priorities
      {"image", "", "img-two"},
      {"image", "other", "img-other"},
      {"video", "", "vid-seven"},
      // Nothing of the kind has a positive priority: the runtime's own choice stands.
      {"text", "", "text-zero"},
  };
  for (const Case& c : cases) {
    // The first part is made a std::string because two C strings cannot be joined with a plus
    // sign.
    SCOPED_TRACE(std::string(c.kind) + "/" + c.provider);
    // No route id is set, which is what sends ResolveRoute to the default choice.
    GenerationMessageRequest message{.kind = c.kind, .provider = c.provider};
    Result<ModelRoute> route = Plugins().ResolveRoute(Context(), message);
    PLUVO_ASSERT_OK(route);
    EXPECT_EQ(route->id, c.route);
  }
}

// Names a route that still exists while the family, version or model sent with it may be out of
// date. One mismatch is enough to refuse, even when the other two are current.
TEST_F(PluginViewTest, AStaleFamilyVersionOrModelAsksForARefresh) {
  struct Case {
    const char* name;
    std::string family;
    std::string version;
    std::string model;
    bool stale;
  };
  // An empty field makes no claim and is not compared: the stale family row leaves version and
  // model blank and is still refused for the family alone.
  const Case cases[] = {
      {"nothing named", "", "", "", false},
      {"all current", "fam-image", "ver-image", "img-five-model", false},
      {"stale family", "fam-old", "", "", true},
      {"stale version", "", "ver-old", "", true},
      {"stale model", "fam-image", "ver-image", "older-model", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationMessageRequest message{.route_id = "img-five"};
    message.family_id = c.family;
    message.version_id = c.version;
    message.model = c.model;
    Result<ModelRoute> route = Plugins().ResolveRoute(Context(), message);
    if (c.stale) {
      EXPECT_EQ(route.error().Message(), kRouteChangedMessage);
    } else {
      PLUVO_ASSERT_OK(route);
      EXPECT_EQ(route->id, "img-five");
    }
  }
  // The default route is checked the same way.
  GenerationMessageRequest message{.kind = "image", .version_id = "ver-old"};
  // No route id is given here, so img-two is chosen first and then its version is compared with
  // ver-old. Picking a default does not excuse a stale version.
  EXPECT_EQ(Plugins().ResolveRoute(Context(), message).error().Message(), kRouteChangedMessage);
}

TEST_F(PluginViewTest, TaskRouteIDsNameTheirRouteBeforeTheColon) {
  // Blanks around the id are dropped and the first colon ends the route id. Cutting "img-five:a:b"
  // at the last colon would look for "img-five:a", which is not in the catalog.
  for (const char* id : {"img-five:task-1", "  img-five:a:b "}) {
    SCOPED_TRACE(id);
    Result<ModelRoute> route = Plugins().RouteForTaskID(Context(), id);
    PLUVO_ASSERT_OK(route);
    EXPECT_EQ(route->id, "img-five");
  }
  // No colon, nothing before the colon, an empty id and a route the catalog lacks all get the same
  // message, so a caller cannot tell these cases apart by the text.
  for (const char* id : {"img-five", ":task-1", "", "missing:task-1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Plugins().RouteForTaskID(Context(), id).error().Message(), kUnknownTaskRouteMessage);
  }
}

TEST_F(PluginViewTest, DeclarationsAndSnapshotsComeFromTheRegistry) {
  auto declared = Plugins().LookupRouteDeclaration("vid-seven");
  PLUVO_ASSERT_OK(declared);
  ASSERT_TRUE(declared->has_value());
  EXPECT_EQ((*declared)->kind, "video");
  // An unknown id is a successful lookup with an empty optional. Callers must test has_value as
  // well as ok before they read the declaration.
  auto missing = Plugins().LookupRouteDeclaration("missing");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  // All eight rows are counted, img-down included: the snapshot lists unavailable routes, and only
  // the default choice passes over them.
  EXPECT_EQ(Plugins().Snapshot().routes.size(), 8u);
  EXPECT_THAT(Plugins().Snapshot().sources, IsEmpty());
}

// A stored installation error is answered word for word, while a null or absent runtime without
// one gives the fixed text.
TEST(PluginViewWithoutRuntimeTest, AnswersTheInstallationErrorOrNotInstalled) {
  const Error broken("opening the execution store: disk full");
  struct Case {
    const char* name;
    PluginView view;
    std::string message;
  };
  const Case cases[] = {
      {"no runtime", PluginView(), "generation plugins are not installed"},
      {"absent runtime", PluginView(generationplugins::Runtime::Absent(), Error()),
       "generation plugins are not installed"},
      {"installation error", PluginView(nullptr, broken), broken.Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three lookups return a Result and can carry the reason. The snapshots below have no
    // place for an error, so they come back empty in all three cases.
    EXPECT_EQ(c.view.ResolveRoute(Context(), {.route_id = "r"}).error().Message(), c.message);
    EXPECT_EQ(c.view.RouteForTaskID(Context(), "r:t").error().Message(), c.message);
    EXPECT_EQ(c.view.LookupRouteDeclaration("r").error().Message(), c.message);
    EXPECT_THAT(c.view.Snapshot().routes, IsEmpty());
    EXPECT_THAT(c.view.CredentialSnapshot(), IsEmpty());
    EXPECT_THAT(c.view.SetupSnapshot(), IsEmpty());
    c.view.RequestRefresh();  // nothing to refresh, nothing breaks
  }
}

// Three families cover the combinations that matter: an empty state without a route, an empty
// state with a route, and a route without an empty state. Each call returns a new catalog, since
// ApplyPresentation changes the one it is given.
ModelCatalog PresentationCatalog() {
  ModelCatalog catalog;
  catalog.families = {
      {.id = "empty",
       .kind = "image",
       .description = "Own text",
       .empty_description = {{"zh-CN", "暂无可用模型"}, {"en", "No model yet"}}},
      {.id = "served",
       .kind = "image",
       .description = "Served text",
       .empty_description = {{"zh-CN", "暂无"}, {"en", "None"}}},
      {.id = "plain", .kind = "image"},
  };
  catalog.versions = {
      {.id = "empty-1", .family_id = "empty"},   {.id = "served-1", .family_id = "served"},
      {.id = "served-2", .family_id = "served"}, {.id = "plain-1", .family_id = "plain"},
      {.id = "plain-2", .family_id = "plain"},
  };
  // Only served-2 gets a route. That leaves served-1 unused in a family that does have routes,
  // which is a different case from a family with none.
  ModelRoute served;
  served.family_id = "served";
  served.version_id = "served-2";
  ModelRoute plain;
  plain.family_id = "plain";
  plain.version_id = "plain-1";
  catalog.routes = {served, plain};
  return catalog;
}

TEST(CatalogPresentationTest, AFamilyWithoutRoutesShowsItsEmptyStateAndLosesItsVersions) {
  ModelCatalog catalog = PresentationCatalog();
  // A default-constructed view is enough here: the rules work on the catalog passed in and need no
  // installed runtime.
  PluginView().ApplyPresentation(catalog);

  EXPECT_TRUE(catalog.families[0].disabled);
  // The empty state replaces the family's own text, with the Chinese entry first, then " / ", then
  // the English one.
  EXPECT_EQ(catalog.families[0].description, "暂无可用模型 / No model yet");
  EXPECT_FALSE(catalog.families[1].disabled);
  EXPECT_EQ(catalog.families[1].description, "Served text");
  EXPECT_FALSE(catalog.families[2].disabled);
  std::vector<std::string> versions;
  // Of five versions, empty-1 goes with its unserved family and served-1 goes because no route
  // uses it. plain-2 is just as unused but stays, since its family declares no empty state.
  for (const auto& version : catalog.versions) versions.push_back(version.id);
  // Unused versions go only in families with an empty state; the rest keep their order.
  EXPECT_THAT(versions, ElementsAre("served-2", "plain-1", "plain-2"));

  // Once a route serves the empty family it is enabled and keeps its own description.
  catalog = PresentationCatalog();
  // Added to a freshly built catalog, because the first pass has already overwritten the
  // description and removed empty-1.
  ModelRoute arrived;
  arrived.family_id = "empty";
  arrived.version_id = "empty-1";
  catalog.routes.push_back(arrived);
  PluginView().ApplyPresentation(catalog);
  EXPECT_FALSE(catalog.families[0].disabled);
  EXPECT_EQ(catalog.families[0].description, "Own text");
}

}  // namespace
}  // namespace pluvo::service::generation::catalog
