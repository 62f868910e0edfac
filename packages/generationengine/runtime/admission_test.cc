/*
 * Exercises the registry's admission rules through its public calls, with small plug-ins that
 * declare one or two routes. Calls are held open by keeping a CallAdmission and ended by its
 * release, which lets a test place a removal, an update or a close exactly while a call is
 * counted. Threads stand for callers that wait at an update gate or inside Close, and their
 * results are read only after join. The last test lets calls, updates and removals race and checks
 * the state that remains.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/runtime/test_plugins.h"

namespace pluvo::generationengine::runtime {
namespace {

using testing::TestPlugin;
using testing::TestRoute;
using testsupport::Eventually;

// Gives null when the build fails, so each test checks the pointer with ASSERT_TRUE before using
// it.
std::unique_ptr<Registry> MustBuild(const std::vector<Plugin>& plugins) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry(plugins);
  EXPECT_TRUE(registry.ok()) << registry.error().Message();
  return registry.ok() ? std::move(registry).value() : nullptr;
}

Plugin Routes(const std::string& id, std::vector<std::string> routes) {
  return TestPlugin(id, routes);
}

TEST(AdmissionTest, RegisterRefusesTakenIdsAndFormerRoutes) {
  auto registry = MustBuild({Routes("a", {"ra"})});
  ASSERT_TRUE(registry);
  // The id is taken and no update is pending, so the refusal comes before the routes are looked
  // at.
  EXPECT_EQ(registry->Register(Routes("a", {"other"})).Message(), "plugin already registered");
  PLUVO_ASSERT_OK(registry->Register(Routes("b", {"rb"})));
  // Here the id is new and the merge with the registered plug-ins finds the clash.
  EXPECT_EQ(registry->Register(Routes("c", {"rb"})).Message(), "duplicate generation route \"rb\"");

  Result<UnregisterResult> removed = registry->Unregister("b");
  PLUVO_ASSERT_OK(removed);
  EXPECT_TRUE(removed->removed);
  EXPECT_FALSE(registry->HasPlugin("b"));
  EXPECT_EQ(registry->Snapshot().routes.size(), 1u);
  const ModelCatalog before = registry->Snapshot();
  // One former route is enough to refuse the whole record: rc is new, but rb first belonged to b.
  EXPECT_EQ(registry->Register(Routes("c", {"rc", "rb"})).Message(),
            "plugin cannot take a former route");
  EXPECT_EQ(registry->Snapshot(), before);  // the refused change left nothing behind
  EXPECT_FALSE(registry->HasPlugin("c"));
  // The first owner may declare it again.
  PLUVO_ASSERT_OK(registry->Register(Routes("b", {"rb"})));
  // ra and rb again; rc never got in.
  EXPECT_EQ(registry->Snapshot().routes.size(), 2u);
}

TEST(AdmissionTest, UnregisterWaitsForCallsInFlight) {
  auto registry = MustBuild({Routes("a", {"ra"})});
  ASSERT_TRUE(registry);
  // Admission by route counts against the owner, so this call keeps plug-in a from being removed.
  Result<CallAdmission> call = registry->BeginRoute(Context::Background(), "ra");
  PLUVO_ASSERT_OK(call);
  Result<UnregisterResult> busy = registry->Unregister("a");
  PLUVO_ASSERT_OK(busy);
  EXPECT_FALSE(busy->removed);
  EXPECT_TRUE(registry->HasPlugin("a"));
  EXPECT_TRUE(registry->PluginRetiring("a"));
  // Retiring plug-ins still take calls.
  Result<CallAdmission> second = registry->Begin(Context::Background(), "a");
  PLUVO_ASSERT_OK(second);
  second->release();
  call->release();
  call->release();  // a second run changes nothing
  // Ending the calls does not clear the mark by itself; ResumePlugin does.
  registry->ResumePlugin("a");
  EXPECT_FALSE(registry->PluginRetiring("a"));

  Result<UnregisterResult> idle = registry->Unregister("a");
  PLUVO_ASSERT_OK(idle);
  EXPECT_TRUE(idle->removed);
  // Removing an absent plug-in reports success, so a caller may repeat the request without
  // tracking whether an earlier one got through.
  Result<UnregisterResult> again = registry->Unregister("a");
  PLUVO_ASSERT_OK(again);
  EXPECT_TRUE(again->removed);
}

// No call is admitted in this test. The user count is zero throughout, and it is the scheduler's
// check for work that holds the removal back.
TEST(AdmissionTest, UnregisterWaitsForQueuedTicketsAndRemovesGroups) {
  Plugin plugin = Routes("a", {"ra"});
  plugin.concurrency_kinds = {"image"};
  plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = 1};
  auto registry = MustBuild({plugin});
  ASSERT_TRUE(registry);
  TaskRef ref;
  ref.plugin_id = "a";
  ref.route_id = "ra";
  // The ticket counts as work of plug-in a until Release, whether it is waiting or already has the
  // single slot.
  QueueTicket ticket = registry->Enqueue(registry->QueueFor(ref), false);
  Result<UnregisterResult> busy = registry->Unregister("a");
  PLUVO_ASSERT_OK(busy);
  EXPECT_FALSE(busy->removed);
  ticket.Release();
  Result<UnregisterResult> removed = registry->Unregister("a");
  PLUVO_ASSERT_OK(removed);
  EXPECT_TRUE(removed->removed);
  // Removal also drops the plug-in's queue groups from the scheduler, not just its record.
  EXPECT_TRUE(registry->Queues().empty());
}

// Only a declares the credential that b's route names, so the set without a does not validate and
// the removal is refused with the merge's own error.
TEST(AdmissionTest, UnregisterRefusesWhenOthersDependOnThePlugin) {
  Plugin owner = Routes("a", {"ra"});
  owner.credentials = {{.id = "key", .label = "Key"}};
  Plugin user = Routes("b", {"rb"});
  user.catalog.routes[0].auth_keys = {"key"};
  auto registry = MustBuild({owner, user});
  ASSERT_TRUE(registry);
  // This is an error and not removed = false: waiting would not help while b is registered.
  Result<UnregisterResult> refused = registry->Unregister("a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "route \"rb\" references undeclared credential \"key\"");
  EXPECT_TRUE(registry->HasPlugin("a"));
  EXPECT_EQ(registry->Snapshot().routes.size(), 2u);
}

TEST(AdmissionTest, UpdateGateHoldsNewCallsUntilTheReplacement) {
  auto registry = MustBuild({Routes("a", {"ra"})});
  ASSERT_TRUE(registry);
  Result<CallAdmission> running = registry->Begin(Context::Background(), "a");
  PLUVO_ASSERT_OK(running);

  // False because the running call is still counted, yet the gate is already shut for new ones.
  EXPECT_THAT(registry->PreparePluginUpdate("a"), testsupport::IsOkAndHolds(false));
  EXPECT_TRUE(registry->PluginUpdatePending("a"));
  // Nothing has to drain for an unknown id, and no gate is set up that a later Register would have
  // to open.
  EXPECT_THAT(registry->PreparePluginUpdate("missing"), testsupport::IsOkAndHolds(true));
  EXPECT_FALSE(registry->PluginUpdatePending("missing"));
  Result<UnregisterResult> pending = registry->Unregister("a");
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().Message(), "generation plugin update is pending");
  registry->ResumePlugin("a");
  EXPECT_TRUE(registry->PluginRetiring("a"));  // only Register ends an update

  std::atomic<bool> admitted{false};
  std::string route_seen;
  // The gate is shut before this thread starts, so it cannot be admitted to the old record.
  // Whether it arrives before or after the replacement, it must see v2.
  std::thread waiter([&] {
    Result<CallAdmission> call = registry->BeginRoute(Context::Background(), "ra");
    ASSERT_TRUE(call.ok()) << call.error().Message();
    // Read while the call is counted, so no further replacement of the plug-in can slip in between
    // admission and snapshot.
    route_seen = registry->Snapshot().routes[0].label;
    admitted = true;
    call->release();
  });
  // The replacement waits for the running call.
  Plugin replacement = Routes("a", {"ra"});
  replacement.catalog.routes[0].label = "v2";
  // The gate alone is not enough: one call is still running, so Register refuses and leaves the
  // gate shut.
  EXPECT_EQ(registry->Register(replacement).Message(), "plugin already registered");
  EXPECT_FALSE(admitted.load());
  running->release();
  // The second call finds the same gate and now reports idle, which is what Register needs.
  EXPECT_THAT(registry->PreparePluginUpdate("a"), testsupport::IsOkAndHolds(true));
  PLUVO_ASSERT_OK(registry->Register(replacement));
  waiter.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(route_seen, "v2");
  EXPECT_FALSE(registry->PluginUpdatePending("a"));
  // The successful Register ended both states; ResumePlugin could not do so above.
  EXPECT_FALSE(registry->PluginRetiring("a"));
}

TEST(AdmissionTest, CallersWaitingAtAGateGiveUpOrSeeTheClose) {
  auto registry = MustBuild({Routes("a", {"ra"})});
  ASSERT_TRUE(registry);
  // No replacement ever comes in this test, so the two callers can leave only through their own
  // context or through Close.
  EXPECT_THAT(registry->PreparePluginUpdate("a"), testsupport::IsOkAndHolds(true));

  auto [ctx, cancel] = WithCancel(Context::Background());
  Error given_up;
  std::thread impatient([&, ctx = ctx] { given_up = registry->Begin(ctx, "a").error(); });
  Error closed;
  std::thread patient([&] { closed = registry->Begin(Context::Background(), "a").error(); });
  // Joined before Close, so the first caller's error can come only from its own context. A caller
  // that starts late gets the same error from the check at the top of Begin.
  cancel();
  impatient.join();
  EXPECT_TRUE(Is(given_up, ErrCanceled())) << given_up.Message();
  // No call was admitted, so Close need not wait for the two callers at the gate; it only ends
  // their wait.
  PLUVO_ASSERT_OK(registry->Close(Context::Background()));
  patient.join();
  EXPECT_TRUE(Is(closed, ErrRegistryClosed())) << closed.Message();
}

TEST(AdmissionTest, UnownedRoutesAndUnknownPluginsAreRefused) {
  auto registry = MustBuild({Routes("a", {"ra"})});
  ASSERT_TRUE(registry);
  for (Result<CallAdmission> refused : {registry->BeginRoute(Context::Background(), "nobody"),
                                        registry->Begin(Context::Background(), "b")}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "generation plugin is not registered");
    EXPECT_TRUE(Is(refused.error(), ErrPluginNotRegistered()));
  }
  // A context that has already ended is refused although plug-in a is registered and idle.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(registry->Begin(ended, "a").error(), ErrCanceled()));
}

TEST(AdmissionTest, CloseWaitsForAdmittedCallsAndRefusesEverything) {
  auto registry = MustBuild({Routes("a", {"ra"})});
  ASSERT_TRUE(registry);
  Result<CallAdmission> call = registry->Begin(Context::Background(), "a");
  PLUVO_ASSERT_OK(call);

  // A caller that stops waiting gets its own error back; the call is still in flight.
  auto [short_ctx, stop] = WithCancel(Context::Background());
  Error first_close;
  std::thread closer([&, ctx = short_ctx] { first_close = registry->Close(ctx); });
  // Seeing the call's context end proves that Close has marked the registry closed, so the stop
  // below interrupts its wait and not its start.
  ASSERT_TRUE(Eventually([&] { return call->ctx.Done(); }));  // Close ends call contexts
  stop();
  closer.join();
  EXPECT_TRUE(Is(first_close, ErrCanceled())) << first_close.Message();

  Error second_close;
  // Close may be called again after a wait that was given up. It waits for the same signal, which
  // stays fired, so the order of this thread and the release does not matter.
  std::thread waiter([&] { second_close = registry->Close(Context::Background()); });
  call->release();
  waiter.join();
  PLUVO_EXPECT_OK(second_close);

  const std::string closed = "generation registry is closed";
  // Being closed is checked first everywhere: plug-in a is still in the registry, and b would
  // otherwise be acceptable.
  EXPECT_EQ(registry->Register(Routes("b", {"rb"})).Message(), closed);
  EXPECT_EQ(registry->Unregister("a").error().Message(), closed);
  EXPECT_EQ(registry->PreparePluginUpdate("a").error().Message(), closed);
  EXPECT_EQ(registry->Begin(Context::Background(), "a").error().Message(), closed);
  EXPECT_EQ(registry->BeginRoute(Context::Background(), "ra").error().Message(), closed);
}

TEST(AdmissionTest, ConcurrentCallsAndPluginChanges) {
  auto registry = MustBuild({Routes("a", {"ra"})});
  ASSERT_TRUE(registry);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        Result<CallAdmission> call = registry->BeginRoute(Context::Background(), "ra");
        if (call.ok()) {
          ++calls;
          call->release();
        }
        (void)registry->Snapshot();
      }
    });
  }
  // Updates and removals race with the calls; every one ends in a consistent registry.
  for (int round = 0; round < 50; ++round) {
    Plugin next = Routes("a", {"ra"});
    next.catalog.routes[0].label = "v" + std::to_string(round);
    // A round may need several tries, because calls admitted before the gate shut must end first.
    // New ones wait at the gate, so the count falls to zero.
    ASSERT_TRUE(Eventually([&] {
      Result<bool> idle = registry->PreparePluginUpdate("a");
      return idle.ok() && *idle && registry->Register(next).ok();
    }));
    Plugin extra = Routes("x", {"rx"});
    // Route rx returns in every round, which the route history allows because x is its first
    // owner.
    PLUVO_ASSERT_OK(registry->Register(extra));
    ASSERT_TRUE(Eventually([&] {
      Result<UnregisterResult> removed = registry->Unregister("x");
      return removed.ok() && removed->removed;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
  stop = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(registry->Snapshot().routes.size(), 1u);
  // The rounds run from 0 to 49, so the last replacement carries v49, and x has left no route
  // behind.
  EXPECT_EQ(registry->Snapshot().routes[0].label, "v49");
  PLUVO_EXPECT_OK(registry->Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
