/*
 * Runs PluginMCPServers against real child processes. The fixture copies a server script into a
 * temporary package as its entrypoint, and a declaration's arguments choose how that script
 * behaves and where it writes its pid. The tests open servers directly, through InspectMCPTools or
 * through a ToolSession, then check what came back and, in most cases, that the child's process
 * group has gone. Settings and secrets come from stubs that hold nothing, so values a server needs
 * are passed to Open by the test itself.
 */
#include "services/server/internal/service/pluginstore/mcp_tools.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace mcp_api = modelplugins::pluginapi;

constexpr char kMCPPlugin[] = "acme.mcp";

// An empty optional inside a successful Result means that nothing is stored, which differs from a
// failed read. Writes report success and are forgotten.
class MCPMemorySettings final : public ToolSettings {
 public:
  Result<std::optional<std::string>> GetAppSetting(std::string_view) override {
    return std::optional<std::string>();
  }
  Error SetAppSetting(std::string_view, std::string_view) override { return Error(); }
};

class MCPNoSecrets final : public ToolSecrets {
 public:
  Result<ToolSecret> Get(std::string_view) override { return ToolSecret{.source = "none"}; }
  Error Set(std::string_view, std::string_view) override { return Error(); }
};

// True once no process of the group is left.
bool MCPGroupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

// Yields 0 when the file is missing or holds no number. MCPGroupGone(0) then probes the test's own
// process group, which exists, so a server that never wrote its pid fails the expectation instead
// of passing it. The pid doubles as a group id because the child leads its own group.
pid_t MCPPidFrom(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

class MCPToolServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = dir_.Join("package");
    // copy_file does not create parent directories, so bin must exist first.
    std::filesystem::create_directories(package_ + "/bin");
    std::filesystem::copy_file(std::string(PLUVO_MCP_CLIENT_TESTDATA) + "/sdk_tools_server.cjs",
                               package_ + "/bin/mcp");
    plugins_->Put(Record(kMCPPlugin, {Server("search", "tools:0")}));
    configs_->BindToolStorage(std::make_shared<MCPMemorySettings>(),
                              std::make_shared<MCPNoSecrets>());
  }

  // environment maps a variable's name to the name of a configured value, not to the value itself:
  // {"MCP_TOKEN", "token"} with the values {"token", "abc"} gives the child MCP_TOKEN=abc.
  mcp_api::AgentMCPServer Server(const std::string& id, const std::string& mode,
                                 std::map<std::string, std::string> environment = {}) {
    return {.id = id,
            .scope = "both",
            .args = {"--npm", PLUVO_NPM_DIR, "--mode", mode, "--pidfile", PidFile(id)},
            .environment = std::move(environment),
            .timeout_seconds = 5};
  }
  // One file per server id, so servers with different ids do not overwrite each other's pid. Cases
  // that reuse an id must read the file before the next start.
  std::string PidFile(const std::string& server_id) const { return dir_.Join("pid-" + server_id); }

  // The chain through contributions, agent and tools is dereferenced unchecked, so
  // ToolPluginRecord has to fill all three even when it is given no tools.
  Installation Record(const std::string& id, std::vector<mcp_api::AgentMCPServer> servers) {
    Installation record = testing::ToolPluginRecord(id, {}, {}, package_);
    record.manifest.entrypoint = "bin/mcp";
    record.manifest.contributions->agent->tools->mcp = std::move(servers);
    return record;
  }

  // The record declares no servers: OpenMCPTools takes the declaration as an argument, and the
  // record supplies the plug-in's identity and entrypoint.
  Result<MCPTools> Open(const mcp_api::AgentMCPServer& server, const ToolValueMap& values = {}) {
    return servers_->OpenMCPTools(Context::Background(), server, values, Record(kMCPPlugin, {}));
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the objects
  // that run programs from it. The initialisers below also depend on this order: configs_ reads
  // plugins_, and servers_ reads both.
  testsupport::TempDir dir_;
  std::string package_;
  std::shared_ptr<testing::FakeToolPlugins> plugins_ = std::make_shared<testing::FakeToolPlugins>();
  std::shared_ptr<ToolConfigurations> configs_ = std::make_shared<ToolConfigurations>(plugins_);
  std::shared_ptr<PluginMCPServers> servers_ =
      std::make_shared<PluginMCPServers>(plugins_, configs_);
};

