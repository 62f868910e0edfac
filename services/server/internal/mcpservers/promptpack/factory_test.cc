#include "services/server/internal/mcpservers/promptpack/factory.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/mcpservers/workspace/resources.h"

namespace pluvo::mcpservers::promptpack {
namespace {

// The route group, the fake runtime and the bearer header all use this one value, so the accepted
// requests match by construction.
const std::string kPackToken = "bridge-token-for-prompt-pack-tests-01";

// The facade's side: the bridge, and the sessions' live account-wide runs.
class LiveRuns final : public protocol::RuntimeConfigSource,
                       public protocol::ActiveAgentRunResolver {
 public:
  std::string AgentBridgeToken() const override { return kPackToken; }
  std::string AgentBridgeURL() const override { return ""; }
  // No event bus is provided, so the server under test is built without a publisher.
  std::shared_ptr<protocol::EventPublisher> NewAgentEventBus(
      const protocol::AgentEventContext&) override {
    return nullptr;
  }
  std::string WorkspaceDir() const override { return ""; }
  std::optional<std::string> ResolveActiveAgentRunID(const Context&, std::string_view session_id,
                                                     std::string_view project_id) override {
    // Only account-wide runs are known here; the factory asks with an empty project id, and a
    // lookup for a project finds nothing.
    if (!project_id.empty()) return std::nullopt;
    auto it = runs.find(std::string(session_id));
    if (it == runs.end()) return std::nullopt;
    return it->second;
  }
  // Maps a session id to its live run id; a session without an entry has no active run.
  std::map<std::string, std::string> runs;
};

TEST(PromptPackRouteTest, OnlyTheSessionsActiveGlobalRunGetsTheServer) {
  testsupport::TempDir dir;
  auto opened = workspace::Open(dir.Join("workspace"), true, {config::DatabaseConfig{}});
  PLUVO_ASSERT_OK(opened);
  std::shared_ptr<workspace::Resources> resources = *opened;
  auto live = std::make_shared<LiveRuns>();
  live->runs = {{"s1", "r1"}};
  workspace::SkillServiceSet skills = resources->SkillServices();
  auto packs = std::make_shared<service::promptpacks::PromptPackService>(nullptr, Error(), "");
  // The plugin assets are left out, which the route's dependencies allow; the runtime asset tools
  // must be listed all the same.
  const http::mcproutes::MCP group =
      http::mcproutes::MCP::New(kPackToken, nullptr, nullptr, nullptr)
          .WithPromptPack(PromptPackServerFactory({.packs = packs,
                                                   .skills = skills.skills,
                                                   .selections = resources->Store()->Selections(),
                                                   .runtime = live}));
  // The handler captures the group by value, so it owns what it serves from.
  httpserver::testing::TestServer http(
      [group](httpserver::Request& req, httpserver::ResponseWriter& w) {
        group.HandleInternalPromptPackMCP(req, w);
      });
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";
  const httplib::Headers bearer = {{"Accept", "application/json, text/event-stream"},
                                   {"Authorization", "Bearer " + kPackToken}};
  httplib::Client client("127.0.0.1", http.port());
  struct Case {
    std::string name;
    std::string query;
    httplib::Headers headers;
    int status;
  };
  // The row without a token carries the query that is otherwise accepted, so its 401 can only come
  // from the token check. The rows with a token but no matching live run get 400, which is how the
  // route reports that the factory returned no server.
  const Case cases[] = {
      {"no token", "?sessionId=s1&runId=r1", {{"Accept", "application/json"}}, 401},
      {"the active run", "?sessionId=s1&runId=r1", bearer, 200},
      {"an earlier run of the session", "?sessionId=s1&runId=r0", bearer, 400},
      {"a session without a run", "?sessionId=s2&runId=r1", bearer, 400},
      {"no run id", "?sessionId=s1", bearer, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result res = client.Post("/api/v1/internal/agent/prompt-pack-mcp" + c.query, c.headers,
                                      list, "application/json");
    // Fails when no HTTP response came back at all, before res is dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 401) {
      EXPECT_EQ(nlohmann::json::parse(res->body)["message"],
                "unauthorized prompt pack mcp request");
    }
    // One tool name from each family is enough to show that both were registered on the same
    // server.
    if (c.status == 200) {
      EXPECT_NE(res->body.find("apply_prompt_pack_change"), std::string::npos) << res->body;
      EXPECT_NE(res->body.find("apply_runtime_asset_change"), std::string::npos);
    }
  }
  PLUVO_EXPECT_OK(resources->Close());
}

}  // namespace
}  // namespace pluvo::mcpservers::promptpack
