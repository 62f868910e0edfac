// The Settings group's MCP routes over loopback HTTP through the real route table: the
// coding agent's servers from the real runtime tools service with the built-in list, and
// the tool listing's identity checks and answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/settings/routes.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/pluginstore/mcp_tools.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::http::settings {
namespace {

using nlohmann::json;
namespace rm = service::runtimemanager;
namespace mp = service::pluginstore;

// Puts the real runtime tools service behind the interface that Settings takes, so the tests cover
// the reading of mcp.json as well as the handler.
class ToolsMCP final : public SettingsRuntimeMCP {
 public:
  explicit ToolsMCP(std::shared_ptr<rm::runtimetools::Service> tools) : tools_(std::move(tools)) {}
  Result<rm::runtimetools::PiMCPList> ListPiMCPServers(const Context& ctx) override {
    return tools_->ListPiMCPServers(ctx);
  }

 private:
  std::shared_ptr<rm::runtimetools::Service> tools_;
};

// SetUp prepares only the runtime side. Each test calls Serve with the dependencies it wants
// before it sends a request.
class PiMCPRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<rm::Manager>(nullptr, nullptr);
    // The pi home points into the temporary directory, so mcp.json comes from what the test writes
    // and not from the machine's own pi home.
    tools_ = std::make_shared<rm::runtimetools::Service>(
        nullptr, manager_, rm::runtimetools::AgentPaths{.pi_home = dir_.Join("pi")});
    // Needed before a test writes mcp.json, because opening a file stream does not create missing
    // directories.
    std::filesystem::create_directories(dir_.Join("pi"));
  }
  void TearDown() override {
    // The server goes before the manager is closed, so no request can be using the manager at that
    // point.
    client_.reset();
    server_.reset();
    PLUVO_EXPECT_OK(manager_->Close(Context::Background()));
  }
  // May be called again within a test: the new server takes the place of the old one and the
  // client is rebuilt for its port. Dependencies left out of runtime stay at their defaults, which
  // is how the tests below take away the built-in list or the inspector.
  void Serve(SettingsRuntimeDependencies runtime) {
    routes::Handlers handlers;
    handlers.feature_routes.push_back(
        Routes(NewSettings(nullptr, nullptr, nullptr, nullptr, nullptr, std::move(runtime))));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  httplib::Result PostTools(const std::string& body) {
    return client_->Post("/api/v1/settings/pi-mcp/tools", body, "application/json");
  }

  testsupport::TempDir dir_;
  std::shared_ptr<rm::Manager> manager_;
  std::shared_ptr<rm::runtimetools::Service> tools_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// The description is left out on purpose of the comparison below, which expects it to be sent as
// an empty string and not dropped.
const std::vector<rm::runtimetools::PiMCPBuiltinServerStatus> kBuiltin = {{.id = "quorvel_pluvo",
                                                                           .name = "quorvel_pluvo",
                                                                           .title = "Document",
                                                                           .transport = "http",
                                                                           .scope = "project"}};

TEST_F(PiMCPRoutesTest, ServersAnswerWithTheBuiltinListAndSurviveAnUnreadableFile) {
  // Only a command is given. The expected answer shows what is derived from that: transport stdio,
  // scope pluvo, status configured and enabled true.
  std::ofstream(dir_.Join("pi/mcp.json")) << R"({"mcpServers": {"files": {"command": "x"}}})";
  Serve({.builtin_mcp = kBuiltin, .mcp = std::make_shared<ToolsMCP>(tools_)});
  httplib::Result listed = client_->Get("/api/v1/settings/pi-mcp");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  // Both sides are parsed JSON, so the order of keys and the white space do not matter, but a
  // field too many or too few does.
  EXPECT_EQ(json::parse(listed->body)["data"],
            json::parse(R"({"builtinServers":[{"id":"quorvel_pluvo","name":"quorvel_pluvo",
              "title":"Document","description":"","transport":"http","scope":"project"}],
              "externalUnavailable":false,"servers":[],"externalServers":[{"name":"files",
              "transport":"stdio","scope":"pluvo","status":"configured","enabled":true}]})"));

  // The built-in servers still show when the file cannot be read.
  std::ofstream(dir_.Join("pi/mcp.json")) << "{";
  // The same server is asked again without a new Serve, so this also proves that the file is read
  // for each request and not kept from the first one.
  listed = client_->Get("/api/v1/settings/pi-mcp");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  json data = json::parse(listed->body)["data"];
  // The built-in entry stays and the flag turns true, while the server that was listed a moment
  // ago is gone: a failed read leaves both lists empty, not stale.
  EXPECT_EQ(data["builtinServers"].size(), 1u);
  EXPECT_EQ(data["externalUnavailable"], true);
  EXPECT_EQ(data["servers"], json::array());
  EXPECT_EQ(data["externalServers"], json::array());

  // Without built-in servers the failure is the answer.
  Serve({.mcp = std::make_shared<ToolsMCP>(tools_)});
  // The file is still broken, but this server was given no built-in list, so the handler has
  // nothing to fall back on.
  listed = client_->Get("/api/v1/settings/pi-mcp");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 503) << listed->body;
  // The word means "read". The service's own account of the failed read must not reach the client.
  EXPECT_EQ(listed->body.find("读取"), std::string::npos) << listed->body;
}

