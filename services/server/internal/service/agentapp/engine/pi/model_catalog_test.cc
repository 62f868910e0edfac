/*
 * Runs the catalog against a bundle, working directory and pi home laid out in a temporary
 * directory, and checks what it offers, what its fingerprint reacts to and how it fails. The
 * fixture tests take the full path: a process configuration built on a small preparer goes into
 * the catalog, PrepareCatalog resolves a request, and the prepared result either loads the listing
 * or gives the fingerprint. The other tests call the fingerprint and response functions with
 * hand-made values. Files written in a test stay for its later steps, so the order of writes and
 * comparisons matters.
 */
#include "services/server/internal/service/agentapp/engine/pi/model_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "packages/agentpi/testing/chat_server.h"
#include "packages/base/json.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"

namespace pluvo::service::agentapp::engine::pi {
namespace {

namespace fs = std::filesystem;
namespace pluginapi = modelplugins::pluginapi;
using agentpi::agentpitest::ChatServer;
using ::testing::ElementsAre;

// Builds an enabled connection whose route and icon follow from its id, so "loop" gives
// "route-loop" and "loop.svg", the literals the tests expect. No native provider is set, so the
// connection accepts only the models passed here.
pluginapi::AgentConnection Connection(std::string id, std::string label,
                                      std::vector<std::string> models) {
  pluginapi::AgentConnection c;
  // Copied, not moved: the route and the icon below are still built from id.
  c.id = id;
  c.label = std::move(label);
  c.enabled = true;
  c.runtime_route = "route-" + id;
  c.icon = id + ".svg";
  for (std::string& m : models) c.models.push_back({.id = std::move(m)});
  return c;
}

// The pi home the model connection service would prepare: four providers in models.json,
// of which "loop" and "second" are usable, "off" is disabled in the plug-in settings and
// "gone" has no connection.
class CatalogModels : public PiRuntimeConfigPreparer {
 public:
  // The home is both where models.json is written and what the returned environment names; the
  // base URL is shared by all four providers.
  CatalogModels(std::string home, std::string base_url)
      : home_(std::move(home)), base_url_(std::move(base_url)) {}
  // Answers without looking at the context, the workspace or the bridge URL. It can run repeatedly
  // for one home, so it must leave the files a test has put there alone.
  Result<RuntimeConfig> PrepareRuntimeConfig(const Context&, std::string_view,
                                             std::string_view) override {
    fs::create_directories(home_);
    // The providers differ in their models alone, so whether one is offered depends on the
    // connections and settings below, not on its entry in the file.
    auto provider = [&](nlohmann::json models) {
      return nlohmann::json{{"baseUrl", base_url_},
                            {"api", "openai-completions"},
                            {"apiKey", "k"},
                            {"models", std::move(models)}};
    };
    // The number of braces matters: nlohmann makes a list of name-value pairs an object and a list
    // of such objects an array, so {{{"id", "s1"}}} is an array with one model. The blanks around
    // "Model One" are there to be trimmed, and r1 alone is marked as reasoning.
    nlohmann::json models = {
        {"providers",
         {{"loop", provider({{{"id", "m1"}, {"name", " Model One "}},
                             {{"id", "r1"}, {"name", "Reasoner"}, {"reasoning", true}}})},
          {"second", provider({{{"id", "s1"}}})},
          {"off", provider({{{"id", "o1"}}})},
          {"gone", provider({{{"id", "g1"}}})}}}};
    // Written only when absent. The fingerprint test replaces this file with an oversized one and
    // prepares again; writing it each time would restore the small file and the size limit would
    // not be reached.
    if (!fs::exists(home_ + "/models.json")) std::ofstream(home_ + "/models.json") << models.dump();
    RuntimeConfig config;
    config.pi_home = home_;
    // A constant revision, so a changed fingerprint in the fixture tests has to come from the
    // files or the account.
    config.config_revision = "rev-1";
    config.env = {{"PI_CODING_AGENT_DIR", home_}};
    config.connections = {{"loop", Connection("loop", "Loop", {"m1", "r1"})},
                          {"second", Connection("second", "Second", {"s1"})},
                          {"off", Connection("off", "Off", {"o1"})}};
    // The first label shows the trimming ("My Loop"), the second that a blank one falls back to
    // the connection's own "Second".
    config.connection_labels = {{"loop", "  My Loop "}, {"second", "   "}};
    // "off" is enabled as a connection, so this entry alone keeps its model out of the listing.
    config.disabled_connections = {{"off", true}};
    return config;
  }

