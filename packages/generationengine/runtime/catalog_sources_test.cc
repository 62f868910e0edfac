/*
 * Drives a Registry through catalog loads whose results and timing the tests control, then checks
 * source states, listed routes, refusals and the catalog revision. Plug-ins get a load function
 * from a Loader, either directly or through a list of partitions. A refresh pass marks the sources
 * it starts as refreshing and returns how many it started; the loads finish later, so tests poll
 * the snapshot before checking an outcome. Loaders are declared before the registry because the
 * load functions point back to them and must not outlive them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/runtime/test_plugins.h"
#include "packages/generationengine/runtime/test_providers.h"

namespace pluvo::generationengine::runtime {

namespace internal {
struct RegistryTestPeer {
  // Calls the publish step directly, taking the registry's lock first as that step expects. A
  // failed load only leaves the general refresh message in the source status, so this is how a
  // test sees the precise reason for a refusal.
  static Error Publish(Registry& registry, const std::string& plugin_id,
                       const ModelCatalog& catalog) {
    std::lock_guard lock(registry.mu_);
    return registry.PublishCatalogLocked(plugin_id, catalog);
  }
};
}  // namespace internal

namespace {

using testing::TestPlugin;
using testing::TestRoute;
using testsupport::Eventually;

// The messages are compared exactly. This one is the status message of a source whose load failed,
// whatever the underlying error was.
constexpr std::string_view kRefreshFailed = "目录刷新失败，请检查连接和工作流配置后重试";
// Reason given by Check, and in a checked catalog's route, when a route is listed but its source
// is not usable.
constexpr std::string_view kUnavailable = "模型目录暂不可用，请检查连接并刷新后重试";
// Status message of partitions when the list as a whole was refused, as opposed to a load that
// failed.
constexpr std::string_view kInvalidPartitions = "连接配置无效，请检查后重试";

// Returns null after recording a failure, because ASSERT macros cannot be used in a function that
// returns a value. Callers must therefore assert the pointer before using it.
std::unique_ptr<Registry> MustBuildCatalogs(const std::vector<Plugin>& plugins) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry(plugins);
  EXPECT_TRUE(registry.ok()) << registry.error().Message();
  return registry.ok() ? std::move(registry).value() : nullptr;
}

// Maps success to an empty string, so an unexpected success shows up as a plain string mismatch.
std::string CatalogErrorOf(const Error& err) { return err ? err.Message() : ""; }

// A loader whose next answer the test sets, and which can be held until released.
struct Loader {
  std::mutex mu;
  // Starts as an error, so a load that runs before any Answer fails. The first test and the
  // invalid-list test use this as their failing load.
  Result<ModelCatalog> next = Error("not loaded yet");
  // Counts loads ever started and never goes down, unlike running, which counts the loads
  // currently inside the function.
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  // Stays open once fired: later loads pass straight through even with hold set. To hold a load
  // again after firing, assign a new OneShot while no load is running.
  OneShot release;
  // Not guarded by mu, so set it before the refresh pass that starts the load, not while a load
  // may be reading it.
  bool hold = false;

  // The answer stays in place for later loads until replaced. A held load reads it only after its
  // release, so an answer set in the meantime still counts.
  void Answer(Result<ModelCatalog> answer) {
    std::lock_guard lock(mu);
    next = std::move(answer);
  }
  CatalogSource Source() {
    return CatalogSource{.label = "vendor", .load = [this](const Context& ctx) {
                           ++calls;
                           ++running;
                           // The wait ends with false when the context is cancelled before the
                           // release. The load then reports the context's error and never looks at
                           // the prepared answer.
                           if (hold && !release.WaitOrEnd(ctx)) {
                             --running;
                             return Result<ModelCatalog>(ctx.Err());
                           }
                           std::lock_guard lock(mu);
                           // Drops to zero before the registry has received the result, so running
                           // == 0 does not show that the source status is up to date. Tests wait
                           // for the status instead.
                           --running;
                           return next;
                         }};
  }
};

// Catalog entries for routes of one kind, as a loader of the plug-in would answer them.
ModelCatalog CatalogOf(const std::vector<ModelRoute>& routes) {
  // The plug-in is built only for its catalog, which comes with the families, providers and
  // versions the routes refer to; its id is discarded.
  return TestPlugin("x", routes).catalog;
}

// Only versions and routes: what a partition loader answers.
ModelCatalog PartitionCatalog(const std::vector<ModelRoute>& routes) {
  ModelCatalog catalog = CatalogOf(routes);
  // A partition may not bring its own families; LoadsOutsideTheirPartitionFail checks that such an
  // answer is refused.
  catalog.families.clear();
  catalog.providers.clear();
  return catalog;
}

// Returns a default status with an empty state when the registry lists no such source. For a
// plug-in with a single source the target id is empty.
CatalogSourceStatus SourceStatus(const Registry& registry, const std::string& plugin_id,
                                 const std::string& target_id = "") {
  for (const CatalogSourceStatus& status : registry.Snapshot().sources) {
    if (status.plugin_id == plugin_id && status.target_id == target_id) return status;
  }
  return {};
}

// Also true for a source that does not exist, since its state is empty. It can be polled right
// after a refresh pass because the pass sets "refreshing" before it returns, so an old "ready"
// cannot end the wait early.
bool Settled(const Registry& registry, const std::string& plugin_id,
             const std::string& target_id = "") {
  const std::string state = SourceStatus(registry, plugin_id, target_id).state;
  return state != "refreshing" && state != "pending";
}

// Keeps the snapshot's order, so comparisons against a list check the order as well as the
// content.
std::vector<std::string> RouteIDs(const Registry& registry) {
  std::vector<std::string> ids;
  for (const ModelRoute& route : registry.Snapshot().routes) ids.push_back(route.id);
  return ids;
}

TEST(CatalogSourceTest, FailedLoadsKeepWhatWasPublished) {
  for (bool with_static : {false, true}) {
    SCOPED_TRACE(with_static);
    Loader loader;
    Plugin plugin = TestPlugin(
        "p", with_static ? std::vector<std::string>{"static"} : std::vector<std::string>{});
    // Entries without a route do not count as a snapshot: has_snapshot is expected to be false in
    // this case.
    if (!with_static) testing::AddCatalogEntries(plugin.catalog, "image");
    plugin.catalog_source = loader.Source();
    auto registry = MustBuildCatalogs({plugin});
    ASSERT_TRUE(registry);
    CatalogSourceStatus pending = SourceStatus(*registry, "p");
    EXPECT_EQ(pending.state, "pending");
    EXPECT_EQ(pending.label, "vendor");
    EXPECT_EQ(pending.has_snapshot, with_static);

    EXPECT_EQ(registry->RefreshDueCatalogs(), 1);
    ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p"); }));
    CatalogSourceStatus failed = SourceStatus(*registry, "p");
    // The state after a failure depends on what was there before: with one static route the source
    // is stale and counts 1 route, with none it is unavailable and counts 0.
    EXPECT_EQ(failed.state, with_static ? "stale" : "unavailable");
    EXPECT_EQ(failed.message, kRefreshFailed);
    EXPECT_EQ(failed.route_count, with_static ? 1 : 0);
    if (with_static) {
      // Its routes stay listed but refuse to run until a load succeeds.
      ModelCatalog checked = registry->Catalog(Context::Background());
      ASSERT_EQ(checked.routes.size(), 1u);
      EXPECT_FALSE(checked.routes[0].configured);
      EXPECT_EQ(checked.routes[0].status_reason, kUnavailable);
    }
    // The interval counts from the failed attempt; a forced pass goes at once.
    EXPECT_EQ(registry->RefreshDueCatalogs(), 0);
    loader.Answer(CatalogOf({TestRoute("loaded-1"), TestRoute("loaded-2")}));
    EXPECT_EQ(registry->RefreshCatalogs(), 1);
    ASSERT_TRUE(Eventually([&] { return SourceStatus(*registry, "p").state == "ready"; }));
    CatalogSourceStatus ready = SourceStatus(*registry, "p");
    EXPECT_EQ(ready.route_count, 2);
    EXPECT_TRUE(ready.has_snapshot);
    EXPECT_TRUE(ready.message.empty());
    // A successful load replaces the plug-in's whole catalog: in the second round "static" is
    // gone. Partitions behave differently and leave the static routes in place.
    EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"loaded-1", "loaded-2"}));
    PLUVO_EXPECT_OK(registry->Check(Context::Background(), "loaded-1"));

    loader.Answer(Error("vendor down"));
    EXPECT_EQ(registry->RefreshCatalogs(), 1);
    ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p"); }));
    CatalogSourceStatus stale = SourceStatus(*registry, "p");
    EXPECT_EQ(stale.state, "stale");
    EXPECT_EQ(stale.message, kRefreshFailed);
    EXPECT_EQ(stale.route_count, 2);
    // The time belongs to the last successful load, so a failed attempt must not move it.
    EXPECT_EQ(stale.updated_at, ready.updated_at);
    EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"loaded-1", "loaded-2"}));
    EXPECT_EQ(CatalogErrorOf(registry->Check(Context::Background(), "loaded-1")), kUnavailable);
  }
}

TEST(CatalogRevisionTest, EveryChangeOfTheSnapshotMovesTheRevision) {
  Loader loader;
  loader.Answer(CatalogOf({TestRoute("loaded-1")}));
  Plugin plugin = TestPlugin("p", std::vector<std::string>{"static"});
  plugin.catalog_source = loader.Source();
  auto registry = MustBuildCatalogs({plugin});
  ASSERT_TRUE(registry);
  uint64_t revision = registry->CatalogRevision();
  ModelCatalog seen = registry->Snapshot();
  // Holders of a snapshot rely on this: an unmoved revision means an equal snapshot.
  auto expect_moved = [&](bool moved) {
    // Snapshot and revision are read in two separate calls. Call this only when the registry is at
    // rest or its load is held, or a change between the reads would make them disagree.
    ModelCatalog now = registry->Snapshot();
    if (moved) {
      EXPECT_GT(registry->CatalogRevision(), revision);
      EXPECT_FALSE(now == seen);
    } else {
      EXPECT_EQ(registry->CatalogRevision(), revision);
      EXPECT_TRUE(now == seen);
    }
    revision = registry->CatalogRevision();
    seen = std::move(now);
  };

  // Holding the load keeps the refreshing state visible. Otherwise the load could finish before
  // the check, and its start and end would be seen as one change.
  loader.hold = true;
  EXPECT_EQ(registry->RefreshDueCatalogs(), 1);
  expect_moved(true);  // the source shows as refreshing
  loader.release.Fire();
  ASSERT_TRUE(Eventually([&] { return SourceStatus(*registry, "p").state == "ready"; }));
  expect_moved(true);
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"loaded-1"}));

  // A pass that starts nothing must leave the revision alone, or holders of a snapshot would fetch
  // an equal one again.
  EXPECT_EQ(registry->RefreshDueCatalogs(), 0);
  expect_moved(false);

  PLUVO_ASSERT_OK(registry->Register(TestPlugin("q", std::vector<std::string>{"other"})));
  expect_moved(true);
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"loaded-1", "other"}));

  loader.hold = false;
  loader.Answer(CatalogOf({TestRoute("loaded-1"), TestRoute("loaded-2")}));
  EXPECT_EQ(registry->RefreshCatalogs(), 1);
  // Three routes means "loaded-1", "loaded-2" and "other" from plug-in "q". The status is awaited
  // as well, so that nothing moves during the check that follows.
  ASSERT_TRUE(Eventually([&] { return RouteIDs(*registry).size() == 3; }));
  ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p"); }));
  expect_moved(true);

  // A failed load publishes nothing, yet its status changes at the start and at the end.
  loader.Answer(Error("vendor down"));
  // The earlier OneShot has already fired and would let this load through at once.
  loader.release = OneShot();
  loader.hold = true;
  EXPECT_EQ(registry->RefreshCatalogs(), 1);
  ASSERT_TRUE(Eventually([&] { return loader.running == 1; }));
  expect_moved(true);
  loader.release.Fire();
  ASSERT_TRUE(Eventually([&] { return SourceStatus(*registry, "p").state == "stale"; }));
  expect_moved(true);

  Result<UnregisterResult> removed = registry->Unregister("q");
  PLUVO_ASSERT_OK(removed);
  EXPECT_TRUE(removed->removed);
  expect_moved(true);
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"loaded-1", "loaded-2"}));
  PLUVO_EXPECT_OK(registry->Close(Context::Background()));
}

TEST(CatalogSourceTest, RunningLoadIsNeverStartedTwice) {
  Loader loader;
  loader.hold = true;
  loader.Answer(CatalogOf({TestRoute("r")}));
  Plugin plugin = TestPlugin("p", std::vector<std::string>{"r"});
  plugin.catalog_source = loader.Source();
  auto registry = MustBuildCatalogs({plugin});
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->RefreshCatalogs(), 1);
  ASSERT_TRUE(Eventually([&] { return loader.running == 1; }));
  EXPECT_EQ(SourceStatus(*registry, "p").state, "refreshing");
  // Even a forced pass skips a source with a load in progress. The skipped request is not queued
  // either: the loader has been called once in total at the end.
  EXPECT_EQ(registry->RefreshCatalogs(), 0);
  EXPECT_EQ(registry->RefreshDueCatalogs(), 0);
  // A load counts as a user of its plug-in.
  EXPECT_THAT(registry->PreparePluginUpdate("p"), testsupport::IsOkAndHolds(false));
  loader.release.Fire();
  ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p"); }));
  EXPECT_EQ(loader.calls, 1);
  EXPECT_EQ(SourceStatus(*registry, "p").state, "ready");
}

// The loader is never released, so only the cancelled context can end this load.
TEST(CatalogSourceTest, LoadStillRunningAtCloseIsCancelledAndDropped) {
  Loader loader;
  loader.hold = true;
  Plugin plugin = TestPlugin("p", std::vector<std::string>{"r"});
  plugin.catalog_source = loader.Source();
  auto registry = MustBuildCatalogs({plugin});
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->RefreshCatalogs(), 1);
  ASSERT_TRUE(Eventually([&] { return loader.running == 1; }));
  PLUVO_EXPECT_OK(registry->Close(Context::Background()));
  // Checked without polling: Close has to wait for the cancelled load to leave the loader before
  // it returns.
  EXPECT_EQ(loader.running, 0);
  EXPECT_EQ(registry->RefreshCatalogs(), 0);
}

TEST(CatalogSourceTest, PublicationKeepsRoutesWithTheirFirstOwner) {
  Loader a_loader;
  Plugin a = TestPlugin("a", std::vector<std::string>{"shared"});
  a.catalog_source = a_loader.Source();
  Loader b_loader;
  Plugin b = TestPlugin("b", std::vector<std::string>{"b-1"});
  b.catalog_source = b_loader.Source();
  auto registry = MustBuildCatalogs({a, b});
  ASSERT_TRUE(registry);

  // "a" drops the route; "b" may still not take it.
  a_loader.Answer(CatalogOf({TestRoute("a-2")}));
  b_loader.Answer(CatalogOf({TestRoute("b-1"), TestRoute("shared")}));
  // The two loads may finish in either order, and "b" must be refused in both. Before "a"
  // publishes, "shared" is its current route; afterwards it is a former one.
  EXPECT_EQ(registry->RefreshCatalogs(), 2);
  ASSERT_TRUE(Eventually([&] { return Settled(*registry, "a") && Settled(*registry, "b"); }));
  EXPECT_EQ(SourceStatus(*registry, "a").state, "ready");
  EXPECT_EQ(SourceStatus(*registry, "b").state, "stale");
  // The refusal covers the whole answer of "b", not just the "shared" route; "b-1" is listed
  // because it was there from the start.
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"a-2", "b-1"}));
  // By now "a" has published without "shared", so this attempt reliably meets the rule about
  // former routes.
  EXPECT_EQ(CatalogErrorOf(internal::RegistryTestPeer::Publish(
                *registry, "b", CatalogOf({TestRoute("b-1"), TestRoute("shared")}))),
            "catalog cannot take ownership of another plugin's former route");

  // A family that differs from another plug-in's family of the same id cannot merge.
  ModelCatalog conflicting = CatalogOf({TestRoute("b-1")});
  conflicting.families[0].label = "renamed";
  EXPECT_EQ(CatalogErrorOf(internal::RegistryTestPeer::Publish(*registry, "b", conflicting)),
            "conflicting generation catalog entry \"fam-image\"");
  ModelCatalog with_sources = CatalogOf({TestRoute("b-1")});
  // Source statuses are filled in by the registry, so a catalog that carries any is refused, even
  // one about the publishing plug-in itself.
  with_sources.sources.push_back({.plugin_id = "b"});
  EXPECT_EQ(CatalogErrorOf(internal::RegistryTestPeer::Publish(*registry, "b", with_sources)),
            "catalog source status belongs to the registry");
  // None of the three refused publications may have changed the listed routes.
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"a-2", "b-1"}));
}

// A partitioned plug-in whose list and loaders the test changes between passes.
struct Partitions {
  // Guards the list, which the registry reads through the plug-in's callback while the test may be
  // replacing it.
  std::mutex mu;
  std::vector<CatalogPartition> list;
  // Must stay a container that does not move its elements: each load function keeps a pointer to
  // its Loader, and targets are added after such functions exist. Looking up a new target creates
  // its loader, which fails until it is given an answer.
  std::map<std::string, Loader> loaders;

  void Set(std::vector<CatalogPartition> next) {
    std::lock_guard lock(mu);
    list = std::move(next);
  }
  CatalogPartition Partition(const std::string& target, const std::string& revision,
                             bool disabled = false) {
    return {.target_id = target,
            .revision = revision,
            .disabled = disabled,
            .source = loaders[target].Source()};
  }
  Plugin MakePlugin() {
    Plugin plugin = TestPlugin("p", std::vector<std::string>{"static"});
    // Returns a copy made under the lock. The registry asks again on a refresh pass, so a list
    // passed to Set takes effect with the next pass, not at once.
    plugin.catalog_partitions = [this] {
      std::lock_guard lock(mu);
      return list;
    };
    return plugin;
  }
};

ModelRoute TargetRoute(const std::string& id, const std::string& target) {
  return TestRoute(id, "image", target);
}

TEST(CatalogPartitionTest, PartitionsLoadAndPublishInTargetOrder) {
  Partitions partitions;
  partitions.loaders["conn-b"].Answer(PartitionCatalog({TargetRoute("b-1", "conn-b")}));
  partitions.loaders["conn-a"].Answer(PartitionCatalog({TargetRoute("a-1", "conn-a")}));
  // Listed with "conn-b" first on purpose: the routes come out as static, a-1, b-1, ordered by
  // target id and not by list position or finishing time.
  partitions.Set({partitions.Partition("conn-b", "1"), partitions.Partition("conn-a", "1")});
  auto registry = MustBuildCatalogs({partitions.MakePlugin()});
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->RefreshDueCatalogs(), 2);
  ASSERT_TRUE(Eventually(
      [&] { return Settled(*registry, "p", "conn-a") && Settled(*registry, "p", "conn-b"); }));
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"static", "a-1", "b-1"}));
  EXPECT_EQ(SourceStatus(*registry, "p", "conn-a").state, "ready");
  EXPECT_EQ(SourceStatus(*registry, "p", "conn-a").route_count, 1);
  PLUVO_EXPECT_OK(registry->Check(Context::Background(), "a-1"));
  // The static route has no partition of its own (no execution target) and is refused.
  EXPECT_EQ(CatalogErrorOf(registry->Check(Context::Background(), "static")), kUnavailable);
  // Resolve picks a route without regard to availability: it returns "static", which Check has
  // just refused.
  EXPECT_EQ(registry->Resolve({.provider = "prov"})->id, "static");

  // A new revision: back to pending, routes gone at once, back after the next load.
  partitions.Set({partitions.Partition("conn-b", "1"), partitions.Partition("conn-a", "2")});
  partitions.loaders["conn-a"].hold = true;
  // Only "conn-a" is due, because its revision went from "1" to "2". "conn-b" kept its revision
  // and has loaded recently.
  EXPECT_EQ(registry->RefreshDueCatalogs(), 1);
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"static", "b-1"}));
  EXPECT_EQ(SourceStatus(*registry, "p", "conn-a").state, "refreshing");
  partitions.loaders["conn-a"].release.Fire();
  ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p", "conn-a"); }));
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"static", "a-1", "b-1"}));

  // Disabled under the same revision: keeps its catalog, is never loaded, refuses to run.
  partitions.Set({partitions.Partition("conn-b", "1", /*disabled=*/true),
                  partitions.Partition("conn-a", "2")});
  // Remembered so that the check after the forced pass can show that the disabled partition was
  // not loaded.
  const int b_calls = partitions.loaders["conn-b"].calls;
  EXPECT_EQ(registry->RefreshCatalogs(), 1);
  EXPECT_EQ(SourceStatus(*registry, "p", "conn-b").state, "disabled");
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"static", "a-1", "b-1"}));
  EXPECT_EQ(CatalogErrorOf(registry->Check(Context::Background(), "b-1")), kUnavailable);
  ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p", "conn-a"); }));
  EXPECT_EQ(partitions.loaders["conn-b"].calls, b_calls);
  // Switched back it is pending and unavailable until it loads again.
  partitions.Set({partitions.Partition("conn-b", "1"), partitions.Partition("conn-a", "2")});
  partitions.loaders["conn-b"].hold = true;
  // Switching a partition back on makes it due at once, without waiting for its interval; "conn-a"
  // is unchanged and is not loaded.
  EXPECT_EQ(registry->RefreshDueCatalogs(), 1);
  EXPECT_EQ(CatalogErrorOf(registry->Check(Context::Background(), "b-1")), kUnavailable);
  partitions.loaders["conn-b"].release.Fire();
  ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p", "conn-b"); }));
  PLUVO_EXPECT_OK(registry->Check(Context::Background(), "b-1"));

  // Removed from the list: its status and routes go.
  partitions.Set({partitions.Partition("conn-a", "2")});
  // Nothing is due, yet the pass still applies the new list, so the routes and status are gone as
  // soon as it returns.
  EXPECT_EQ(registry->RefreshDueCatalogs(), 0);
  EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"static", "a-1"}));
  // An empty state is what SourceStatus gives for a source that is not listed.
  EXPECT_EQ(SourceStatus(*registry, "p", "conn-b").state, "");
}

