// The agent area without an agent application: no run token is accepted, and the start
// errors earlier modules recorded keep serve from being ready.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/agentroutes/api.h"

namespace pluvo::app {
namespace {

TEST(AgentAreasWithoutApplicationTest, NoRunIsAuthorized) {
  const Context ctx = Context::Background();
  auto api = std::make_shared<http::agentroutes::API>(http::agentroutes::APIConfig{});
  http::router::Handlers handlers;
  AgentRouteArea(api, nullptr)(handlers);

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
