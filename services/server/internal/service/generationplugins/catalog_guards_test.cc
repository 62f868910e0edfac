/*
 * Checks the route rules at three levels: directly on hand-built catalogs, through the guarded
 * loaders of a plug-in, and through the runtime when it is built or a plug-in is registered. The
 * small builders below produce one-field variations of a test route, so a refusal can be traced to
 * kind, async flag or durability. Refusals are compared by their full message, which also pins
 * down which route was blamed.
 */
#include "services/server/internal/service/generationplugins/catalog_guards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/generationplugins/runtime_test_support.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::CatalogPartition;
using generationengine::CatalogSource;
using generationengine::ModelCatalog;
using generationengine::ModelRoute;
using testing::TestRoute;

ModelRoute KindRoute(const std::string& id, const std::string& kind, bool async) {
  ModelRoute route = TestRoute(id, kind);
  route.async = async;
  return route;
}

ModelCatalog CatalogOf(std::vector<ModelRoute> routes) {
  ModelCatalog catalog;
  catalog.routes = std::move(routes);
  return catalog;
}

// Each row is one combination of kind, async and durable with the expected verdict. The image and
// video rows change their answer with durable, while an asynchronous audio or text route is
// refused even when durable is true. An unknown kind and an empty one are refused although they
// are synchronous.
TEST(HostCatalogTest, KindsAndLifecycles) {
  struct Case {
    std::string kind;
    bool async;
    bool durable;
    bool allowed;
  };
  const Case cases[] = {
      {"image", false, false, true}, {"image", true, false, false}, {"image", true, true, true},
      {"video", false, false, true}, {"video", true, false, false}, {"video", true, true, true},
      {"audio", false, true, true},  {"audio", true, true, false},  {"text", false, false, true},
      {"text", true, true, false},   {"music", false, true, false}, {"", false, true, false},
  };
  for (const Case& c : cases) {
    // Names the failing row, for example "image async durable", since all rows share the same
    // assertions.
    SCOPED_TRACE(c.kind + (c.async ? " async" : " sync") + (c.durable ? " durable" : ""));
    Error err = ValidateHostCatalog(c.durable, CatalogOf({KindRoute("x", c.kind, c.async)}));
    if (c.allowed) {
      PLUVO_EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.Message(), "route \"x\" requires a task lifecycle not yet migrated");
    }
  }
}

// The first route passes because the check is durable, the second is refused, and the third would
// be refused too but is never reached. The quotes inside the id show that %q escapes them: tts
// "v2" is reported as "tts \"v2\"".
TEST(HostCatalogTest, FirstOffendingRouteNamesTheRefusal) {
  Error err = ValidateHostCatalog(
      true, CatalogOf({KindRoute("ok", "image", true), KindRoute("tts \"v2\"", "audio", true),
                       KindRoute("later", "text", true)}));
  EXPECT_EQ(err.Message(), "route \"tts \\\"v2\\\"\" requires a task lifecycle not yet migrated");
}

TEST(HostCatalogTest, DynamicLoadsAreCheckedInDurableMode) {
  int loads = 0;
  ModelCatalog loaded = CatalogOf({KindRoute("img", "image", true)});
  generationengine::Plugin plugin;
  plugin.id = "dyn";
  // The loader captures by reference, so assigning to loaded later changes what the next load
  // returns, and loads counts calls that reach the original loader.
  plugin.catalog_source = CatalogSource{.label = "vendor", .load = [&](const Context&) {
                                          ++loads;
                                          return Result<ModelCatalog>(loaded);
                                        }};
  // The plug-in is passed by value, so the local one keeps its unguarded loader and can be given
  // another one further down.
  generationengine::Plugin guarded = GuardDynamicCatalogs(plugin);
  Context ctx;

  // An asynchronous image route passes even though nothing here is durable.
  Result<ModelCatalog> first = guarded.catalog_source->load(ctx);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->routes.size(), 1u);

  // The image route still passes; the added asynchronous audio route is what makes the whole load
  // fail.
  loaded = CatalogOf({KindRoute("img", "image", true), KindRoute("x", "audio", true)});
  Result<ModelCatalog> refused = guarded.catalog_source->load(ctx);
  EXPECT_EQ(refused.error().Message(), "route \"x\" requires a task lifecycle not yet migrated");
  // One call per guarded load: wrapping itself loads nothing, and the refused catalog was fetched
  // before it was checked.
  EXPECT_EQ(loads, 2);

  // A failed load passes through unchanged.
  const Error down("vendor down");
  plugin.catalog_source->load = [&](const Context&) -> Result<ModelCatalog> { return down; };
  EXPECT_TRUE(Is(GuardDynamicCatalogs(plugin).catalog_source->load(ctx).error(), down));
}