TEST_F(MCPToolServersTest, CatalogsAreAdmittedWithinTheirLimits) {
  // The first two rows sit on either side of kMaxMCPTools: 128 tools are admitted whole, while 129
  // refuse the entire catalog instead of cutting it short.
  const struct {
    std::string mode;
    size_t tools;
    std::string error;
  } cases[] = {
      {"tools:128", 128, ""},
      {"tools:129", 0, "invalid plugin MCP tool catalog"},
      {"array", 0, "MCP tool input must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Result<MCPTools> opened = Open(Server("catalog", c.mode));
    if (c.error.empty()) {
      PLUVO_ASSERT_OK(opened);
      EXPECT_EQ(opened->tools.size(), c.tools);
      opened->stop();
      // The second call checks that stopping twice is harmless.
      opened->stop();
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().Message(), c.error);
    }
    // Checked after refusals too: a server whose catalog is rejected has to be stopped before
    // OpenMCPTools returns. There is no polling here, so the stop must have waited for the group
    // to end.
    EXPECT_TRUE(MCPGroupGone(MCPPidFrom(PidFile("catalog"))));
  }
  EXPECT_NE(MCPToolID("search", "echo"), MCPToolID("browse", "echo"));
  EXPECT_EQ(MCPToolID("search", "echo"), MCPToolID("search", "echo"));
}

TEST_F(MCPToolServersTest, ToolsCallTheirServerWithTheDeclaredEnvironmentOnly) {
  Result<MCPTools> opened =
      Open(Server("search", "tools:0", {{"MCP_TOKEN", "token"}, {"MCP_MISSING", "absent"}}),
           {{"token", "abc"}});
  PLUVO_ASSERT_OK(opened);
  std::map<std::string, ToolRegistration> by_title;
  for (const ToolRegistration& tool : opened->tools) {
    by_title[tool.declaration.title.at("en")] = tool;
  }
  // The four are echo, env, sleep and big, each called below by its title.
  ASSERT_EQ(by_title.size(), 4u);
  const ToolRegistration& echo = by_title["echo"];
  EXPECT_EQ(echo.declaration.id, MCPToolID("search", "echo"));
  EXPECT_EQ(echo.name, ToolName(kMCPPlugin, echo.declaration.id));
  EXPECT_EQ(echo.plugin_id, kMCPPlugin);
  EXPECT_EQ(echo.declaration.description.at("zh-CN"), "echoes its arguments");
  EXPECT_EQ(echo.declaration.scope, "both");
  EXPECT_EQ(echo.declaration.timeout_seconds, 5);
  EXPECT_EQ(nlohmann::json::parse(echo.input_schema.text())["type"], "object");

  // The text is spliced into the JSON without escaping, so it must hold no quotes or backslashes.
  // The title has to exist as well, because operator[] would insert an empty registration for an
  // unknown one.
  auto call = [&](const std::string& title, const std::string& text,
                  const Context& ctx = Context::Background()) {
    return by_title[title].executor->Execute(
        ctx, {.arguments = json::Raw(R"({"text":")" + text + R"("})")});
  };
  // A failed call becomes a JSON null, which equals none of the expected strings, so the
  // comparison fails cleanly instead of dereferencing an error.
  auto text_of = [](const Result<mcp_api::ToolResult>& result) {
    return result.ok() ? nlohmann::json::parse(result->mcp.text())["content"][0]["text"]
                       : nlohmann::json();
  };
  // "fail" shows that a tool's own error is a successful call with is_error set. For env, brackets
  // mark a variable that is present: MCP_MISSING names a value nobody supplied and arrives empty,
  // HOME is not inherited from the host, and LANG is set although the declaration never mentions
  // it.
  const struct {
    std::string tool, text, answer;
    bool is_error;
  } calls[] = {
      {"echo", "hi", R"({"text":"hi"})", false}, {"echo", "fail", R"({"text":"fail"})", true},
      {"env", "MCP_TOKEN", "[abc]", false},      {"env", "MCP_MISSING", "[]", false},
      {"env", "HOME", "<unset>", false},         {"env", "LANG", "[C.UTF-8]", false},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.tool + " " + c.text);
    Result<mcp_api::ToolResult> result = call(c.tool, c.text);
    PLUVO_ASSERT_OK(result);
    EXPECT_EQ(text_of(result), c.answer);
    EXPECT_EQ(result->is_error, c.is_error);
    EXPECT_TRUE(result->text.empty());
  }

  // An oversized result fails just this call. Its context had not ended, so the server stays
  // usable, which the echo that follows proves.
  Result<mcp_api::ToolResult> big = call("big", "");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "plugin MCP result exceeds limits");
  PLUVO_EXPECT_OK(call("echo", "after big"));

  // A call that outlives its context poisons the server for every tool.
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  Result<mcp_api::ToolResult> slept = call("sleep", "", short_ctx);
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error().Message(), "plugin MCP call did not complete");
  EXPECT_TRUE(MCPGroupGone(MCPPidFrom(PidFile("search"))));
  // This call has a fresh context without a deadline, so its failure can come only from the server
  // having been stopped by the timed-out call.
  Result<mcp_api::ToolResult> later = call("echo", "later");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Message(), "plugin MCP call did not complete");
  opened->stop();
}

