// The opener of a run's plug-in tools over real tool sessions and real host-services
// sessions: what a run is offered, which bridge endpoint it is sent to, and that every way out
// closes the tool session and the host's file root.
#include "services/server/internal/app/agent_plugin_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"
#include "services/server/internal/service/pluginstore/tool_sessions.h"
#include "services/server/internal/service/plugintoolhost/host_services.h"
#include "services/server/internal/service/plugintoolhost/session.h"

namespace pluvo::app {
namespace {

namespace mp = service::pluginstore;
using service::agentcontracts::AgentRunRequest;

TEST(AgentPluginToolsURLTest, KeepsOnlySchemeAndHostOfAnAcceptableBridge) {
  struct Case {
    std::string bridge;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080",
       "http://127.0.0.1:8080/api/v1/internal/agent/plugin-tools-mcp?projectId=p%2F1&runId=run-1&"
       "sessionId=s+1"},
      // A path, a query and a fragment of the bridge are all replaced.
      {"HTTPS://bridge.local/base/x%2Fy?token=leak#frag",
       "https://bridge.local/api/v1/internal/agent/plugin-tools-mcp?projectId=p%2F1&runId=run-1&"
       "sessionId=s+1"},
      {"ftp://127.0.0.1:8080", ""},
      {"http://", ""},
      {"/api/v1", ""},
      {"", ""},
      {"http://user@127.0.0.1:8080", ""},
      {"http://user:secret@127.0.0.1:8080", ""},
      {"http:opaque", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bridge);
    Result<std::string> url = AgentPluginToolsURL(c.bridge, "p/1", "run-1", "s 1");
    if (c.want.empty()) {
      ASSERT_FALSE(url.ok()) << *url;
      EXPECT_EQ(url.error().Message(), "Agent tool bridge unavailable");
    } else {
      PLUVO_ASSERT_OK(url);
      EXPECT_EQ(*url, c.want);
    }
  }
}

class AgentPluginToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modelplugins::pluginapi::AgentTool untitled = mp::testing::FixtureTool("untitled");
    untitled.title = {{"zh-CN", "无英文"}};
    untitled.description = {};
    plugins_->Put(mp::testing::ToolPluginRecord("acme.tools",
                                                {mp::testing::FixtureTool("lookup"), untitled}, {},
                                                mp::testing::ToolPackageDir(dir_, "tools")));
    plugins_->Put(mp::testing::ToolPluginRecord("acme.global",
                                                {mp::testing::FixtureTool("only", "global")}, {},
                                                mp::testing::ToolPackageDir(dir_, "global")));
  }

  AgentToolsOpener Opener() {
    return AgentPluginTools(sessions_,
                            [this](const std::string& directory, const std::string& project) {
                              opened_dirs_.push_back(directory + "|" + project);
                              Result<std::shared_ptr<service::plugintoolhost::Session>> host =
                                  service::plugintoolhost::Session::Open(
                                      directory, service::plugintoolhost::SystemMediaTools());
                              if (host.ok()) hosts_.push_back(*host);
                              return host;
                            });
  }

  AgentRunRequest Run(std::string project, std::string bridge) const {
    AgentRunRequest run{.session_id = "session-1",
                        .run_id = "run-1",
                        .project_id = std::move(project),
                        .working_dir = dir_.path(),
                        .bridge_url = std::move(bridge)};
    run.resources.push_back({.id = "r", .path = dir_.Join("resource.png")});
    run.attachments.push_back({.id = "a", .file_path = dir_.Join("upload.txt")});
    return run;
  }

  // Whether every host opened so far had its file root closed.
  bool HostsClosed() const {
    for (const auto& host : hosts_) {
      if (host->Files().root != nullptr) return false;
    }
    return !hosts_.empty();
  }

  testsupport::TempDir dir_{"agent-tools"};
  std::shared_ptr<mp::testing::FakeToolPlugins> plugins_ =
      std::make_shared<mp::testing::FakeToolPlugins>();
  std::shared_ptr<mp::ToolSessions> sessions_ = std::make_shared<mp::ToolSessions>(
      plugins_, std::make_shared<mp::ToolConfigurations>(plugins_));
  std::vector<std::string> opened_dirs_;
  std::vector<std::shared_ptr<service::plugintoolhost::Session>> hosts_;
};

