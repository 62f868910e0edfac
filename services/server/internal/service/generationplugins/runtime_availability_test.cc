/*
 * Exercises the cached answers to "can this route be used" and the shared catalog object they are
 * read against. A read returns at once with what is known and may start checks in the background,
 * so the tests poll until nothing is pending and then compare. Start opens the cache, a catalog
 * refresh makes its answers due again, Register drops them and Close ends running checks. The
 * snapshot tests compare pointers to see whether the catalog object was replaced, and compare
 * contents to see whether it is right.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/generationplugins/runtime_test_support.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::ModelRoute;

// A plug-in whose check counts its runs and refuses the route "nokey".
generationengine::Plugin CheckedPlugin(const std::string& id,
                                       const std::vector<std::string>& routes,
                                       std::atomic<int>& checks) {
  generationengine::Plugin plugin = testing::TestPlugin(id, routes);
  // The counter is captured by reference and may be raised from the runtime's background checks,
  // so it has to be atomic and outlive the runtime; the tests declare it before the runtime for
  // that reason.
  plugin.check = [&checks](const Context&, const ModelRoute& route) -> Error {
    ++checks;
    if (route.id == "nokey") return Error("generation provider API key is required");
    return Error();
  };
  return plugin;
}

// What the catalog views do: ask the runtime's own check for each route.
AvailabilityCheckFunc RuntimeCheck(Runtime& runtime) {
  // Holds the runtime by reference, so the returned function must not be used after the runtime is
  // gone. Each check passes through admission before it reaches the plug-in.
  return [&runtime](const Context& ctx, const ModelRoute& route) {
    return runtime.Check(ctx, route.id);
  };
}

// Repeats the read until every route has an answer. The size is compared as well because a cache
// that is not running also reports pending as false, with no routes. On a timeout the failure is
// recorded and the last read is still returned.
CachedRouteAvailability SettledRead(Runtime& runtime, const std::vector<ModelRoute>& routes) {
  CachedRouteAvailability got;
  EXPECT_TRUE(testsupport::Eventually([&] {
    got = runtime.CachedAvailability(routes, nullptr, RuntimeCheck(runtime));
    return !got.pending && got.routes.size() == routes.size();
  }));
  return got;
}

TEST(RuntimeAvailabilityTest, ChecksRunOnlyWhileTheRuntimeRuns) {
  std::atomic<int> checks{0};
  std::unique_ptr<Runtime> runtime =
      testing::MustRuntime({CheckedPlugin("p", {"img", "nokey"}, checks)});
  ASSERT_TRUE(runtime);
  const std::vector<ModelRoute> routes = runtime->Catalog().routes;
  ASSERT_EQ(routes.size(), 2u);

  CachedRouteAvailability before =
      runtime->CachedAvailability(routes, nullptr, RuntimeCheck(*runtime));
  // Before Start the answer is empty and not pending, so a reader is not told to wait for checks
  // that nobody runs.
  EXPECT_TRUE(before.routes.empty());
  EXPECT_FALSE(before.pending);

  PLUVO_ASSERT_OK(runtime->Start(Context()));
  CachedRouteAvailability settled = SettledRead(*runtime, routes);
  EXPECT_TRUE(settled.routes["img"].configured);
  EXPECT_EQ(settled.routes["nokey"].reason, "generation provider API key is required");
  const int after_first = checks.load();

  // A catalog refresh makes the entry due; the old answers stay meanwhile.
  runtime->RequestCatalogRefresh();
  EXPECT_EQ(runtime->CachedAvailability(routes, nullptr, RuntimeCheck(*runtime)).routes.size(), 2u);
  // Both routes have to be checked again: if the first round took 2 checks, this waits for at
  // least 4.
  PLUVO_EXPECT_EVENTUALLY(checks.load() >= after_first + 2);

  // Registering a plug-in forgets every answer.
  SettledRead(*runtime, routes);
  PLUVO_ASSERT_OK(runtime->Register(testing::TestPlugin("q", {"other"})));
  // The answers of "p" are gone too, although only "q" was added.
  EXPECT_TRUE(runtime->CachedAvailability(routes, nullptr, RuntimeCheck(*runtime)).routes.empty());
  // The list still names the two routes read before "q" came, so two answers settle it.
  EXPECT_EQ(SettledRead(*runtime, routes).routes.size(), 2u);
  PLUVO_EXPECT_OK(runtime->Close(Context()));
}

TEST(RuntimeAvailabilityTest, TheSharedCatalogIsReplacedOnlyWhenTheCatalogChanges) {
  std::atomic<int> checks{0};
  std::unique_ptr<Runtime> runtime =
      testing::MustRuntime({CheckedPlugin("p", {"img", "nokey"}, checks)});
  ASSERT_TRUE(runtime);
  PLUVO_ASSERT_OK(runtime->Start(Context()));
  const SharedCatalog first = runtime->CatalogSnapshot();
  ASSERT_TRUE(first);
  // Compares pointers: without a change in between, the same object comes back. The next line
  // compares the contents.
  EXPECT_EQ(runtime->CatalogSnapshot(), first);
  EXPECT_EQ(*first, runtime->Catalog());

  CachedRouteAvailability settled;
  // The lambda is called inside the macro's expression, so each new evaluation makes a fresh read.
  // This one passes the shared catalog instead of a route list.
  PLUVO_ASSERT_EVENTUALLY([&] {
    settled = runtime->CachedAvailability(first, nullptr, RuntimeCheck(*runtime));
    return !settled.pending && settled.routes.size() == 2;
  }());
  EXPECT_TRUE(settled.routes["img"].configured);
  EXPECT_EQ(settled.routes["nokey"].reason, "generation provider API key is required");

  PLUVO_ASSERT_OK(runtime->Register(testing::TestPlugin("q", {"other"})));
  const SharedCatalog second = runtime->CatalogSnapshot();
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, runtime->Catalog());
  EXPECT_EQ(first->routes.size(), 2u);  // readers of the old catalog keep it unchanged
  CachedRouteAvailability after;
  PLUVO_ASSERT_EVENTUALLY([&] {
    after = runtime->CachedAvailability(second, nullptr, RuntimeCheck(*runtime));
    // Three answers are due now: img, nokey and other.
    return !after.pending && after.routes.size() == 3;
  }());
  EXPECT_TRUE(after.routes["other"].configured);
  PLUVO_EXPECT_OK(runtime->Close(Context()));
  // An absent runtime still returns an object, not null, so readers can dereference the result
  // without a test.
  EXPECT_TRUE(Runtime::Absent()->CatalogSnapshot()->routes.empty());
}

TEST(RuntimeAvailabilityTest, TheSharedCatalogIsKeptUntilTheCatalogRevisionMoves) {
  // The load function may run on a runtime thread while the test changes the list, so both sides
  // take this lock.
  std::mutex mu;
  std::vector<std::string> loaded_routes = {"loaded-1"};  // under mu
  generationengine::Plugin plugin = testing::TestPlugin("p", {"static"});
  plugin.catalog_source = generationengine::CatalogSource{
      .label = "vendor", .load = [&](const Context&) -> Result<generationengine::ModelCatalog> {
        std::lock_guard lock(mu);
        return testing::TestPlugin("p", loaded_routes).catalog;
      }};
  std::unique_ptr<Runtime> runtime = testing::MustRuntime({plugin});
  ASSERT_TRUE(runtime);
  PLUVO_ASSERT_OK(runtime->Start(Context()));
  auto route_ids = [](const SharedCatalog& catalog) {
    std::vector<std::string> ids;
    for (const ModelRoute& route : catalog->routes) ids.push_back(route.id);
    return ids;
  };
  // Waits until no load is pending and the given route is listed. The pending test comes first so
  // that a catalog is not judged while its reload is still outstanding.
  auto loaded = [&](const std::string& route_id) {
    return testsupport::Eventually([&] {
      if (runtime->CatalogPending()) return false;
      for (const ModelRoute& route : runtime->Catalog().routes) {
        if (route.id == route_id) return true;
      }
      return false;
    });
  };
  runtime->RefreshCatalogs();
  ASSERT_TRUE(loaded("loaded-1"));

  const SharedCatalog first = runtime->CatalogSnapshot();
  // The loaded catalog takes the place of the one the plug-in was built with, so "static" is no
  // longer listed.
  EXPECT_EQ(route_ids(first), (std::vector<std::string>{"loaded-1"}));
  EXPECT_EQ(*first, runtime->Catalog());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runtime->CatalogSnapshot(), first);

  // A reload of the catalog source: a new object with the new routes, the old one unchanged.
  {
    // The lock ends with this block, before RefreshCatalogs, because the load takes the same
    // mutex.
    std::lock_guard lock(mu);
    loaded_routes = {"loaded-1", "loaded-2"};
  }
  runtime->RefreshCatalogs();
  ASSERT_TRUE(loaded("loaded-2"));
  const SharedCatalog reloaded = runtime->CatalogSnapshot();
  EXPECT_NE(reloaded, first);
  EXPECT_EQ(route_ids(reloaded), (std::vector<std::string>{"loaded-1", "loaded-2"}));
  EXPECT_EQ(*reloaded, runtime->Catalog());
  // A holder of the earlier object still sees one route after the reload.
  EXPECT_EQ(route_ids(first), (std::vector<std::string>{"loaded-1"}));
  EXPECT_EQ(runtime->CatalogSnapshot(), reloaded);

  // A registration moves it again.
  PLUVO_ASSERT_OK(runtime->Register(testing::TestPlugin("q", {"other"})));
  const SharedCatalog registered = runtime->CatalogSnapshot();
  EXPECT_NE(registered, reloaded);
  EXPECT_EQ(route_ids(registered), (std::vector<std::string>{"loaded-1", "loaded-2", "other"}));
  EXPECT_EQ(runtime->CatalogSnapshot(), registered);
  PLUVO_EXPECT_OK(runtime->Close(Context()));
}

TEST(RuntimeAvailabilityTest, CloseWaitsForARunningCheckAndCancelsIt) {
  std::unique_ptr<Runtime> runtime = testing::MustRuntime({testing::TestPlugin("p", {"img"})});
  ASSERT_TRUE(runtime);
  PLUVO_ASSERT_OK(runtime->Start(Context()));
  OneShot entered;
  std::atomic<bool> saw_cancel{false};
  // Stands in for a slow provider: it reports that it has begun, then blocks until its context
  // ends and notes whether that was a cancellation.
  AvailabilityCheckFunc blocking = [&](const Context& ctx, const ModelRoute&) -> Error {
    entered.Fire();
    ctx.Wait();
    saw_cancel = Is(ctx.Err(), ErrCanceled());
    return ctx.Err();
  };
  const std::vector<ModelRoute> routes = runtime->Catalog().routes;
  // The first read starts the check and returns without waiting for it.
  EXPECT_TRUE(runtime->CachedAvailability(routes, nullptr, blocking).pending);
  // Without this wait, Close could come before the check began and saw_cancel would stay false.
  entered.Wait();
  PLUVO_EXPECT_OK(runtime->Close(Context()));
  // No polling is needed, because Close returns only after the check has ended and the flag has
  // been written.
  EXPECT_TRUE(saw_cancel.load());
  CachedRouteAvailability after = runtime->CachedAvailability(routes, nullptr, blocking);
  EXPECT_TRUE(after.routes.empty());
  EXPECT_FALSE(after.pending);
}

TEST(RuntimeAvailabilityTest, AnAbsentRuntimeKnowsNothing) {
  std::unique_ptr<Runtime> absent = Runtime::Absent();
  // A plain int is enough, since no check is expected to run on any thread.
  int checks = 0;
  CachedRouteAvailability got =
      absent->CachedAvailability({generationengine::runtime::testing::TestRoute("img")}, nullptr,
                                 [&](const Context&, const ModelRoute&) {
                                   ++checks;
                                   return Error();
                                 });
  EXPECT_TRUE(got.routes.empty());
  EXPECT_FALSE(got.pending);
  absent->InvalidateAvailability();
  absent->RefreshAvailability();
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace pluvo::service::generationplugins
