// The project routes as serve assembles them: a brief saved over the API reaches the
// project's agent session streams.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/app/testing/session_event_stream.h"

namespace pluvo::app {
namespace {

using testing::AppTest;
using json = nlohmann::json;

// Runs the path from end to end over HTTP: create a project, open a session, listen to its events,
// save the brief, and look for the change in the stream.
TEST_F(AppTest, SavedBriefReachesTheProjectsAgentEventStream) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  httplib::Client client = Client();
  httplib::Result project =
      client.Post("/api/v1/projects", R"({"name":"雨夜"})", "application/json");
  // Tests that a response came at all; the lines below may dereference the result only then.
  ASSERT_TRUE(project);
  ASSERT_EQ(project->status, 200) << project->body;
  const std::string project_id = json::parse(project->body)["data"]["id"];
  const std::string sessions = "/api/v1/projects/" + project_id + "/agent/sessions";
  httplib::Result session = client.Post(sessions, "", "application/json");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body;
  const std::string session_id = json::parse(session->body)["data"]["sessionId"];

  testing::SessionEventStream events(Client(), sessions + "/" + session_id + "/events",
                                     "event: project.brief.updated\n");
  // Waits for the replay to end before saving, so the brief event below has to arrive live, on a
  // stream that is already open.
  ASSERT_TRUE(events.WaitFor("event: agent.session.replay.completed")) << events.Received();

  httplib::Result saved = client.Put("/api/v1/projects/" + project_id + "/brief",
                                     R"({"tone":"冷峻","audience":"夜班观众"})", "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;

  // The event name alone would not show what was sent, so the saved tone and the project id are
  // looked for in the stream as well.
  EXPECT_TRUE(events.WaitFor("event: project.brief.updated\n")) << events.Received();
  EXPECT_TRUE(events.WaitFor("冷峻")) << events.Received();
  EXPECT_NE(events.Received().find(project_id), std::string::npos) << events.Received();
}

}  // namespace
}  // namespace pluvo::app
