/*
 * Checks queue keys, limits and bypassing through a whole Registry instead of calling
 * ResolveQueue, so registration and the merged catalog take part. The tests vary one plug-in
 * record with an image route, which is queued, and a text route, which is not. The last two cover
 * queues saved with a task: which ones are refused, and what key and limit the others come back
 * with.
 */
#include "packages/generationengine/runtime/queue_resolution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/runtime/test_plugins.h"

namespace pluvo::generationengine::runtime {
namespace {

using testing::TestPlugin;
using testing::TestRoute;

// The route comes before the target here, while QueueSpec lists the target first. Without a kind,
// the registry has to find it by the route id.
TaskRef Ref(const std::string& plugin, const std::string& route, const std::string& target = "",
            const std::string& kind = "") {
  TaskRef ref;
  ref.plugin_id = plugin;
  ref.route_id = route;
  ref.target_id = target;
  ref.kind = kind;
  return ref;
}

// ASSERT macros cannot be used in a function that returns a value, so a failed build is recorded
// here and returned as null. Callers must assert the pointer before they use it.
std::unique_ptr<Registry> BuildOrFail(const std::vector<Plugin>& plugins) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry(plugins);
  EXPECT_TRUE(registry.ok()) << registry.error().Message();
  return registry.ok() ? std::move(registry).value() : nullptr;
}

Plugin PluginScope(int max_concurrent) {
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{TestRoute("img", "image", "conn-1"),
                                                          TestRoute("txt", "text", "conn-1")});
  // Leaving out "text" makes the txt route the bypass example of these tests.
  plugin.concurrency_kinds = {"image"};
  plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = max_concurrent};
  return plugin;
}

TEST(QueueResolutionTest, PluginScopeGivesOnePluginWideGroup) {
  auto registry = BuildOrFail({PluginScope(3)});
  ASSERT_TRUE(registry);
  // The call names conn-1, yet the expected key has no target: under plug-in scope the target is
  // dropped, so calls for different connections share the group.
  EXPECT_EQ(registry->QueueFor(Ref("p", "img", "conn-1")),
            (QueueSpec{.plugin_id = "p", .limit = 3}));
  // No route and no kind: queued, since the plug-in queues some kinds.
  EXPECT_EQ(registry->QueueFor(Ref("p", "")), (QueueSpec{.plugin_id = "p", .limit = 3}));
}

TEST(QueueResolutionTest, BypassAndRoutePolicies) {
  Plugin plugin = PluginScope(3);
  // The limit of 2 never shows in the result. The policy puts target and route id into the key,
  // then the text kind bypasses and sets the limit to 0.
  plugin.route_queue_policies["txt"] = {.limit_mode = "limited", .max_concurrent = 2};
  auto registry = BuildOrFail({plugin});
  ASSERT_TRUE(registry);
  int resolver_calls = 0;
  registry->SetQueueLimitResolver([&](const QueueSpec&) {
    ++resolver_calls;
    return 0;
  });
  // A kind the plug-in does not queue bypasses, keeping the route policy's key.
  EXPECT_EQ(registry->QueueFor(Ref("p", "txt", "conn-1")), (QueueSpec{.plugin_id = "p",
                                                                      .target_id = "conn-1",
                                                                      .route_id = "txt",
                                                                      .limit = 0,
                                                                      .bypass_concurrency = true}));
  // The bypass returns before the user's limit is looked up.
  EXPECT_EQ(resolver_calls, 0);
  // The kind of an unknown route is unknown: it bypasses too.
  EXPECT_TRUE(registry->QueueFor(Ref("p", "gone")).bypass_concurrency);
  // A plug-in that is not registered bypasses with an empty key.
  EXPECT_EQ(registry->QueueFor(Ref("other", "img", "conn-1")),
            (QueueSpec{.plugin_id = "other", .bypass_concurrency = true}));

  Plugin routed = PluginScope(3);
  // The same kind of policy on a queued route: 7 replaces the plug-in's 3, and the key gains the
  // target and route id that plug-in scope alone would leave out.
  routed.route_queue_policies["img"] = {.limit_mode = "limited", .max_concurrent = 7};
  auto with_route_policy = BuildOrFail({routed});
  ASSERT_TRUE(with_route_policy);
  EXPECT_EQ(with_route_policy->QueueFor(Ref("p", "img", "conn-1")),
            (QueueSpec{.plugin_id = "p", .target_id = "conn-1", .route_id = "img", .limit = 7}));
}