TEST(CatalogPartitionTest, InvalidListsMakeEveryPartitionUnavailable) {
  std::vector<CatalogPartition> too_many;
  Partitions partitions;
  for (int i = 0; i < 129; ++i)
    too_many.push_back(partitions.Partition("t" + std::to_string(i), "1"));
  // This and the next entry are valid apart from one field, so each case tests a single rule.
  CatalogPartition no_loader = partitions.Partition("t", "1");
  no_loader.source.load = nullptr;
  CatalogPartition negative = partitions.Partition("t", "1");
  negative.source.refresh_timeout = std::chrono::seconds(-1);
  const struct {
    std::string name;
    std::vector<CatalogPartition> list;
  } cases[] = {
      {"129 entries", too_many},
      {"blank target", {partitions.Partition(" \t", "1")}},
      {"long target", {partitions.Partition(std::string(129, 't'), "1")}},
      {"repeated target", {partitions.Partition("t", "1"), partitions.Partition("t", "2")}},
      {"empty revision", {partitions.Partition("t", "")}},
      {"no loader", {no_loader}},
      {"negative timeout", {negative}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Partitions each;
    each.loaders["conn-a"].Answer(PartitionCatalog({TargetRoute("a-1", "conn-a")}));
    // The 128-character target is accepted while the case with 129 is refused, which fixes the
    // length limit at 128. Its loader has no answer, so its load fails and adds no routes.
    each.Set({each.Partition("conn-a", "1"), each.Partition(std::string(128, 'x'), "1")});
    auto registry = MustBuildCatalogs({each.MakePlugin()});
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->RefreshDueCatalogs(), 2);
    ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p", "conn-a"); }));
    ASSERT_EQ(RouteIDs(*registry), (std::vector<std::string>{"static", "a-1"}));

    each.Set(c.list);
    // One bad entry refuses the whole list, and no load is started. For "repeated target" even the
    // first "t" is not loaded.
    EXPECT_EQ(registry->RefreshCatalogs(), 0);
    // The old partitions keep a status although the refused list does not name them. Leaving them
    // out of a valid list would have removed them.
    for (const std::string& target : {std::string("conn-a"), std::string(128, 'x')}) {
      CatalogSourceStatus status = SourceStatus(*registry, "p", target);
      EXPECT_EQ(status.state, "unavailable");
      EXPECT_EQ(status.message, kInvalidPartitions);
    }
    // The published catalog stays; its routes are refused.
    EXPECT_EQ(RouteIDs(*registry), (std::vector<std::string>{"static", "a-1"}));
    EXPECT_EQ(CatalogErrorOf(registry->Check(Context::Background(), "a-1")), kUnavailable);

    // The next valid list recreates them.
    each.Set({each.Partition("conn-a", "1")});
    // "conn-a" has the same revision as before but is due at once, since the refused list ended
    // its earlier state.
    EXPECT_EQ(registry->RefreshDueCatalogs(), 1);
    ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p", "conn-a"); }));
    PLUVO_EXPECT_OK(registry->Check(Context::Background(), "a-1"));
  }
}