TEST_F(AgentPluginToolsTest, OffersTheRunsToolsAsOneBridgeServerUntilClosed) {
  PLUVO_ASSERT_OK_AND_ASSIGN(
      auto opened, Opener()(Context::Background(), Run("p1", "http://127.0.0.1:9/?q=1#f")));
  EXPECT_EQ(opened_dirs_, std::vector<std::string>{dir_.path() + "|p1"});
  // The host may read what the run was given.
  ASSERT_EQ(hosts_.size(), 1u);
  EXPECT_THAT(hosts_[0]->Files().read_paths,
              ::testing::ElementsAre(dir_.Join("resource.png"), dir_.Join("upload.txt")));

  ASSERT_EQ(opened.resolution.mcp_servers.size(), 1u);
  const service::agentapp::engine::CapabilityMCPServer& server = opened.resolution.mcp_servers[0];
  EXPECT_EQ(server.name, "quorvel_plugin_tools");
  EXPECT_EQ(server.url,
            "http://127.0.0.1:9/api/v1/internal/agent/plugin-tools-mcp?projectId=p1&runId=run-1&"
            "sessionId=session-1");
  EXPECT_EQ(server.bearer_token_env_var, "QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN");
  EXPECT_TRUE(server.env_http_headers.empty());
  EXPECT_EQ(server.startup_timeout, std::chrono::seconds(10));
  EXPECT_EQ(server.tool_timeout, std::chrono::seconds(3660));
  EXPECT_FALSE(server.required);
  EXPECT_TRUE(server.user_interaction_tools.empty());
  EXPECT_TRUE(opened.resolution.environment.empty());

  // The global-only tool is not offered in a project run; a tool without an English title
  // has an empty name.
  ASSERT_EQ(opened.resolution.capabilities.size(), 2u);
  const pluvo::agent::Capability& lookup = opened.resolution.capabilities[0];
  EXPECT_EQ(lookup.id.String(), "plugin.acme.tools.lookup");
  EXPECT_EQ(lookup.kind.String(), "mcp");
  EXPECT_EQ(lookup.name, "lookup");
  EXPECT_EQ(lookup.description, "lookup");
  EXPECT_EQ(lookup.source, "acme.tools");
  EXPECT_TRUE(lookup.labels.empty());
  EXPECT_EQ(opened.resolution.capabilities[1].id.String(), "plugin.acme.tools.untitled");
  EXPECT_EQ(opened.resolution.capabilities[1].name, "");
  EXPECT_EQ(opened.resolution.capabilities[1].description, "");

  // The bridge serves the run's session while it is open.
  EXPECT_NE(sessions_->ToolSession("p1", "session-1", "run-1"), nullptr);
  EXPECT_EQ(plugins_->Leases("acme.tools"), 1);
  ASSERT_TRUE(opened.close);
  opened.close();
  EXPECT_EQ(sessions_->ToolSession("p1", "session-1", "run-1"), nullptr);
  EXPECT_EQ(plugins_->Leases("acme.tools"), 0);
  EXPECT_TRUE(HostsClosed());
}

// A bridge the run must not reach matters only when there are tools to reach there.
TEST_F(AgentPluginToolsTest, ARefusedBridgeFailsOnlyARunWithTools) {
  const std::string bridge = "http://user:secret@127.0.0.1:9";
  Result<service::agentapp::engine::pi::CoordinatorPiEngineConfig::OpenedTools> refused =
      Opener()(Context::Background(), Run("p1", bridge));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Agent tool bridge unavailable");
  EXPECT_EQ(sessions_->ToolSession("p1", "session-1", "run-1"), nullptr);
  EXPECT_EQ(plugins_->Leases("acme.tools"), 0);
  EXPECT_TRUE(HostsClosed());

  // No tool of this project run's scope: success, no server, nothing left to close.
  plugins_->Put(mp::testing::ToolPluginRecord("acme.tools", {}, {},
                                              mp::testing::ToolPackageDir(dir_, "empty")));
  PLUVO_ASSERT_OK_AND_ASSIGN(auto none, Opener()(Context::Background(), Run("p1", bridge)));
  EXPECT_TRUE(none.resolution.mcp_servers.empty());
  EXPECT_TRUE(none.resolution.capabilities.empty());
  EXPECT_FALSE(none.close);
  EXPECT_EQ(sessions_->ToolSession("p1", "session-1", "run-1"), nullptr);
  EXPECT_TRUE(HostsClosed());
}

TEST_F(AgentPluginToolsTest, FailuresToOpenLeaveNothingOpen) {
  // A second opening for a run that already has its session is refused by the tool sessions.
  PLUVO_ASSERT_OK_AND_ASSIGN(auto first,
                             Opener()(Context::Background(), Run("p1", "http://127.0.0.1:9")));
  Result<service::agentapp::engine::pi::CoordinatorPiEngineConfig::OpenedTools> second =
      Opener()(Context::Background(), Run("p1", "http://127.0.0.1:9"));
  ASSERT_FALSE(second.ok());
  ASSERT_EQ(hosts_.size(), 2u);
  EXPECT_EQ(hosts_[1]->Files().root, nullptr);
  EXPECT_NE(hosts_[0]->Files().root, nullptr);
  first.close();
  EXPECT_EQ(plugins_->Leases("acme.tools"), 0);

  // A working directory the host cannot open fails before any tool session.
  AgentRunRequest run = Run("p1", "http://127.0.0.1:9");
  run.working_dir = dir_.Join("missing");
  EXPECT_FALSE(Opener()(Context::Background(), run).ok());
  EXPECT_EQ(sessions_->ToolSession("p1", "session-1", "run-1"), nullptr);
  EXPECT_EQ(plugins_->Leases("acme.tools"), 0);
}

}  // namespace
}  // namespace pluvo::app
