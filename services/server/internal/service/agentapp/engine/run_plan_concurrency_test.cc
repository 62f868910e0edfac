#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"

namespace pluvo::service::agentapp::engine {
namespace {

// Runs register, bind, load and delete their own plans while a reader loads every run and
// a closer clears the registry: each plan that no run bound is released exactly once, by
// whichever of Delete and Clear removed it, and a bound one never.
TEST(RunPlanRegistryConcurrencyTest, EveryUnboundPlanIsReleasedOnce) {
  constexpr int kWriters = 4;
  constexpr int kRunsPerWriter = 200;
  CoordinatorRunPlanRegistry plans;
  std::vector<std::atomic<int>> released(kWriters * kRunsPerWriter);
  std::atomic<bool> writing{true};
  auto run_id = [](int n) { return "run-" + std::to_string(n); };
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kRunsPerWriter; ++i) {
          const int n = w * kRunsPerWriter + i;
          CoordinatorRunPlan plan;
          plan.request.session_id = "s1";
          plan.request.run_id = run_id(n);
          plan.release_files = [&released, n] { released[n].fetch_add(1); };
          PLUVO_ASSERT_OK(plans.Register(plan));
          // Odd runs are taken over by their engine; Clear may have removed one already.
          if (n % 2 == 1) plans.BindRunContext(Context::Background(), run_id(n)).Ignore();
          plans.Load(run_id(n)).error().Ignore();
          plans.Delete(run_id(n));
        }
      });
    }
    threads.emplace_back([&] {
      while (writing.load()) {
        for (int n = 0; n < kWriters * kRunsPerWriter; n += 37)
          plans.Load(run_id(n)).error().Ignore();
      }
    });
    threads.emplace_back([&] {
      while (writing.load()) plans.Clear();
    });
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    writing.store(false);
  }
  for (int n = 0; n < kWriters * kRunsPerWriter; ++n) {
    if (n % 2 == 0) {
      EXPECT_EQ(released[n].load(), 1) << run_id(n);
    } else {
      // Cleared before its engine bound it: released by Clear, else never.
      EXPECT_LE(released[n].load(), 1) << run_id(n);
    }
  }
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine
