/*
 * Checks Scope and Lease on live scope trees: close order, joined errors, refusals, context
 * cancellation and what concurrent closers get. The Must helpers build a tree one handle at a
 * time, and most cleanups write to a ScopeTrace or a captured local that the test reads after
 * Close returns. Those locals are captured by reference, so no cleanup may run after its test has
 * returned. The tests with a second closer use a Gate to hold the first close inside a cleanup.
 */
#include "packages/kernel/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/kernel/errors.h"

namespace pluvo::kernel {
namespace {

using std::chrono::milliseconds;

// Records the order in which cleanups run, from any thread.
class ScopeTrace {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    // Copies under the lock, so the result stays stable even if another thread adds an entry
    // afterwards.
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// The name must not be blank: NewScope refuses that, and the dereference below relies on success.
Scope MustScope(std::string_view name) {
  Result<Scope> scope = NewScope(Context::Background(), name);
  PLUVO_EXPECT_OK(scope);
  return *scope;
}

Scope MustChild(const Scope& parent, std::string_view name) {
  Result<Scope> child = parent.Child(name);
  PLUVO_EXPECT_OK(child);
  return *child;
}

// Callers may drop the returned Lease. It is only a handle, and the scope's own list keeps the
// cleanup registered.
Lease MustEffect(const Scope& scope, std::string_view label, Cleanup cleanup) {
  Result<Lease> lease = scope.AddEffect(label, std::move(cleanup));
  PLUVO_EXPECT_OK(lease);
  return *lease;
}

// The cleanup owns entry and result but refers to trace, which must outlive the close. It adds the
// entry before returning result, so a failing cleanup shows up in the trace as well.
Cleanup Record(ScopeTrace& trace, std::string entry, Error result = Error()) {
  return [&trace, entry = std::move(entry), result](const Context&) {
    trace.Add(entry);
    return result;
  };
}

TEST(ScopeTest, ClosesChildrenNewestFirstThenLeasesNewestFirst) {
  Scope root = MustScope("root");
  ScopeTrace trace;
  std::atomic<bool> cancelled_before_c{false};
  for (const char* name : {"a", "b", "c"}) {
    Scope child = MustChild(root, name);
    MustEffect(child, name, [&trace, &cancelled_before_c, root, child, name](const Context&) {
      // "c" is the newest child, so its cleanup is the first of all to run. If both contexts are
      // done here, cancellation came before every cleanup in the tree.
      if (std::string(name) == "c") {
        cancelled_before_c = root.Context().Done() && child.Context().Done();
      }
      trace.Add(name);
      return Error();
    });
  }
  MustEffect(root, "x", Record(trace, "x"));
  MustEffect(root, "y", Record(trace, "y"));

  PLUVO_EXPECT_OK(root.Close(Context::Background()));
  // The children were created a, b, c and close in reverse; only then do the root's own leases
  // run, y before x, although x and y were registered after every child.
  EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"c", "b", "a", "y", "x"}));
  EXPECT_TRUE(cancelled_before_c);
  EXPECT_EQ(root.State(), ScopeState::kClosed);
}

TEST(ScopeTest, JoinsEveryFailureInCollectionOrderAndNeverStopsEarly) {
  const Error fail_a = Sentinel("fail-a");
  const Error fail_x = Sentinel("fail-x");
  const Error fail_y = Sentinel("fail-y");
  Scope root = MustScope("root");
  ScopeTrace trace;
  Scope a = MustChild(root, "a");
  MustEffect(a, "ca", Record(trace, "ca", fail_a));
  MustChild(root, "b");
  MustEffect(root, "x", Record(trace, "x", fail_x));
  MustEffect(root, "ok", Record(trace, "ok"));
  MustEffect(root, "y", Record(trace, "y", fail_y));

  Error err = root.Close(Context::Background());
  // Three of the four cleanups fail and give one line each, in the order they ran. The child's
  // failure is wrapped twice, first with its effect label and then with the child's name. Child
  // "b" and the effect "ok" succeed and add no line.
  EXPECT_EQ(err.Message(),
            "closing child scope \"a\": closing effect \"ca\": fail-a\n"
            "closing effect \"y\": fail-y\n"
            "closing effect \"x\": fail-x");
  EXPECT_TRUE(Is(err, fail_a));
  EXPECT_TRUE(Is(err, fail_x));
  EXPECT_TRUE(Is(err, fail_y));
  EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"ca", "y", "ok", "x"}));

  // A failed close is still finished, and later callers get the very same error.
  EXPECT_EQ(root.State(), ScopeState::kClosed);
  EXPECT_TRUE(root.Close(Context::Background()).SameAs(err));
  // Still the four entries of the first close: asking again runs no cleanup.
  EXPECT_EQ(trace.Entries().size(), 4u);
}