TEST(QueueResolutionTest, ConnectionScopeAndTargetLimits) {
  // The hook below holds this map by reference, so it is declared before the registry and outlives
  // it.
  std::map<std::string, int> answers = {{"big", 200}, {"negative", -1}, {"zero", 0}, {"two", 2}};
  Plugin plugin = PluginScope(4);
  plugin.queue_policy = QueuePolicy{
      .scope = "connection", .max_concurrent = 4, .target_limit = [&](std::string_view target) {
        // The second value tells whether the target has a limit of its own; false leaves the
        // policy's max_concurrent in force.
        auto it = answers.find(std::string(target));
        return it == answers.end() ? std::make_pair(0, false) : std::make_pair(it->second, true);
      }};
  auto registry = BuildOrFail({plugin});
  ASSERT_TRUE(registry);
  struct Case {
    const char* target;
    int limit;
  };
  // 200 is above 128 and -1 is below 0, so both become 1. Zero is in range and stays 0, and a
  // target missing from the map keeps the policy's 4.
  for (const Case& c :
       std::vector<Case>{{"big", 1}, {"negative", 1}, {"zero", 0}, {"two", 2}, {"unknown", 4}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(registry->QueueFor(Ref("p", "img", c.target)),
              (QueueSpec{.plugin_id = "p", .target_id = c.target, .limit = c.limit}));
  }
}

TEST(QueueResolutionTest, UserLimitsReplaceThePluginLimitOnlyWithinRange) {
  auto registry = BuildOrFail({PluginScope(3)});
  ASSERT_TRUE(registry);
  // The facade's resolver reads a published snapshot; the test stands in with an atomic.
  std::atomic<int> stored{0};
  std::vector<QueueSpec> asked;
  // Each question is recorded as a copy, so the test can check what the resolver was shown as well
  // as what it answered.
  registry->SetQueueLimitResolver([&](const QueueSpec& spec) {
    asked.push_back(spec);
    return stored.load();
  });
  const TaskRef ref = Ref("p", "img", "conn-1");
  EXPECT_EQ(registry->QueueFor(ref).limit, 3);
  ASSERT_EQ(asked.size(), 1u);
  // The resolver is asked once per resolution, with the plug-in's limit of 3 already filled in.
  EXPECT_EQ(asked[0], (QueueSpec{.plugin_id = "p", .limit = 3}));
  // 0 and 129 lie just outside the accepted range of 1 to 128; after any of these answers the
  // plug-in's 3 stands.
  for (int ignored : {0, -1, 129}) {
    SCOPED_TRACE(ignored);
    stored = ignored;
    EXPECT_EQ(registry->QueueFor(ref).limit, 3);
  }
  // 5 is more than the plug-in's 3: a user limit may raise the limit as well as lower it. The
  // change shows on the next call, without a new registration.
  stored = 5;
  EXPECT_EQ(registry->QueueFor(ref).limit, 5);
  stored = 0;  // the user removed the limit
  EXPECT_EQ(registry->QueueFor(ref).limit, 3);
}

TEST(QueueResolutionTest, RestoreQueue) {
  auto registry = BuildOrFail({PluginScope(3)});
  ASSERT_TRUE(registry);
  // Shared by all cases but the one with an empty plug-in id, so those differ in the saved spec
  // alone.
  const TaskRef ref = Ref("p", "img", "conn-1", "image");
  const QueueSpec plugin_wide{.plugin_id = "p", .limit = 3};
  struct Case {
    const char* name;
    QueueSpec saved;
    TaskRef ref;
    std::string error;
  };
  // Each case breaks one rule, and the message tells which. "another route" keeps the right target
  // and "another target" the right route. In the last case target and limit both fit the call, but
  // today's key under plug-in scope has no target, so the saved key no longer matches.
  const std::vector<Case> cases = {
      {"limit 129", {.plugin_id = "p", .limit = 129}, ref, "invalid saved queue"},
      {"limit -1", {.plugin_id = "p", .limit = -1}, ref, "invalid saved queue"},
      {"empty plug-in id", {.limit = 1}, Ref("", "img", "conn-1"), "invalid saved queue"},
      {"another plug-in", {.plugin_id = "q", .limit = 1}, ref, "invalid saved queue"},
      {"another route",
       {.plugin_id = "p", .target_id = "conn-1", .route_id = "txt"},
       ref,
       "invalid saved queue"},
      {"another target",
       {.plugin_id = "p", .target_id = "conn-2", .route_id = "img"},
       ref,
       "saved queue connection identity mismatch"},
      {"target without route",
       {.plugin_id = "p", .target_id = "conn-2"},
       ref,
       "saved queue connection identity mismatch"},
      {"scope changed from connection to plugin",
       {.plugin_id = "p", .target_id = "conn-1", .limit = 3},
       ref,
       "unfinished task queue scope changed; a queue data migration is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<QueueSpec> restored = registry->RestoreQueue(c.saved, c.ref);
    ASSERT_FALSE(restored.ok());
    // Comparing the exact message catches a case that is refused for the wrong reason.
    EXPECT_EQ(restored.error().Message(), c.error);
    // Recovery hands back even a refused spec as it was, including a limit of 129.
    EXPECT_EQ(registry->QueueForRecovery(c.saved, c.ref), c.saved);
  }

  // Today's limit comes back with the same key.
  EXPECT_THAT(registry->RestoreQueue({.plugin_id = "p", .limit = 9}, ref),
              testsupport::IsOkAndHolds(plugin_wide));
  // A plug-in that is not installed keeps the saved spec as it was.
  const QueueSpec foreign{.plugin_id = "gone", .target_id = "t", .route_id = "r", .limit = 2};
  // QueueFor would answer a bypass with limit 0 for this plug-in; restoring keeps the limit of 2
  // and the whole key.
  EXPECT_THAT(registry->RestoreQueue(foreign, Ref("gone", "r", "t")),
              testsupport::IsOkAndHolds(foreign));
}

TEST(QueueResolutionTest, RestoreQueueAfterTheScopeOrRouteChanged) {
  Plugin connection = PluginScope(3);
  // The scope is the one change and the limit stays 3, so the refusal below can come from nothing
  // else.
  connection.queue_policy->scope = "connection";
  auto registry = BuildOrFail({connection});
  ASSERT_TRUE(registry);
  const TaskRef ref = Ref("p", "img", "conn-1", "image");
  // Saved under scope "plugin"; the plug-in now queues per connection.
  Result<QueueSpec> changed = registry->RestoreQueue({.plugin_id = "p", .limit = 3}, ref);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().Message(),
            "unfinished task queue scope changed; a queue data migration is required");

  // A saved route the catalog no longer has keeps its group; its kind decides the bypass.
  const QueueSpec saved{.plugin_id = "p", .target_id = "conn-1", .route_id = "old", .limit = 2};
  // Image is queued, so the saved limit of 2 stands, not the plug-in's 3.
  EXPECT_THAT(registry->RestoreQueue(saved, Ref("p", "old", "conn-1", "image")),
              testsupport::IsOkAndHolds(saved));
  // Text is not queued: the key stays, while the limit drops to 0 and the bypass flag is set.
  QueueSpec bypassing = saved;
  bypassing.limit = 0;
  bypassing.bypass_concurrency = true;
  EXPECT_THAT(registry->RestoreQueue(saved, Ref("p", "old", "conn-1", "text")),
              testsupport::IsOkAndHolds(bypassing));
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
