#include "services/server/internal/service/generationplugins/route_availability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/test_plugins.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::ModelRoute;
using generationengine::runtime::testing::TestRoute;

ModelRoute ProviderRoute(const std::string& id, const std::string& provider = "prov") {
  ModelRoute route = TestRoute(id);
  route.provider = provider;
  return route;
}

std::vector<ModelRoute> Routes(const std::vector<std::string>& ids,
                               const std::string& provider = "prov") {
  std::vector<ModelRoute> routes;
  for (const std::string& id : ids) routes.push_back(ProviderRoute(id, provider));
  return routes;
}

// A cache over a stand-in runtime that counts the calls its jobs begin and release, with a
// check that counts its runs per route.
class AvailabilityCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(runtime_ctx_, close_runtime_) = WithCancel(Context::Background());
    cache_.Bind(
        [this]() -> std::optional<AvailabilityCall> {
          if (!running_.load()) return std::nullopt;
          ++begun_;
          auto [ctx, cancel] = WithCancel(runtime_ctx_);
          return AvailabilityCall{.ctx = ctx, .release = [this, cancel = cancel] {
                                    cancel();
                                    ++released_;
                                  }};
        },
        runtime_ctx_);
  }

  void TearDown() override {
    close_runtime_();
    // Every job gives its runtime call back, exactly once.
    EXPECT_TRUE(testsupport::Eventually([&] { return released_.load() == begun_.load(); }))
        << begun_.load() << " begun, " << released_.load() << " released";
    cache_.JoinJobs();
    EXPECT_EQ(released_.load(), begun_.load());
  }

  CachedRouteAvailability Read(const std::vector<ModelRoute>& routes) {
    return cache_.Read(routes, revision_fn_, check_);
  }

  // Reads until every route has an answer and nothing is pending.
  RouteAvailabilityMap Settled(const std::vector<ModelRoute>& routes) {
    CachedRouteAvailability got;
    EXPECT_TRUE(testsupport::Eventually([&] {
      got = Read(routes);
      return !got.pending && got.routes.size() == routes.size();
    }));
    return got.routes;
  }

  int Runs(const std::string& route_id) {
    std::lock_guard lock(mu_);
    return runs_[route_id];
  }

  testsupport::ManualClock clock_;
  AvailabilityCache cache_{clock_};
  Context runtime_ctx_;
  CancelFunc close_runtime_;
  std::atomic<bool> running_{true};
  std::atomic<int> begun_{0};
  std::atomic<int> released_{0};
  std::atomic<uint64_t> revision_{1};
  CredentialRevisionFunc revision_fn_ = [this] { return revision_.load(); };
  std::mutex mu_;
  std::map<std::string, int> runs_;
  AvailabilityCheckFunc check_ = [this](const Context&, const ModelRoute& route) -> Error {
    {
      std::lock_guard lock(mu_);
      ++runs_[route.id];
    }
    if (route.id == "bad") return Error("generation provider API key is required");
    return Error();
  };
};

TEST_F(AvailabilityCacheTest, FirstReadPendsThenTheCacheAnswersFor30Seconds) {
  const std::vector<ModelRoute> routes = Routes({"a", "bad", "c"});
  CachedRouteAvailability first = Read(routes);
  EXPECT_TRUE(first.routes.empty());
  EXPECT_TRUE(first.pending);

  RouteAvailabilityMap settled = Settled(routes);
  EXPECT_EQ(settled,
            (RouteAvailabilityMap{
                {"a", {.configured = true, .reason = ""}},
                {"bad", {.configured = false, .reason = "generation provider API key is required"}},
                {"c", {.configured = true, .reason = ""}}}));
  EXPECT_EQ(begun_.load(), 1);

  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(Read(routes).routes, settled);
  EXPECT_EQ(begun_.load(), 1);
  EXPECT_EQ(Runs("a"), 1);

  // Once the quiet period is over the answer stays while the entry is checked again.
  clock_.Advance(std::chrono::seconds(1));
  CachedRouteAvailability due = Read(routes);
  EXPECT_EQ(due.routes, settled);
  EXPECT_EQ(begun_.load(), 2);
  PLUVO_EXPECT_EVENTUALLY(Runs("a") == 2 && Runs("bad") == 2 && Runs("c") == 2);
}

TEST_F(AvailabilityCacheTest, NoJobWhileTheRuntimeIsNotRunningOrWithoutCheck) {
  running_ = false;
  CachedRouteAvailability got = Read(Routes({"a"}));
  EXPECT_TRUE(got.routes.empty());
  EXPECT_FALSE(got.pending);
  EXPECT_EQ(begun_.load(), 0);

  running_ = true;
  got = cache_.Read(Routes({"a"}), revision_fn_, nullptr);
  EXPECT_TRUE(got.routes.empty());
  EXPECT_FALSE(got.pending);
  EXPECT_EQ(begun_.load(), 0);
}

