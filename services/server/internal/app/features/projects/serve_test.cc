// The project routes as serve assembles them: a brief saved over the API reaches the
// project's agent session streams, and the web target's answers name no server directory.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/app/testing/session_event_stream.h"

namespace pluvo::app::projectsmodule {
namespace {

using json = nlohmann::json;

class ProjectServeTest : public testing::AppTest {};

TEST_F(ProjectServeTest, SavedBriefReachesTheProjectsAgentEventStream) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  httplib::Client client = Client();
  const std::string project_id = NewProject("雨夜");
  ASSERT_FALSE(project_id.empty());
  const std::string sessions = "/api/v1/projects/" + project_id + "/agent/sessions";
  const std::string session_id = NewProjectSession(project_id);
  ASSERT_FALSE(session_id.empty());

  testing::SessionEventStream events(Client(), sessions + "/" + session_id + "/events",
                                     "event: project.brief.updated\n");
  ASSERT_TRUE(events.WaitFor("event: agent.session.replay.completed")) << events.Received();

  httplib::Result saved =
      client.Put("/api/v1/projects/" + project_id + "/brief",
                 R"({"tone":"冷峻","audience":"夜班观众"})", "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;

  EXPECT_TRUE(events.WaitFor("event: project.brief.updated\n")) << events.Received();
  EXPECT_TRUE(events.WaitFor("冷峻")) << events.Received();
  EXPECT_NE(events.Received().find(project_id), std::string::npos) << events.Received();
}

// Signs every web request in as one account, as the online edition does for a browser.
class SignedInAccount final : public http::router::RuntimeExtension,
                              public http::router::WebAccountProvider {
 public:
  http::router::RuntimeExtensionIdentity Identity() const override { return {"Test"}; }
  void RegisterRoutes(httpserver::Router&, const http::router::RuntimeExtensionServices&) override {
  }
  Result<std::string> WebAccountID(const Context&) override { return std::string("acct-a"); }
};

// Sets an environment variable for one scope, removing it again.
class WebSecretsKeyEnv {
 public:
  WebSecretsKeyEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~WebSecretsKeyEnv() { ::unsetenv(name_); }
  WebSecretsKeyEnv(const WebSecretsKeyEnv&) = delete;
  WebSecretsKeyEnv& operator=(const WebSecretsKeyEnv&) = delete;

 private:
  const char* name_;
};

// The web target's project answers go to browsers: the listing, the new project and its
// workspace state name no directory of the server; the desktop's keep them.
TEST_F(ProjectServeTest, WebTargetProjectAnswersNameNoServerDirectory) {
  const Context ctx = Context::Background();
  // The web target's stored secrets need their key. Set before any application runs, and
  // removed only once the last one has closed: the environment is never changed while other
  // threads may read it.
  WebSecretsKeyEnv key("QUORVEL_SECRETS_KEY", std::string(64, '7'));
  // The bucket the web target's start checks, as one that has no such object.
  httpserver::testing::TestServer store([](httpserver::Request&, httpserver::ResponseWriter& w) {
    w.WriteHeader(404);
    w.Write("<Error><Code>NoSuchKey</Code></Error>").Ignore();
  });
  for (bool web : {false, true}) {
    SCOPED_TRACE(web ? "web" : "desktop");
    Config config = BaseConfig();
    config.workspace_dir = dir_ + (web ? "/web-workspace" : "/desktop-workspace");
    if (web) {
      config.web_mode = true;
      config.web_origin = "https://studio.example";
      config.runtime_extensions = {std::make_shared<SignedInAccount>()};
      // The web target keeps its libraries in object storage; nothing but the check reaches it.
      config.assets = {.backend = "s3",
                       .endpoint = "http://127.0.0.1:" + std::to_string(store.port()),
                       .region = "region-1",
                       .bucket = "bucket",
                       .access_key_id = "key-id",
                       .secret_access_key = "key-secret"};
    }
    PLUVO_ASSERT_OK(Serve(config).Start(ctx));
    httplib::Client client = Client();
    httplib::Result project =
        client.Post("/api/v1/projects", R"({"name":"雨夜"})", "application/json");
    ASSERT_TRUE(project);
    ASSERT_EQ(project->status, 200) << project->body;
    const std::string project_id = json::parse(project->body)["data"]["id"];
    httplib::Result listed = client.Get("/api/v1/projects");
    httplib::Result state = client.Get("/api/v1/projects/" + project_id + "/workspace/state");
    for (const httplib::Result* answer : {&project, &listed, &state}) {
      ASSERT_TRUE(*answer);
      ASSERT_EQ((*answer)->status, 200) << (*answer)->body;
      EXPECT_EQ((*answer)->body.find(config.workspace_dir) == std::string::npos, web)
          << (*answer)->body;
    }
    const json list = json::parse(listed->body)["data"];
    EXPECT_EQ(list.contains("workspaceDir"), !web) << list.dump();
    EXPECT_EQ(list.contains("databasePath"), !web) << list.dump();
    ASSERT_EQ(list["projects"].size(), 1u) << list.dump();
    EXPECT_EQ(list["projects"][0].contains("projectDir"), !web) << list.dump();
    EXPECT_EQ(json::parse(state->body)["data"]["workspaceDir"],
              web ? "" : config.workspace_dir + "/projects/" + project_id);
    PLUVO_ASSERT_OK(app_->Close(ctx));
    server_.reset();
    app_.reset();
  }
}

}  // namespace
}  // namespace pluvo::app::projectsmodule