TEST_F(PiMCPRoutesTest, ToolListingChecksTheIdentityAndMapsTheCatalogErrors) {
  // The inspector below writes to these locals by reference while a request is being answered. The
  // test reads them only after the answer has arrived.
  std::vector<MCPCatalogRequest> asked;
  bool had_deadline = false;
  Serve({.inspect_mcp = [&](const Context& ctx, const MCPCatalogRequest& request)
             -> Result<std::vector<mcp::client::Tool>> {
    asked.push_back(request);
    // The handler fixes its deadline before it calls here, so the deadline can be at most 20
    // seconds from now. If it was set at second 0 and this runs at second 0.1, 20 <= 20.1 holds; a
    // limit of 21 seconds would fail.
    had_deadline =
        ctx.Deadline().has_value() && *ctx.Deadline() <= Clock::now() + std::chrono::seconds(20);
    // The sentinel is wrapped, so the handler must find it inside the chain. The 404 below carries
    // the sentinel's own message, without the "listing:" prefix.
    if (request.id == "nope") return Errorf("listing: %w", mp::ErrMCPServerNotFound());
    // Stands for a fault whose text must stay out of the answer; the 503 below shows the fixed
    // message in its place.
    if (request.id == "down") return Error("the server crashed with a secret");
    // The full name is needed because json alone means nlohmann::json in this file.
    return std::vector<mcp::client::Tool>{
        {.name = "alpha", .record = ::pluvo::json::Raw(R"({"name":"alpha","inputSchema":{}})")}};
  }});

  // One byte over the limit of 256.
  const std::string long_text(257, 'x');
  // Each row breaks one rule: the case of the source, an empty id, a missing id, an id or pluginId
  // that is too long, an unknown field, a number for a string, and a body that is not JSON. All
  // share one message, so the page needs no cases of its own.
  const std::vector<std::string> invalid = {
      R"({"source":"Builtin","id":"x"})",
      R"({"source":"external","id":""})",
      R"({"source":"external"})",
      json{{"source", "external"}, {"id", long_text}}.dump(),
      json{{"source", "plugin"}, {"id", "x"}, {"pluginId", long_text}}.dump(),
      R"({"source":"external","id":"x","extra":1})",
      R"({"source":"external","id":7})",
      "not json",
  };
  for (const std::string& body : invalid) {
    SCOPED_TRACE(body);
    httplib::Result answer = PostTools(body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(json::parse(answer->body)["message"], "MCP identity is invalid");
  }
  // Refused bodies must be stopped before the inspector. This also makes the count of 3 below
  // exact.
  EXPECT_TRUE(asked.empty());

  httplib::Result missing = PostTools(R"({"source":"external","id":"nope"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["message"], "MCP 服务不存在 / MCP server not found");

  httplib::Result down = PostTools(R"({"source":"external","id":"down"})");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(json::parse(down->body)["message"], "MCP 工具暂不可用 / MCP tools unavailable");

  httplib::Result listed = PostTools(R"({"source":"plugin","id":"search","pluginId":"acme"})");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  EXPECT_EQ(listed->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(json::parse(listed->body)["data"],
            json::parse(R"({"tools":[{"name":"alpha","inputSchema":{}}]})"));
  // The three valid requests, nope, down and search, so index 2 is the plugin request and shows
  // that its source and pluginId arrive unchanged.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].source, "plugin");
  EXPECT_EQ(asked[2].plugin_id, "acme");
  // Each call overwrites the flag, so this speaks for the last request.
  EXPECT_TRUE(had_deadline);

  // Without a catalog every valid request is unavailable.
  Serve({});
  // The identity is valid, so the 503 comes from the absent inspector and not from the body check.
  httplib::Result none = PostTools(R"({"source":"builtin","id":"quorvel_pluvo"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
  EXPECT_EQ(json::parse(none->body)["message"], "MCP 工具暂不可用 / MCP tools unavailable");
}

}  // namespace
}  // namespace pluvo::http::settings
