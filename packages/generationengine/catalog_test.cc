/*
 * Pins down what the catalog records compute and emit: timeouts, queue intervals, validation
 * messages, queue policies, deep copies and JSON. Rules with many inputs are laid out as tables,
 * and SCOPED_TRACE names the row that failed. Messages and JSON are compared as whole texts, so
 * rewording one or reordering fields breaks a test here. The tests share no state, as each builds
 * its own records.
 */
#include "packages/generationengine/catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/plugin.h"

namespace pluvo::generationengine {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

json::Value JsonOf(nlohmann::ordered_json tree) { return json::Value(std::move(tree)); }

// The timeout is seconds times the parameter's value, provided that value is listed in counts: 4
// gives 600 * 4 = 2400 s, while the unlisted 3 leaves 600 s. A whole real and plain number text
// count as integers; a fraction, a boolean, padded text or a missing parameter falls back to 600 s
// without an error.
TEST(ExecutionBudgetTest, TimeoutMultipliesByListedCounts) {
  const ExecutionBudget budget{.seconds = 600, .count_param = "n", .counts = {1, 2, 4}};
  PLUVO_ASSERT_OK(budget.Validate());
  struct Case {
    const char* name;
    Params params;
    nanoseconds timeout;
  };
  const std::vector<Case> cases = {
      {"integer 4", {{"n", JsonOf(4)}}, seconds(2400)},
      {"real 4.0", {{"n", JsonOf(4.0)}}, seconds(2400)},
      {"number text 4", {{"n", JsonOf("4")}}, seconds(2400)},
      {"unsigned 2", {{"n", JsonOf(2u)}}, seconds(1200)},
      {"unlisted 3", {{"n", JsonOf(3)}}, seconds(600)},
      {"fraction 4.5", {{"n", JsonOf(4.5)}}, seconds(600)},
      {"text that is no number", {{"n", JsonOf("four")}}, seconds(600)},
      {"blank-padded text", {{"n", JsonOf(" 4 ")}}, seconds(600)},
      {"boolean", {{"n", JsonOf(true)}}, seconds(600)},
      {"absent", {}, seconds(600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(budget.Timeout(c.params), c.timeout);
  }
  // With no budget, or with an invalid one such as zero seconds, the timeout is the 1000 s default
  // and not zero.
  EXPECT_EQ(ExecutionTimeout(std::nullopt, {}), seconds(1000));
  const ExecutionBudget invalid{.seconds = 0};
  EXPECT_EQ(invalid.Timeout({}), seconds(1000));
}

// The two messages separate a malformed budget from one that asks for too much. Bad seconds,
// counts and parameter name not given together, 33 counts or a 101-character name are malformed. A
// count of 0 or 1025, or a product above a day, exceeds the host limit: 43200 * 2 = 86400 passes,
// 86400 * 2 = 172800 does not.
TEST(ExecutionBudgetTest, Validate) {
  struct Case {
    const char* name;
    ExecutionBudget budget;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain", {.seconds = 86400}, ""},
      {"count within the limit", {.seconds = 43200, .count_param = "n", .counts = {2}}, ""},
      {"count beyond the limit",
       {.seconds = 86400, .count_param = "n", .counts = {2}},
       "execution budget exceeds host limit"},
      {"count 0",
       {.seconds = 10, .count_param = "n", .counts = {0}},
       "execution budget exceeds host limit"},
      {"count 1025",
       {.seconds = 1, .count_param = "n", .counts = {1025}},
       "execution budget exceeds host limit"},
      {"zero seconds", {.seconds = 0}, "invalid execution budget"},
      {"over a day", {.seconds = 86401}, "invalid execution budget"},
      {"count parameter without counts",
       {.seconds = 10, .count_param = "n"},
       "invalid execution budget"},
      {"counts without parameter", {.seconds = 10, .counts = {1}}, "invalid execution budget"},
      {"33 counts",
       {.seconds = 1, .count_param = "n", .counts = std::vector<int64_t>(33, 1)},
       "invalid execution budget"},
      {"long parameter name",
       {.seconds = 1, .count_param = std::string(101, 'n'), .counts = {1}},
       "invalid execution budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.budget.Validate().Message(), c.error);
  }
}

// The interval is the period divided by the rate, rounded up to keep the pace within the limit: 1
// s / 3 = 333333333.3 ns becomes 333333334. Lowercase rps is not taken as RPS but paced per
// minute, so 1 gives 60 s. A zero or negative rate gives a zero interval.
TEST(QueueRateLimitTest, IntervalRoundsUp) {
  struct Case {
    QueueRateLimit rate;
    nanoseconds interval;
  };
  const std::vector<Case> cases = {
      {{.value = 3, .unit = "RPS"}, nanoseconds(333333334)},
      {{.value = 7, .unit = "RPM"}, nanoseconds(8571428572)},
      {{.value = 10, .unit = "IPM"}, seconds(6)},
      {{.value = 1, .unit = "rps"}, seconds(60)},  // units compare exactly
      {{.value = 0, .unit = "RPS"}, nanoseconds(0)},
      {{.value = -5, .unit = "RPS"}, nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate.unit + " " + std::to_string(c.rate.value));
    EXPECT_EQ(c.rate.Interval(), c.interval);
  }
}

// An empty list is valid. Matching is case-sensitive, so Image is refused, and the message quotes
// the offending kind.
TEST(ConcurrencyKindsTest, RefusesUnknownOrRepeatedKinds) {
  PLUVO_EXPECT_OK(ValidateConcurrencyKinds({}));
  PLUVO_EXPECT_OK(ValidateConcurrencyKinds({"text", "image", "video", "audio"}));
  EXPECT_EQ(ValidateConcurrencyKinds({"image", "image"}).Message(),
            "invalid or duplicate concurrency kind \"image\"");
  EXPECT_EQ(ValidateConcurrencyKinds({"Image"}).Message(),
            "invalid or duplicate concurrency kind \"Image\"");

  // A valid kind is still unsupported when the plugin does not list it.
  Plugin plugin{.concurrency_kinds = {"video"}};
  EXPECT_TRUE(plugin.SupportsConcurrency("video"));
  EXPECT_FALSE(plugin.SupportsConcurrency("image"));
}

// A limit of 0 yields unlimited policies with max_concurrent left at its default, and 3 yields
// limited ones carrying that number. Text and audio routes get no entry, so a lookup by their id
// finds nothing.
TEST(MediaQueuePoliciesTest, CoversImageAndVideoRoutesOnly) {
  ModelCatalog catalog{.routes = {{.id = "i", .kind = "image"},
                                  {.id = "v", .kind = "video"},
                                  {.id = "t", .kind = "text"},
                                  {.id = "a", .kind = "audio"}}};
  std::map<std::string, RouteQueuePolicy> unlimited = MediaQueuePolicies(catalog, 0);
  EXPECT_EQ(unlimited,
            (std::map<std::string, RouteQueuePolicy>{{"i", {.limit_mode = "unlimited"}},
                                                     {"v", {.limit_mode = "unlimited"}}}));
  std::map<std::string, RouteQueuePolicy> limited = MediaQueuePolicies(catalog, 3);
  EXPECT_EQ(limited.at("v"), (RouteQueuePolicy{.limit_mode = "limited", .max_concurrent = 3}));
  EXPECT_EQ(limited.size(), 2u);
}

// Fills nested JSON values and vectors, edits them through the clone and expects the catalog to
// stay as it was. A field cloned by sharing its storage would let an edit leak back.
TEST(CatalogCloneTest, CopiesNestedDefaultsDeeply) {
  ModelRoute route{.id = "r"};
  route.params.push_back(ParamSpec{.name = "style", .default_value = JsonOf({{"tone", {"warm"}}})});
  route.canonical_params.push_back(RouteParam{.id = "style", .default_value = JsonOf({{"a", 1}})});
  route.translation.consts.push_back(VendorConst{.to = "x", .value = JsonOf({1, 2})});
  route.execution_budget = ExecutionBudget{.seconds = 5, .count_param = "n", .counts = {1}};
  ModelCatalog catalog{.routes = {route}};

  ModelCatalog copy = catalog.Clone();
  copy.routes[0].params[0].default_value.mutable_get()["tone"].push_back("cold");
  copy.routes[0].canonical_params[0].default_value.mutable_get()["a"] = 2;
  copy.routes[0].translation.consts[0].value.mutable_get().push_back(3);
  copy.routes[0].execution_budget->counts.push_back(2);
  EXPECT_EQ(catalog.routes[0], route);

  ModelRoute route_copy = catalog.routes[0].Clone();
  route_copy.params[0].default_value.mutable_get()["tone"][0] = "cold";
  EXPECT_EQ(catalog.routes[0], route);
}

// auth_keys, canonical_params and translation are set on purpose, yet must not show up in the
// encoded route. Empty strings and the empty params list, by contrast, are written out.
TEST(CatalogJsonTest, RouteLeavesHostOnlyFieldsOut) {
  ModelRoute route{.id = "r",
                   .kind = "image",
                   .adapter = "a",
                   .status = "available",
                   .auth_keys = {"key"},
                   .canonical_params = {{.id = "size"}},
                   .translation = {.consts = {{.to = "x", .value = JsonOf(1)}}}};
  Result<std::string> encoded = json::MarshalChecked(route);
  PLUVO_ASSERT_OK(encoded);
  EXPECT_EQ(*encoded,
            R"({"id":"r","familyId":"","versionId":"","label":"","kind":"image","provider":"",)"
            R"("model":"","adapter":"a","docUrl":"","async":false,"supportsReferenceUrls":false,)"
            R"("status":"available","params":[]})");

  // The unset update time encodes as year 1 and must read back as the same unset value.
  CatalogSourceStatus status{.plugin_id = "p", .state = "pending"};
  EXPECT_THAT(json::MarshalChecked(status),
              testsupport::IsOkAndHolds(
                  std::string(R"({"pluginId":"p","label":"","state":"pending","hasSnapshot":false,)"
                              R"("routeCount":0,"updatedAt":"0001-01-01T00:00:00Z"})")));
  CatalogSourceStatus back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*json::MarshalChecked(status), &back));
  EXPECT_EQ(back, status);
}

}  // namespace
}  // namespace pluvo::generationengine
