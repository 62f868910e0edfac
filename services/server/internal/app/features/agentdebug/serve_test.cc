// The agent debug routes as serve assembles them: a session of the agent application lists its
// runs and exports its report, an unknown one is unavailable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

class AgentDebugServeTest : public testing::AppTest {};

TEST_F(AgentDebugServeTest, DebugRoutesReachTheSessionsOfTheAgentApplication) {
  const Context ctx = Context::Background();
  // The debug option is set before Serve, which takes the finished config.
  Config config = BaseConfig();
  config.debug_options_enabled = true;
  PLUVO_ASSERT_OK(Serve(config).Start(ctx));
  httplib::Client client = Client();
  // The session is created over the public route, so the debug routes below have to find one that
  // the agent application holds itself.
  httplib::Result created = client.Post("/api/v1/agent/sessions", "", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  std::smatch found;
  // The first id in the raw body is enough, whatever the JSON around it looks like.
  ASSERT_TRUE(std::regex_search(created->body, found, std::regex("session-[0-9a-f]+")));
  const std::string session = found.str();

  // A session that has had no message lists an empty array rather than null, and no further page.
  auto [status, runs] = Get("/api/v1/debug/agent-sessions/runs?sessionId=" + session);
  EXPECT_EQ(status, 200) << runs.dump();
  EXPECT_EQ(runs["data"]["items"], nlohmann::json::array()) << runs.dump();
  EXPECT_EQ(runs["data"]["hasMore"], false);

  auto [missing, unknown] =
      Get("/api/v1/debug/agent-sessions/runs?sessionId=session-00000000000000ff");
  EXPECT_EQ(missing, 404) << unknown.dump();
  EXPECT_THAT(unknown.dump(), ::testing::HasSubstr("Session unavailable"));
  // Here the session exists and only the run does not, so the message differs from the one above
  // although both answers are 404.
  auto [no_run, trace] =
      Get("/api/v1/debug/agent-runs/trace?sessionId=" + session + "&runId=run-none");
  EXPECT_EQ(no_run, 404) << trace.dump();
  EXPECT_THAT(trace.dump(), ::testing::HasSubstr("Run does not exist in this session"));

  httplib::Result exported = client.Get("/api/v1/debug/agent-sessions/export?sessionId=" + session);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(exported->get_header_value("Content-Type"), "application/zip");
  // A ZIP keeps its entry names uncompressed in the headers, so the name can be found without
  // unpacking the body.
  EXPECT_THAT(exported->body, ::testing::HasSubstr("report.html"));
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

}  // namespace
}  // namespace pluvo::app
