#include "services/server/internal/http/debug/agent_debug.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/http/webassets/web_client.h"

namespace pluvo::http::debug {
namespace {

using nlohmann::json;

class AgentDebugRoutesTest : public ::testing::Test {
 protected:
  void Start(bool debug_routes, std::shared_ptr<service::agentdebug::Store> store) {
    router::RouterOptions options;
    options.edition_name = "community";
    options.agent_bridge_token = "bridge-0123456789abcdef";
    options.health_identity.origin = "http://127.0.0.1:4318";
    options.debug_routes_enabled = debug_routes;
    Result<system::StaticTree> tree = webassets::WebClientTree();
    PLUVO_ASSERT_OK(tree);
    Result<httpserver::Router> made = router::NewRouter(
        *tree, {[store](router::Handlers& h) { h.agent_debug = AgentDebug{.store = store}; }},
        options);
    PLUVO_ASSERT_OK(made);
    server_ = std::make_unique<httpserver::testing::TestServer>(made->AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  std::shared_ptr<service::agentdebug::Store> NewStore() {
    return service::agentdebug::Store::New(dir_.Join("agent-debug/v1"));
  }
  httplib::Result Put(const std::string& body) {
    return client_->Put("/api/v1/debug/agent-capture/settings", body, "application/json");
  }
  static void ExpectError(const httplib::Result& res, int status, const std::string& message) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
    EXPECT_EQ(json::parse(res->body)["message"], message);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(AgentDebugRoutesTest, HiddenWithoutDebugRoutes) {
  Start(false, NewStore());
  httplib::Result res = client_->Get("/api/v1/debug/agent-capture/settings");
  ExpectError(res, 404, "api route not found");
}

TEST_F(AgentDebugRoutesTest, SettingsAreReadAndSwitchedUnderTheirRevision) {
  Start(true, NewStore());
  httplib::Result got = client_->Get("/api/v1/debug/agent-capture/settings");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Cache-Control"),
            "no-store, no-cache, max-age=0, must-revalidate");
  EXPECT_EQ(json::parse(got->body)["data"],
            json::parse(R"({"schemaVersion":1,"enabled":false,"revision":1,"usedBytes":0,)"
                        R"("limitBytes":536870912,"available":true})"));

  httplib::Result saved = Put(R"({"enabled":true,"expectedRevision":1})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(json::parse(saved->body)["data"]["revision"], 2);
  EXPECT_EQ(json::parse(saved->body)["data"]["enabled"], true);

  ExpectError(Put(R"({"enabled":false,"expectedRevision":1})"), 409,
              "Capture settings changed; refresh and retry");
  for (const std::string& bad :
       {std::string(R"({"enabled":true,"expectedRevision":0})"), std::string("{"),
        std::string(R"({"enabled":true,"expectedRevision":2,"extra":1})"),
        std::string(R"({"enabled":true,"expectedRevision":2} [])"),
        std::string(R"({"expectedRevision":2})"),
        R"({"enabled":true,"expectedRevision":2,"pad":")" + std::string(5000, 'x') + "\"}"}) {
    ExpectError(Put(bad), 400, "Invalid capture settings");
  }
}

TEST_F(AgentDebugRoutesTest, WithoutStoreOrWhenItCannotSave) {
  Start(true, nullptr);
  ExpectError(client_->Get("/api/v1/debug/agent-capture/settings"), 503,
              "Agent diagnostics unavailable");
  auto locked =
      service::agentdebug::Store::New(dir_.Join("v1"), {.detailed_capture_allowed = false});
  Start(true, locked);
  ExpectError(Put(R"({"enabled":true,"expectedRevision":1})"), 503, "Cannot save capture settings");
}

}  // namespace
}  // namespace pluvo::http::debug
