/*
 * Drives the queue scheduler through a Registry and checks its limits, line order, rate spacing,
 * cancelling and closing. The helpers build one plug-in "p"; a test resolves a route of it to a
 * QueueSpec, enqueues tickets on that spec, then waits on them, releases them and reads the counts
 * back from Queues(). Grants are settled inside Enqueue, Release and the refresh of the limits, so
 * positions and counts are often checked right after the call, and threads are used where a Wait
 * has to block or compete. Background contexts never end, so a grant or wake-up that gets lost
 * shows up as a hanging test, not as a failed expectation.
 */
#include "packages/generationengine/runtime/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/runtime/test_plugins.h"

namespace pluvo::generationengine::runtime {
namespace {

using std::chrono::milliseconds;
using testing::TestPlugin;
using testing::TestRoute;
using testsupport::Eventually;

// One image route "img" (queued) and one text route "txt" (not queued), plug-in wide limit.
Plugin LimitedPlugin(int limit) {
  Plugin plugin =
      TestPlugin("p", std::vector<ModelRoute>{TestRoute("img", "image"), TestRoute("txt", "text")});
  // Only image calls count against the limit, so "txt" resolves to a spec that bypasses the slots.
  // A limit of 0 means unlimited.
  plugin.concurrency_kinds = {"image"};
  plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = limit};
  return plugin;
}

// Yields null on failure, since gtest's ASSERT macros can't be used in a function that returns a
// value; callers therefore assert the pointer before they use it.
std::unique_ptr<Registry> MustBuildRegistry(const std::vector<Plugin>& plugins) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry(plugins);
  EXPECT_TRUE(registry.ok()) << registry.error().Message();
  return registry.ok() ? std::move(registry).value() : nullptr;
}

TaskRef RouteRef(const std::string& route) {
  TaskRef ref;
  ref.plugin_id = "p";
  ref.route_id = route;
  return ref;
}

// Also checks that exactly one group exists. With none it hands back an empty status, so the
// caller's expectations still run instead of indexing an empty vector.
QueueStatus OnlyQueue(const Registry& registry) {
  std::vector<QueueStatus> queues = registry.Queues();
  EXPECT_EQ(queues.size(), 1u);
  return queues.empty() ? QueueStatus{} : queues[0];
}

