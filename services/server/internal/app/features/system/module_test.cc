// The system prompt catalog as serve assembles it: the two system instructions, the six MCP
// server instructions and the three descriptions of material built at run time.
#include "services/server/internal/app/features/system/module.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/loopback_routes.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/mcp/server/instructions.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/app/testing/session_event_stream.h"
#include "services/server/internal/service/announcement/announcement.h"
#include "services/server/internal/service/promptcatalog/catalog.h"

namespace pluvo::app::systemmodule {
namespace {

namespace promptcatalog = ::pluvo::service::promptcatalog;

TEST(SystemPromptSourcesTest, ListsTheInstructionsThenTheRuntimeMaterialWithoutContent) {
  promptcatalog::Service catalog(
      [](const Context& ctx) { return LoadSystemPromptSources(ctx, MCPAndRuntimePromptSources); });
  Result<std::vector<promptcatalog::Entry>> listed = catalog.List(Context::Background());
  PLUVO_ASSERT_OK(listed);
  std::vector<std::string> ids;
  for (const promptcatalog::Entry& e : *listed) ids.push_back(e.id);
  ASSERT_EQ(ids.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.end()),
            (std::vector<std::string>{"mcp/prompt-pack", "mcp/projects", "mcp/agent",
                                      "mcp/asset-library-project", "mcp/asset-library-global",
                                      "mcp/generation", "dynamic/local-skills",
                                      "dynamic/user-history", "external/engine-instructions"}));
  const promptcatalog::Entry& document = (*listed)[4];
  ASSERT_TRUE(document.content.has_value());
  EXPECT_EQ(*document.content, mcp::server::kDocumentInstructions);
  ASSERT_TRUE(document.bytes.has_value());
  EXPECT_EQ(*document.bytes, static_cast<int64_t>(document.content->size()));
  EXPECT_EQ(document.agent_scopes, std::vector<std::string>{"project"});
  EXPECT_EQ(document.transport, "mcp.initialize.instructions");
  for (size_t i = 8; i < listed->size(); ++i) {
    SCOPED_TRACE((*listed)[i].id);
    EXPECT_FALSE((*listed)[i].content.has_value());
    EXPECT_FALSE((*listed)[i].bytes.has_value());
    EXPECT_FALSE((*listed)[i].digest.has_value());
  }
  EXPECT_TRUE((*listed)[8].conditional);
}

using testing::AppTest;
using json = nlohmann::json;
using namespace std::chrono_literals;

class SystemEndpointsServeTest : public AppTest {
 protected:
  Config SystemConfig(const std::string& business_base_url) const {
    Config config = BaseConfig();
    config.kolvane_api_base_url = business_base_url;
    config.agent_bridge_token = "bridge-token-for-the-test";
    return config;
  }
};

TEST_F(SystemEndpointsServeTest, CapabilitiesAndActiveTasks) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(SystemConfig("http://127.0.0.1:1")).Start(ctx));
  auto [status, body] = Get("/api/v1/capabilities");
  ASSERT_EQ(status, 200) << body.dump();
  std::vector<std::string> ids;
  for (const json& capability : body["data"]["capabilities"]) {
    ids.push_back(capability.value("id", ""));
    EXPECT_TRUE(capability["available"].is_boolean()) << capability.dump();
    EXPECT_TRUE(capability["relatedRoutes"].is_array()) << capability.dump();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"audio.generate", "image.generate", "video.generate",
                                           "text.generate"}));

  httplib::Client client = Client();
  httplib::Result tasks = client.Get("/api/v1/system/active-tasks");
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->status, 200) << tasks->body;
  const json snapshot = json::parse(tasks->body)["data"];
  EXPECT_EQ(snapshot, (json{{"agentTasks", 0}, {"generationTasks", 0}, {"total", 0}}));
  EXPECT_EQ(tasks->get_header_value("Cache-Control"),
            "no-store, no-cache, max-age=0, must-revalidate");
  EXPECT_EQ(tasks->get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(tasks->get_header_value("Expires"), "0");
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

// A child process posts a UI card with the per-process bridge token; the project's session
// stream shows it. Without the token, or with another case of "Bearer", it is refused.
TEST_F(SystemEndpointsServeTest, InternalPublishNeedsTheBridgeTokenAndReachesTheProjectStream) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(SystemConfig("http://127.0.0.1:1")).Start(ctx));
  httplib::Client client = Client();
  const std::string project_id = NewProject("夜市");
  ASSERT_FALSE(project_id.empty());
  const std::string sessions = "/api/v1/projects/" + project_id + "/agent/sessions";
  const std::string session_id = NewProjectSession(project_id);
  ASSERT_FALSE(session_id.empty());

  testing::SessionEventStream events(Client(), sessions + "/" + session_id + "/events",
                                     "event: agent.ui\n");
  ASSERT_TRUE(events.WaitFor("event: agent.session.replay.completed")) << events.Received();

  const std::string event = json{
      {"type", "agent.ui"},
      {"sessionId", session_id},
      {"projectId", project_id},
      {"message", "选择镜头"},
      {"card",
       {{"kind", "choice"}}}}.dump();
  const std::string publish = "/api/v1/internal/events/publish";
  for (const httplib::Headers& headers :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}},
        httplib::Headers{{"Authorization", "bearer bridge-token-for-the-test"}}}) {
    httplib::Result refused = client.Post(publish, headers, event, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(json::parse(refused->body, nullptr, false).value("message", ""),
              "unauthorized internal event publish request")
        << refused->body;
  }
  const httplib::Headers bearer = {{"Authorization", "Bearer bridge-token-for-the-test"}};
  httplib::Result wrong_type = client.Post(
      publish, bearer, json{{"type", "agent.run.completed"}, {"sessionId", session_id}}.dump(),
      "application/json");
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 400) << wrong_type->body;
  httplib::Result published = client.Post(publish, bearer, event, "application/json");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->status, 204) << published->body;
  EXPECT_TRUE(published->body.empty());

  EXPECT_TRUE(events.WaitFor("event: agent.ui\n")) << events.Received();
  EXPECT_TRUE(events.WaitFor("选择镜头")) << events.Received();
  EXPECT_EQ(events.Received().find("agent.run.completed"), std::string::npos) << events.Received();
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

