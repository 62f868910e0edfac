/*
 * Pins down how contexts end, seen only through the public calls plus one test-only count of
 * pending deadlines. The trees start at Background(), and an end must travel down to descendants,
 * never up to a parent. The later tests race cancels against each other and against the making of
 * children, so they join their threads before checking results.
 */
#include "packages/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToEveryDescendant) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  static const ContextKey<std::string> kKey;
  // The value sits between two cancellable layers: the end must cross it to reach grandchild, and
  // the lookup from detached must cross the timeout layer to find "v".
  Context valued = WithValue(child, kKey, std::string("v"));
  auto [grandchild, cancel_grandchild] = WithTimeout(valued, 1h);
  Context detached = WithoutCancel(grandchild);

  EXPECT_FALSE(grandchild.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value(kKey), nullptr);
  EXPECT_EQ(*detached.Value(kKey), "v");
  // Both contexts have already ended through the parent, so these late cancels must do no harm.
  cancel_child();
  cancel_grandchild();
}

TEST(ContextTest, CancellingAChildLeavesTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The error passed to the cancel function comes back from Cause().
  cancel_child(Error("why"));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Cause().Message(), "why");
  EXPECT_FALSE(parent.Done());
  // A child made from an ended parent starts ended.
  cancel();
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineEndsTheContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.AfterCancel([&] { fired = true; });
  auto start = Clock::now();
  // The wait would last ten minutes: the deadline alone ends it within the bound.
  EXPECT_TRUE(ctx.WaitFor(10min));
  // The bound is a thousand times the 30 ms deadline, which leaves room for a slow machine yet
  // stays far below ten minutes.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  // Callbacks run on the ending thread, which may still be at work when waiters wake.
  PLUVO_EXPECT_EVENTUALLY(fired.load());
  // The child keeps the parent's earlier deadline.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, EndedOrDroppedContextsLeaveNoDeadlineWaiting) {
  // The count is not tied to one context, so the checks compare with this starting value rather
  // than with zero.
  size_t before = internal::PendingDeadlinesForTesting();
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::vector<std::pair<Context, CancelFunc>> kept;
  // A round sets three one-hour deadlines: one cancelled, one dropped, one kept. Of 3000 in all,
  // only the 1000 kept ones may still be pending afterwards.
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    cancel();
    (void)WithTimeout(Context::Background(), 1h);  // dropped at once
    kept.push_back(WithTimeout(parent, 1h));
  }
  EXPECT_EQ(internal::PendingDeadlinesForTesting(), before + kept.size());
  cancel_parent();  // ends the kept ones through their parent
  // kept still holds its contexts here, so the count can only have fallen because the parent ended
  // them, not because they were destroyed.
  EXPECT_EQ(internal::PendingDeadlinesForTesting(), before);
}

TEST(ContextTest, AfterCancelCanBeStoppedAndRunsAtOnceWhenEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  auto reg = ctx.AfterCancel([&] { ++runs; });
  EXPECT_TRUE(reg.Stop());
  cancel();
  EXPECT_EQ(runs, 0);
  // The context has already ended, so the callback must have run before AfterCancel returns: the
  // next check does not wait.
  auto late = ctx.AfterCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

// The token's source is made when first asked for: one taken before the cancel hears of it.
TEST(ContextTest, ATokenTakenBeforeTheCancelIsStoppedByIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::stop_token token = ctx.StopToken();
  EXPECT_FALSE(token.stop_requested());
  bool heard = false;
  std::stop_callback callback(token, [&] { heard = true; });
  cancel();
  EXPECT_TRUE(heard);
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(ctx.StopToken().stop_requested());
}

TEST(ContextTest, StopTokenAndThreads) {
  std::stop_source source;
  auto [ctx, cancel] = WithStopToken(Context::Background(), source.get_token());
  // The thread holds its own Context object. Its function takes no stop token, so the jthread's
  // own stop request could not wake it: join returns only if the source's stop ends ctx.
  std::jthread waiter([ctx = ctx] { ctx.Wait(); });
  source.request_stop();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(Context::Background().Done());
  PLUVO_EXPECT_OK(SleepFor(Context::Background(), 1ms));
  EXPECT_TRUE(Is(SleepFor(ctx, 1h), ErrCanceled()));
}

TEST(ContextTest, ConcurrentCancelIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<Context> children;
    // Only the Context half is kept. The cancel function is dropped at once, and ctx must still
    // reach the child.
    for (int i = 0; i < 8; ++i) children.push_back(WithCancel(ctx).first);
    std::jthread a([cancel = cancel] { cancel(); });
    std::jthread b([cancel = cancel] { cancel(); });
    a.join();
    b.join();
    // Checked after both joins, so neither cancel call is required to wait for the other to
    // finish.
    for (auto& c : children) EXPECT_TRUE(c.Done());
  }
}

TEST(ContextTest, ChildrenMadeWhileTheParentEndsAreSafe) {
  // The parent's end reaches a child while the child is still being linked to it.
  for (int round = 0; round < 500; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::atomic<bool> go = false;
    std::jthread canceller([&go, cancel = cancel] {
      while (!go.load()) std::this_thread::yield();
      cancel();
    });
    std::vector<Context> children;
    go = true;
    // The flag releases the canceller just before this loop, so the end may come before, during or
    // after the linking of a given child. Whichever it is, the child must report ErrCanceled once
    // the canceller is joined.
    for (int i = 0; i < 32; ++i) children.push_back(WithCancel(parent).first);
    canceller.join();
    for (auto& c : children) EXPECT_TRUE(Is(c.Err(), ErrCanceled()));
  }
}

}  // namespace
}  // namespace pluvo