 private:
  std::string home_, base_url_;
};

class PiModelCatalogTest : public ::testing::Test {
 protected:
  // The bundle has to exist before Catalog() resolves the executable and the extension in it.
  void SetUp() override {
    LayOutPiBundle(dir_.Join("tools"));
    fs::create_directories(work_);
  }

  // Builds a catalog over the fixture's directories. Its revision callback holds the fixture
  // itself, so the catalog must not be used after the test ends.
  Result<std::shared_ptr<ModelCatalog>> Catalog(const ChatServer& server) {
    PLUVO_ASSIGN_OR_RETURN(std::string exe, ResolvePiExecutable(dir_.Join("tools")));
    PLUVO_ASSIGN_OR_RETURN(std::string ext, ResolvePiExtension(dir_.Join("tools"), false));
    ProcessConfigOptions options;
    options.executable = exe;
    options.extension_path = ext;
    // CatalogModels ignores the bridge URL it is handed, so no bridge has to listen here.
    options.bridge_url = DefaultBridgeURL("127.0.0.1", 0);
    options.models = std::make_shared<CatalogModels>(home_, server.BaseURL());
    std::string home = dir_.path();
    // The environment counts in the fingerprint. A fixed one keeps the machine's own variables out
    // of the results, and HOME stays inside the temporary directory. The path is captured by value
    // because the callback outlives this function.
    options.base_environment = [home] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home};
    };
    return NewPiModelCatalog({.process_config = NewProcessConfig(std::move(options)),
                              .account_revision = [this] { return account_revision_; }});
  }

  CatalogRequest Request() {
    return {.workspace_dir = dir_.path(), .project_id = "p1", .working_dir = work_};
  }

  // Must stay the first member: members are initialized in order of declaration, and the two paths
  // below are made from it.
  testsupport::TempDir dir_{"pi-catalog"};
  std::string work_ = dir_.Join("work");
  std::string home_ = dir_.Join("home");
  // Read at the time of each call, so a test can change it while it holds a catalog.
  uint64_t account_revision_ = 7;
};

// Follows one listing from models.json to the wire form. Four providers with five models go in and
// three models come out.
TEST_F(PiModelCatalogTest, RealPiOffersTheUsableConnectionsModelsAndThePermissionModes) {
  ChatServer server({ChatServer::Text("unused")});
  PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<ModelCatalog> catalog, Catalog(server));
  PI_ASSERT_OK_AND_ASSIGN(PreparedCatalog prepared,
                          catalog->PrepareCatalog(Context::Background(), Request()));
  PI_ASSERT_OK_AND_ASSIGN(AgentRuntimeConfigResponse config, prepared.load(Context::Background()));

  EXPECT_EQ(config.runtime_version, "1.1.0");
  EXPECT_EQ(config.protocol_baseline, "pi-rpc-v1");
  EXPECT_FALSE(config.reasoning.has_value());
  ASSERT_TRUE(config.model.has_value());
  EXPECT_EQ(config.model->config_id, "model");
  EXPECT_EQ(config.model->name, "模型");
  EXPECT_EQ(config.model->source, "pi");
  EXPECT_EQ(config.model->current_value, "");
  std::vector<std::string> values;
  for (const auto& option : config.model->options) values.push_back(option.value);
  // ElementsAre fixes the order too, which the checks by index below rely on.
  EXPECT_THAT(values, ElementsAre("loop/m1", "loop/r1", "second/s1"))
      << "the disabled connection's and the unknown provider's models are not offered";

  // m1 is not marked as reasoning and so has no levels. The fixture gives the model no icon of its
  // own, and both icon fields show the connection's.
  const AgentRuntimeSelectOption& plain = config.model->options[0];
  EXPECT_EQ(plain.name, "Model One");
  EXPECT_EQ(plain.connection_id, "loop");
  EXPECT_EQ(plain.connection_label, "My Loop");
  EXPECT_EQ(plain.runtime_route, "route-loop");
  EXPECT_EQ(plain.icon, "loop.svg");
  EXPECT_EQ(plain.model_icon, "loop.svg");
  EXPECT_TRUE(plain.reasoning_options.empty());
  const AgentRuntimeSelectOption& reasoner = config.model->options[1];
  EXPECT_EQ(reasoner.default_reasoning, "off");
  std::vector<std::string> efforts;
  for (const auto& effort : reasoner.reasoning_options) {
    EXPECT_EQ(effort.name, effort.value);
    efforts.push_back(effort.value);
  }
  EXPECT_THAT(efforts, ElementsAre("off", "minimal", "low", "medium", "high"));
  EXPECT_EQ(config.model->options[2].connection_label, "Second") << "a blank label is ignored";
  EXPECT_EQ(config.model->options[2].name, "s1") << "pi names the model after its id";

  ASSERT_TRUE(config.permission.has_value());
  EXPECT_EQ(config.permission->current_value, "ask");
  std::vector<std::string> modes;
  for (const auto& option : config.permission->options) modes.push_back(option.value);
  EXPECT_THAT(modes, ElementsAre("ask", "read-only", "full-access"));

  // The wire form nests the reasoning options.
  PI_ASSERT_OK_AND_ASSIGN(std::string wire, json::MarshalChecked(config));
  nlohmann::json body = nlohmann::json::parse(wire);
  // Option 1 is "loop/r1" and level 4 the last of its five, "high".
  EXPECT_EQ(body["model"]["options"][1]["reasoningOptions"][4],
            (nlohmann::json{{"value", "high"}, {"name", "high"}}));
  EXPECT_EQ(body["permission"]["options"][0]["description"],
            "写入、命令及外部工具调用需要确认；工具审批不等于系统沙箱");
}

