// The complete serve through the real executable over a fresh workspace, with the business
// service (and the online gateway behind it) and the Feishu open platform on loopback and the
// real pi against a loopback model endpoint: one route of every area answers, the storage
// inventory lists the runtime directory, the official MCP SDK client lists the tools of /mcp,
// and a Feishu message reaches the agent whose answer goes back to the chat. The web target
// then answers the routes it serves for a signed-in browser cookie, and only for the
// account's own projects.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/agentpi/testing/chat_server.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "services/server/cmd/pluvo-server/testing/mcp_sdk_client.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/platform/feishu/fake_open_platform.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"

namespace {

namespace feishu_testing = pluvo::platform::feishu::testing;
using nlohmann::json;
using pluvo::agentpi::agentpitest::ChatServer;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::Clock;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::RunSDKClient;
using pluvo::cmd::testing::ServeTest;
using pluvo::commercialruntime::account::testing::FakeService;
using pluvo::commercialruntime::account::testing::ServeBrowserSession;
using namespace std::chrono_literals;

constexpr char kAreasModel[] = "custom-loop/m1";
constexpr char kCookie[] = "s=areas-cookie-51c2";

struct AreaAnswer {
  int status = 0;
  json body;
};

class ServeAreasTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    pluvo::service::agentapp::engine::pi::LayOutPiBundle(dir_ + "/tools");
    // The browser's cookie belongs to user-1; any other cookie is nobody's.
    ServeBrowserSession(business_, kCookie);
    business_.Start();
    feishu_.Answer("/open-apis/bot/v3/info",
                   R"({"code":0,"bot":{"open_id":"ou_bot","app_name":"Pluvo"}})");
    feishu_.Answer("/open-apis/im/v1/messages", R"({"code":0,"data":{"message_id":"om_1"}})");
  }

  // Every online address points at the loopback business service: the account routes, the
  // announcements, the plug-in catalogue and the online gateway below it.
  std::vector<std::string> OnlineEnv(std::vector<std::string> extra = {}) const {
    extra.push_back("QUORVEL_KOLVANE_API_BASE_URL=" + business_.url("/"));
    extra.push_back("QUORVEL_KOLVANE_BASE_URL=" + business_.url("/"));
    extra.push_back("QUORVEL_KOLVANE_MODEL_API_BASE_URL=" + business_.url("/"));
    extra.push_back("QUORVEL_MODEL_PLUGIN_CATALOG_URL=" + business_.url("/catalog.json"));
    extra.push_back("QUORVEL_FEISHU_OPEN_BASE_URL=" + feishu_.url());
    extra.push_back("QUORVEL_AGENT_BIN_DIR=" + dir_ + "/tools");
    return Env(extra);
  }

  AreaAnswer Call(const std::string& method, const std::string& path, const json& body = nullptr,
                  const httplib::Headers& headers = {}) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(30, 0);
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result res = method == "GET"   ? client.Get(path, headers)
                          : method == "PUT" ? client.Put(path, headers, text, "application/json")
                                            : client.Post(path, headers, text, "application/json");
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // The official SDK client's report on /mcp: the server and its tools.
  json ListMCPTools() const {
    return RunSDKClient({"--url", "http://127.0.0.1:" + std::to_string(port_) + "/mcp"},
                        json::array());
  }

  void ConnectModel() {
    AreaAnswer listed = Call("GET", "/api/v1/settings/model-connections");
    ASSERT_EQ(listed.status, 200) << listed.body.dump();
    const json profile = {{"revision", listed.body["data"]["revision"]},
                          {"profiles",
                           {{{"name", "Loop"},
                             {"baseURL", model_.BaseURL()},
                             {"model", "m1"},
                             {"protocol", "chatCompletions"},
                             {"enabled", true}}}}};
    AreaAnswer saved = Call("PUT", "/api/v1/settings/model-connections", profile);
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    AreaAnswer keyed = Call("PUT", "/api/v1/settings/model-connections/profiles/loop/api-key",
                            {{"apiKey", "sk-loop"}});
    ASSERT_EQ(keyed.status, 200) << keyed.body.dump();
  }

  // The bridge switched on through the settings route, then connected to the fake.
  void ConnectFeishu(Child& child) {
    AreaAnswer current = Call("GET", "/api/v1/settings/feishu");
    ASSERT_EQ(current.status, 200) << current.body.dump();
    const json input = {{"appId", "cli_app"},
                        {"appSecret", "s3cret"},
                        {"enabled", true},
                        {"expectedRevision", current.body["data"]["revision"]},
                        {"authorizedUsers", {"ou_b"}},
                        {"runtime", {{"model", kAreasModel}}}};
    AreaAnswer saved = Call("PUT", "/api/v1/settings/feishu", input);
    ASSERT_EQ(saved.status, 200) << saved.body.dump() << child.Stderr();
    for (auto deadline = Clock::now() + 20s;
         feishu_.Connections() < 1 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_GE(feishu_.Connections(), 1) << child.Stderr();
  }

  void SayInFeishu(const std::string& text) {
    const json message = {
        {"schema", "2.0"},
        {"header",
         {{"event_type", "im.message.receive_v1"}, {"app_id", "cli_app"}, {"tenant_key", "t1"}}},
        {"event",
         {{"sender",
           {{"sender_id", {{"open_id", "ou_b"}}}, {"sender_type", "user"}, {"tenant_key", "t1"}}},
          {"message",
           {{"message_id", "om_in_1"},
            {"chat_id", "oc_dm_ou_b"},
            {"chat_type", "p2p"},
            {"message_type", "text"},
            {"content", json{{"text", text}}.dump()},
            {"create_time", std::to_string(pluvo::Time::Now().UnixMilli())}}}}}};
    feishu_.Push(feishu_testing::DataFrame("event", message.dump(), "msg-in-1"));
  }

  std::vector<std::string> FeishuTexts() {
    std::vector<std::string> out;
    for (const feishu_testing::Seen& s : feishu_.Requests()) {
      if (s.method != "POST" || s.target.rfind("/open-apis/im/v1/messages", 0) != 0) continue;
      const json body = json::parse(s.body, nullptr, false);
      if (!body.is_object() || !body["content"].is_string()) continue;
      const json inner = json::parse(body["content"].get<std::string>(), nullptr, false);
      if (inner.is_object() && inner["text"].is_string()) out.push_back(inner["text"]);
    }
    return out;
  }

  std::string NewProject(const std::string& name, const httplib::Headers& headers = {}) {
    AreaAnswer created = Call("POST", "/api/v1/projects", {{"name", name}}, headers);
    EXPECT_EQ(created.status, 200) << created.body.dump();
    return created.body.is_object() ? created.body["data"].value("id", "") : "";
  }

  ChatServer model_{{ChatServer::Text("飞书里的回答")}};
  FakeService business_;
  feishu_testing::FakeOpenPlatform feishu_;
  int port_ = 0;
};

