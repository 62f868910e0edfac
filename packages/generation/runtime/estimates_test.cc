/*
 * Checks how a registry answers price estimates for a plug-in with one priced and one free route.
 * The estimate hook counts its calls, so the tests can tell an answer the registry gave by itself
 * from one that reached the plug-in. One test walks through the refusals and answers case by case;
 * the other holds the only queue slot and asks for an estimate meanwhile.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generation/runtime/registry.h"
#include "packages/generation/runtime/test_plugins.h"

namespace pluvo::generation::runtime {
namespace {

namespace pluginapi = modelplugins::pluginapi;
using testing::TestPlugin;
using testing::TestRoute;

Pricing CreditPricing() {
  return Pricing{.service = std::string(pluginapi::kPricingService),
                 .unit = {.id = "credit", .label = {{"en", "credits"}, {"zh-CN", "积分"}}}};
}

// "priced" has pricing, "free" has none; the hook answers unavailable with its own reason.
Plugin PricedPlugin(bool dynamic, std::atomic<int>* hook_calls) {
  ModelRoute priced = TestRoute("priced");
  priced.pricing = CreditPricing();
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{priced, TestRoute("free")});
  plugin.estimate = [hook_calls](const Context&, const pluginapi::EstimateRequest& request,
                                 const ModelRoute&) -> Result<pluginapi::Estimate> {
    ++*hook_calls;
    // The cases leave capability unset, so "image" here shows that the registry completed the
    // request before calling the hook.
    if (request.capability != "image") return Error("estimate request was not prepared");
    return pluginapi::Estimate{.state = "unavailable", .reason = "vendor says no"};
  };
  // A catalog source makes the catalog dynamic; its loader always fails, so no case can lean on a
  // loaded catalog.
  if (dynamic) {
    plugin.catalog_source = CatalogSource{
        .label = "vendor",
        .load = [](const Context&) -> Result<ModelCatalog> { return Error("not loaded"); }};
  }
  return plugin;
}

TEST(EstimateTest, AnswersPerRouteAndPlugin) {
  struct Case {
    std::string name;
    bool dynamic;
    pluginapi::EstimateRequest request;
    std::string want_state;  // empty: an error is wanted
    std::string want_error;
    int want_hook_calls;
  };
  const std::vector<Case> cases = {
      {"unowned route", false, {.route_id = "nope"}, "", "generation plugin is not registered", 0},
      {"no pricing", false, {.route_id = "free"}, "not_applicable", "", 0},
      // The pricing rule comes before the version rule.
      {"no pricing on a dynamic catalog without version",
       true,
       {.route_id = "free"},
       "not_applicable",
       "",
       0},
      {"priced on a dynamic catalog without version",
       true,
       {.route_id = "priced"},
       "",
       "dynamic model requires the displayed version ID",
       0},
      {"priced and prepared", false, {.route_id = "priced"}, "unavailable", "", 1},
      {"refused by preparation",
       false,
       {.route_id = "priced", .reference_count = -1},
       "",
       "reference counts must be between 0 and 100",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the registry because the plug-in's hook keeps a pointer to it; the registry
    // is destroyed first.
    std::atomic<int> hook_calls{0};
    Result<std::unique_ptr<Registry>> registry =
        NewRegistry({PricedPlugin(c.dynamic, &hook_calls)});
    PLUVO_ASSERT_OK(registry);
    Result<pluginapi::Estimate> estimate = (*registry)->Estimate(Context::Background(), c.request);
    if (c.want_state.empty()) {
      ASSERT_FALSE(estimate.ok());
      EXPECT_EQ(estimate.error().Message(), c.want_error);
    } else {
      PLUVO_ASSERT_OK(estimate);
      EXPECT_EQ(estimate->state, c.want_state);
      // Only the normalised answer comes back: the plug-in's own reason is not passed on.
      EXPECT_EQ(estimate->reason, c.want_state == "unavailable" ? "price_unavailable" : "");
    }
    // A count of 0 proves that the request was settled before the hook: a reference_count of -1,
    // for instance, is refused without asking the plug-in.
    EXPECT_EQ(hook_calls.load(), c.want_hook_calls);
  }
}

TEST(EstimateTest, TakesNoQueueSlot) {
  std::atomic<int> hook_calls{0};
  Plugin plugin = PricedPlugin(false, &hook_calls);
  plugin.concurrency_kinds = {"image"};
  // With one slot for the whole plug-in, a single held ticket fills the queue.
  plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = 1};
  Result<std::unique_ptr<Registry>> registry = NewRegistry({plugin});
  PLUVO_ASSERT_OK(registry);
  // The only slot is held by someone else; the estimate still answers.
  QueueTicket held = (*registry)->Enqueue(
      (*registry)->QueueFor({.plugin_id = "p", .route_id = "priced"}), /*admitted=*/false);
  // Returns once the slot is granted, so the queue is known to be full before the estimate starts.
  PLUVO_ASSERT_OK(held.Wait(Context::Background()));
  Result<pluginapi::Estimate> estimate =
      (*registry)->Estimate(Context::Background(), {.route_id = "priced"});
  PLUVO_ASSERT_OK(estimate);
  // The hook ran while the slot was still held, so the answer did not come from skipping the
  // plug-in.
  EXPECT_EQ(hook_calls.load(), 1);
  held.Release();
}

}  // namespace
}  // namespace pluvo::generation::runtime
