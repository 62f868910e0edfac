// Races between starting, closing and registering from several threads. Run under
// ThreadSanitizer as well as normally.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/kernel/errors.h"
#include "packages/kernel/host.h"
#include "packages/kernel/scope.h"
#include "packages/kernel/service_export.h"

namespace pluvo::kernel {
namespace {

using std::chrono::microseconds;

// An empty payload: the tests ask whether a service is bound, so its value has nothing to say.
struct Marker {};

// Counts how often each registered cleanup ran; every one must run exactly once.
struct CleanupLedger {
  // The tests raise this themselves once AddEffect has accepted a cleanup; a refused registration
  // must leave it alone, or it could never equal ran.
  std::atomic<int> registered{0};
  std::atomic<int> ran{0};
  // Needed beside ran, because a doubled cleanup can hide a lost one: with two registered, one run
  // twice and the other never, ran is 2 as expected and only this counter, at 1, shows the error.
  std::atomic<int> ran_twice{0};

  // Each call makes a flag of its own, held by shared_ptr so that all copies of the returned
  // function see the same one. The function keeps a plain pointer to the ledger, which must
  // therefore outlive the last close.
  Cleanup Make() {
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [this, once](const Context&) {
      if (once->exchange(true)) ++ran_twice;
      ++ran;
      return Error();
    };
  }
};

TEST(KernelConcurrencyTest, StartAndCloseRaceFromTwoThreads) {
  constexpr int kRounds = 40;
  constexpr int kModules = 6;
  for (int round = 0; round < kRounds; ++round) {
    Result<Host> made = NewHost(Context::Background(), "race");
    PLUVO_ASSERT_OK(made);
    Host host = *made;
    CleanupLedger ledger;
    for (int i = 0; i < kModules; ++i) {
      std::string id = "m" + std::to_string(i);
      std::vector<ServiceID> required;
      // Makes a chain: m0 requires nothing and m3 requires "pluvo.m2", so the modules have just
      // one valid start order.
      if (i > 0) required.push_back("pluvo.m" + std::to_string(i - 1));
      PLUVO_ASSERT_OK(host.Register(
          {.id = id,
           .required = required,
           .provides = {"pluvo." + id},
           .start = [&ledger, id](const Context& ctx, const ModuleContext& mc) -> Error {
             // Give up once the start context ends, as real modules do.
             if (Error err = SleepFor(ctx, microseconds(200))) return err;
             Result<Lease> lease = mc.Scope().AddEffect(id + "-resource", ledger.Make());
             if (!lease.ok()) return lease.error();
             // Counted before the export, since the lease is already held by the scope and its
             // cleanup will run even if Export then fails.
             ++ledger.registered;
             return Export(mc, NewServiceKey<Marker>("pluvo." + id), Marker{}).error();
           }}));
    }

    auto [start_ctx, cancel_start] = WithCancel(Context::Background());
    Error start_err, close_err;
    std::atomic<bool> watching{true};
    std::jthread watcher([&] {
      while (watching) {
        (void)host.State();
        (void)host.Snapshot();
      }
    });
    std::jthread starter([&, ctx = start_ctx] { start_err = host.Start(ctx); });
    std::jthread closer([&, cancel = cancel_start] {
      // The delay runs from 0 to 1800 microseconds, while six starts of at least 200 each need
      // 1200 or more. Round 0 closes at about the time the start begins; round 3, after 600, tends
      // to land among the modules.
      std::this_thread::sleep_for(microseconds(200 * (round % 10)));
      cancel();  // a closer that cannot wait for the start cancels it first
      close_err = host.Close(Context::Background());
    });
    starter.join();
    closer.join();
    // Cleared only after both operations have ended, so State and Snapshot are read against every
    // phase of them. Without it the watcher's join would never return.
    watching = false;
    watcher.join();

    EXPECT_EQ(host.State(), HostState::kStopped) << "round " << round;
    PLUVO_EXPECT_OK(close_err);
    // The start either ran first (finished, or gave up on its cancelled context) or came
    // after the close and found the host stopped.
    if (start_err) {
      // Host::Start does not test its own context, so the cancellation shows up through SleepFor
      // inside a module and comes back wrapped.
      EXPECT_TRUE(Is(start_err, ErrCanceled()) || Is(start_err, ErrInvalidLifecycleState()))
          << start_err.Message();
    }
    EXPECT_EQ(ledger.ran.load(), ledger.registered.load()) << "round " << round;
    EXPECT_EQ(ledger.ran_twice.load(), 0);
    EXPECT_TRUE(host.Snapshot().services.empty());
    EXPECT_TRUE(Is(host.Start(Context::Background()), ErrInvalidLifecycleState()));
  }
}

TEST(KernelConcurrencyTest, RegistrationsRacingACloseAreEitherRunOrRefused) {
  constexpr int kRounds = 30;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    Result<Scope> root = NewScope(Context::Background(), "root");
    PLUVO_ASSERT_OK(root);
    CleanupLedger ledger;
    std::atomic<bool> bad_error{false};
    std::atomic<bool> go{false};
    // One slot per closing thread, so the writes need no lock; they are read after the threads
    // have been joined.
    std::vector<Error> results(3);
    {
      // Leaving this block destroys the jthreads, which joins them, so every check below sees
      // final counts.
      std::vector<std::jthread> threads;
      for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
          while (!go) std::this_thread::yield();
          for (int i = 0; i < 50; ++i) {
            Result<Lease> lease = root->AddEffect("e", ledger.Make());
            if (lease.ok()) {
              ++ledger.registered;
            } else if (!Is(lease.error(), ErrScopeClosed())) {
              bad_error = true;
            }
            Result<Scope> child = root->Child("c");
            if (child.ok()) {
              Result<Lease> inner = child->AddEffect("inner", ledger.Make());
              if (inner.ok()) {
                ++ledger.registered;
              } else if (!Is(inner.error(), ErrScopeClosed())) {
                bad_error = true;
              }
              // Some children close themselves while the parent may be closing too.
              if (i % 3 == 0) (void)child->Close(Context::Background());
            } else if (!Is(child.error(), ErrScopeClosed())) {
              bad_error = true;
            }
          }
        });
      }
      for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&, c] {
          while (!go) std::this_thread::yield();
          std::this_thread::sleep_for(microseconds(50 * (round % 5)));
          results[c] = root->Close(Context::Background());
        });
      }
      // Set once all seven threads exist, so that they contend from the start. It must come before
      // the block ends, as the joins would otherwise wait on threads that spin forever.
      go = true;
    }
    EXPECT_FALSE(bad_error);
    EXPECT_EQ(root->State(), ScopeState::kClosed);
    // Holds only after the joins: a cleanup may run before the writer that registered it has
    // raised the counter.
    EXPECT_EQ(ledger.ran.load(), ledger.registered.load()) << "round " << round;
    EXPECT_EQ(ledger.ran_twice.load(), 0);
    // Whichever closer came first, all three must get the very same error value.
    EXPECT_TRUE(results[1].SameAs(results[0]));
    EXPECT_TRUE(results[2].SameAs(results[0]));
  }
}

TEST(KernelConcurrencyTest, LeaseAndScopeCloseRaceRunTheCleanupOnce) {
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    Result<Scope> root = NewScope(Context::Background(), "root");
    PLUVO_ASSERT_OK(root);
    CleanupLedger ledger;
    Result<Lease> lease = root->AddEffect("shared", ledger.Make());
    PLUVO_ASSERT_OK(lease);
    Error from_lease, from_scope;
    {
      std::jthread a([&] { from_lease = lease->Close(Context::Background()); });
      std::jthread b([&] { from_scope = root->Close(Context::Background()); });
    }
    // Either close may win. The loser must neither run the cleanup again nor report an error for
    // having come second.
    EXPECT_EQ(ledger.ran.load(), 1);
    PLUVO_EXPECT_OK(from_lease);
    PLUVO_EXPECT_OK(from_scope);
  }
}

}  // namespace
}  // namespace pluvo::kernel