// One route of every area: settings, system, assets, workspace, packs, agent, generation,
// Feishu, workflows and the edition's account.
std::vector<std::string> AreaRoutes(const std::string& project) {
  return {"/api/v1/settings/model-plugins",
          "/api/v1/capabilities",
          "/api/v1/asset-catalog/capabilities",
          "/api/v1/projects",
          "/api/v1/packs",
          "/api/v1/projects/" + project + "/agent/sessions",
          "/api/v1/generation/models",
          "/api/v1/settings/feishu",
          "/api/v1/flows",
          "/api/v1/account/session"};
}

TEST_F(ServeAreasTest, EveryAreaAnswersAndAFeishuMessageIsAnsweredByTheAgent) {
  Child child({"--workspace", Workspace()}, OnlineEnv());
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);
  const std::string project = NewProject("夜市");
  ASSERT_FALSE(project.empty());

  for (const std::string& path : AreaRoutes(project)) {
    SCOPED_TRACE(path);
    AreaAnswer got = Call("GET", path);
    EXPECT_EQ(got.status, 200) << got.body.dump();
    EXPECT_EQ(got.body.value("success", false), true) << got.body.dump();
  }

  // The inventory names the managed runtime directory as a category of its own.
  AreaAnswer storage = Call("GET", "/api/v1/settings/storage");
  ASSERT_EQ(storage.status, 200) << storage.body.dump();
  std::vector<std::string> categories;
  for (const json& c : storage.body["data"]["categories"]) categories.push_back(c.value("id", ""));
  EXPECT_NE(std::find(categories.begin(), categories.end(), "runtime"), categories.end())
      << storage.body.dump();

  const json report = ListMCPTools();
  ASSERT_FALSE(report.contains("error")) << report.dump();
  std::vector<std::string> tools;
  for (const json& tool : report["tools"]) tools.push_back(tool.value("name", ""));
  EXPECT_EQ(tools, (std::vector<std::string>{"list_projects", "load_skill", "get_project_config"}))
      << report.dump();

  ConnectModel();
  ConnectFeishu(child);
  SayInFeishu("写一段旁白");
  bool answered = false;
  for (auto deadline = Clock::now() + 90s; !answered && Clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    const std::vector<std::string> sent = FeishuTexts();
    answered = std::find(sent.begin(), sent.end(), "飞书里的回答") != sent.end();
  }
  EXPECT_TRUE(answered) << ::testing::PrintToString(FeishuTexts()) << child.Stderr();
  ASSERT_EQ(model_.Requests().size(), 1u);
  EXPECT_NE(model_.Requests()[0].dump().find("写一段旁白"), std::string::npos);
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

