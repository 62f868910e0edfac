// The agent area without an agent application: no run token is accepted, and a session's account
// check still answers.
#include "services/server/internal/app/features/agents/module.h"

#include <gtest/gtest.h>

#include <memory>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/http/agentroutes/api.h"

namespace pluvo::app::agentsmodule {
namespace {

TEST(AgentAreasWithoutApplicationTest, NoRunIsAuthorized) {
  const Context ctx = Context::Background();
  auto api = std::make_shared<http::agentroutes::API>(http::agentroutes::APIConfig{});
  http::router::Handlers handlers;
  Routes(api, nullptr)(handlers);

  EXPECT_FALSE(handlers.authorize_agent_run);
  ASSERT_TRUE(handlers.require_account_session);
  PLUVO_EXPECT_OK(handlers.require_account_session(ctx, "p1", "session-1"));
}

}  // namespace
}  // namespace pluvo::app::agentsmodule