// Changes one input after another and compares each fingerprint with one taken just before that
// change or after its undoing, so that a difference has a single cause.
TEST_F(PiModelCatalogTest, TheFingerprintFollowsThePiHomeTheExecutableAndTheAccount) {
  ChatServer server({ChatServer::Text("unused")});
  PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<ModelCatalog> catalog, Catalog(server));
  // Prepares afresh at each call, so the files and the account revision are taken as they are now.
  // A failed preparation is returned as well, which the size check at the end uses.
  auto fingerprint = [&]() -> Result<std::array<uint8_t, 32>> {
    PLUVO_ASSIGN_OR_RETURN(PreparedCatalog prepared,
                           catalog->PrepareCatalog(Context::Background(), Request()));
    return prepared.fingerprint();
  };
  // Taken before pi has run in this home, so auth.json does not exist yet.
  PI_ASSERT_OK_AND_ASSIGN(auto first, fingerprint());
  PI_ASSERT_OK_AND_ASSIGN(auto again, fingerprint());
  EXPECT_EQ(first, again) << "nothing changed";
  EXPECT_FALSE(fs::exists(home_ + "/mcp.json")) << "a missing state file is no error";

  // pi writes an empty auth.json at its first start: the listing it gave stays current.
  PI_ASSERT_OK_AND_ASSIGN(PreparedCatalog prepared,
                          catalog->PrepareCatalog(Context::Background(), Request()));
  // Loading starts pi, and that start creates auth.json. If the new file moved the fingerprint, a
  // caller's first stored listing would be out of date at once.
  ASSERT_TRUE(prepared.load(Context::Background()).ok());
  ASSERT_TRUE(fs::exists(home_ + "/auth.json"));
  PI_ASSERT_OK_AND_ASSIGN(auto after_start, fingerprint());
  EXPECT_EQ(after_start, first);
  ASSERT_TRUE(prepared.load(Context::Background()).ok());
  PI_ASSERT_OK_AND_ASSIGN(auto after_second_start, fingerprint());
  EXPECT_EQ(after_second_start, after_start);
  // A sign-in pi keeps in auth.json is another input.
  std::ofstream(home_ + "/auth.json", std::ios::trunc) << R"({"quorvel":{"type":"oauth"}})";
  PI_ASSERT_OK_AND_ASSIGN(auto pi_signed_in, fingerprint());
  EXPECT_NE(pi_signed_in, after_start);
  // Back to an empty object, so the sign-in cannot be what makes the next fingerprint differ.
  std::ofstream(home_ + "/auth.json", std::ios::trunc) << "{}";

  // Touching the executable gives it a new modification time.
  const std::string exe = dir_.Join("tools/pi/bin/pi");
  // The first entry is the access time and the second the modification time. A fixed time in 1970
  // differs from that of the newly laid out file without waiting for the clock to move on.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(exe.c_str(), times), 0);
  PI_ASSERT_OK_AND_ASSIGN(auto touched, fingerprint());
  EXPECT_NE(touched, after_start);

  // The catalog made at the start sees the new revision, because its callback reads this member.
  account_revision_ = 8;
  PI_ASSERT_OK_AND_ASSIGN(auto signed_in, fingerprint());
  EXPECT_NE(signed_in, touched);

  // A models.json beyond 4 MiB is not read.
  std::ofstream(home_ + "/models.json", std::ios::trunc)
      << std::string(kMaxAgentConfigStateBytes + 1, ' ');
  // The limit is 4 << 20 = 4194304 bytes, so the 4194305 blanks just written fail and the 4194304
  // below pass. Blanks are no valid JSON: the fingerprint takes the file's bytes without parsing
  // them.
  Result<std::array<uint8_t, 32>> oversized = fingerprint();
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().Message(), "Agent configuration state exceeds size limit");
  std::ofstream(home_ + "/models.json", std::ios::trunc)
      << std::string(kMaxAgentConfigStateBytes, ' ');
  EXPECT_TRUE(fingerprint().ok()) << "exactly 4 MiB is read";
}

