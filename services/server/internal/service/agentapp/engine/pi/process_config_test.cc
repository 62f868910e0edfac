/*
 * Checks the resolver that NewProcessConfig builds from ProcessConfigOptions: given a context and
 * a run request, it yields the configuration for starting pi, or an error. A fake model preparer
 * sits behind the resolver, records its arguments and returns fixed connections, so a test can
 * compare both what was asked and what came out. Most cases start from the shared Options and
 * Request helpers and change a field or two before resolving. The last test calls
 * AgentProcessEnvironmentFrom directly to pin how environment lists are merged.
 */
#include "services/server/internal/service/agentapp/engine/pi/process_config.h"

#include <gtest/gtest.h>

#include <mutex>

#include "packages/base/filepath.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"

namespace pluvo::service::agentapp::engine::pi {

namespace {

// Records what the resolver asked for and answers a fixed model configuration.
class RecordingModels : public PiRuntimeConfigPreparer {
 public:
  Result<RuntimeConfig> PrepareRuntimeConfig(const Context& ctx, std::string_view workspace_dir,
                                             std::string_view bridge) override {
    // The arguments are recorded before the fail check, so a call that ends in an error still
    // leaves its values behind. Each call overwrites those of the one before.
    std::lock_guard lock(mu);
    workspace = std::string(workspace_dir);
    bridge_url = std::string(bridge);
    run_home = RunHome(ctx);
    token = RunBridgeToken(ctx);
    if (fail) return fail;
    RuntimeConfig config;
    config.pi_home = "/ws/.home/pi";
    config.config_revision = "rev-7";
    config.env = {{"PI_CODING_AGENT_DIR", "/ws/.home/pi"}, {"LANG", "C.UTF-8"}};
    config.env.insert(extra_env.begin(), extra_env.end());
    modelplugins::pluginapi::AgentConnection on;
    on.id = "on";
    on.enabled = true;
    on.runtime_route = "official";
    on.models = {{.id = "m1"}};
    // The order of these rules matters to the expectations: "your quota is gone" has to meet the
    // "Quota" rule although the case differs, while "other" falls through to the second rule and
    // reads as "Failed".
    on.failures = {
        {.contains = "Quota", .message = {{"zh-CN", "额度用完"}, {"en", "Out of quota"}}},
        {.contains = "", .message = {{"zh-CN", "失败"}, {"en", "Failed"}}}};
    // This copy keeps enabled = true and the model m1. What switches the connection off is its
    // entry in disabled_connections below, so a request for "off/m1" fails for that reason and not
    // for a missing model.
    modelplugins::pluginapi::AgentConnection off = on;
    off.id = "off";
    // The only connection with a base_url, and one without failure rules. A failure on it
    // therefore gets the generic text, extended with its label and endpoint.
    modelplugins::pluginapi::AgentConnection mine;
    mine.id = "custom-mine";
    mine.label = "Mine";
    mine.enabled = true;
    mine.base_url = "http://127.0.0.1:1/v1";
    mine.credential_ref = "model-connection:mine:api-key";
    config.connections = {{"on", on}, {"off", off}, {"custom-mine", mine}};
    config.disabled_connections = {{"off", true}};
    config.connection_labels = {{"on", "Mine"}};
    return config;
  }
  // Held while PrepareRuntimeConfig runs. The tests set and read the fields below without it,
  // between calls to the resolver.
  std::mutex mu;
  Error fail;
  std::map<std::string, std::string> extra_env;
  std::string workspace, bridge_url, run_home, token;
};

ProcessConfigOptions Options(std::shared_ptr<RecordingModels> models) {
  ProcessConfigOptions options;
  options.executable = "/bundle/pi/bin/pi";
  options.extension_path = "/bundle/pi/ext.ts";
  // The path, query and fragment are there to be dropped: the tests expect only the scheme, host
  // and port to survive, followed by the resolver's own path.
  options.bridge_url = "http://127.0.0.1:9000/ignored?x#y";
  options.models = std::move(models);
  // Each entry exercises a different treatment: PATH may be replaced by the tool environment,
  // SECRET_TOKEN must not reach pi, NO_PROXY is merged with the loopback hosts, and
  // PI_CODING_AGENT_DIR must lose to the value from the model configuration.
  options.base_environment = [] {
    return std::vector<std::string>{"PATH=/usr/bin", "SECRET_TOKEN=x", "NO_PROXY=corp.example",
                                    "PI_CODING_AGENT_DIR=/elsewhere"};
  };
  return options;
}

agentcontracts::AgentRunRequest Request() {
  agentcontracts::AgentRunRequest r;
  // The space here and the slash in the run id need escaping in a URL path; the account test
  // expects them as "s%201" and "r%2F2".
  r.session_id = "s 1";
  r.run_id = "r/2";
  r.workspace_dir = "/ws";
  r.bridge_token = "tok";
  return r;
}

TEST(PiProcessConfigTest, ALocalRunGetsTheConfiguredHomeModelAndEnvironment) {
  auto models = std::make_shared<RecordingModels>();
  ProcessConfigOptions options = Options(models);
  options.tool_environment = [](const std::string&) {
    return std::map<std::string, std::string>{{"QUORVEL_AGENT_FFMPEG_PATH", "/t/ffmpeg"},
                                              {"PATH", "/t:/usr/bin"}};
  };
  options.skill_paths = [](const Context&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"/skills/a"};
  };
  options.model_idle_timeout = std::chrono::seconds(5);
  ProcessConfigResolver resolve = NewProcessConfig(options);
  agentcontracts::AgentRunRequest request = Request();
  // The surrounding spaces must be trimmed before the value is split at the slash, giving provider
  // "on" and model "m1".
  request.model.value = " on/m1 ";
  PI_ASSERT_OK_AND_ASSIGN(PiEngineProcessConfig config, resolve(Context(), request));
  EXPECT_EQ(models->bridge_url, "http://127.0.0.1:9000/api/v1/pi/quorvel");
  EXPECT_EQ(models->workspace, "/ws");
  // The context carries no account, so no run home is handed to the preparer and the agent
  // directory is the pi_home it returned.
  EXPECT_EQ(models->run_home, "");
  EXPECT_EQ(config.agent_directory, "/ws/.home/pi");
  EXPECT_EQ(config.session_directory, "/ws/.home/pi/sessions");
  EXPECT_EQ(config.provider, "on");
  EXPECT_EQ(config.model, "m1");
  EXPECT_EQ(config.config_revision, "rev-7");
  EXPECT_EQ(config.skill_paths, std::vector<std::string>{"/skills/a"});
  EXPECT_TRUE(config.network_access);
  EXPECT_EQ(config.model_idle_timeout, std::chrono::seconds(5));
  // The whole list is compared, so the missing SECRET_TOKEN is checked as well. Entries come out
  // in byte order, which puts the lower-case no_proxy last.
  EXPECT_EQ(config.environment,
            (std::vector<std::string>{
                "LANG=C.UTF-8", "NO_PROXY=127.0.0.1,localhost,::1,corp.example", "PATH=/t:/usr/bin",
                "PI_CODING_AGENT_DIR=/ws/.home/pi", "QUORVEL_AGENT_FFMPEG_PATH=/t/ffmpeg",
                "no_proxy=127.0.0.1,localhost,::1,corp.example"}));
  EXPECT_EQ(config.model_failure("on", "your quota is gone").Message(), "额度用完 / Out of quota");
  EXPECT_EQ(config.model_failure("on", "other").Message(), "失败 / Failed");
  EXPECT_EQ(
      config.model_failure("nobody", "x").Message(),
      "模型请求失败，请检查所选连接 / Model request failed; check the selected connection: x");
}

TEST(PiProcessConfigTest, AModelFailureWithoutARuleSaysWhatPiReportedWithoutItsSecrets) {
  auto models = std::make_shared<RecordingModels>();
  // The value of this variable counts as a secret for the failure texts below, as does the bridge
  // token of the request.
  models->extra_env = {{"QUORVEL_PI_MODEL_KEY_AB12", "conn-key-5be3d1f0"}};
  ProcessConfigResolver resolve = NewProcessConfig(Options(models));
  agentcontracts::AgentRunRequest request = Request();
  request.bridge_token = "bridge-token-91c4e7";
  PI_ASSERT_OK_AND_ASSIGN(PiEngineProcessConfig config, resolve(Context(), request));
  const std::string generic =
      "模型请求失败，请检查所选连接 / Model request failed; check the selected connection";
  struct Case {
    std::string name;
    std::string connection;
    std::string message;
    std::string want;
  };
  // Without a matching rule the reported text is appended to the generic one after cleaning: known
  // secrets become ***, a word starting with sk- becomes sk-***, and the line break turns into a
  // space. The 400-character report is cut to 297 characters plus an ellipsis, which is three
  // bytes in UTF-8 and so brings the kept part to 300 bytes.
  const std::vector<Case> cases = {
      {"a connection's rule still wins", "on", "Quota exceeded: 429", "额度用完 / Out of quota"},
      {"nothing reported", "nobody", "", generic},
      {"a status and the upstream message", "nobody", "500 upstream exploded",
       generic + ": 500 upstream exploded"},
      {"the connection's key and the run's token", "nobody",
       "401 conn-key-5be3d1f0 is not bridge-token-91c4e7\nsk-live-abcdef",
       generic + ": 401 *** is not *** sk-***"},
      {"a long report", "nobody", std::string(400, 'x'),
       generic + ": " + std::string(297, 'x') + "…"},
      {"an endpoint the user configured is named", "custom-mine", "Connection error.",
       generic + " \"Mine\" at http://127.0.0.1:1/v1: Connection error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config.model_failure(c.connection, c.message).Message(), c.want);
  }
}

TEST(PiProcessConfigTest, AnAccountRunGetsItsOwnHomeBridgePathAndToken) {
  auto models = std::make_shared<RecordingModels>();
  ProcessConfigOptions options = Options(models);
  // Set by the skill callback, so the test can tell that an account run never asks for skills,
  // rather than asking and discarding the answer.
  bool scanned = false;
  options.skill_paths = [&](const Context&) -> Result<std::vector<std::string>> {
    scanned = true;
    return std::vector<std::string>{"/skills/a"};
  };
  options.network_access = false;
  ProcessConfigResolver resolve = NewProcessConfig(options);
  Context ctx = domain::WithAccount(Context(), "acct");
  agentcontracts::AgentRunRequest request = Request();
  request.owner_account_id = "acct";
  PI_ASSERT_OK_AND_ASSIGN(PiEngineProcessConfig config, resolve(ctx, request));
  // The directory helper gets the session id as it stands, while the bridge URL below carries it
  // escaped.
  const std::string home =
      filepath::Join(workspacepaths::AccountAgentSessionDir("/ws", "acct", "s 1"), "pi");
  EXPECT_EQ(models->run_home, home);
  EXPECT_EQ(config.agent_directory, home);
  EXPECT_EQ(models->bridge_url, "http://127.0.0.1:9000/api/v1/pi/quorvel/runs/s%201/r%2F2");
  EXPECT_EQ(models->token, "tok");
  EXPECT_FALSE(scanned);
  EXPECT_TRUE(config.skill_paths.empty());
  EXPECT_FALSE(config.network_access);

  // A catalog request has no session: its home lies under "_catalog".
  agentcontracts::AgentRunRequest catalog;
  catalog.workspace_dir = "/ws";
  // The same preparer serves this second call, so its bridge_url is overwritten. With neither
  // session nor run id, the URL loses its "/runs/..." part even though the context still has an
  // account.
  PI_ASSERT_OK_AND_ASSIGN(PiEngineProcessConfig listed, resolve(ctx, catalog));
  EXPECT_EQ(
      listed.agent_directory,
      filepath::Join(workspacepaths::AccountAgentSessionDir("/ws", "acct", "_catalog"), "pi"));
  EXPECT_EQ(models->bridge_url, "http://127.0.0.1:9000/api/v1/pi/quorvel");
}

TEST(PiProcessConfigTest, FailuresOfTheBundleSelectionAndModelConfiguration) {
  auto models = std::make_shared<RecordingModels>();
  ProcessConfigOptions empty = Options(models);
  empty.executable.clear();
  EXPECT_EQ(NewProcessConfig(empty)(Context(), Request()).error().Message(),
            "bundled Pi runtime is unavailable");
  ProcessConfigOptions no_models = Options(nullptr);
  EXPECT_EQ(NewProcessConfig(no_models)(Context(), Request()).error().Message(),
            "bundled Pi runtime is unavailable");

  ProcessConfigResolver resolve = NewProcessConfig(Options(models));
  agentcontracts::AgentRunRequest off = Request();
  off.model.value = "off/m1";
  EXPECT_EQ(resolve(Context(), off).error().Message(),
            "所选模型连接已关闭或其插件未启用，请在“设置 > 模型连接”与“设置 > 插件”中检查 / "
            "The selected model connection is switched off or its plug-in is not enabled; check "
            "Settings > Model connections and Settings > Plug-ins");
  agentcontracts::AgentRunRequest unknown = Request();
  // The connection exists and is on, but does not list this model. Only the failure is pinned
  // here, not its wording.
  unknown.model.value = "on/missing";
  EXPECT_FALSE(resolve(Context(), unknown).ok());

  // The resolver shares this object, so the change takes effect without building a new one. It
  // comes last because every later call would fail with this error, which must pass through
  // unchanged.
  models->fail = Error("models.json is locked");
  EXPECT_EQ(resolve(Context(), Request()).error().Message(), "models.json is locked");
}

TEST(PiProcessConfigTest, ProxyExemptionKeepsBothExistingLists) {
  // "BAD" has no equals sign and "=x" has no name, so both are dropped. The loopback hosts come
  // first, then the entries of NO_PROXY, then those of no_proxy, and both spellings end up with
  // the same list.
  EXPECT_EQ(AgentProcessEnvironmentFrom({"NO_PROXY=a", "no_proxy=b", "BAD", "=x"}, {}),
            (std::vector<std::string>{"NO_PROXY=127.0.0.1,localhost,::1,a,b",
                                      "no_proxy=127.0.0.1,localhost,::1,a,b"}));
  // Later overlays win, so A ends as 2. The proxy exemption is added even when no input mentions
  // it.
  EXPECT_EQ(AgentProcessEnvironmentFrom({}, {{{"A", "1"}}, {{"A", "2"}}}),
            (std::vector<std::string>{"A=2", "NO_PROXY=127.0.0.1,localhost,::1",
                                      "no_proxy=127.0.0.1,localhost,::1"}));
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::pi