TEST_F(ServeAreasTest, TheWebTargetAnswersItsRoutesForTheSignedInAccountsProjects) {
  // A project registered without an owner before the web target starts belongs to nobody.
  std::string foreign;
  {
    Child desktop({"--workspace", Workspace()}, OnlineEnv());
    port_ = BannerPort(desktop);
    ASSERT_GT(port_, 0);
    foreign = NewProject("别人的");
    ASSERT_FALSE(foreign.empty());
    EXPECT_EQ(ExitCodeAfterSignal(desktop, SIGINT, 20s), 0) << desktop.Stderr();
  }

  Child child({"--workspace", Workspace()}, OnlineEnv(WebTargetEnv()));
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);
  const httplib::Headers cookie = {{"Cookie", kCookie}};
  const std::string project = NewProject("雨夜", cookie);
  ASSERT_FALSE(project.empty());

  for (const std::string& path : AreaRoutes(project)) {
    SCOPED_TRACE(path);
    AreaAnswer got = Call("GET", path, nullptr, cookie);
    // The desktop's settings, packs, capabilities, Feishu and flow routes are not served here.
    if (path == "/api/v1/settings/model-plugins" || path == "/api/v1/capabilities" ||
        path == "/api/v1/packs" || path == "/api/v1/settings/feishu" || path == "/api/v1/flows") {
      EXPECT_EQ(got.status, 404) << got.body.dump();
      continue;
    }
    EXPECT_EQ(got.status, 200) << got.body.dump();
    EXPECT_EQ(got.body.value("success", false), true) << got.body.dump();
  }
  AreaAnswer session = Call("GET", "/api/v1/account/session", nullptr, cookie);
  EXPECT_EQ(session.body["data"]["user"]["id"], "user-1") << session.body.dump();

  // Another account's project, and its agent sessions, are not found for this account.
  for (const std::string& path :
       {"/api/v1/projects/" + foreign, "/api/v1/projects/" + foreign + "/agent/sessions"}) {
    SCOPED_TRACE(path);
    AreaAnswer got = Call("GET", path, nullptr, cookie);
    EXPECT_EQ(got.status, 404) << got.body.dump();
  }
  // An agent run's way back in is checked against the agent's runs: a token of no run is
  // refused.
  AreaAnswer bridge =
      Call("POST", "/api/v1/internal/agent/generation-mcp?sessionId=session-1&runId=run-1",
           json::object(), {{"Authorization", "Bearer not-a-run-token"}});
  EXPECT_EQ(bridge.status, 401) << bridge.body.dump();
  EXPECT_EQ(bridge.body.value("message", ""), "Agent run authorization required");
  // Without the cookie nobody is signed in.
  EXPECT_EQ(Call("GET", "/api/v1/projects").status, 401);
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

// A path a client names with a control byte in it is refused with 400 and the field's
// name, before anything opens it: the same answer on every route that takes a path.
TEST_F(ServeTest, PathsWithControlBytesAreRefusedNamingTheField) {
  Child child({"--workspace", Workspace()}, Env());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  httplib::Client api("127.0.0.1", port);
  httplib::Result project = api.Post("/api/v1/projects", R"({"name":"夜市"})", "application/json");
  ASSERT_TRUE(project && project->status == 200);
  const std::string project_id = json::parse(project->body)["data"]["id"];
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/projects/reopen", R"({"directory":"/tmp\u0000/etc"})", "directory"},
      {"POST", "/api/v1/projects/reopen", R"({"directory":"/tmp/a\nb"})", "directory"},
      {"POST", "/api/v1/projects", R"({"name":"x","projectDir":"/tmp\u0000"})", "projectDir"},
      {"PUT", "/api/v1/settings/runtime/workspace", R"({"path":"/opt/rt\u0000x"})", "path"},
      {"PUT", "/api/v1/settings/jianying-draft", R"({"draftsRoot":"/drafts\u0000x"})",
       "draftsRoot"},
      {"POST", "/api/v1/projects/" + project_id + "/workspace/episodes/doc-1/jianying-draft",
       R"({"draftName":"第一集","draftsRoot":"/drafts\u0000x"})", "draftsRoot"},
      {"POST", "/api/v1/packs/install", R"({"path":"/tmp\u0000/etc"})", "path"},
      {"GET", "/api/v1/asset-catalog/entries?root=lib%01x", "", "root"},
      {"GET", "/api/v1/asset-catalog/folders?root=lib%0Ax", "", "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    httplib::Result res = c.method == "PUT"   ? api.Put(c.path, c.body, "application/json")
                          : c.method == "GET" ? api.Get(c.path)
                                              : api.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_NE(res->body.find("path field \\\"" + c.field + "\\\" holds a control character"),
              std::string::npos)
        << res->body;
  }
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

}  // namespace
