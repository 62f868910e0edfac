// The agent backend as the settings module builds it: pi alone on the desktop; on the web the
// in-process engine as the primary over the model connection service, keeping pi for the
// sessions already bound to it; a backend the configuration brings replaces either.
#include <gtest/gtest.h>

#include <memory>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/agent_home.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/agent_model_catalog_error.h"
#include "services/server/internal/service/agentapp/engine/pi/descriptor.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::app {
namespace {

TEST(AgentBackendWiringTest, TheWebTargetRunsWeaveWithPiForBoundSessions) {
  struct Case {
    bool web_mode;
    std::string primary;
    std::vector<std::string> existing;
  };
  for (const Case& c : {Case{false, "pi", {}}, Case{true, "weave", {"pi"}}}) {
    Config config;
    config.web_mode = c.web_mode;
    auto connections = service::providerconnection::models::Connections::Create({});
    ASSERT_TRUE(connections.ok());
    const AgentBackend built =
        NewAgentBackend({.config = config, .models = std::move(*connections)});
    const service::agentapp::engine::Backend& backend = built.backend;
    EXPECT_EQ(backend.id, c.primary);
    PLUVO_EXPECT_OK(backend.Validate());
    std::vector<std::string> existing;
    for (const auto& [id, b] : backend.existing) existing.push_back(id);
    EXPECT_EQ(existing, c.existing);
    EXPECT_EQ(backend.ForEngine("pi").id, "pi");
    PLUVO_EXPECT_OK(backend.CreateEngine(
        {.run_plans = std::make_shared<service::agentapp::engine::CoordinatorRunPlanRegistry>()}));
    if (!c.web_mode) continue;
    // The catalog reads the account's connections from the model connection service: with
    // no official connection signed in there is no model to offer.
    Result<service::agentapp::engine::PreparedCatalog> catalog = backend.catalog->PrepareCatalog(
        domain::WithAccount(Context::Background(), "acct-1"), {.project_id = "p1"});
    ASSERT_FALSE(catalog.ok());
    const auto* reason = As<domain::AgentModelCatalogError>(catalog.error());
    ASSERT_NE(reason, nullptr) << catalog.error().Message();
    EXPECT_EQ(reason->reason, "empty");
  }
}

TEST(AgentBackendWiringTest, AConfiguredBackendReplacesTheTargetsOwn) {
  service::agentapp::engine::Backend own = service::agentapp::engine::pi::NewBackend({});
  own.id = "embedded";
  auto configured = std::make_shared<const service::agentapp::engine::Backend>(own);
  for (bool web_mode : {false, true}) {
    Config config;
    config.web_mode = web_mode;
    config.agent_backend = configured;
    auto connections = service::providerconnection::models::Connections::Create({});
    ASSERT_TRUE(connections.ok());
    const AgentBackend built =
        NewAgentBackend({.config = config, .models = std::move(*connections)});
    // Exactly the configured one: no weave primary, no pi kept beside it.
    EXPECT_EQ(built.backend.id, "embedded") << web_mode;
    EXPECT_TRUE(built.backend.existing.empty()) << web_mode;
    EXPECT_EQ(built.backend.catalog, configured->catalog) << web_mode;
    // The bridge URL is still the server's, which the configured engine may reach.
    EXPECT_EQ(built.bridge_url, "http://127.0.0.1:8080") << web_mode;
  }
}

}  // namespace
}  // namespace pluvo::app
