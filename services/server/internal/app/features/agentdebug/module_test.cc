// The agent debug feature without an agent application: the session and run lookups are
// unavailable, and without a chat service no run messages are offered.
#include "services/server/internal/app/features/agentdebug/module.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/service/agentdebug/store.h"

namespace pluvo::app::agentdebugmodule {
namespace {

TEST(AgentDebugFeatureTest, LookupsAreUnavailableWithoutTheAgentApplication) {
  const Context ctx = Context::Background();
  testsupport::TempDir dir;
  const Config config;
  const service::workspacepaths::WorkspacePaths paths;
  const repository::resources::WorkspaceRepositories workspace_repos;
  const repository::resources::SettingsRepositories settings_repos;
  FeatureContext shared{.config = config,
                        .workspace_paths = paths,
                        .workspace_repos = workspace_repos,
                        .settings_repos = settings_repos};
  shared.agent_debug = service::agentdebug::Store::New(dir.Join("diagnostics"));
  shared.agent_api = std::make_shared<http::agentroutes::API>(http::agentroutes::APIConfig{});
  std::optional<http::debug::AgentDebug> debug = DebugHandler(shared);
  ASSERT_TRUE(debug.has_value());
  EXPECT_EQ(debug->authorize_session(ctx, "p1", "session-1").Message(), "Agent unavailable");
  EXPECT_EQ(
      debug->authorize(ctx, {.project_id = "p1", .session_id = "session-1", .run_id = "run-1"})
          .error()
          .Message(),
      "Agent unavailable");
  // Without a chat service there is nothing to read a run's messages from.
  EXPECT_FALSE(debug->tool_messages);
  EXPECT_FALSE(debug->messages);

  // The feature registers those routes itself rather than filling a slot of the bag.
  Result<Feature> feature = Start(shared, kernel::ModuleContext{});
  PLUVO_ASSERT_OK(feature);
  http::router::Handlers handlers;
  feature->routes(handlers);
  EXPECT_EQ(handlers.feature_routes.size(), 1u);
  EXPECT_FALSE(feature->loop);
}

}  // namespace
}  // namespace pluvo::app::agentdebugmodule
