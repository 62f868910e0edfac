// The coding agent's MCP settings as serve assembles them, through the application's real
// HTTP: the legacy configuration is migrated into the pi home at start, the listing shows the
// built-in servers beside it, and the tool listing reaches an SDK server as a real child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

using nlohmann::json;
using testing::AppTest;

// Plants a legacy TOML file holding two MCP servers in the test's own directory, points CODEX_HOME
// at it, and only then starts the application. The same two entries are followed through three
// places: the mcp.json written at start, the settings listing, and the tools route. One entry is a
// command, run with node, and the other a URL, so the route is exercised with both a server that
// answers and one that does not.
constexpr char kPiMCP[] = "/api/v1/settings/pi-mcp";

class AgentToolsRoutesTest : public AppTest {
 protected:
  // The environment belongs to the whole process, so a CODEX_HOME left set would reach the tests
  // that run after this one.
  void TearDown() override {
    ::unsetenv("CODEX_HOME");
    AppTest::TearDown();
  }
};

TEST_F(AgentToolsRoutesTest, MigratedServersListWithTheBuiltinOnesAndTheirTools) {
  const std::string legacy = dir_ + "/codex";
  std::filesystem::create_directories(legacy);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the start reads it. The dump calls quote and escape the paths.
  std::ofstream(legacy + "/config.toml")
      << "[mcp_servers.sdk]\ncommand = \"node\"\nargs = ["
      << json(std::string(PLUVO_RUNTIME_TOOLS_TESTDATA) + "/mcp_tools_server.cjs").dump()
      << ", \"--npm\", " << json(std::string(PLUVO_NPM_DIR)).dump() << "]\n"
      << "[mcp_servers.leaky]\nurl = \"https://mcp.example.com/mcp\"\n"
      << "env_http_headers = { \"X-Token\" = \"QUORVEL_SIDECAR_TOKEN\" }\n";
  ::setenv("CODEX_HOME", legacy.c_str(), 1);
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  EXPECT_TRUE(
      std::filesystem::exists(dir_ + "/workspace/.quorvel-pluvo/runtime/agents/pi/mcp.json"));

  auto [status, listed] = Get(kPiMCP);
  ASSERT_EQ(status, 200) << listed;
  EXPECT_EQ(listed["data"]["builtinServers"].size(), 5u) << listed;
  EXPECT_EQ(listed["data"]["builtinServers"][0]["name"], "quorvel_pluvo_asset_library");
  ASSERT_EQ(listed["data"]["externalServers"].size(), 2u) << listed;
  // The listing puts leaky before sdk, the reverse of their order in the file, so index 1 below is
  // the sdk entry.
  EXPECT_EQ(listed["data"]["externalServers"][0]["name"], "leaky");
  EXPECT_EQ(listed["data"]["externalServers"][1]["transport"], "stdio");

  httplib::Client client = Client();
  client.set_read_timeout(std::chrono::seconds(30));
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // A source must match in case: "Builtin" is refused with 400 before any lookup by id, while
  // "builtin" with an unknown id gets 404. A listed server that yields no tools is told apart from
  // an unknown one by its 503.
  const Case cases[] = {
      {R"({"source":"Builtin","id":"x"})", 400, "MCP identity is invalid"},
      {R"({"source":"external","id":"nope"})", 404, "MCP 服务不存在 / MCP server not found"},
      {R"({"source":"external","id":"leaky"})", 503, "MCP 工具暂不可用 / MCP tools unavailable"},
      {R"({"source":"builtin","id":"elsewhere"})", 404, "MCP 服务不存在 / MCP server not found"},
      {R"({"source":"external","id":"sdk"})", 200, "成功"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    httplib::Result answer =
        client.Post(std::string(kPiMCP) + "/tools", c.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    const json body = json::parse(answer->body, nullptr, false);
    EXPECT_EQ(body["message"], c.message);
    if (c.status == 200) {
      ASSERT_EQ(body["data"]["tools"].size(), 2u) << body;
      EXPECT_EQ(body["data"]["tools"][0]["name"], "alpha");
      EXPECT_EQ(body["data"]["tools"][1]["name"], "zeta");
    }
  }
  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
