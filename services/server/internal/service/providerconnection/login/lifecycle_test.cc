/*
 * Checks closing, the gate and the slot with real threads and short deadlines. Where a wait should
 * fail, a context of 30 or 50 ms ends it; where it should succeed, the background context leaves
 * it unbounded, so a lost wake-up shows as a hang rather than a failed check.
 */
#include "services/server/internal/service/providerconnection/login/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/providerconnection/login/records.h"

namespace pluvo::service::providerconnection::login {
namespace {

using namespace std::chrono_literals;

TEST(SignInLifecycleTest, CloseCancelsEntriesWaitsForThemAndRefusesNewOnes) {
  Lifecycle life;
  Result<Lifecycle::Entry> entry = life.Enter(Context::Background());
  PLUVO_ASSERT_OK(entry);
  EXPECT_TRUE(life.Busy());
  PLUVO_EXPECT_OK(life.Err());

  // Closing waits for the entry, which it has cancelled.
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // The entry is still held, so this wait can only time out; closing has begun all the same, as
  // the next checks show.
  Error early = life.Close(short_ctx);
  EXPECT_TRUE(Is(early, ErrDeadlineExceeded())) << early.Message();
  EXPECT_TRUE(entry->ctx.Done());
  EXPECT_TRUE(Is(life.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(life.Enter(Context::Background()).error(), ErrClosing()));
  EXPECT_EQ(ErrClosing().Message(), "provider connections are closing or closed");

  // A release run twice counts once.
  entry->release();
  // Were this counted, active would drop to -1 and the Busy check could not reveal it, but the
  // release's function is gone after the first call.
  entry->release();
  EXPECT_FALSE(life.Busy());
  PLUVO_EXPECT_OK(life.Close(Context::Background()));
  // Once closing has finished, an ended context no longer matters.
  auto [ended, end] = WithCancel(Context::Background());
  end();
  PLUVO_EXPECT_OK(life.Close(ended));
}

TEST(SignInLifecycleTest, EnterRefusesAnEndedContextAndReleasesItsDerivedOne) {
  Lifecycle life;
  auto [ended, end] = WithCancel(Context::Background());
  end();
  EXPECT_TRUE(Is(life.Enter(ended).error(), ErrCanceled()));
  EXPECT_FALSE(life.Busy());

  Result<Lifecycle::Entry> entry = life.Enter(Context::Background());
  PLUVO_ASSERT_OK(entry);
  entry->release();
  // The caller's context never ends here, so it is the release that ended the derived one.
  EXPECT_TRUE(entry->ctx.Done());
  EXPECT_FALSE(life.Busy());
}

TEST(SignInGateTest, LockGateGivesUpWithItsContextAndGetsTheGateOnceTheLastReaderLeaves) {
  Gate gate;
  // Two reader holds, given back one at a time, show that the writer waits for the last.
  gate.lock_shared();
  gate.lock_shared();
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(Is(LockGate(short_ctx, gate).error(), ErrDeadlineExceeded()));

  std::atomic<bool> locked{false};
  std::atomic<int64_t> locked_at{0};
  std::thread writer([&] {
    Result<std::function<void()>> unlock = LockGate(Context::Background(), gate);
    // Taken before locked is set and before the unlock, so it marks the moment the gate was
    // obtained.
    locked_at = std::chrono::steady_clock::now().time_since_epoch().count();
    locked = unlock.ok();
    if (unlock.ok()) (*unlock)();
  });
  gate.unlock_shared();
  // Time for about three retries of 10 ms, which must all fail.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(locked) << "a reader still holds the gate";
  const auto left = std::chrono::steady_clock::now();
  gate.unlock_shared();
  writer.join();
  EXPECT_TRUE(locked);
  // One retry of 10 ms after the last reader; the bound leaves room for a loaded machine.
  EXPECT_LT(
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(locked_at)) - left,
      500ms);

  // The unlock releases once: a second call does not unlock someone else's hold.
  Result<std::function<void()>> unlock = LockGate(Context::Background(), gate);
  PLUVO_ASSERT_OK(unlock);
  (*unlock)();
  gate.lock_shared();
  (*unlock)();
  // The shared hold taken above is still in place, so the repeated unlock changed nothing.
  EXPECT_FALSE(gate.try_lock());
  gate.unlock_shared();
}

TEST(SignInGateTest, SlotTakesOneHolderAndAWaiterGivesUpWithItsContext) {
  Slot slot;
  PLUVO_ASSERT_OK(slot.Take(Context::Background()));
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // A waiter that gives up leaves the slot with its holder.
  EXPECT_TRUE(Is(slot.Take(short_ctx), ErrDeadlineExceeded()));
  // May reach Take before or after the Give below; it gets the slot either way.
  std::thread waiter([&] { PLUVO_EXPECT_OK(slot.Take(Context::Background())); });
  slot.Give();
  waiter.join();
  // Gives back what the waiter took; a slot is not bound to a thread.
  slot.Give();
}

}  // namespace
}  // namespace pluvo::service::providerconnection::login