TEST(ScopeTest, SingleFailureIsReturnedUnchangedAndSuccessRepeats) {
  const Error only = Sentinel("only");
  Scope root = MustScope("root");
  MustEffect(root, "one", [only](const Context&) { return only; });
  Error err = root.Close(Context::Background());
  // One failure gives no list, just the labelled error, and the label wrap keeps the sentinel
  // reachable through Is.
  EXPECT_EQ(err.Message(), "closing effect \"one\": only");
  EXPECT_TRUE(Is(err, only));

  Scope clean = MustScope("clean");
  PLUVO_EXPECT_OK(clean.Close(Context::Background()));
  PLUVO_EXPECT_OK(clean.Close(Context::Background()));
}

TEST(ScopeTest, LeaseClosedEarlyIsDetachedAndNotRunAgain) {
  const Error failure = Sentinel("lease failed");
  Scope root = MustScope("root");
  ScopeTrace trace;
  Lease lease = MustEffect(root, "early", Record(trace, "early", failure));
  MustEffect(root, "late", Record(trace, "late"));

  Error first = lease.Close(Context::Background());
  // The lease's own result already carries the label prefix, as it would in a scope's report.
  EXPECT_EQ(first.Message(), "closing effect \"early\": lease failed");
  EXPECT_TRUE(lease.Close(Context::Background()).SameAs(first));

  // The scope neither runs it again nor reports its error.
  PLUVO_EXPECT_OK(root.Close(Context::Background()));
  EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"early", "late"}));
}

TEST(ScopeTest, ChildClosedByItselfLeavesItsParent) {
  Scope root = MustScope("root");
  ScopeTrace trace;
  Scope child = MustChild(root, "child");
  // The cleanup fails on purpose: if root still held the child, its close could not come back OK.
  MustEffect(child, "c", Record(trace, "c", Sentinel("child failed")));
  EXPECT_FALSE(child.Close(Context::Background()).ok());
  // The parent no longer holds the child: it neither closes it again nor reports it.
  PLUVO_EXPECT_OK(root.Close(Context::Background()));
  EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"c"}));
}

TEST(ScopeTest, CleanupThrowIsCaughtAndTheLeaseStillCloses) {
  Scope root = MustScope("root");
  std::atomic<int> runs{0};
  Lease lease = MustEffect(root, "boom", [&runs](const Context&) -> Error {
    ++runs;
    throw std::runtime_error("disk on fire");
  });
  // A std::string is not a std::exception and has no what(), yet its text must reach the message
  // just as the runtime_error's does.
  MustEffect(root, "string", [](const Context&) -> Error { throw std::string("plain text"); });

  Error err = root.Close(Context::Background());
  EXPECT_EQ(err.Message(),
            "closing effect \"string\": cleanup panic: plain text\n"
            "closing effect \"boom\": cleanup panic: disk on fire");
  // A throw counts as the lease's single run. Closing it again returns the stored error, which is
  // why runs stays at 1.
  EXPECT_EQ(lease.Close(Context::Background()).Message(),
            "closing effect \"boom\": cleanup panic: disk on fire");
  EXPECT_EQ(runs, 1);
}

TEST(ScopeTest, ClosingScopeRefusesNewChildrenAndEffects) {
  Scope root = MustScope("workspace");
  PLUVO_ASSERT_OK(root.Close(Context::Background()));

  bool ran = false;
  Result<Lease> lease = root.AddEffect("late", [&ran](const Context&) {
    ran = true;
    return Error();
  });
  ASSERT_FALSE(lease.ok());
  EXPECT_TRUE(Is(lease.error(), ErrScopeClosed()));
  // The message names the scope that refused, not the label of the rejected effect.
  EXPECT_EQ(lease.error().Message(), "scope is closed: workspace");
  EXPECT_FALSE(ran);

  Result<Scope> child = root.Child("late");
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().Message(), "scope is closed: workspace");

  // While closing too: a cleanup that tries to register on its own scope is refused.
  Scope other = MustScope("other");
  Error during;
  MustEffect(other, "probe", [&during, other](const Context&) {
    during = other.AddEffect("more", [](const Context&) { return Error(); }).error();
    return Error();
  });
  PLUVO_ASSERT_OK(other.Close(Context::Background()));
  EXPECT_TRUE(Is(during, ErrScopeClosed()));
}