TEST_F(AvailabilityCacheTest, ChecksThatRunOutOfTimeOrThrowAreNotConfigured) {
  check_ = [](const Context& ctx, const ModelRoute& route) -> Error {
    if (route.id == "throws") throw std::runtime_error("plug-in bug");
    ctx.Wait();
    // One gives up with its context's error, the other claims success too late.
    return route.id == "late-error" ? ctx.Err() : Error();
  };
  const std::vector<ModelRoute> routes = Routes({"late-error", "late-ok", "throws"});
  RouteAvailabilityMap settled;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        CachedRouteAvailability got = Read(routes);
        settled = got.routes;
        return !got.pending && got.routes.size() == 3;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(
      settled,
      (RouteAvailabilityMap{
          {"late-error", {.configured = false, .reason = "context deadline exceeded"}},
          {"late-ok", {.configured = false, .reason = "context deadline exceeded"}},
          {"throws", {.configured = false, .reason = "provider availability check failed"}}}));
}

TEST_F(AvailabilityCacheTest, JobDeadlineGrowsWithTheRoutes) {
  const std::pair<size_t, int> cases[] = {{1, 6},  {4, 6},   {5, 9},  {8, 9},
                                          {9, 12}, {12, 12}, {13, 15}};
  for (const auto& [routes, seconds] : cases) {
    SCOPED_TRACE(routes);
    EXPECT_EQ(AvailabilityJobDeadline(routes), std::chrono::seconds(seconds));
  }
}

TEST_F(AvailabilityCacheTest, AtMostFourChecksRunAtOnce) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  OneShot release;
  check_ = [&](const Context& ctx, const ModelRoute&) -> Error {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    (void)release.WaitOrEnd(ctx);
    --in_flight;
    return Error();
  };
  std::vector<ModelRoute> routes = Routes({"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"});
  EXPECT_TRUE(Read(routes).pending);
  PLUVO_ASSERT_EVENTUALLY(in_flight.load() == 4);
  release.Fire();
  RouteAvailabilityMap settled = Settled(routes);
  EXPECT_EQ(settled.size(), 9u);
  EXPECT_EQ(most.load(), 4);
  EXPECT_EQ(begun_.load(), 1);
}

// A check of one route that waits until the test lets it finish, ignoring its context.
class HeldCheckTest : public AvailabilityCacheTest {
 protected:
  void SetUp() override {
    AvailabilityCacheTest::SetUp();
    check_ = [this](const Context&, const ModelRoute& route) -> Error {
      {
        std::lock_guard lock(mu_);
        ++runs_[route.id];
      }
      entered_.Fire();
      if (hold_.load()) release_.Wait();
      return Error();
    };
  }
  void TearDown() override {
    release_.Fire();
    AvailabilityCacheTest::TearDown();
  }

  std::atomic<bool> hold_{true};
  OneShot entered_;
  OneShot release_;
};

TEST_F(HeldCheckTest, InvalidationDropsTheRunningJobsResults) {
  const std::vector<ModelRoute> routes = Routes({"a"});
  EXPECT_TRUE(Read(routes).pending);
  entered_.Wait();
  cache_.Invalidate();

  // The cancelled job still runs, so no second one starts, and nothing is pending.
  CachedRouteAvailability during = Read(routes);
  EXPECT_TRUE(during.routes.empty());
  EXPECT_FALSE(during.pending);
  EXPECT_EQ(begun_.load(), 1);

  hold_ = false;
  release_.Fire();
  PLUVO_ASSERT_EVENTUALLY(released_.load() == 1);
  EXPECT_TRUE(Read(routes).routes.empty());  // its late success was dropped
  EXPECT_EQ(begun_.load(), 2);
  EXPECT_EQ(Settled(routes).size(), 1u);
}

TEST_F(HeldCheckTest, ChangedRoutesOrCredentialsStartOverOnceTheOldJobEnds) {
  hold_ = false;
  EXPECT_EQ(Settled(Routes({"a"})).size(), 1u);
  EXPECT_EQ(begun_.load(), 1);

  // Another route list clears the entry and checks it at once, despite the quiet period.
  EXPECT_EQ(Settled(Routes({"a", "b"})).size(), 2u);
  EXPECT_EQ(begun_.load(), 2);

  // So does a new credential revision.
  ++revision_;
  CachedRouteAvailability changed = Read(Routes({"a", "b"}));
  EXPECT_TRUE(changed.routes.empty());
  EXPECT_TRUE(changed.pending);
  EXPECT_EQ(Settled(Routes({"a", "b"})).size(), 2u);
  EXPECT_EQ(begun_.load(), 3);
}

TEST_F(AvailabilityCacheTest, ACredentialChangeDuringTheReadAnswersNothing) {
  EXPECT_EQ(Settled(Routes({"a"})).size(), 1u);
  // The job keeps the function after this test body has ended.
  auto calls = std::make_shared<std::atomic<uint64_t>>(0);
  CachedRouteAvailability got = cache_.Read(
      Routes({"a"}), [calls] { return 100 + calls->fetch_add(1); }, check_);
  EXPECT_TRUE(got.routes.empty());
  EXPECT_TRUE(got.pending);
}