// Each input of a listing, changed alone, gives another fingerprint; the same inputs give
// the same one.
TEST(RuntimeConfigFingerprintTest, EachInputOfTheListingMovesIt) {
  testsupport::TempDir dir;
  fs::create_directories(dir.Join("home"));
  // Returns a new configuration each time, so one change cannot leak into the next. Neither "pi"
  // nor "ext.ts" exists at first, and the fingerprint still has to succeed.
  auto base = [&] {
    PiEngineProcessConfig c;
    c.executable = dir.Join("pi");
    c.extension_path = dir.Join("ext.ts");
    c.agent_directory = dir.Join("home");
    c.config_revision = "pi-models-v3:a:1:b";
    c.disabled_connections = {{"off", true}};
    c.environment = {"PATH=/usr/bin", "QUORVEL_PI_MODEL_KEY_AB=sk-1"};
    return c;
  };
  auto fingerprint = [&](const PiEngineProcessConfig& c, uint64_t account = 1,
                         std::string working_dir = "") {
    // A default argument cannot use the local dir, so an empty string selects the usual working
    // directory.
    if (working_dir.empty()) working_dir = dir.Join("work");
    return RuntimeConfigFingerprint(
        dir.path(), [account] { return account; }, "p1", working_dir, c);
  };
  PI_ASSERT_OK_AND_ASSIGN(auto first, fingerprint(base()));
  PI_ASSERT_OK_AND_ASSIGN(auto same, fingerprint(base()));
  EXPECT_EQ(first, same);

  struct Case {
    std::string name;
    // A std::function, since the case for the pi home captures dir and could not be a plain
    // function pointer.
    std::function<void(PiEngineProcessConfig&)> change;
  } cases[] = {
      {"a connection's key",
       [](PiEngineProcessConfig& c) { c.environment[1] = "QUORVEL_PI_MODEL_KEY_AB=sk-2"; }},
      {"the connections' revision",
       [](PiEngineProcessConfig& c) { c.config_revision = "pi-models-v3:a:2:b"; }},
      {"a connection turned on", [](PiEngineProcessConfig& c) { c.disabled_connections.clear(); }},
      {"the pi home", [&](PiEngineProcessConfig& c) { c.agent_directory = dir.Join("other"); }},
      {"the arguments", [](PiEngineProcessConfig& c) { c.arguments = {"--offline"}; }},
  };
  for (const Case& c : cases) {
    // Starts from the unchanged configuration, so the difference from first is due to this case
    // alone.
    PiEngineProcessConfig changed = base();
    c.change(changed);
    PI_ASSERT_OK_AND_ASSIGN(auto moved, fingerprint(changed));
    EXPECT_NE(moved, first) << c.name;
  }
  PI_ASSERT_OK_AND_ASSIGN(auto signed_in, fingerprint(base(), 2));
  EXPECT_NE(signed_in, first) << "the sign-in";
  PI_ASSERT_OK_AND_ASSIGN(auto elsewhere, fingerprint(base(), 1, dir.Join("account-b/work")));
  EXPECT_NE(elsewhere, first) << "another account's working directory";
  // From here on the changes are on disk and stay, while the configuration is the same as for
  // first.
  std::ofstream(dir.Join("home/models.json")) << R"({"providers":{}})";
  PI_ASSERT_OK_AND_ASSIGN(auto snapshot, fingerprint(base()));
  EXPECT_NE(snapshot, first) << "the pi home's model file";
  std::ofstream(dir.Join("ext.ts")) << "export default () => {};";
  PI_ASSERT_OK_AND_ASSIGN(auto extension, fingerprint(base()));
  // Compared with snapshot, not first: models.json is still there and would by itself explain a
  // difference from first.
  EXPECT_NE(extension, snapshot) << "the extension";
}