TEST(SchedulerTest, LimitTwoGrantsTwoAndQueuesTheThird) {
  auto registry = MustBuildRegistry({LimitedPlugin(2)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  QueueTicket first = registry->Enqueue(spec, false);
  QueueTicket second = registry->Enqueue(spec, false);
  QueueTicket third = registry->Enqueue(spec, false);
  PLUVO_ASSERT_OK(first.Wait(Context::Background()));
  PLUVO_ASSERT_OK(second.Wait(Context::Background()));
  // The place counts from the head of the line and leaves out slot holders: the third ticket is 1,
  // not 3.
  EXPECT_EQ(third.Position(), 1);
  EXPECT_EQ(first.Position(), 0);
  QueueStatus status = OnlyQueue(*registry);
  EXPECT_EQ(status.label, "Provider");
  EXPECT_EQ(status.limit, 2);
  EXPECT_EQ(status.active, 2);
  EXPECT_EQ(status.waiting, 1);
  EXPECT_FALSE(status.rate_limited);

  first.Release();
  first.Release();  // a second release gives nothing back twice
  PLUVO_ASSERT_OK(third.Wait(Context::Background()));
  // Two held, minus the first, plus the third makes 2 again. Had the repeated release counted, the
  // number would be 1.
  EXPECT_EQ(OnlyQueue(*registry).active, 2);
  third.Release();
  second.Release();
  EXPECT_EQ(OnlyQueue(*registry).active, 0);
  EXPECT_EQ(third.Position(), 0);
}

TEST(SchedulerTest, UnlimitedGroupAdmitsEveryTicket) {
  auto registry = MustBuildRegistry({LimitedPlugin(0)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  std::vector<QueueTicket> tickets;
  for (int i = 0; i < 5; ++i) tickets.push_back(registry->Enqueue(spec, false));
  // These waits run one after another on this thread with nothing released in between, so a single
  // queued ticket would block here for good.
  for (QueueTicket& ticket : tickets) PLUVO_EXPECT_OK(ticket.Wait(Context::Background()));
  EXPECT_EQ(OnlyQueue(*registry).active, 5);
  EXPECT_EQ(OnlyQueue(*registry).limit, 0);
}

TEST(SchedulerTest, AWaiterThatGivesUpLeavesTheLineInOrder) {
  auto registry = MustBuildRegistry({LimitedPlugin(1)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  QueueTicket holder = registry->Enqueue(spec, false);
  PLUVO_ASSERT_OK(holder.Wait(Context::Background()));
  QueueTicket a = registry->Enqueue(spec, false);
  QueueTicket b = registry->Enqueue(spec, false);
  QueueTicket c = registry->Enqueue(spec, false);
  EXPECT_EQ(c.Position(), 3);

  auto [ctx, cancel] = WithCancel(Context::Background());
  Error waited;
  // The context is copied into the thread. The cancel may come before or during the wait; both
  // must end in the same error and release the ticket.
  std::thread waiter([&, ctx = ctx] { waited = b.Wait(ctx); });
  cancel();
  waiter.join();
  EXPECT_TRUE(Is(waited, ErrCanceled())) << waited.Message();
  EXPECT_EQ(a.Position(), 1);
  EXPECT_EQ(b.Position(), 0);
  // With b gone from the middle, c moves up from 3 to 2 while a keeps its place.
  EXPECT_EQ(c.Position(), 2);
  EXPECT_EQ(OnlyQueue(*registry).waiting, 2);

  holder.Release();
  PLUVO_ASSERT_OK(a.Wait(Context::Background()));
  EXPECT_EQ(c.Position(), 1);
}

// Longer than the part of a line whose waiters look for their grant: the rest sleep and must
// be woken, in line order, also around a waiter that gives up in the middle.
TEST(SchedulerTest, ALongLineIsGrantedInLineOrder) {
  constexpr int kWaiters = 24;
  constexpr int kGivesUp = 10;
  auto registry = MustBuildRegistry({LimitedPlugin(1)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  QueueTicket holder = registry->Enqueue(spec, false);
  PLUVO_ASSERT_OK(holder.Wait(Context::Background()));
  std::vector<QueueTicket> tickets;
  for (int i = 0; i < kWaiters; ++i) tickets.push_back(registry->Enqueue(spec, false));
  auto [give_up, cancel] = WithCancel(Context::Background());

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> started{0};
  Error gave_up;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i, give_up = give_up] {
      // Tells only that the thread runs, not that it already sleeps in Wait; the expected results
      // hold either way.
      ++started;
      Error err = tickets[i].Wait(i == kGivesUp ? give_up : Context::Background());
      if (i == kGivesUp) {
        gave_up = err;
        return;
      }
      if (!err.ok()) {
        ADD_FAILURE() << "waiter " << i << ": " << err.Message();
        return;
      }
      {
        // The index is recorded before the release. With a limit of 1 the next waiter can't be
        // granted until then, so the recorded order is the order of the grants and not of thread
        // wake-ups.
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      tickets[i].Release();
    });
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == kWaiters; }, milliseconds(5000)));
  EXPECT_EQ(tickets[kWaiters - 1].Position(), kWaiters);
  cancel();
  // The cancel takes effect on the waiter's own thread, so its departure has to be awaited. It
  // must be out of line before the holder releases, or the check below that the last place went
  // from 24 to 23 would race with it.
  ASSERT_TRUE(Eventually([&] { return tickets[kGivesUp].Position() == 0; }, milliseconds(5000)));
  EXPECT_EQ(tickets[kWaiters - 1].Position(), kWaiters - 1);
  holder.Release();
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(Is(gave_up, ErrCanceled())) << gave_up.Message();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) {
    if (i != kGivesUp) expected.push_back(i);
  }
  EXPECT_EQ(order, expected);
  QueueStatus status = OnlyQueue(*registry);
  EXPECT_EQ(status.active, 0);
  EXPECT_EQ(status.waiting, 0);
}

// Copies share one ticket: every thread waiting on one is woken by its grant, and when one
// gives up the others learn that the ticket was released.
TEST(SchedulerTest, CopiesOfATicketWaitTogether) {
  auto registry = MustBuildRegistry({LimitedPlugin(1)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  // Both rounds use the same registry and group, so each has to end with no slot held and nobody
  // waiting, which the last two checks of the loop confirm.
  for (bool one_gives_up : {false, true}) {
    SCOPED_TRACE(one_gives_up ? "one gives up" : "both wait");
    QueueTicket holder = registry->Enqueue(spec, false);
    PLUVO_ASSERT_OK(holder.Wait(Context::Background()));
    QueueTicket ticket = registry->Enqueue(spec, false);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> started{0};
    Error first, second;
    std::thread a([&, copy = ticket] {
      ++started;
      first = copy.Wait(Context::Background());
    });
    std::thread b([&, copy = ticket, ctx = ctx] {
      ++started;
      second = copy.Wait(ctx);
    });
    ASSERT_TRUE(Eventually([&] { return started.load() == 2; }, milliseconds(5000)));
    if (one_gives_up) {
      cancel();
    } else {
      holder.Release();
    }
    a.join();
    b.join();
    if (one_gives_up) {
      // This copy's own context never ended: it fails because the other copy's Wait released the
      // ticket they share. The result is the same if this thread reaches Wait only after that
      // release.
      EXPECT_EQ(first.Message(), "context canceled");
      EXPECT_TRUE(Is(second, ErrCanceled())) << second.Message();
      EXPECT_EQ(OnlyQueue(*registry).active, 1);  // the holder's slot only
      holder.Release();
    } else {
      PLUVO_EXPECT_OK(first);
      PLUVO_EXPECT_OK(second);
      // Two threads returned from Wait, yet they share one ticket and so one slot; the single
      // release below brings the count to 0.
      EXPECT_EQ(OnlyQueue(*registry).active, 1);
      ticket.Release();
    }
    EXPECT_EQ(OnlyQueue(*registry).active, 0);
    EXPECT_EQ(OnlyQueue(*registry).waiting, 0);
  }
}

// The scheduler keeps what it read of a plug-in only until the plug-in set changes.
TEST(SchedulerTest, GroupsTakeTheLimitOfAnUpdatedOrReregisteredPlugin) {
  auto registry = MustBuildRegistry({LimitedPlugin(1)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  // Creates the group and leaves it idle. A group stays listed without tickets, which lets the
  // limit be read afterwards.
  registry->Enqueue(spec, false).Release();
  EXPECT_EQ(OnlyQueue(*registry).limit, 1);

  EXPECT_THAT(registry->PreparePluginUpdate("p"), testsupport::IsOkAndHolds(true));
  PLUVO_ASSERT_OK(registry->Register(LimitedPlugin(3)));
  // The spec is still the one resolved when the limit was 1. The group must show 3 all the same,
  // so its limit comes from the plug-in's current record and not from the spec passed in.
  registry->Enqueue(spec, false).Release();
  EXPECT_EQ(OnlyQueue(*registry).limit, 3);

  // Removal succeeds because no ticket of the plug-in is held or waiting, and it takes the idle
  // group along.
  Result<UnregisterResult> removed = registry->Unregister("p");
  PLUVO_ASSERT_OK(removed);
  EXPECT_TRUE(removed->removed);
  EXPECT_TRUE(registry->Queues().empty());
  PLUVO_ASSERT_OK(registry->Register(LimitedPlugin(2)));
  QueueTicket first = registry->Enqueue(spec, false);
  QueueTicket second = registry->Enqueue(spec, false);
  QueueTicket third = registry->Enqueue(spec, false);
  EXPECT_EQ(OnlyQueue(*registry).limit, 2);
  EXPECT_EQ(third.Position(), 1);
}

TEST(SchedulerTest, AdmittedTicketsExceedTheLimit) {
  auto registry = MustBuildRegistry({LimitedPlugin(1)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  // Admitted tickets take a slot without looking at the limit, so two of them make 2 active
  // against a limit of 1.
  QueueTicket held = registry->Enqueue(spec, true);
  QueueTicket restored = registry->Enqueue(spec, true);
  QueueTicket later = registry->Enqueue(spec, false);
  QueueStatus status = OnlyQueue(*registry);
  EXPECT_EQ(status.active, 2);
  EXPECT_EQ(status.limit, 1);
  EXPECT_EQ(later.Position(), 1);
  held.Release();
  // One release brings the slots in use from 2 to 1, which still equals the limit of 1; the waiter
  // gets in only when the count falls to 0.
  EXPECT_EQ(later.Position(), 1);  // used is still at the limit
  restored.Release();
  PLUVO_ASSERT_OK(later.Wait(Context::Background()));
}

TEST(SchedulerTest, BypassingTicketsAreGrantedAndNeverCounted) {
  auto registry = MustBuildRegistry({LimitedPlugin(1)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("txt"));
  ASSERT_TRUE(spec.bypass_concurrency);
  QueueTicket ticket = registry->Enqueue(spec, false);
  PLUVO_EXPECT_OK(ticket.Wait(Context::Background()));
  EXPECT_EQ(ticket.Position(), 0);
  ticket.Release();
  ticket.Release();
  // A bypassing ticket doesn't even create a group, so there is nothing to list.
  EXPECT_TRUE(registry->Queues().empty());
}

TEST(SchedulerTest, RaisedLimitAdmitsWaitingTicketsAtOnce) {
  auto registry = MustBuildRegistry({LimitedPlugin(1)});
  ASSERT_TRUE(registry);
  std::atomic<int> user_limit{0};
  // The resolver runs with the scheduler lock held, so it just reads an atomic and doesn't call
  // back into the registry. Its 0 leaves the plug-in's own limit of 1 in force.
  registry->SetQueueLimitResolver([&](const QueueSpec&) { return user_limit.load(); });
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  QueueTicket first = registry->Enqueue(spec, false);
  QueueTicket second = registry->Enqueue(spec, false);
  EXPECT_EQ(second.Position(), 1);
  user_limit = 2;
  // Storing the new value alone doesn't reach the scheduler; the refresh resolves the limit again
  // and admits the waiter before it returns, as the position of 0 shows.
  registry->RefreshQueueLimits();
  EXPECT_EQ(second.Position(), 0);
  PLUVO_ASSERT_OK(second.Wait(Context::Background()));
  EXPECT_EQ(OnlyQueue(*registry).limit, 2);
}

// One rate-limited route "img", unlimited concurrency.
Plugin RateLimitedPlugin(int64_t per_second, const Kind& queued_kind = "image") {
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{TestRoute("img", "image")});
  // With a queued kind other than the route's "image", calls bypass the slots and meet the rate
  // limit only at the start gate.
  plugin.concurrency_kinds = {queued_kind};
  plugin.route_queue_policies["img"] = {
      .limit_mode = "unlimited", .rate_limit = QueueRateLimit{.value = per_second, .unit = "RPS"}};
  return plugin;
}

TEST(SchedulerTest, RateLimitSpacesAdmissions) {
  auto registry = MustBuildRegistry({RateLimitedPlugin(1)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  ASSERT_EQ(spec.route_id, "img");
  ASSERT_EQ(spec.limit, 0);

  // Taken before the first Enqueue, so the measured times can't come out shorter than the real
  // spacing: at one per second the grants fall no earlier than about 0, 1 and 2 seconds.
  const auto start = Clock::now();
  std::vector<QueueTicket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(registry->Enqueue(spec, false));
  QueueStatus status = OnlyQueue(*registry);
  // Concurrency is unlimited here, so it is the rate alone that holds back the other two.
  EXPECT_EQ(status.active, 1);
  EXPECT_EQ(status.waiting, 2);
  EXPECT_TRUE(status.rate_limited);

  std::vector<Clock::duration> granted(3);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // One thread for each ticket, so that each grant is timed on its own; the threads write
    // separate elements, which are read after the joins.
    waiters.emplace_back([&, i] {
      EXPECT_TRUE(tickets[i].Wait(Context::Background()).ok());
      granted[i] = Clock::now() - start;
    });
  }
  for (std::thread& waiter : waiters) waiter.join();
  // The first was admitted as it came (active above); each later one a second after the one
  // before at the earliest. How soon after that a loaded machine wakes its waiter is no part
  // of what the limit promises, so no upper end is held.
  EXPECT_GE(granted[1], milliseconds(990));
  EXPECT_GE(granted[2], milliseconds(1990));
  // The flag tells that the rate is holding tickets back, not that the route has a rate limit, so
  // it clears once the line is empty.
  EXPECT_FALSE(OnlyQueue(*registry).rate_limited);
}

TEST(SchedulerTest, StartGateSpacesStartsOfBypassingCalls) {
  // Image is not queued here, so calls bypass the slots but still pass the gate.
  auto registry = MustBuildRegistry({RateLimitedPlugin(10, "video")});
  ASSERT_TRUE(registry);
  const ModelRoute route = TestRoute("img", "image");
  ASSERT_TRUE(registry->QueueFor(RouteRef("img")).bypass_concurrency);

  PLUVO_ASSERT_OK(registry->WaitStart(Context::Background(), "p", route));
  const auto after_first = Clock::now();
  PLUVO_ASSERT_OK(registry->WaitStart(Context::Background(), "p", route));
  // Ten per second makes an interval of 100 ms. The gate counts it from inside the first pass,
  // slightly before after_first is read, so the gap seen here can fall a little short of 100.
  EXPECT_GE(Clock::now() - after_first, milliseconds(99));

  // A caller that gives up at the gate gives the token back.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context has already ended, but the token is free, so the gate takes it first and notices
  // the cancel afterwards. If it weren't put back, the next call would wait forever.
  EXPECT_TRUE(Is(registry->WaitStart(ctx, "p", route), ErrCanceled()));
  PLUVO_ASSERT_OK(registry->WaitStart(Context::Background(), "p", route));

  // Routes without a rate limit pass at once.
  PLUVO_ASSERT_OK(registry->WaitStart(Context::Background(), "p", TestRoute("other")));
}

TEST(SchedulerTest, CloseReleasesWaitersAndRefusesNewTickets) {
  auto registry = MustBuildRegistry({LimitedPlugin(1)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  QueueTicket holder = registry->Enqueue(spec, false);
  PLUVO_ASSERT_OK(holder.Wait(Context::Background()));
  QueueTicket waiting = registry->Enqueue(spec, false);
  Error waited;
  std::thread waiter([&] { waited = waiting.Wait(Context::Background()); });
  // Close may run before or after the waiter thread has reached Wait; both must give the same
  // message.
  PLUVO_ASSERT_OK(registry->Close(Context::Background()));
  waiter.join();
  EXPECT_EQ(waited.Message(), "context canceled");

  QueueTicket late = registry->Enqueue(spec, false);
  EXPECT_EQ(late.Wait(Context::Background()).Message(), "context canceled");
  // Bypassing needs no slot, but a closed scheduler refuses such tickets too.
  QueueTicket late_bypass = registry->Enqueue(registry->QueueFor(RouteRef("txt")), false);
  EXPECT_EQ(late_bypass.Wait(Context::Background()).Message(), "context canceled");
  // This route has no rate limit and would otherwise pass at once; after Close the error comes
  // first.
  EXPECT_EQ(registry->WaitStart(Context::Background(), "p", TestRoute("img")).Message(),
            "context canceled");
  EXPECT_EQ(OnlyQueue(*registry).active, 1);  // granted slots stay with their holders
  holder.Release();
}

TEST(SchedulerTest, ManyThreadsNeverExceedTheLimit) {
  auto registry = MustBuildRegistry({LimitedPlugin(4)});
  ASSERT_TRUE(registry);
  const QueueSpec spec = registry->QueueFor(RouteRef("img"));
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> gave_up{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        QueueTicket ticket = registry->Enqueue(spec, false);
        // For thread 0 these are rounds 0, 7, 14 and so on; adding t shifts the pattern so that
        // the threads give up in different rounds.
        if ((i + t) % 7 == 0) {  // some callers give up while they wait
          auto [ctx, cancel] = WithCancel(Context::Background());
          cancel();
          if (!ticket.Wait(ctx).ok()) {
            ++gave_up;
            // No release is needed: a Wait that fails because its context ended has already given
            // the ticket back.
            continue;
          }
        } else if (!ticket.Wait(Context::Background()).ok()) {
          ADD_FAILURE() << "wait failed";
          continue;
        }
        const int now = ++running;
        int seen = most.load();
        // Raises the maximum to now. A failed exchange reloads seen, and the loop ends once
        // another thread has stored a value at least as large.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Has to come before the release. Otherwise the next holder could count itself in while
        // this thread is still counted, and 5 would be seen although only 4 slots were held.
        --running;
        ticket.Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), 4);
  // Makes sure that the cancelling path really ran; without it the zero counts below would prove
  // nothing about tickets that were given up.
  EXPECT_GT(gave_up.load(), 0);
  QueueStatus status = OnlyQueue(*registry);
  EXPECT_EQ(status.active, 0);
  EXPECT_EQ(status.waiting, 0);
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
