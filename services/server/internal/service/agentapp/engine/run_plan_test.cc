/*
 * Exercises the run plan registry through its public calls, with plans made by one helper that are
 * valid unless a test spoils them. The tests cover the key and duplicate rules, the refusals of
 * Register, who releases the temporary files, and the separation between stored plans and callers'
 * copies. Release callbacks count or probe from inside the call, which is how the tests see what
 * Delete and Clear did.
 */
#include "services/server/internal/service/agentapp/engine/run_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentapp::engine {
namespace {

namespace core = ::pluvo::agent;

// Builds a plan that Register accepts. Without a release function the plan has nothing to release,
// and Delete and Clear skip it.
CoordinatorRunPlan Plan(std::string run_id, std::function<void()> release = nullptr) {
  CoordinatorRunPlan plan;
  plan.release_files = std::move(release);
  plan.request.session_id = "s1";
  plan.request.run_id = std::move(run_id);
  plan.request.prompt = "first";
  plan.request.attachments = {{.id = "a1", .name = "cover.png"}};
  plan.request.target = agentcontracts::AgentDocumentTarget{.document_id = "d1"};
  // The spaces around id and name are deliberate: they show later that the stored form is the
  // normalised one.
  plan.capabilities.capabilities = {{.id = core::CapabilityID(" mcp.docs "),
                                     .kind = "mcp",
                                     .name = " Docs ",
                                     .labels = {{"server", "quorvel_pluvo"}}}};
  plan.capabilities.mcp_servers = {{.name = "quorvel_pluvo",
                                    .bearer_token_env_var = "TOKEN",
                                    .env_http_headers = {{"X-Bridge-URL", "BRIDGE_URL"}}}};
  // Covers both variables the MCP server refers to, the token and the header's value; removing or
  // emptying either makes Register fail.
  plan.capabilities.environment = {{"TOKEN", "t"}, {"BRIDGE_URL", "http://127.0.0.1:1"}};
  plan.display_prompt = "shown";
  // Put in as an integer, but read back as a floating-point number after the JSON round trip in
  // Clone.
  plan.display_metadata =
      agentcontracts::DisplayMetadata{{"count", json::Value(nlohmann::ordered_json(2))}};
  return plan;
}

TEST(RunPlanRegistryTest, RegistersOncePerTrimmedRunID) {
  CoordinatorRunPlanRegistry plans;
  PLUVO_ASSERT_OK(plans.Register(Plan(" r1 ")));
  // Has the same key as " r1 " once trimmed, and a different prompt so that an overwrite would
  // show in the load below.
  CoordinatorRunPlan second = Plan("r1");
  second.request.prompt = "second";
  EXPECT_EQ(plans.Register(second).Message(),
            "registering Coordinator Run plan: run r1 already exists");

  Result<CoordinatorRunPlan> loaded = plans.Load("\tr1 ");
  PLUVO_ASSERT_OK(loaded);
  EXPECT_EQ(loaded->request.prompt, "first");
  // The stored plan keeps the catalog's normalised capabilities.
  ASSERT_EQ(loaded->capabilities.capabilities.size(), 1u);
  EXPECT_EQ(loaded->capabilities.capabilities[0].id.String(), "mcp.docs");
  EXPECT_EQ(loaded->capabilities.capabilities[0].name, "Docs");
  // Display metadata travels as JSON.
  EXPECT_TRUE(loaded->display_metadata->at("count").get().is_number_float());

  plans.Delete(" r1");
  EXPECT_EQ(plans.Load("r1").error().Message(), "loading Coordinator Run plan: run r1 not found");
}

TEST(RunPlanRegistryTest, RefusesIncompletePlans) {
  struct Case {
    std::string name;
    std::function<void(CoordinatorRunPlan&)> change;
    // Wants are never empty, which the back() call in the loop relies on.
    std::string want;  // a trailing "*" matches a prefix
  } cases[] = {
      {"no run id", [](CoordinatorRunPlan& p) { p.request.run_id = "  "; },
       "registering Coordinator Run plan: session and run ids are required"},
      {"no session id", [](CoordinatorRunPlan& p) { p.request.session_id = ""; },
       "registering Coordinator Run plan: session and run ids are required"},
      {"capability without name",
       [](CoordinatorRunPlan& p) { p.capabilities.capabilities[0].name = " "; },
       "registering Coordinator Run plan: validating capability 0: *"},
      {"header variable missing",
       [](CoordinatorRunPlan& p) { p.capabilities.environment.erase("BRIDGE_URL"); },
       "registering Coordinator Run plan: MCP server quorvel_pluvo references unavailable "
       "environment variable BRIDGE_URL"},
      {"token variable empty",
       [](CoordinatorRunPlan& p) { p.capabilities.environment["TOKEN"] = ""; },
       "registering Coordinator Run plan: MCP server quorvel_pluvo references unavailable "
       "environment variable TOKEN"},
  };
  // Each case gets its own registry and spoils one thing in a valid plan, so the error can only
  // come from that change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorRunPlanRegistry plans;
    CoordinatorRunPlan plan = Plan("r1");
    c.change(plan);
    Error err = plans.Register(plan);
    if (c.want.back() == '*') {
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    // A refused plan must leave nothing behind. The case without a run id passes here too, since
    // nothing was stored at all.
    EXPECT_FALSE(plans.Load("r1").ok());
  }
}

TEST(RunPlanRegistryTest, ReleasesOnlyFilesNoRunTookOver) {
  CoordinatorRunPlanRegistry plans;
  std::map<std::string, int> released;
  // Captures the id by value, because the loop variable is gone when the callback runs, and the
  // counter map by reference.
  auto release = [&](std::string id) { return [&released, id] { ++released[id]; }; };
  for (std::string id : {"unbound", "bound", "cleared", "cleared-bound"}) {
    PLUVO_ASSERT_OK(plans.Register(Plan(id, release(id))));
  }
  // A missing context fails even though the run exists, and must not count as bound; the next call
  // has a context but no run.
  EXPECT_EQ(plans.BindRunContext(std::nullopt, "bound").Message(),
            "binding run context: run unavailable");
  EXPECT_EQ(plans.BindRunContext(Context::Background(), "missing").Message(),
            "binding run context: run unavailable");
  PLUVO_ASSERT_OK(plans.BindRunContext(Context::Background(), " bound "));
  PLUVO_ASSERT_OK(plans.BindRunContext(Context::Background(), "cleared-bound"));
  EXPECT_TRUE(plans.Load("bound")->run_context.has_value());

  plans.Delete("unbound");
  // The repeated and unknown deletions must be harmless: a second release would raise the count
  // for "unbound" to 2.
  plans.Delete("unbound");
  plans.Delete("bound");
  plans.Delete("never-registered");
  // Two plans are left by now, and only "cleared" has no run context, so only its files are
  // released.
  plans.Clear();
  plans.Clear();
  // An id enters the map on its first release, so comparing the whole map also proves that the two
  // bound plans were never released.
  EXPECT_EQ(released, (std::map<std::string, int>{{"unbound", 1}, {"cleared", 1}}));
}

TEST(RunPlanRegistryTest, ReleaseMayUseTheRegistry) {
  CoordinatorRunPlanRegistry plans;
  bool saw_it_gone = false;
  // The callback loads from the registry that is deleting it. This works only if Delete has
  // dropped its exclusive lock first, since std::shared_mutex must not be locked again by the
  // thread that holds it.
  PLUVO_ASSERT_OK(plans.Register(Plan("r1", [&] { saw_it_gone = !plans.Load("r1").ok(); })));
  plans.Delete("r1");
  // The plan is out of the map before its release function runs, so the callback can no longer
  // load it.
  EXPECT_TRUE(saw_it_gone);
}

TEST(RunPlanRegistryTest, CopiesDoNotReachTheStoredPlan) {
  CoordinatorRunPlanRegistry plans;
  CoordinatorRunPlan plan = Plan("r1");
  PLUVO_ASSERT_OK(plans.Register(plan));
  // Changes the caller's plan at several depths after registration: a string, a vector element,
  // the optional target and a map.
  plan.request.prompt = "changed";
  plan.request.attachments[0].name = "changed";
  plan.request.target->document_id = "changed";
  plan.capabilities.environment["TOKEN"] = "changed";

  CoordinatorRunPlan loaded = plans.Load("r1").value();
  // The same from the other side: emptying containers in a loaded copy must not reach what the
  // next Load returns.
  loaded.request.attachments.clear();
  loaded.capabilities.mcp_servers[0].env_http_headers.clear();
  loaded.display_metadata->clear();

  // A second load shows the stored state, with the values from Plan() after both rounds of
  // changes.
  CoordinatorRunPlan again = plans.Load("r1").value();
  EXPECT_EQ(again.request.prompt, "first");
  ASSERT_EQ(again.request.attachments.size(), 1u);
  EXPECT_EQ(again.request.attachments[0].name, "cover.png");
  EXPECT_EQ(again.request.target->document_id, "d1");
  EXPECT_EQ(again.capabilities.environment.at("TOKEN"), "t");
  EXPECT_EQ(again.capabilities.mcp_servers[0].env_http_headers.size(), 1u);
  EXPECT_EQ(again.display_metadata->size(), 1u);
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine
