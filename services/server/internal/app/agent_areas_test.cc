// The agent area without an agent application: the debug lookups are unavailable, no run
// token is accepted, and the start errors earlier modules recorded keep serve from being
// ready.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/http/agent/api.h"
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/service/agentdebug/store.h"

namespace pluvo::app {
namespace {

TEST(AgentAreasWithoutApplicationTest, LookupsAreUnavailableAndNoRunIsAuthorized) {
  const Context ctx = Context::Background();
  testsupport::TempDir dir;
  auto api = std::make_shared<http::agent::API>(http::agent::APIConfig{});
  http::router::Handlers handlers;
  AgentDebugRouteArea(service::agentdebug::Store::New(dir.Join("diagnostics")), api, nullptr,
                      nullptr, nullptr)(handlers);
  AgentRouteArea(api, nullptr)(handlers);

  ASSERT_TRUE(handlers.agent_debug.has_value());
  EXPECT_EQ(handlers.agent_debug->authorize_session(ctx, "p1", "session-1").Message(),
            "Agent unavailable");
  EXPECT_EQ(handlers.agent_debug->authorize(ctx, {.project_id = "p1",
                                                  .session_id = "session-1",
                                                  .run_id = "run-1"})
                .error()
                .Message(),
            "Agent unavailable");
  // Without a chat service there is nothing to read a run's messages from.
  EXPECT_FALSE(handlers.agent_debug->tool_messages);
  EXPECT_FALSE(handlers.agent_debug->messages);

  EXPECT_FALSE(handlers.authorize_agent_run);
  ASSERT_TRUE(handlers.require_account_session);
  PLUVO_EXPECT_OK(handlers.require_account_session(ctx, "p1", "session-1"));
}

TEST(InitializationErrorTest, JoinsTheRecordedStartErrorsOnePerLine) {
  ApplicationAssembly assembly(Config{}, Context::Background());
  assembly.agent_init_err = Errorf("agent engine did not start");
  EXPECT_EQ(assembly.InitializationError().Message(),
            "workspace state service is nil\nagent engine did not start");
}

}  // namespace
}  // namespace pluvo::app