// Partition "a" serves a synchronous text route and "b" an asynchronous one, so one listing must
// yield one loader that succeeds and one that fails. A guard that wrapped just the first partition
// would let "b" through.
TEST(HostCatalogTest, EveryPartitionLoaderIsGuarded) {
  generationengine::Plugin plugin;
  plugin.id = "conn";
  plugin.catalog_partitions = [] {
    std::vector<CatalogPartition> partitions;
    for (const std::string target : {"a", "b"}) {
      partitions.push_back(CatalogPartition{
          .target_id = target,
          .revision = "1",
          .disabled = false,
          .source = CatalogSource{.label = target, .load = [target](const Context&) {
                                    return Result<ModelCatalog>(CatalogOf(
                                        {KindRoute(target + "-r", "text", target == "b")}));
                                  }}});
    }
    return partitions;
  };
  // The guarded plug-in is a temporary that dies at the end of this statement; the partitions stay
  // usable because each guarded loader owns the loader it wraps.
  std::vector<CatalogPartition> partitions = GuardDynamicCatalogs(plugin).catalog_partitions();
  ASSERT_EQ(partitions.size(), 2u);
  PLUVO_EXPECT_OK(partitions[0].source.load(Context()));
  EXPECT_EQ(partitions[1].source.load(Context()).error().Message(),
            "route \"b-r\" requires a task lifecycle not yet migrated");
}

TEST(HostCatalogTest, RuntimeRefusesStaticCatalogsThatBreakTheRules) {
  // An asynchronous text route is refused even on a durable runtime.
  generationengine::Plugin text = testing::TestPlugin("p", std::vector<std::string>{"img"});
  text.catalog.routes.push_back(KindRoute("chat", "text", true));
  text.catalog.families.push_back({.id = "fam-text", .label = "text", .kind = "text"});
  text.catalog.versions.push_back(
      {.id = "ver-text", .family_id = "fam-text", .label = "text", .kind = "text"});
  auto durable = Runtime::NewDurable(std::make_shared<testing::MemoryStore>(), nullptr,
                                     std::chrono::milliseconds(10), {text});
  EXPECT_EQ(durable.error().Message(), "route \"chat\" requires a task lifecycle not yet migrated");

  // Registration checks the same rules with the runtime's durability.
  std::unique_ptr<Runtime> runtime = testing::MustRuntime({testing::TestPlugin("base", {"b"})});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->Register(text).Message(),
            "route \"chat\" requires a task lifecycle not yet migrated");
  // A refused registration must not leave the plug-in behind in the runtime.
  EXPECT_FALSE(runtime->HasPlugin("p"));

  // An asynchronous video route needs the durable store.
  generationengine::Plugin async = testing::ResumableAsyncPlugin(
      "a", {"clip"}, std::make_shared<generationengine::runtime::testing::AsyncScript>());
  // With no store the runtime is not durable, so the video route is refused; the same plug-in is
  // accepted below once a store is given.
  EXPECT_EQ(internal::NewRuntime(nullptr, nullptr, std::chrono::milliseconds(10), {async})
                .error()
                .Message(),
            "route \"clip\" requires a task lifecycle not yet migrated");
  PLUVO_EXPECT_OK(Runtime::NewDurable(std::make_shared<testing::MemoryStore>(), nullptr,
                                      std::chrono::milliseconds(10), {async}));
}

}  // namespace
}  // namespace pluvo::service::generationplugins
