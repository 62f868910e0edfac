/*
 * Drives InspectQueues through registries built from small in-memory plug-ins, and checks which
 * groups are listed, in what order, and where their limit, state and policy come from. Helpers
 * reduce a listing to key strings and route ids, so one comparison covers content and order
 * together. Live groups come from tickets that stay enqueued while the registry is inspected. The
 * connection fixture feeds both the partition hook and the catalog loaders from fields the test
 * can change, guarded by one mutex.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/runtime/test_plugins.h"

namespace pluvo::generationengine::runtime {
namespace {

using testing::TestPlugin;
using testing::TestRoute;
using testsupport::Eventually;

// A failed build is recorded as a non-fatal failure and gives null, so a test must assert on the
// pointer before using it.
std::unique_ptr<Registry> MustBuildInspected(const std::vector<Plugin>& plugins) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry(plugins);
  EXPECT_TRUE(registry.ok()) << registry.error().Message();
  return registry.ok() ? std::move(registry).value() : nullptr;
}

// plug-in/target/route of every entry, in the listed order.
std::vector<std::string> InspectedKeys(const std::vector<QueueInspection>& entries) {
  std::vector<std::string> keys;
  for (const QueueInspection& e : entries) {
    // Empty parts keep their slashes: "p//" is the plug-in wide group, "p//own" a route's own
    // group and "c/conn-a/" a connection's group.
    keys.push_back(e.plugin_id + "/" + e.target_id + "/" + e.route_id);
  }
  return keys;
}

// Keeps the listed order, so comparing the result also checks that routes are sorted by id.
std::vector<std::string> InspectedRouteIDs(const QueueInspection& entry) {
  std::vector<std::string> ids;
  for (const QueueRoute& route : entry.routes) ids.push_back(route.id);
  return ids;
}

TEST(QueueInspectionTest, PluginsWithoutConcurrencyKindsAreNeverListed) {
  Plugin plain = TestPlugin("plain", std::vector<std::string>{"a"});
  auto registry = MustBuildInspected({plain});
  ASSERT_TRUE(registry);
  // A live group of that plug-in still resolves as bypassing.
  QueueTicket ticket = registry->Enqueue(QueueSpec{.plugin_id = "plain", .limit = 1}, false);
  PLUVO_ASSERT_OK(ticket.Wait(Context::Background()));
  // Proves that the scheduler does hold a live group; without it the empty inspection below could
  // pass for lack of anything to list.
  ASSERT_EQ(registry->Queues().size(), 1u);
  EXPECT_TRUE(registry->InspectQueues().empty());
  ticket.Release();
}

TEST(QueueInspectionTest, GroupsOfOnePluginWideQueueAndOfRoutePolicies) {
  // "b" and "a" share the plug-in wide group; "own" has its route policy.
  ModelRoute own = TestRoute("own", "video");
  Plugin plugin = TestPlugin(
      "p", std::vector<ModelRoute>{TestRoute("b"), TestRoute("a"), own, TestRoute("chat", "text")});
  // The text route "chat" is of neither kind, so it must appear in no group's routes.
  plugin.concurrency_kinds = {"image", "video"};
  plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = 3};
  // A policy of its own takes the route out of the shared pool: "own" gets limit 2, while "a" and
  // "b" share the plug-in's 3.
  plugin.route_queue_policies["own"] = {.limit_mode = "limited",
                                        .max_concurrent = 2,
                                        .reference = "vendor docs",
                                        .reference_url = "https://example.com/limits"};
  plugin.credentials = {{.id = "apiKey"}, {.id = "region"}};
  plugin.catalog.versions[0].label = "Image v1";  // the version of "a" and "b"
  auto registry = MustBuildInspected({plugin});
  ASSERT_TRUE(registry);

  std::vector<QueueInspection> entries = registry->InspectQueues();
  ASSERT_EQ(InspectedKeys(entries), (std::vector<std::string>{"p//", "p//own"}));
  const QueueInspection& wide = entries[0];
  // The label of the catalog's only provider; with no provider, or several, the entry would fall
  // back to the plug-in id "p".
  EXPECT_EQ(wide.label, "Provider");
  EXPECT_EQ(wide.limit, 3);
  EXPECT_EQ(wide.scope, "plugin");
  EXPECT_EQ(wide.policy_source, "runtime");
  EXPECT_EQ(wide.catalog_state, "static");
  EXPECT_EQ(wide.reference, "local-guard");
  EXPECT_EQ(InspectedRouteIDs(wide), (std::vector<std::string>{"a", "b"}));  // not catalog order
  // The version's label wins over the route's own label and id.
  EXPECT_EQ(wide.routes[0].label, "Image v1");
  EXPECT_EQ(wide.routes[0].kind, "image");
  EXPECT_EQ(wide.routes[0].status, "available");
  EXPECT_EQ(wide.credential_ids, (std::vector<std::string>{"apiKey", "region"}));
  const QueueInspection& model = entries[1];
  EXPECT_EQ(model.limit, 2);
  EXPECT_EQ(model.scope, "model");
  EXPECT_EQ(model.policy_source, "model");
  EXPECT_EQ(model.catalog_state, "static");
  EXPECT_EQ(model.reference, "vendor docs");
  EXPECT_EQ(model.reference_url, "https://example.com/limits");
  EXPECT_EQ(InspectedRouteIDs(model), std::vector<std::string>{"own"});

  // Once the plug-in wide group is only explained by routes with policies, it goes.
  Plugin all_own = plugin;
  all_own.id = "q";
  // The copy keeps the policy for "own", now its sole route. With no catalog source and no route
  // left without a policy, nothing asks for a plug-in wide group, so "q//" is not listed.
  all_own.catalog = TestPlugin("q", std::vector<ModelRoute>{own}).catalog;
  auto only_routes = MustBuildInspected({all_own});
  ASSERT_TRUE(only_routes);
  EXPECT_EQ(InspectedKeys(only_routes->InspectQueues()), std::vector<std::string>{"q//own"});
}

TEST(QueueInspectionTest, JsonKeepsEmptyListsAndLeavesOutEmptyOptionalKeys) {
  QueueInspection entry;
  entry.label = "P";
  entry.plugin_id = "p";
  entry.scope = "plugin";
  entry.catalog_state = "static";
  entry.policy_source = "runtime";
  entry.reference = "local-guard";
  // The whole string is compared, which pins the key order too. Empty routes and credentialIds
  // stay as [], while the target, route, target label, rate limit and reference URL keys vanish
  // when empty.
  EXPECT_EQ(json::Marshal(entry),
            R"({"label":"P","pluginId":"p","limit":0,"active":0,"waiting":0,)"
            R"("rateLimited":false,"scope":"plugin","catalogState":"static",)"
            R"("policySource":"runtime","routes":[],"reference":"local-guard",)"
            R"("credentialIds":[]})");
  entry.target_id = "conn";
  entry.route_id = "r";
  entry.target_label = "Conn";
  entry.rate_limit = QueueRateLimit{.value = 2, .unit = "RPM"};
  entry.reference_url = "https://example.com";
  std::string full = json::Marshal(entry);
  for (const char* key :
       {R"("targetId":"conn")", R"("routeId":"r")", R"("targetLabel":"Conn")",
        R"("rateLimit":{"value":2,"unit":"RPM"})", R"("referenceUrl":"https://example.com")"}) {
    EXPECT_NE(full.find(key), std::string::npos) << key;
  }
}

// A connection-scoped plug-in whose connections are its catalog partitions.
struct InspectedConnections {
  // Guards list and loads_succeed once a registry is running, because loads read them from
  // background threads and the hook from whichever thread inspects.
  std::mutex mu;
  std::vector<CatalogPartition> list;
  std::map<std::string, bool> loads_succeed;

  CatalogPartition Connection(const std::string& target, bool disabled) {
    CatalogSource source{.label = "Label " + target};
    source.load = [this, target](const Context&) -> Result<ModelCatalog> {
      std::lock_guard lock(mu);
      // A target missing from the map is inserted as false by operator[], so its load fails unless
      // the test has enabled it.
      if (!loads_succeed[target]) return Error("connection refused");
      ModelCatalog catalog =
          TestPlugin("x", std::vector<ModelRoute>{TestRoute("r-" + target, "image", target)})
              .catalog;
      catalog.families.clear();
      catalog.providers.clear();
      return catalog;
    };
    return {.target_id = target, .revision = "1", .disabled = disabled, .source = source};
  }

  Plugin MakePlugin() {
    Plugin plugin = TestPlugin("c", std::vector<ModelRoute>{});
    testing::AddCatalogEntries(plugin.catalog, "image");
    plugin.concurrency_kinds = {"image"};
    plugin.queue_policy = QueuePolicy{
        .scope = "connection", .max_concurrent = 1, .target_limit = [](std::string_view target) {
          // The flag says whether the connection has a limit of its own: conn-a gives {4, true},
          // while others give {0, false} and fall back to max_concurrent, which is 1.
          return std::pair<int, bool>(target == "conn-a" ? 4 : 0, target == "conn-a");
        }};
    plugin.catalog_partitions = [this] {
      std::lock_guard lock(mu);
      return list;
    };
    return plugin;
  }
};

TEST(QueueInspectionTest, ConnectionsGiveOneEntryEachWithTheirCatalogState) {
  // Declared before the registry so that it is destroyed after it: the hook and the loaders
  // capture a pointer to this object.
  InspectedConnections connections;
  connections.loads_succeed = {{"conn-a", true}, {"conn-b", false}};
  // Given out of order on purpose, b before a, since the listing must follow the key order and not
  // the hook's.
  connections.list = {connections.Connection("conn-b", false),
                      connections.Connection("conn-a", false),
                      connections.Connection("conn-c", true)};
  auto registry = MustBuildInspected({connections.MakePlugin()});
  ASSERT_TRUE(registry);

  // Before any load the registry has not seen the connections: the hook's list answers.
  std::vector<QueueInspection> first = registry->InspectQueues();
  ASSERT_EQ(InspectedKeys(first),
            (std::vector<std::string>{"c/conn-a/", "c/conn-b/", "c/conn-c/"}));
  const std::vector<std::string> kFirstStates = {"pending", "pending", "disabled"};
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i].target_id);
    EXPECT_EQ(first[i].catalog_state, kFirstStates[i]);
    EXPECT_EQ(first[i].target_label, "Label " + first[i].target_id);
    EXPECT_EQ(first[i].scope, "connection");
    // Holds for conn-b too, though it has no limit of its own: the source is "connection" as soon
    // as the policy has a target_limit hook.
    EXPECT_EQ(first[i].policy_source, "connection");
    EXPECT_TRUE(first[i].routes.empty());
  }
  EXPECT_EQ(first[0].limit, 4);  // the connection's own limit
  EXPECT_EQ(first[1].limit, 1);

  // Counts the two enabled connections, including conn-b whose load will fail; the disabled conn-c
  // is not counted.
  EXPECT_EQ(registry->RefreshCatalogs(), 2);
  auto settled = [&] {
    for (const CatalogSourceStatus& status : registry->Snapshot().sources) {
      if (status.state == "pending" || status.state == "refreshing") return false;
    }
    // All three connections must be present, or a snapshot with no sources yet would pass as
    // settled.
    return registry->Snapshot().sources.size() == 3;
  };
  ASSERT_TRUE(Eventually(settled));
  std::vector<QueueInspection> loaded = registry->InspectQueues();
  ASSERT_EQ(InspectedKeys(loaded),
            (std::vector<std::string>{"c/conn-a/", "c/conn-b/", "c/conn-c/"}));
  EXPECT_EQ(loaded[0].catalog_state, "ready");
  EXPECT_EQ(InspectedRouteIDs(loaded[0]), std::vector<std::string>{"r-conn-a"});
  // A failed load changes the state but does not remove the connection's entry.
  EXPECT_EQ(loaded[1].catalog_state, "unavailable");
  EXPECT_EQ(loaded[2].catalog_state, "disabled");

  // A new revision of a loaded connection is pending again until its next load.
  {
    // The block must end before InspectQueues is called: the hook locks this same non-recursive
    // mutex on the same thread and would deadlock.
    std::lock_guard lock(connections.mu);
    // Index 1 is conn-a in the hook's order, but it is entry 0 in the sorted listing. The
    // registry's status was taken at revision "1", so the mismatch replaces "ready" with "pending"
    // without a refresh.
    connections.list[1].revision = "2";
  }
  EXPECT_EQ(registry->InspectQueues()[0].catalog_state, "pending");
}

TEST(QueueInspectionTest, LiveGroupsShowTheirRateLimitAndCounts) {
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{TestRoute("img")});
  plugin.concurrency_kinds = {"image"};
  plugin.route_queue_policies["img"] = {
      .limit_mode = "limited",
      .max_concurrent = 2,
      .rate_limit = QueueRateLimit{.value = 1, .unit = "RPM"},
  };
  auto registry = MustBuildInspected({plugin});
  ASSERT_TRUE(registry);
  // Resolving the spec through the registry puts the tickets under the same key as the route's
  // expected group, so the live counts land on that entry instead of creating a second one.
  const QueueSpec spec = registry->QueueFor({.plugin_id = "p", .route_id = "img"});
  std::vector<QueueTicket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(registry->Enqueue(spec, false));

  std::vector<QueueInspection> entries = registry->InspectQueues();
  ASSERT_EQ(InspectedKeys(entries), std::vector<std::string>{"p//img"});
  const QueueInspection& group = entries[0];
  EXPECT_TRUE(group.rate_limited);
  EXPECT_EQ(group.limit, 2);
  // Two slots are allowed, but the rate limit of 1 lets only the first ticket start; the other two
  // wait although a slot is free.
  EXPECT_EQ(group.active, 1);
  EXPECT_EQ(group.waiting, 2);
  ASSERT_TRUE(group.rate_limit.has_value());
  EXPECT_EQ(group.rate_limit->unit, "RPM");
  EXPECT_EQ(InspectedRouteIDs(group), std::vector<std::string>{"img"});
  for (QueueTicket& ticket : tickets) ticket.Release();
}

TEST(QueueInspectionTest, LiveGroupsNoConnectionExplainsStayRemoved) {
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{TestRoute("img")});
  plugin.concurrency_kinds = {"image"};
  // Under connection scope the plug-in pass adds no wide group. The "p//" entry below comes from
  // the route "img", which names no target, and that route turns its state from "removed" to
  // "static".
  plugin.queue_policy = QueuePolicy{.scope = "connection", .max_concurrent = 1};
  auto registry = MustBuildInspected({plugin});
  ASSERT_TRUE(registry);
  // A group kept by a task of a connection that has gone.
  QueueTicket ticket =
      registry->Enqueue(QueueSpec{.plugin_id = "p", .target_id = "old", .limit = 1}, true);
  std::vector<QueueInspection> entries = registry->InspectQueues();
  ASSERT_EQ(InspectedKeys(entries), (std::vector<std::string>{"p//", "p/old/"}));
  EXPECT_EQ(entries[0].catalog_state, "static");
  EXPECT_EQ(InspectedRouteIDs(entries[0]), std::vector<std::string>{"img"});
  EXPECT_EQ(entries[1].catalog_state, "removed");
  // Live status overwrites just the QueueStatus part of the entry, so the count shows up while the
  // catalog state stays "removed".
  EXPECT_EQ(entries[1].active, 1);
  EXPECT_TRUE(entries[1].routes.empty());
  ticket.Release();
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
