/*
 * Exercises the slot pools with real threads and real time. An Acquire that must block runs in
 * std::async and has to be still unfinished after a short wait; one that must go through has to
 * finish within a longer one. A slot returns only when its Release is called, and dropping a
 * Release gives nothing back, so the order of the release calls drives each scenario. The sizing
 * arithmetic is checked with fixed figures and then on the machine at hand.
 */
#include "services/server/internal/platform/previewwork/previewwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::platform::previewwork {
namespace {

using namespace std::chrono_literals;

// A failed Acquire is recorded and yields a Release that does nothing, so callers can call it
// unconditionally; calling an empty std::function would throw.
Release MustAcquire(const Slots& slots, const Context& ctx) {
  auto r = slots.Acquire(ctx);
  PLUVO_EXPECT_OK(r);
  return r.ok() ? *r : Release([] {});
}

TEST(PreviewworkTest, ForegroundAndBackgroundPoolsAreSeparate) {
  Slots slots = NewSlots(2, 1);
  const Context fg = Context::Background();
  const Context bg = Background(fg);

  Release a = MustAcquire(slots, fg);
  Release b = MustAcquire(slots, fg);
  // Both foreground slots are held, so this call can finish only after one of them is released.
  auto third = std::async(std::launch::async, [&] { return slots.Acquire(fg); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);

  // The background slot is free although the foreground is full.
  auto background = std::async(std::launch::async, [&] { return slots.Acquire(bg); });
  ASSERT_EQ(background.wait_for(2s), std::future_status::ready);
  auto bg_release = background.get();
  PLUVO_ASSERT_OK(bg_release);

  // A second background request waits although nothing else needs the pools.
  a();
  ASSERT_EQ(third.wait_for(2s), std::future_status::ready);
  auto third_release = third.get();
  PLUVO_ASSERT_OK(third_release);
  auto second_bg = std::async(std::launch::async, [&] { return slots.Acquire(bg); });
  EXPECT_EQ(second_bg.wait_for(50ms), std::future_status::timeout);
  (*bg_release)();
  ASSERT_EQ(second_bg.wait_for(2s), std::future_status::ready);
  PLUVO_EXPECT_OK(second_bg.get());
  b();
  (*third_release)();
}

TEST(PreviewworkTest, WaitEndsWithTheContext) {
  Slots slots(1, 1);
  Release held = MustAcquire(slots, Context::Background());

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return slots.Acquire(c); });
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));

  auto [timed, stop] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(Is(slots.Acquire(timed).error(), ErrDeadlineExceeded()));
  stop();

  // Background(ctx) keeps ctx's cancellation.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  // The slot held above is a foreground one; the background pool has to be filled as well for the
  // next call to wait.
  Release bg_held = MustAcquire(slots, Background(Context::Background()));
  auto bg_waiting =
      std::async(std::launch::async, [&, c = Background(parent)] { return slots.Acquire(c); });
  EXPECT_EQ(bg_waiting.wait_for(30ms), std::future_status::timeout);
  cancel_parent();
  EXPECT_TRUE(Is(bg_waiting.get().error(), ErrCanceled()));
  bg_held();

  // An ended context takes no slot even when one is free.
  held();
  // ctx was cancelled above. Acquire looks at the context again after its wait, so the free slot
  // does not let this call through.
  EXPECT_TRUE(Is(slots.Acquire(ctx).error(), ErrCanceled()));
  // The refused call must not have used up the slot: this context never ends, so the wait here
  // would not either.
  Release again = MustAcquire(slots, Context::Background());
  again();
}

TEST(PreviewworkTest, ReleasingTwiceGivesBackOneSlot) {
  Slots slots(1, 1);
  Release r = MustAcquire(slots, Context::Background());
  r();
  r();
  Release first = MustAcquire(slots, Context::Background());
  // Had the second r() counted, the pool would hold two slots and this Acquire would succeed at
  // once instead of running into its deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(Is(slots.Acquire(ctx).error(), ErrDeadlineExceeded()));
  cancel();
  first();
}

TEST(PreviewworkTest, ConcurrentWorkStaysWithinEachPool) {
  Slots slots(2, 1);
  std::atomic<int> fg_running{0}, bg_running{0}, fg_max{0}, bg_max{0};
  auto bump_max = [](std::atomic<int>& max, int v) {
    // A failed exchange reloads m, so the loop ends once the stored maximum is at least v.
    int m = max.load();
    while (v > m && !max.compare_exchange_weak(m, v)) {
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    // Threads 0, 3, 6 and 9 are background: four compete for one slot and the other eight for two.
    const bool background = i % 3 == 0;
    threads.emplace_back([&, background] {
      const Context ctx = background ? Background(Context::Background()) : Context::Background();
      auto& running = background ? bg_running : fg_running;
      auto& max = background ? bg_max : fg_max;
      for (int n = 0; n < 25; ++n) {
        auto release = slots.Acquire(ctx);
        PLUVO_ASSERT_OK(release);
        bump_max(max, running.fetch_add(1) + 1);
        std::this_thread::sleep_for(200us);
        // Counted down before the slot goes back: otherwise the next holder could count itself
        // while this one still counts, and the maximum would exceed the pool size.
        running.fetch_sub(1);
        (*release)();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fg_max.load(), 2);
  EXPECT_EQ(bg_max.load(), 1);
}

TEST(PreviewworkTest, AWaiterThatGivesUpDoesNotStrandAFreedSlot) {
  // The outcome depends on how the threads interleave, so the race is run many times.
  for (int round = 0; round < 200; ++round) {
    Slots slots(1, 1);
    Release held = MustAcquire(slots, Context::Background());
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto quitter = std::async(std::launch::async, [&, c = ctx] { return slots.Acquire(c); });
    auto stayer =
        std::async(std::launch::async, [&] { return slots.Acquire(Context::Background()); });
    std::this_thread::sleep_for(50us);
    // Cancel and free at once: the freed slot must reach the waiter that stays.
    std::thread canceller([c = cancel] { c(); });
    held();
    canceller.join();
    auto q = quitter.get();
    // The slot must go back in that case, or the waiter that stays would never get it.
    if (q.ok()) (*q)();  // it may have won the slot before its context ended
    ASSERT_EQ(stayer.wait_for(5s), std::future_status::ready) << "round " << round;
    auto got = stayer.get();
    PLUVO_ASSERT_OK(got);
    (*got)();
  }
}

TEST(PreviewworkTest, ForegroundSlotsFollowCoresAndMemory) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    const char* name;
    int cores;
    int64_t memory;
    int want;
  };
  // Memory counts in whole GiB: 6.5 GiB gives 6 slots, fewer than 32 cores, while half a GiB gives
  // 0, which is raised to 2.
  const Case cases[] = {
      {"cores bound a large machine", 16, 64 * kGiB, 16},
      {"memory bounds many cores", 32, 6 * kGiB + kGiB / 2, 6},
      {"a small machine keeps two", 1, kGiB / 2, 2},
      {"unknown cores", 0, 64 * kGiB, 2},
      {"unknown memory", 8, 0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForegroundSlotsFor(c.cores, c.memory), c.want) << c.name;
  }
  // This machine's figure lies between the least and its cores.
  const int here = MachineForegroundSlots();
  EXPECT_GE(here, 2);
  // hardware_concurrency may report 1, or 0 when unknown, while the slot count never falls below
  // 2.
  EXPECT_LE(here, std::max(2, static_cast<int>(std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace pluvo::platform::previewwork