// The servers the application builds wait kMCPStartupTimeout; this one waits less, so that
// the test does not sit out fifteen seconds.
TEST_F(MCPToolServersTest, AServerThatNeverInitialisesFailsAfterFifteenSecondsAndIsKilled) {
  // Pins the default, since the test itself runs with a shorter wait.
  static_assert(kMCPStartupTimeout == std::chrono::seconds(15));
  constexpr std::chrono::milliseconds kStartup(800);
  servers_ = std::make_shared<PluginMCPServers>(plugins_, configs_, kStartup);
  const auto started = std::chrono::steady_clock::now();
  Result<MCPTools> opened = Open(Server("silent", "silent"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), "plugin MCP startup failed");
  // The lower bound shows that the wait was really kept; a child that failed to start at all would
  // return sooner.
  EXPECT_GE(took, kStartup);
  // Room for a loaded machine to stop the server, still short of the fifteen seconds that
  // would mean the wait given here was not the one kept.
  EXPECT_LT(took, kStartup + std::chrono::seconds(10));
  // The server left a child of its own in its group: the whole group is gone once the
  // orphaned child has been reaped by its new parent.
  const pid_t group = MCPPidFrom(PidFile("silent"));
  EXPECT_TRUE(testsupport::Eventually([group] { return MCPGroupGone(group); }));
}

TEST_F(MCPToolServersTest, ListingADeclaredServerAnswersItsToolsOrTwoSentinels) {
  Result<std::vector<mcp::client::Tool>> listed =
      servers_->InspectMCPTools(Context::Background(), kMCPPlugin, "search");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 4u);
  // Tools keep the order in which the server listed them, so the indexes are meaningful: echo
  // comes first and big last.
  EXPECT_EQ((*listed)[0].name, "echo");
  EXPECT_EQ(nlohmann::json::parse((*listed)[3].record.text())["name"], "big");
  EXPECT_TRUE(MCPGroupGone(MCPPidFrom(PidFile("search"))));
  // The lease that kept the plug-in in use during the listing has been given back.
  EXPECT_EQ(plugins_->Leases(kMCPPlugin), 0);

  Result<std::vector<mcp::client::Tool>> unknown =
      servers_->InspectMCPTools(Context::Background(), kMCPPlugin, "nope");
  EXPECT_TRUE(Is(unknown.error(), ErrMCPServerNotFound()));
  EXPECT_EQ(unknown.error().Message(), "MCP 服务不存在 / MCP server not found");

  // OpenMCPTools answers this same mode with a message about the input schema; a listing folds it
  // into the general sentinel.
  plugins_->Put(Record("acme.broken", {Server("broken", "array")}));
  EXPECT_TRUE(Is(servers_->InspectMCPTools(Context::Background(), "acme.broken", "broken").error(),
                 ErrMCPToolsUnavailable()));

  Installation disabled = *plugins_->Lookup(kMCPPlugin);
  disabled.mode = std::string(kModeDisabled);
  plugins_->Put(disabled);
  Result<std::vector<mcp::client::Tool>> off =
      servers_->InspectMCPTools(Context::Background(), kMCPPlugin, "search");
  EXPECT_TRUE(Is(off.error(), ErrMCPToolsUnavailable()));
  EXPECT_EQ(off.error().Message(), "MCP 工具暂不可用 / MCP tools unavailable");

  // Once the package manager closes, nothing is listed and its shutdown does not wait.
  plugins_->Put(Record(kMCPPlugin, {Server("search", "tools:0")}));
  // The hooks are filled before Close, and the call at the end must return because no listing is
  // running. A listing counted but never released would hang the test here.
  ToolHooks hooks;
  servers_->FillHooks(&hooks);
  plugins_->Close();
  EXPECT_TRUE(Is(servers_->InspectMCPTools(Context::Background(), kMCPPlugin, "search").error(),
                 ErrMCPToolsUnavailable()));
  hooks.wait_tool_opening();
}