TEST(PiAgentRuntimeConfigResponseTest, OnlyEntriesOfEnabledConnectionsThatAcceptTheModelQualify) {
  // The id joins provider and model, so "loop" and "m1" give "loop/m1", the form of the option
  // values checked below.
  auto entry = [](std::string provider, std::string model, std::string name = "") {
    return agentpi::ModelCatalogEntry{.id = provider + "/" + model,
                                      .model = model,
                                      .provider = provider,
                                      .display_name = std::move(name)};
  };
  AgentConnections connections = {{"loop", Connection("loop", "Loop", {"m1"})},
                                  {"native", Connection("native", "Native", {})},
                                  {"paused", Connection("paused", "Paused", {"p1"})}};
  // This connection lists no models but names a native provider, which is enough for it to accept
  // "anything".
  connections["native"].native_provider = "openai";
  // "paused" lists p1, so only the cleared flag can keep that entry out.
  connections["paused"].enabled = false;
  const std::vector<agentpi::ModelCatalogEntry> entries = {
      entry("loop", "m1", "  "), entry("loop", "unlisted"), entry("native", "anything"),
      entry("paused", "p1"), entry("missing", "x")};
  AgentRuntimeConfigResponse config = PiAgentRuntimeConfigResponse(entries, connections);
  ASSERT_TRUE(config.model.has_value());
  std::vector<std::string> values;
  for (const auto& option : config.model->options) values.push_back(option.value);
  EXPECT_THAT(values, ElementsAre("loop/m1", "native/anything"))
      << "a connection without a native provider accepts only the models it lists";
  EXPECT_EQ(config.model->options[0].name, "m1") << "a blank display name shows the model id";

  // Without connections the model choice is absent, not an empty list, while the permission modes
  // do not depend on connections and remain.
  AgentRuntimeConfigResponse none = PiAgentRuntimeConfigResponse(entries, {});
  EXPECT_FALSE(none.model.has_value());
  ASSERT_TRUE(none.permission.has_value());
  EXPECT_EQ(none.permission->current_value, "ask");
  EXPECT_EQ(none.permission->options.size(), 3u);
}

TEST(PiModelCatalogSetupTest, ACatalogNeedsTheProcessConfigurationAndAnAbsoluteHome) {
  testsupport::TempDir dir;
  // Building a catalog from an empty configuration succeeds; the error first appears when a
  // request is prepared.
  Result<PreparedCatalog> unavailable =
      NewPiModelCatalog({})->PrepareCatalog(Context::Background(), {});
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().Message(), "bundled Pi runtime is unavailable");

  PiEngineProcessConfig config;
  config.executable = dir.Join("pi");
  // A relative home is treated like none at all.
  config.agent_directory = "relative/home";
  Result<std::array<uint8_t, 32>> homeless =
      RuntimeConfigFingerprint(dir.path(), nullptr, "p1", dir.path(), config);
  ASSERT_FALSE(homeless.ok());
  EXPECT_EQ(homeless.error().Message(), "private Pi home is missing");

  fs::create_directories(dir.Join("home/models.json"));  // a directory cannot be read
  // An absolute home passes the check above, so this call gets as far as reading the state files.
  config.agent_directory = dir.Join("home");
  Result<std::array<uint8_t, 32>> unreadable =
      RuntimeConfigFingerprint(dir.path(), nullptr, "p1", dir.path(), config);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().Message(),
              ::testing::StartsWith("reading Agent configuration state: "));
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::pi