TEST(ScopeTest, ContextCallbacksMayCallBackIntoTheClosingScope) {
  Scope root = MustScope("root");
  Error from_callback;
  // Close cancels the context, which runs this callback, which calls Child on the same scope.
  // Cancelling while holding a lock that Child needs would deadlock here. The refusal checked
  // below also shows that the scope stops accepting children before its context is cancelled.
  CancelRegistration registration = root.Context().AfterCancel(
      [&from_callback, root] { from_callback = root.Child("late").error(); });
  PLUVO_ASSERT_OK(root.Close(Context::Background()));
  EXPECT_TRUE(Is(from_callback, ErrScopeClosed()));
}

TEST(ScopeTest, LabelsAreTrimmedAndBlankOnesAnonymous) {
  Scope root = MustScope("  root\t");
  EXPECT_EQ(root.Name(), "root");
  // A blank effect label is replaced, whereas a blank scope name is an error, as
  // RefusesInvalidArguments checks.
  EXPECT_EQ(MustEffect(root, "  ", [](const Context&) { return Error(); }).Label(), "anonymous");
  EXPECT_EQ(MustEffect(root, " db ", [](const Context&) { return Error(); }).Label(), "db");
  EXPECT_EQ(MustChild(root, " child ").Name(), "child");
}

TEST(ScopeTest, RefusesInvalidArguments) {
  Scope none;
  Scope root = MustScope("root");
  struct Case {
    const char* name;
    Error err;
    std::string message;
  };
  // The calls run while the array is being built, so none and root have to exist before it. Exact
  // messages are compared because every case shares one sentinel, and only the text tells a
  // missing parent from a missing scope or cleanup.
  const Case cases[] = {
      {"blank root name", NewScope(Context::Background(), " \n").error(),
       "invalid argument: scope name is empty"},
      {"child of no scope", none.Child("c").error(), "invalid argument: parent scope is nil"},
      {"blank child name", root.Child("\t").error(), "invalid argument: child scope name is empty"},
      {"effect on no scope", none.AddEffect("x", [](const Context&) { return Error(); }).error(),
       "invalid argument: scope is nil"},
      {"effect without cleanup", root.AddEffect("x", nullptr).error(),
       "invalid argument: cleanup is nil"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Is(c.err, ErrInvalidArgument())) << c.name;
    EXPECT_EQ(c.err.Message(), c.message) << c.name;
  }
}

TEST(ScopeTest, NoScopeAndNoLeaseBehaveAsClosed) {
  Scope none;
  EXPECT_EQ(none.State(), ScopeState::kClosed);
  EXPECT_EQ(none.Name(), "");
  EXPECT_FALSE(none.Context().Done());
  // The state reads as closed, but the context was never cancelled: the wait runs out after 5 ms
  // and reports false.
  EXPECT_FALSE(none.Context().WaitFor(milliseconds(5)));
  PLUVO_EXPECT_OK(none.Close(Context::Background()));
  Lease lease;
  EXPECT_EQ(lease.Label(), "");
  PLUVO_EXPECT_OK(lease.Close(Context::Background()));
  EXPECT_EQ(ScopeStateText(ScopeState::kOpen), "open");
  EXPECT_EQ(ScopeStateText(ScopeState::kClosing), "closing");
  EXPECT_EQ(ScopeStateText(ScopeState::kClosed), "closed");
}

TEST(ScopeTest, ContextsFollowTheTree) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  Result<Scope> root = NewScope(parent, "root");
  PLUVO_ASSERT_OK(root);
  Scope a = MustChild(*root, "a");
  Scope b = MustChild(*root, "b");
  Scope a1 = MustChild(a, "a1");

  // Closing one branch ends only that branch's contexts.
  PLUVO_ASSERT_OK(a.Close(Context::Background()));
  EXPECT_TRUE(a.Context().Done());
  EXPECT_TRUE(a1.Context().Done());
  EXPECT_FALSE(b.Context().Done());
  EXPECT_FALSE(root->Context().Done());
  // a1 was really closed through its parent, not merely cancelled along with it.
  EXPECT_EQ(a1.State(), ScopeState::kClosed);

  // The parent context given to NewScope ends every scope's context.
  cancel_parent();
  EXPECT_TRUE(root->Context().Done());
  EXPECT_TRUE(b.Context().Done());
  EXPECT_TRUE(Is(b.Context().Err(), ErrCanceled()));
  EXPECT_EQ(b.State(), ScopeState::kOpen);  // cancelled, but nothing closed it yet
}

