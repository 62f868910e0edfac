// The agent backend as the settings module builds it: pi alone on the desktop; on the web the
// in-process engine as the primary over the model connection service, keeping pi for the
// sessions already bound to it.
#include <gtest/gtest.h>

#include <memory>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/agent_model_catalog_error.h"
#include "services/server/internal/service/agent/engine/run_plan.h"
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
    ApplicationAssembly assembly(config, Context::Background());
    auto connections = service::providerconnection::models::Connections::Create({});
    ASSERT_TRUE(connections.ok());
    assembly.model_connection_profiles = std::move(*connections);
    assembly.WireAgentBackend();
    ASSERT_TRUE(assembly.agent_backend);
    const service::agent::engine::Backend& backend = *assembly.agent_backend;
    EXPECT_EQ(backend.id, c.primary);
    PLUVO_EXPECT_OK(backend.Validate());
    std::vector<std::string> existing;
    for (const auto& [id, b] : backend.existing) existing.push_back(id);
    EXPECT_EQ(existing, c.existing);
    EXPECT_EQ(backend.ForEngine("pi").id, "pi");
    PLUVO_EXPECT_OK(backend.CreateEngine(
        {.run_plans = std::make_shared<service::agent::engine::CoordinatorRunPlanRegistry>()}));
    if (!c.web_mode) continue;
    // The catalog reads the account's connections from the model connection service: with
    // no official connection signed in there is no model to offer.
    Result<service::agent::engine::PreparedCatalog> catalog = backend.catalog->PrepareCatalog(
        domain::WithAccount(Context::Background(), "acct-1"), {.project_id = "p1"});
    ASSERT_FALSE(catalog.ok());
    const auto* reason = As<domain::AgentModelCatalogError>(catalog.error());
    ASSERT_NE(reason, nullptr) << catalog.error().Message();
    EXPECT_EQ(reason->reason, "empty");
  }
}

}  // namespace
}  // namespace pluvo::app
