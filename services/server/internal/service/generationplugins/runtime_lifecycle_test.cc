/*
 * These tests take a Runtime through not started, starting, started and closed, and check the
 * error that calls such as Submit, Cancel and Start give in those states. Closing is final: a
 * later Start is refused, and a repeated Close returns the first result without closing the store
 * again. To test overlapping calls, pairs of one-shot signals hold a start or a catalog refresh at
 * a known point on a second thread while the test thread calls in. The signal order matters: the
 * test waits for the "entered" side before it acts and fires the other side only when its checks
 * are done.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "packages/base/one_shot.h"
#include "packages/generationengine/queue_policy.h"
#include "packages/generationengine/tasks/testing/task_records.h"
#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/generationplugins/runtime_test_support.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::tasks::ErrManagerClosed;
using generationengine::tasks::ErrManagerNotStarted;
using generationengine::tasks::ErrManagerStarting;
using testing::MustRuntime;
using testing::TestPlugin;

// A task store whose recovery waits until the test lets it go.
class GatedRecoveryStore final : public generationengine::tasks::Store,
                                 public generationengine::tasks::RecoveryStore {
 public:
  Error Create(const Context& ctx, const generationengine::tasks::Task& t) override {
    return inner_.Create(ctx, t);
  }
  Result<generationengine::tasks::Task> Get(const Context& ctx, const std::string& id) override {
    return inner_.Get(ctx, id);
  }
  Result<std::vector<generationengine::tasks::Task>> List(const Context& ctx) override {
    return inner_.List(ctx);
  }
  Error Update(const Context& ctx, const generationengine::tasks::Task& t, uint64_t e) override {
    return inner_.Update(ctx, t, e);
  }
  // Firing before waiting tells the test that the start is now inside recovery. The start then
  // stays here until release is fired, so a test that never fires it would hang.
  Result<uint64_t> RecoveryHighWater(const Context& ctx) override {
    entered.Fire();
    release.Wait();
    return inner_.RecoveryHighWater(ctx);
  }
  Result<std::vector<generationengine::tasks::Task>> RecoveryPage(const Context& ctx,
                                                                  uint64_t after,
                                                                  int limit) override {
    return inner_.RecoveryPage(ctx, after, limit);
  }
  // The store fires entered and the test waits on it; release goes the other way.
  OneShot entered;
  OneShot release;

 private:
  generationengine::tasks::testing::MemoryStore inner_;
};

TEST(RuntimeLifecycleTest, StatesGateEveryCall) {
  std::atomic<int> store_closes{0};
  std::optional<Context> host_ctx;
  auto runtime = Runtime::NewDurable(
      std::make_shared<testing::MemoryStore>(),
      [&] {
        ++store_closes;
        return Error();
      },
      std::chrono::milliseconds(10), {TestPlugin("p", {"img"})},
      {.start_host = [&](const Context& runtime_ctx) { host_ctx = runtime_ctx; }});
  PLUVO_ASSERT_OK(runtime);
  Runtime& rt = **runtime;
  Context ctx;
  generationengine::Request request{.kind = "image", .route_id = "img", .prompt = "x"};

  EXPECT_TRUE(rt.Present());
  EXPECT_FALSE(rt.Started());
  // A refused submit leaves no task behind, so the read of e1 further down answers not found.
  EXPECT_TRUE(Is(rt.Submit(ctx, "e1", request).error(), ErrManagerNotStarted()));
  EXPECT_EQ(rt.Submit(ctx, "e1", request).error().Message(), "task manager has not started");
  EXPECT_TRUE(Is(rt.Cancel(ctx, "e1").error(), ErrManagerNotStarted()));
  EXPECT_TRUE(Is(rt.Estimate(ctx, {.route_id = "img"}).error(), ErrManagerNotStarted()));
  // Reads and busy questions work before the start.
  EXPECT_TRUE(Is(rt.Execution(ctx, "e1").error(), generationengine::tasks::ErrTaskNotFound()));
  EXPECT_EQ(testing::BusyAnswer(rt.AnyBusy(ctx)), "idle");
  // Preparing a plug-in update is gated like a submit, although the busy question just above is
  // answered.
  EXPECT_THAT(rt.PreparePluginUpdate(ctx, "p").error().Message(), "task manager has not started");

  EXPECT_FALSE(host_ctx.has_value());  // the host starts with the runtime, not before
  PLUVO_ASSERT_OK(rt.Start(ctx));
  // Starting a started runtime succeeds and changes nothing, unlike a second start while the first
  // is still running.
  PLUVO_EXPECT_OK(rt.Start(ctx));
  EXPECT_TRUE(rt.Started());
  ASSERT_TRUE(host_ctx.has_value());
  EXPECT_FALSE(host_ctx->Done());
  PLUVO_ASSERT_OK(rt.Close(ctx));
  EXPECT_FALSE(rt.Started());
  EXPECT_TRUE(host_ctx->Done());  // the host's work ends with the runtime
  EXPECT_EQ(store_closes.load(), 1);
  EXPECT_TRUE(Is(rt.Start(ctx), ErrManagerClosed()));
  // A closed runtime answers busy along with the error, so a caller that looks only at the flag
  // does not take it for idle.
  auto [busy, err] = rt.AnyBusy(ctx);
  EXPECT_TRUE(busy);
  EXPECT_EQ(err.Message(), "task manager is closing or closed");
  PLUVO_EXPECT_OK(rt.Close(ctx));
  EXPECT_EQ(store_closes.load(), 1);
}

// A runtime that never started still has to run its store closer, and a failing closer still
// leaves it closed.
TEST(RuntimeLifecycleTest, CloseBeforeStartClosesEverything) {
  std::atomic<int> store_closes{0};
  auto runtime = Runtime::NewDurable(std::make_shared<testing::MemoryStore>(),
                                     [&] {
                                       ++store_closes;
                                       return Error("store close failed");
                                     },
                                     std::chrono::nanoseconds(0), {TestPlugin("p", {"img"})});
  PLUVO_ASSERT_OK(runtime);
  EXPECT_EQ((*runtime)->Close(Context()).Message(), "store close failed");
  // The closer's error is remembered: the second close reports it again although the closer ran
  // only once.
  EXPECT_EQ((*runtime)->Close(Context()).Message(), "store close failed");
  EXPECT_EQ(store_closes.load(), 1);
  EXPECT_TRUE(Is((*runtime)->Start(Context()), ErrManagerClosed()));
}

TEST(RuntimeLifecycleTest, CloseDuringRecoveryFailsTheStart) {
  auto store = std::make_shared<GatedRecoveryStore>();
  std::unique_ptr<Runtime> rt = MustRuntime({TestPlugin("p", {"img"})}, store);
  ASSERT_TRUE(rt);
  // The start blocks in the gated store, so it needs its own thread. The async launch policy
  // matters, because a deferred call would not run before get() and the wait below would never
  // end.
  auto start = std::async(std::launch::async, [&] { return rt->Start(Context()); });
  store->entered.Wait();
  // A competing start is refused at once instead of waiting for the first one.
  EXPECT_TRUE(Is(rt->Start(Context()), ErrManagerStarting()));
  EXPECT_TRUE(Is(rt->Submit(Context(), "e", {.route_id = "img"}).error(), ErrManagerStarting()));
  // The close waits for the start, which sees the close and fails.
  auto [short_ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  // The deadline ends only this caller's wait. The runtime is already marked as closing, which is
  // why the held start later fails with ErrManagerClosed.
  EXPECT_TRUE(Is(rt->Close(short_ctx), ErrDeadlineExceeded()));
  cancel();
  // Fired only after the close has begun; earlier, the start could finish and succeed.
  store->release.Fire();
  Error started = start.get();
  EXPECT_TRUE(Is(started, ErrManagerClosed())) << started.Message();
  PLUVO_EXPECT_OK(rt->Close(Context()));
  EXPECT_FALSE(rt->Started());
}

// A plug-in whose per-connection queue limit throws; recovery asks it for a queued task's group.
Plugin ThrowingQueueHookPlugin() {
  Plugin plugin = TestPlugin("p", {"vid"});
  plugin.queue_policy =
      generationengine::QueuePolicy{.scope = std::string(generationengine::kQueueScopeConnection),
                                    .max_concurrent = 1,
                                    .target_limit = [](std::string_view) -> std::pair<int, bool> {
                                      // Throwing instead of returning a limit lets an exception
                                      // leave plug-in code in the middle of recovery.
                                      throw std::runtime_error("limit hook broke");
                                    }};
  return plugin;
}

TEST(RuntimeLifecycleTest, APanicInRecoveryIsIsolatedAndClosesTheRuntime) {
  const struct {
    std::string name;
    // Building the runtime in a function puts a construction failure under the case's trace name.
    std::function<std::unique_ptr<Runtime>()> make;
  } cases[] = {
      {"store throws",
       [] {
         return MustRuntime({TestPlugin("p", {"vid"})},
                            std::make_shared<testing::ThrowingRecoveryStore>());
       }},
      {"plug-in hook throws",
       [] {
         auto store = std::make_shared<testing::MemoryStore>();
         // The queued task is stored before the runtime exists, so recovery finds it and has
         // something to ask the limit hook about.
         store->Put(generationengine::tasks::testing::QueuedTask("queued", 1));
         return MustRuntime({ThrowingQueueHookPlugin()}, store);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Runtime> rt = c.make();
    ASSERT_TRUE(rt);
    Error err = rt->Start(Context());
    // The whole message is compared, so the text of the thrown exception must not show up in it.
    EXPECT_EQ(err.Message(), "generation plugin recovery failed; existing tasks retained");
    EXPECT_TRUE(Is(err, ErrRecoveryFailed()));
    // A failed recovery cannot be retried on the same runtime; starts and submits now see it as
    // closed.
    EXPECT_TRUE(Is(rt->Start(Context()), ErrManagerClosed()));
    EXPECT_TRUE(Is(rt->Submit(Context(), "e", {.route_id = "vid"}).error(), ErrManagerClosed()));
  }
}

TEST(RuntimeLifecycleTest, CloseWaitsForCallsInFlight) {
  std::atomic<int> refreshes{0};
  OneShot entered, finish;
  std::unique_ptr<Runtime> rt = MustRuntime(
      {TestPlugin("p", {"img"})}, std::make_shared<testing::MemoryStore>(), {.refresh_host = [&] {
        // The hook counts itself, reports that it is running, then blocks until the test lets it
        // finish.
        ++refreshes;
        entered.Fire();
        finish.Wait();
      }});
  ASSERT_TRUE(rt);
  rt->RequestCatalogRefresh();  // before the start: nothing runs
  EXPECT_EQ(refreshes.load(), 0);
  PLUVO_ASSERT_OK(rt->Start(Context()));

  // A catalog refresh is a begun call: the close waits for it.
  auto refreshing = std::async(std::launch::async, [&] { rt->RequestCatalogRefresh(); });
  // Without this wait the close could come first and the refresh would not be in flight.
  entered.Wait();
  auto [short_ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  EXPECT_TRUE(Is(rt->Close(short_ctx), ErrDeadlineExceeded()));
  cancel();
  // New calls are refused from the moment a close begins, even though that close timed out and the
  // refresh is still running.
  EXPECT_TRUE(Is(rt->Submit(Context(), "e", {.route_id = "img"}).error(), ErrManagerClosed()));
  finish.Fire();
  refreshing.get();
  PLUVO_EXPECT_OK(rt->Close(Context()));
  // One run in total: the request made before the start was dropped, not saved for later.
  EXPECT_EQ(refreshes.load(), 1);
}

}  // namespace
}  // namespace pluvo::service::generationplugins