// The announcements come from the business service: a refused connection is the fixed 502,
// and "no latest announcement" is data null.
TEST_F(SystemEndpointsServeTest, AnnouncementsFromTheBusinessService) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(SystemConfig("http://127.0.0.1:1")).Start(ctx));
  for (const char* path : {"/api/v1/announcements", "/api/v1/announcements/latest"}) {
    SCOPED_TRACE(path);
    auto [status, body] = Get(path);
    EXPECT_EQ(status, 502) << body.dump();
    EXPECT_EQ(body.value("message", ""), "公告暂时无法加载") << body.dump();
  }
  PLUVO_ASSERT_OK(app_->Close(ctx));

  testsupport::LoopbackRoutes business({
      {"GET", std::string(service::announcement::kLatestPath),
       [](const testsupport::RoutedRequest&, testsupport::RoutedAnswer& res) {
         res.Content(R"({"code":"0","message":"ok","data":null})", "application/json");
       }},
      {"GET", std::string(service::announcement::kListPath),
       [](const testsupport::RoutedRequest&, testsupport::RoutedAnswer& res) {
         res.Content(
             R"({"code":"0","data":[{"id":"a1","title":"上新","content":"新功能","publishedAt":"2026-12-01T00:00:00Z"}]})",
             "application/json");
       }},
  });
  PLUVO_ASSERT_OK(Serve(SystemConfig(business.URL("/"))).Start(ctx));
  auto [latest_status, latest] = Get("/api/v1/announcements/latest");
  EXPECT_EQ(latest_status, 200) << latest.dump();
  EXPECT_TRUE(latest.contains("data") && latest["data"].is_null()) << latest.dump();
  auto [list_status, list] = Get("/api/v1/announcements");
  EXPECT_EQ(list_status, 200) << list.dump();
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["id"], "a1");
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

}  // namespace
}  // namespace pluvo::app::systemmodule