TEST_F(MCPToolServersTest, AgentToolSessionsServeTheToolsAndStopTheServerAtClose) {
  ToolSessions sessions(plugins_, configs_);
  sessions.BindMCPTools(servers_->Opener());
  Result<std::shared_ptr<ToolSession>> session =
      sessions.OpenTools(Context::Background(), "p1", "s1", "run-1", nullptr);
  PLUVO_ASSERT_OK(session);
  // Rebuilds the name from the server id and tool name, the way a session's caller would address
  // the tool.
  const std::string echo = ToolName(kMCPPlugin, MCPToolID("search", "echo"));
  Result<mcp_api::ToolResult> result =
      (*session)->Execute(Context::Background(), echo, json::Raw(R"({"text":"via session"})"));
  PLUVO_ASSERT_OK(result);
  EXPECT_EQ(nlohmann::json::parse(result->mcp.text())["content"][0]["text"],
            R"({"text":"via session"})");
  // An open session holds one lease on the plug-in; closing it must both stop the child and return
  // the lease.
  EXPECT_EQ(plugins_->Leases(kMCPPlugin), 1);
  (*session)->Close();
  EXPECT_TRUE(MCPGroupGone(MCPPidFrom(PidFile("search"))));
  EXPECT_EQ(plugins_->Leases(kMCPPlugin), 0);
}

TEST_F(MCPToolServersTest, ARuntimeActionRunsTheResolvedCommandUntilTheServerStops) {
  mcp_api::AgentMCPServer in_runtime = Server("runtime", "tools:0");
  in_runtime.runtime = mcp_api::MCPRuntimeAction{.resource_id = "acme.mcp.lab", .action = "serve"};
  // No resolver is bound yet, so the runtime action is refused rather than falling back to the
  // plug-in's entrypoint.
  Result<MCPTools> refused = Open(in_runtime);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "plugin runtime host unavailable");

  int released = 0;
  std::vector<std::string> asked;
  // The resolver captures locals by reference but stays bound in servers_, which outlives them, so
  // nothing may start a runtime server after this test body ends.
  servers_->BindToolRuntime([&](const Context& ctx, const std::string& plugin_id,
                                const std::string& resource_id,
                                const std::string& action) -> Result<ToolRuntimeUse> {
    asked = {plugin_id, resource_id, action};
    return ToolRuntimeUse{.ctx = ctx,
                          .command = {.executable = package_ + "/bin/mcp",
                                      .args = {"--npm", PLUVO_NPM_DIR, "--mode", "tools:0"},
                                      .env = {{"RUNTIME_HOME", "/opt/lab"}}},
                          .release = [&released] { ++released; }};
  });
  Result<MCPTools> opened = Open(in_runtime);
  PLUVO_ASSERT_OK(opened);
  EXPECT_EQ(asked, (std::vector<std::string>{kMCPPlugin, "acme.mcp.lab", "serve"}));
  const ToolRegistration* env_tool = nullptr;
  for (const ToolRegistration& tool : opened->tools) {
    if (tool.declaration.title.at("en") == "env") env_tool = &tool;
  }
  ASSERT_NE(env_tool, nullptr);
  // The variable exists only in the resolved command, so seeing its value proves that the
  // command's environment reached the child.
  Result<mcp_api::ToolResult> env = env_tool->executor->Execute(
      Context::Background(), {.arguments = json::Raw(R"({"text":"RUNTIME_HOME"})")});
  PLUVO_ASSERT_OK(env);
  EXPECT_EQ(nlohmann::json::parse(env->mcp.text())["content"][0]["text"], "[/opt/lab]");
  // The use of the runtime lasts as long as the server: nothing is released while it runs, and two
  // stops release it once.
  EXPECT_EQ(released, 0);
  opened->stop();
  opened->stop();
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace pluvo::service::pluginstore