TEST(ScopeTest, CleanupsGetTheClosersContext) {
  static const ContextKey<std::string> kCaller;
  Scope root = MustScope("root");
  Scope child = MustChild(root, "child");
  std::string seen_by_child, seen_by_root;
  MustEffect(child, "c", [&seen_by_child](const Context& ctx) {
    seen_by_child = *ctx.Value(kCaller);
    return Error();
  });
  MustEffect(root, "r", [&seen_by_root](const Context& ctx) {
    seen_by_root = *ctx.Value(kCaller);
    return Error();
  });
  // The value exists only on the context passed here. Each cleanup finding it shows that the
  // closer's context is handed down to children too, instead of a scope's own context, which is
  // already cancelled by then.
  PLUVO_ASSERT_OK(root.Close(WithValue(Context::Background(), kCaller, std::string("closer"))));
  EXPECT_EQ(seen_by_child, "closer");
  EXPECT_EQ(seen_by_root, "closer");
}

// A cleanup that blocks until released, so a second closer can arrive meanwhile.
struct Gate {
  // Atomic because two threads share them: the closing thread sets entered and polls release,
  // while the test thread does the opposite.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  // The cleanup holds a pointer to this Gate, so the Gate must outlive the close that runs it.
  Cleanup Blocking() {
    return [this](const Context&) {
      entered = true;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
      return Error();
    };
  }
  void AwaitEntered() const {
    while (!entered) std::this_thread::sleep_for(milliseconds(1));
  }
};

TEST(ScopeTest, WaitingCloserLeavesWhenItsContextEnds) {
  Scope root = MustScope("root");
  Gate gate;
  MustEffect(root, "slow", gate.Blocking());
  Error first;
  // Declared after first and gate, so the thread is joined before either is destroyed.
  std::jthread closer([&] { first = root.Close(Context::Background()); });
  // Without this wait, a call below could become the first closer and run the blocking cleanup on
  // the test thread, which would then never reach the release.
  gate.AwaitEntered();
  EXPECT_EQ(root.State(), ScopeState::kClosing);

  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // An ended context releases only this waiter; the first close goes on, as its OK result shows
  // later.
  Error second = root.Close(cancelled);
  EXPECT_TRUE(Is(second, ErrCanceled()));

  auto [short_ctx, stop] = WithTimeout(Context::Background(), milliseconds(20));
  EXPECT_TRUE(Is(root.Close(short_ctx), ErrDeadlineExceeded()));

  gate.release = true;
  // first is a plain variable written by the other thread, so it may be read only after the join.
  closer.join();
  PLUVO_EXPECT_OK(first);
  // The same cancelled context gave ErrCanceled above. Once the close has finished, the stored
  // result takes precedence over the caller's context.
  PLUVO_EXPECT_OK(root.Close(cancelled));  // closed now: the stored result
}

TEST(ScopeTest, WaitingCloserGetsTheFirstClosersResult) {
  Scope root = MustScope("root");
  Gate gate;
  const Error failure = Sentinel("late failure");
  // Registered before "slow", so it runs after it: the failure does not exist until the gate is
  // released, and a waiter cannot pick it up early.
  MustEffect(root, "fails", [failure](const Context&) { return failure; });
  MustEffect(root, "slow", gate.Blocking());
  Error first, second;
  std::jthread closer([&] { first = root.Close(Context::Background()); });
  gate.AwaitEntered();
  std::jthread waiter([&] { second = root.Close(Context::Background()); });
  // Gives the waiter time to arrive while the close is held. The checks hold even if it comes
  // late, since it then gets the stored result.
  std::this_thread::sleep_for(milliseconds(10));
  gate.release = true;
  closer.join();
  waiter.join();
  EXPECT_TRUE(Is(first, failure));
  EXPECT_TRUE(second.SameAs(first));
}

TEST(ScopeTest, WaitingLeaseCloserLeavesWhenItsContextEnds) {
  Scope root = MustScope("root");
  Gate gate;
  Lease lease = MustEffect(root, "slow", gate.Blocking());
  Error first;
  std::jthread closer([&] { first = lease.Close(Context::Background()); });
  gate.AwaitEntered();
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // A lease follows the same rule as a scope: the waiter gets its own context's error while the
  // running cleanup carries on. Root is not closed here, so the wait is on the lease alone.
  EXPECT_TRUE(Is(lease.Close(cancelled), ErrCanceled()));
  gate.release = true;
  closer.join();
  PLUVO_EXPECT_OK(first);
}

}  // namespace
}  // namespace pluvo::kernel