TEST_F(AvailabilityCacheTest, ProvidersNoLongerAskedAboutAreForgotten) {
  std::vector<ModelRoute> both = Routes({"a"}, "one");
  both.push_back(ProviderRoute("b", "two"));
  EXPECT_EQ(Settled(both).size(), 2u);
  EXPECT_EQ(begun_.load(), 2);  // one job per provider

  CachedRouteAvailability one = Read(Routes({"a"}, "one"));
  EXPECT_EQ(one.routes.size(), 1u);
  EXPECT_EQ(one.routes.count("a"), 1u);

  // Provider "two" starts from nothing again, within what would have been its quiet period.
  CachedRouteAvailability again = Read(both);
  EXPECT_EQ(again.routes.count("b"), 0u);
  EXPECT_EQ(begun_.load(), 3);
  EXPECT_EQ(Settled(both).size(), 2u);
}

// Same route ids, one field of one route changed: only that route's provider starts over,
// whether every route has one provider or providers are interleaved.
TEST_F(AvailabilityCacheTest, AChangeInsideARouteStartsItsProviderOver) {
  struct Case {
    const char* name;
    std::vector<std::string> providers;  // one per route, in the given order
    size_t changed;                      // the route whose model changes
    int jobs_after;                      // jobs begun once the change is read
    bool catalogs;  // read as shared catalogs: the changed one is a new object, still compared
  };
  const Case cases[] = {
      {"one provider", {"p", "p", "p"}, 2, 2, false},
      {"interleaved, first provider", {"p", "q", "p"}, 2, 3, false},
      {"interleaved, second provider", {"p", "q", "p"}, 1, 3, false},
      {"one provider, catalogs", {"p", "p", "p"}, 2, 2, true},
      {"interleaved, second provider, catalogs", {"p", "q", "p"}, 1, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AvailabilityCache cache(clock_);
    cache.Bind(
        [this]() -> std::optional<AvailabilityCall> {
          ++begun_;
          return AvailabilityCall{.ctx = runtime_ctx_, .release = [this] { ++released_; }};
        },
        runtime_ctx_);
    begun_ = 0;
    released_ = 0;
    std::vector<ModelRoute> routes;
    for (size_t i = 0; i < c.providers.size(); ++i) {
      routes.push_back(ProviderRoute("r" + std::to_string(i), c.providers[i]));
    }
    // Each read of a catalog case names a catalog object of its own, as the runtime publishes
    // one whenever the catalog changes.
    auto read = [&](const std::vector<ModelRoute>& given) {
      if (!c.catalogs) return cache.Read(given, revision_fn_, check_);
      auto catalog = std::make_shared<generationengine::ModelCatalog>();
      catalog->routes = given;
      return cache.Read(SharedCatalog(std::move(catalog)), revision_fn_, check_);
    };
    auto settle = [&](const std::vector<ModelRoute>& given) {
      CachedRouteAvailability got;
      EXPECT_TRUE(testsupport::Eventually([&] {
        got = read(given);
        return !got.pending && got.routes.size() == given.size();
      }));
    };
    settle(routes);
    const int jobs_before = begun_.load();
    std::vector<ModelRoute> changed = routes;
    changed[c.changed].model += "-next";
    settle(routes);  // an equal list within the quiet period starts nothing
    EXPECT_EQ(begun_.load(), jobs_before);
    CachedRouteAvailability got = read(changed);
    EXPECT_EQ(got.routes.count(changed[c.changed].id), 0u);
    EXPECT_EQ(begun_.load(), c.jobs_after);
    settle(changed);
    cache.JoinJobs();
    EXPECT_EQ(released_.load(), begun_.load());
  }
  begun_ = 0;
  released_ = 0;
}

TEST_F(AvailabilityCacheTest, MakeDueChecksAgainAndKeepsTheAnswers) {
  const std::vector<ModelRoute> routes = Routes({"a", "bad"});
  RouteAvailabilityMap settled = Settled(routes);
  cache_.MakeDue();
  EXPECT_EQ(Read(routes).routes, settled);
  EXPECT_EQ(begun_.load(), 2);
  PLUVO_EXPECT_EVENTUALLY(Runs("a") == 2);
}

TEST_F(HeldCheckTest, ClosingTheRuntimeDropsResultsAndEndsTheJob) {
  const std::vector<ModelRoute> routes = Routes({"a"});
  EXPECT_TRUE(Read(routes).pending);
  entered_.Wait();
  close_runtime_();
  running_ = false;
  release_.Fire();
  PLUVO_ASSERT_EVENTUALLY(released_.load() == 1);
  CachedRouteAvailability after = Read(routes);
  EXPECT_TRUE(after.routes.empty());
  EXPECT_FALSE(after.pending);
}

}  // namespace
}  // namespace pluvo::service::generationplugins
