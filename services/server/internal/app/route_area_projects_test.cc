// The project routes as serve assembles them: a brief saved over the API reaches the
// project's agent session streams.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

using testing::AppTest;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST_F(AppTest, SavedBriefReachesTheProjectsAgentEventStream) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  httplib::Client client = Client();
  httplib::Result project =
      client.Post("/api/v1/projects", R"({"name":"雨夜"})", "application/json");
  ASSERT_TRUE(project);
  ASSERT_EQ(project->status, 200) << project->body;
  const std::string project_id = json::parse(project->body)["data"]["id"];
  const std::string sessions = "/api/v1/projects/" + project_id + "/agent/sessions";
  httplib::Result session = client.Post(sessions, "", "application/json");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body;
  const std::string session_id = json::parse(session->body)["data"]["sessionId"];

  std::mutex mu;
  std::condition_variable changed;
  std::string received;
  httplib::Client stream_client = Client();
  stream_client.set_read_timeout(30s);
  std::thread stream([&] {
    stream_client.Get(sessions + "/" + session_id + "/events", [&](const char* data, size_t size) {
      std::lock_guard lock(mu);
      received.append(data, size);
      changed.notify_all();
      return received.find("event: project.brief.updated\n") == std::string::npos;
    });
    std::lock_guard lock(mu);
    received += "\n<closed>";
    changed.notify_all();
  });
  auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return received.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(wait_for("event: agent.session.replay.completed")) << received;

  httplib::Result saved = client.Put("/api/v1/projects/" + project_id + "/brief",
                                     R"({"tone":"冷峻","audience":"夜班观众"})", "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;

  EXPECT_TRUE(wait_for("event: project.brief.updated\n")) << received;
  if (!wait_for("<closed>")) stream_client.stop();
  stream.join();
  std::lock_guard lock(mu);
  EXPECT_NE(received.find("冷峻"), std::string::npos) << received;
  EXPECT_NE(received.find(project_id), std::string::npos) << received;
}

}  // namespace
}  // namespace pluvo::app