TEST(CatalogPartitionTest, LoadsOutsideTheirPartitionFail) {
  ModelCatalog with_family = PartitionCatalog({TargetRoute("a-1", "conn-a")});
  // The route itself is valid for "conn-a"; the added families alone must make the load fail.
  with_family.families = CatalogOf({TargetRoute("a-1", "conn-a")}).families;
  const struct {
    std::string name;
    ModelCatalog catalog;
  } cases[] = {
      {"another target", PartitionCatalog({TargetRoute("a-1", "conn-b")})},
      {"a family", with_family},
      {"unknown version",
       [] {
         ModelCatalog catalog = PartitionCatalog({TargetRoute("a-1", "conn-a")});
         // No version in the catalog has this id, so the route points at nothing.
         catalog.routes[0].version_id = "ver-missing";
         return catalog;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Partitions partitions;
    partitions.loaders["conn-a"].Answer(c.catalog);
    partitions.Set({partitions.Partition("conn-a", "1")});
    auto registry = MustBuildCatalogs({partitions.MakePlugin()});
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->RefreshDueCatalogs(), 1);
    ASSERT_TRUE(Eventually([&] { return Settled(*registry, "p", "conn-a"); }));
    CatalogSourceStatus status = SourceStatus(*registry, "p", "conn-a");
    // Unavailable rather than stale, although the plug-in has a static route: a partition counts
    // only what it has loaded itself.
    EXPECT_EQ(status.state, "unavailable");
    EXPECT_EQ(status.message, kRefreshFailed);
    EXPECT_EQ(RouteIDs(*registry), std::vector<std::string>{"static"});
  }
}

TEST(CatalogPartitionTest, RemovedWhileLoadingCancelsAndDropsTheLoad) {
  Partitions partitions;
  partitions.loaders["conn-a"].hold = true;
  partitions.loaders["conn-a"].Answer(PartitionCatalog({TargetRoute("a-1", "conn-a")}));
  partitions.Set({partitions.Partition("conn-a", "1")});
  auto registry = MustBuildCatalogs({partitions.MakePlugin()});
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->RefreshDueCatalogs(), 1);
  // Waits until the load is inside the loader. Otherwise the later wait for running == 0 could
  // succeed before the load had even begun.
  ASSERT_TRUE(Eventually([&] { return partitions.loaders["conn-a"].running == 1; }));
  partitions.Set({});
  EXPECT_EQ(registry->RefreshDueCatalogs(), 0);
  // The removal cancelled the load's context: it ends without being released.
  ASSERT_TRUE(Eventually([&] { return partitions.loaders["conn-a"].running == 0; }));
  // Its result is dropped and it no longer counts as a user of the plug-in.
  EXPECT_TRUE(Eventually([&] {
    // True means that nothing uses the plug-in any more. It has to be polled because the loader
    // lowers running shortly before the registry is done with the load.
    Result<bool> idle = registry->PreparePluginUpdate("p");
    return idle.ok() && *idle;
  }));
  EXPECT_EQ(RouteIDs(*registry), std::vector<std::string>{"static"});
  // The plug-in has partitions and no source of its own, so removing its last partition leaves no
  // status at all.
  EXPECT_TRUE(registry->Snapshot().sources.empty());
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
