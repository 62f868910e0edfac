// Agent connections, model discovery against a loopback endpoint, and each run's model
// snapshot in a real agent home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/providerconnection/models/models_test_support.h"
#include "services/server/internal/service/settings/settings_test_support.h"

// Checks a Result and moves its value into lhs. The statements are not wrapped in a block, because
// lhs may declare a variable the test goes on using, so this cannot be the body of an if without
// braces. ASSERT_TRUE returns from the function, which therefore has to return void.
#define CONFIG_ASSIGN_IMPL_(tmp, lhs, expr)       \
  auto tmp = (expr);                              \
  ASSERT_TRUE(tmp.ok()) << tmp.error().Message(); \
  lhs = *std::move(tmp)
// The line number makes the temporary's name unique, so a test can use the macro repeatedly,
// though not twice on one line. A type with a bare comma, such as std::map<K, V>, would split into
// two macro arguments; auto avoids that.
#define CONFIG_ASSIGN(lhs, expr) CONFIG_ASSIGN_IMPL_(PLUVO_CONCAT_(config_r_, __LINE__), lhs, expr)

namespace pluvo::service::providerconnection::models {
namespace {

namespace fs = std::filesystem;
namespace pluginapi = modelplugins::pluginapi;
namespace core = service::generation::core;
using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::TestServer;
using nlohmann::json;

// The enabled plug-ins, by the hosted declarations they carry.
class Declared final : public ProfileDeclarations {
 public:
  explicit Declared(std::vector<std::string> hosted) : hosted_(std::move(hosted)) {}
  std::vector<AgentDeclaration> AgentDeclarations() override {
    std::vector<AgentDeclaration> out;
    for (const std::string& name : hosted_) {
      // The name "odd" yields a declaration with just a service, "telepathy@1", which the listing
      // has to reject. Other names get the hosted declaration of that name.
      pluginapi::Contributions c =
          name == "odd" ? pluginapi::Contributions{} : pluginapi::Hosted(name);
      if (name == "odd") c.agent = pluginapi::AgentContribution{.service = "telepathy@1"};
      // The icon is derived from the name, so "custom-api" shows up in a connection as
      // "custom-api.svg".
      out.push_back(AgentDeclaration{.plugin_id = name, .contributions = c, .icon = name + ".svg"});
    }
    return out;
  }
  bool ConnectionAvailable(std::string_view) override { return true; }

 private:
  std::vector<std::string> hosted_;
};

// A user endpoint: GET /v1/models answers what the test scripts, /v1/elsewhere lists one
// model; every request is counted with its Authorization.
class Endpoint {
 public:
  Endpoint()
      : server_([this](Request& req, ResponseWriter& w) {
          // The lock is held for the whole answer, so a request sees the status and body of one
          // Answer call and not a mix of two.
          std::lock_guard lock(mu_);
          // Recorded before the path is looked at, so a followed redirect would show up as a
          // second request.
          seen_.push_back(req.Path() + " " + req.Header().Get("Authorization"));
          if (req.Path() == "/v1/elsewhere") {
            w.Write(R"({"data":[{"id":"leaked"}]})").Ignore();
            return;
          }
          // Points at a path that really lists a model, so a client that followed the redirect
          // would succeed with "leaked" and fail the test.
          if (status_ == 302) w.Header().Set("Location", url("/v1/elsewhere"));
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status_);
          w.Write(body_).Ignore();
        }) {}
  std::string url(std::string_view path = "/v1") const { return server_.url(path); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Empties the list as it reads it, so the next case counts from zero.
  std::vector<std::string> TakeSeen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"data":[]})";
  std::vector<std::string> seen_;
  // Declared last, so it is built after the fields its handler uses and destroyed before them.
  TestServer server_;
};

// A Connections object over in-memory stores and a temporary agent home. The stores and the home
// have default initializers, so they exist before the constructor body uses them. connections is
// declared last and is therefore destroyed first.
struct Studio {
  explicit Studio(std::vector<std::string> hosted = {"custom-api", "chatgpt"},
                  ConnectionsOptions extra = {}) {
    // The stores, the declarations and the home replace whatever extra holds; its other options,
    // such as the gateway address, pass through.
    extra.app_settings = docs;
    extra.keys = keys;
    extra.declarations = std::make_shared<Declared>(std::move(hosted));
    extra.pi_home = home.Join("pi");
    auto made = Connections::Create(std::move(extra));
    EXPECT_TRUE(made.ok());
    connections = *std::move(made);
  }
  // Saves the profiles over whatever is stored.
  void Save(std::vector<ProfileMutation> profiles) {
    // The stored revision is read first and sent back with the save, so calling this repeatedly
    // presents the latest revision each time.
    Result<SettingsResponse> current = connections->GetSettings(Context());
    ASSERT_TRUE(current.ok()) << current.error().Message();
    Result<SettingsResponse> saved =
        connections->SaveSettings(Context(), {current->revision, std::move(profiles)});
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
  }
  std::shared_ptr<settings::testing::MemoryAppSettingStore> docs =
      std::make_shared<settings::testing::MemoryAppSettingStore>();
  std::shared_ptr<models::testing::MemoryKeyStore> keys =
      std::make_shared<models::testing::MemoryKeyStore>();
  testsupport::TempDir home;
  std::unique_ptr<Connections> connections;
};

// An enabled profile without a key. The service derives its ID from the name: "Team GPU" becomes
// "team-gpu".
ProfileMutation Profile(std::string name, std::string base_url, std::string model = "m1") {
  return ProfileMutation{.name = std::move(name),
                         .base_url = std::move(base_url),
                         .model = std::move(model),
                         .enabled = true};
}

std::string DiscoveryReason(const Error& err) {
  const ModelDiscoveryError* found = As<ModelDiscoveryError>(err);
  // Another kind of error is returned as text and not asserted here, so the caller's comparison
  // fails with the real message in view.
  return found ? found->reason : "not a discovery error: " + err.Message();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ModelDiscoveryTest, ListsTheEndpointsModelsSortedWithoutDuplicatesOrBlanks) {
  Endpoint endpoint;
  endpoint.Answer(200, R"({"data":[{"id":"zeta"},{"id":" alpha ","name":" Alpha "},)"
                       R"({"id":""},{"id":"zeta","name":"again"},{"id":"bad\u0001id"}]})");
  Studio studio;
  CONFIG_ASSIGN(std::vector<DiscoveredModel> models,
                studio.connections->DiscoverModels(Context(), "", endpoint.url("/v1/"), "responses",
                                                   " sk-typed "));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "alpha");
  EXPECT_EQ(models[0].name, "Alpha");
  EXPECT_EQ(models[1].id, "zeta");
  EXPECT_EQ(models[1].name, "");
  // One request went out: the trailing slash of "/v1/" did not double in the path, and the key was
  // trimmed before it was sent.
  EXPECT_EQ(endpoint.TakeSeen(), std::vector<std::string>{"/v1/models Bearer sk-typed"});
}

TEST(ModelDiscoveryTest, FailuresCarryTheirReason) {
  Endpoint endpoint;
  Studio studio;
  struct Case {
    int status;
    std::string body;
    std::string protocol;
    std::string base;  // empty: the endpoint
    std::string key;
    std::string reason;
    // Zero means the input was refused before anything was sent; one means the answer was judged.
    size_t requests;
  };
  // An empty list padded with 5 << 20 = 5,242,880 spaces. It is valid JSON, so the refusal comes
  // from its size and not its syntax.
  const std::string big = R"({"data":[)" + std::string(5 << 20, ' ') + "]}";
  // The cases with zero requests cover an unsupported protocol, a scheme other than HTTP, user
  // info in the address, a line break in the key and a key of 16385 characters.
  const std::vector<Case> cases = {
      // A redirect is an answer of its own: never followed to where it points.
      {302, "", "responses", "", "k", "request_failed", 1},
      {401, "", "responses", "", "k", "unauthorized", 1},
      {403, "", "chatCompletions", "", "k", "unauthorized", 1},
      {404, "", "responses", "", "k", "unsupported", 1},
      {500, "", "responses", "", "k", "request_failed", 1},
      {200, "not json", "responses", "", "k", "invalid_response", 1},
      {200, R"({"models":[]})", "responses", "", "k", "invalid_response", 1},
      {200, big, "responses", "", "k", "invalid_response", 1},
      {200, "", "anthropic", "", "k", "unsupported", 0},
      {200, "", "responses", "ftp://models.example.com", "k", "invalid_endpoint", 0},
      {200, "", "responses", "https://u:p@models.example.com", "k", "invalid_endpoint", 0},
      {200, "", "responses", "", "bad\nkey", "invalid_api_key", 0},
      {200, "", "responses", "", std::string(16385, 'k'), "invalid_api_key", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.protocol + " " + c.reason);
    endpoint.Answer(c.status, c.body);
    Result<std::vector<DiscoveredModel>> got = studio.connections->DiscoverModels(
        Context(), "", c.base.empty() ? endpoint.url() : c.base, c.protocol, c.key);
    ASSERT_FALSE(got.ok());
    // The table holds the reason without its common prefix: "unauthorized" stands for
    // "profile_model_discovery_unauthorized".
    EXPECT_EQ(DiscoveryReason(got.error()), "profile_model_discovery_" + c.reason);
    EXPECT_EQ(got.error().Message(), "model discovery: profile_model_discovery_" + c.reason);
    EXPECT_EQ(endpoint.TakeSeen().size(), c.requests);
  }
  // Without exactly one custom-API plug-in there is nothing to discover for.
  Studio bare({"chatgpt"});
  // The endpoint and key would do for a studio with the custom-API plug-in, so the missing plug-in
  // alone is what fails here.
  Result<std::vector<DiscoveredModel>> missing =
      bare.connections->DiscoverModels(Context(), "", endpoint.url(), "responses", "k");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrPluginMissing));
}

TEST(ModelDiscoveryTest, ASavedKeyIsSentOnlyToTheEndpointItWasSavedFor) {
  Endpoint endpoint;
  Studio studio;
  studio.Save({Profile("Team GPU", endpoint.url())});
  PLUVO_ASSERT_OK(studio.connections->SetProfileAPIKey(Context(), "team-gpu", "sk-saved"));

  // An empty key together with a profile ID asks for the saved key. The address differs from the
  // profile's, so the call fails and the key stays where it is.
  Result<std::vector<DiscoveredModel>> moved = studio.connections->DiscoverModels(
      Context(), "team-gpu", "https://attacker.example.com/v1", "responses", "");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(DiscoveryReason(moved.error()), "profile_model_discovery_saved_key_endpoint_changed");
  EXPECT_TRUE(endpoint.TakeSeen().empty());

  endpoint.Answer(200, R"({"data":[{"id":"m1"}]})");
  CONFIG_ASSIGN(std::vector<DiscoveredModel> models,
                studio.connections->DiscoverModels(Context(), "team-gpu", endpoint.url() + "/",
                                                   "responses", ""));
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(endpoint.TakeSeen(), std::vector<std::string>{"/v1/models Bearer sk-saved"});
}

TEST(AgentConnectionsTest, UsableConnectionsAndSelections) {
  Studio studio;
  // Both profiles are enabled, but only the first gets a key below, which leaves "Spare" known and
  // yet unusable.
  studio.Save({Profile("Team GPU", "https://gpu.example.com/v1"),
               Profile("Spare", "https://spare.example.com/v1")});
  PLUVO_ASSERT_OK(studio.connections->SetProfileAPIKey(Context(), "team-gpu", "sk-team"));

  CONFIG_ASSIGN(auto usable, studio.connections->CurrentConnections(Context()));
  std::set<std::string> ids;
  for (const auto& [id, c] : usable) ids.insert(id);
  // The keyless "custom-spare" is left out without failing the listing. "openai" comes from the
  // chatgpt plug-in and needs no profile.
  EXPECT_EQ(ids, (std::set<std::string>{"custom-team-gpu", "openai"}));
  const pluginapi::AgentConnection& team = usable.at("custom-team-gpu");
  EXPECT_EQ(team.runtime_route, "custom/team-gpu");
  EXPECT_EQ(team.api, "openai-responses");
  // The connection carries a reference to where the key is kept, not the key.
  EXPECT_EQ(team.credential_ref, "model-connection:team-gpu:api-key");
  EXPECT_EQ(team.icon, "custom-api.svg");
  EXPECT_EQ(usable.at("openai").native_provider, "openai");

  const std::string unavailable =
      "所选模型连接不可用，请重新选择 / Selected model connection is unavailable; select a "
      "model again";
  struct Case {
    std::string selection;
    std::string route;  // empty: fails with message
    std::string message;
  };
  // A selection reads connection/model. Outer spaces are trimmed, but a trailing line break is
  // refused. A custom connection checks the model against its list, so "gone" fails, while
  // "openai" accepts a name it does not list.
  const std::vector<Case> cases = {
      {" custom-team-gpu/m1 ", "custom/team-gpu", ""},
      {"openai/any-model-at-all", "chatgpt", ""},
      // Left out: why and where to mend it, in both languages.
      {"custom-spare/m1", "",
       "模型连接“Spare”没有 API 密钥，请在“设置 > 模型连接”中填写（服务无需密钥时可填任意文字） / "
       "The connection \"Spare\" has no API key; set one in Settings > Model connections (any "
       "text, for a server that needs none)"},
      {"custom-gone/m1", "",
       "没有这个名称的模型连接，请在模型选择中重新选择 / There is no model connection of that "
       "name; choose one in the model picker"},
      {"custom-team-gpu", "", unavailable},
      {"custom-team-gpu/ ", "", unavailable},
      {"custom-team-gpu/m1\n", "", unavailable},
      {"custom-team-gpu/gone", "",
       "所选模型已不在插件目录中 / The selected model is no longer in the plugin catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    Result<pluginapi::AgentSelection> got =
        studio.connections->ResolveSelection(Context(), c.selection);
    if (c.route.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.message);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->runtime_route, c.route);
    }
  }
  // The answer needs both the flag and the chatgpt plug-in: with the flag false, or with
  // custom-api alone, there is no default.
  EXPECT_TRUE(studio.connections->DefaultAvailable(Context(), true));
  EXPECT_FALSE(studio.connections->DefaultAvailable(Context(), false));
  EXPECT_FALSE(Studio({"custom-api"}).connections->DefaultAvailable(Context(), true));
}

TEST(AgentConnectionsTest, BadDeclarationsFailTheWholeListing) {
  // The same plug-in declared twice claims one connection twice. The whole listing fails; neither
  // declaration is preferred.
  Result<std::map<std::string, pluginapi::AgentConnection>> twice =
      Studio({"chatgpt", "chatgpt"}).connections->CurrentConnections(Context());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(), "model connection settings are invalid");

  Result<std::map<std::string, pluginapi::AgentConnection>> odd =
      Studio({"chatgpt", "odd"}).connections->CurrentConnections(Context());
  ASSERT_FALSE(odd.ok());
  // The message ends with the unsupported service name, so it can be traced to the declaration
  // that carries it.
  EXPECT_EQ(odd.error().Message(),
            "Agent 连接服务不受支持 / Unsupported Agent connection service: telepathy@1");
}

TEST(RuntimeConfigTest, TheSnapshotIsStableNamesKeysAndFollowsTheSettingsRevision) {
  Studio studio;
  studio.Save({Profile("Team GPU", "https://gpu.example.com/v1"),
               Profile("Spare", "https://spare.example.com/v1")});
  // Saved with outer spaces, which must be gone when the key reaches the environment below.
  PLUVO_ASSERT_OK(studio.connections->SetProfileAPIKey(Context(), "team-gpu", " sk-secret-team "));

  CONFIG_ASSIGN(RuntimeConfig first,
                studio.connections->PrepareRuntimeConfig(Context(), "/unused", "http://x/b"));
  // A second call with nothing changed must give the same path, digest and revision as the first.
  CONFIG_ASSIGN(RuntimeConfig second,
                studio.connections->PrepareRuntimeConfig(Context(), "/unused", "http://x/b"));
  const std::string path = first.env.at("QUORVEL_PI_MODELS_PATH");
  const std::string digest = first.env.at("QUORVEL_PI_MODELS_SHA256");
  // The file is named after the SHA-256 of its bytes, so equal content lands on the same path and
  // a reader can verify it by its name.
  EXPECT_EQ(path, studio.home.Join("pi") + "/model-snapshots/" + digest + ".json");
  EXPECT_EQ(second.env.at("QUORVEL_PI_MODELS_PATH"), path);
  EXPECT_EQ(second.env.at("QUORVEL_PI_MODELS_SHA256"), digest);
  EXPECT_EQ(second.config_revision, first.config_revision);
  EXPECT_EQ(first.env.at("PI_CODING_AGENT_DIR"), studio.home.Join("pi"));
  EXPECT_EQ(first.pi_home, studio.home.Join("pi"));
  EXPECT_TRUE(first.configured);

  const std::string bytes = Slurp(path);
  EXPECT_EQ(crypto::Sha256Hex(bytes), digest);
  EXPECT_EQ(bytes.find("sk-secret"), std::string::npos) << bytes;
  // The variable's name ends in the first 16 bytes of the connection ID's SHA-256, written as 32
  // upper-case hex digits. That gives a valid variable name whatever characters the ID holds.
  const std::string variable =
      "QUORVEL_PI_MODEL_KEY_" +
      strings::ToUpperASCII(crypto::HexEncode(crypto::Sha256("custom-team-gpu").substr(0, 16)));
  EXPECT_EQ(first.env.at(variable), "sk-secret-team");
  const json snapshot = json::parse(bytes);
  EXPECT_EQ(snapshot["providers"].size(), 1u) << bytes;
  const json& team = snapshot["providers"]["custom-team-gpu"];
  // The file holds a reference to the variable, so the key travels in the process environment and
  // stays off the disk.
  EXPECT_EQ(team["apiKey"], "${" + variable + "}");
  EXPECT_EQ(team["baseUrl"], "https://gpu.example.com/v1");
  EXPECT_EQ(team["api"], "openai-responses");
  EXPECT_EQ(team["authHeader"], true);
  EXPECT_EQ(team["models"][0]["id"], "m1");
  // The profile sets no context window, so this is the value filled in for it.
  EXPECT_EQ(team["models"][0]["contextWindow"], 32768);
  EXPECT_FALSE(team.contains("headers"));
  // Owner permissions only, 0700: group and others can neither list nor enter the snapshot
  // directory.
  EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  // The keyless profile is known, refused, and absent from the snapshot; the native
  // subscription connection needs none of this.
  EXPECT_EQ(first.connection_labels.at("custom-spare"), "Spare");
  EXPECT_TRUE(first.disabled_connections.at("custom-spare"));
  EXPECT_FALSE(first.disabled_connections.at("custom-team-gpu"));
  EXPECT_EQ(first.connections.count("custom-spare"), 0u);
  EXPECT_EQ(first.connections.count("openai"), 1u);
  EXPECT_EQ(first.disabled_connections.count("openai"), 0u);

  // A save moves the revision though the snapshot is the same.
  studio.Save({Profile("Team GPU", "https://gpu.example.com/v1"),
               Profile("Spare", "https://spare.example.com/v1")});
  CONFIG_ASSIGN(RuntimeConfig saved,
                studio.connections->PrepareRuntimeConfig(Context(), "/unused", "http://x/b"));
  EXPECT_EQ(saved.env.at("QUORVEL_PI_MODELS_PATH"), path);
  // The revision follows the settings document and not the snapshot, so saving identical profiles
  // changes it while the path stays the same.
  EXPECT_NE(saved.config_revision, first.config_revision);

  // A snapshot changed by hand is never repaired, nor used.
  std::ofstream(path, std::ios::app) << " ";
  Result<RuntimeConfig> edited =
      studio.connections->PrepareRuntimeConfig(Context(), "/unused", "http://x/b");
  ASSERT_FALSE(edited.ok());
  EXPECT_TRUE(Is(edited.error(), ErrInvalidSettings));
  EXPECT_EQ(edited.error().Message(),
            "model connection settings are invalid: model snapshot was modified");
}

TEST(RuntimeConfigTest, AnOlderModelsFileIsMovedOnlyWhenTheStudioWroteIt) {
  struct Case {
    std::string content;
    bool moved;
  };
  // The file is moved when its providers have the studio's own IDs and their keys refer to
  // QUORVEL_PI_ variables. The other cases break one condition each: a foreign provider ID, a
  // literal key, no providers, and text that is not JSON.
  const std::vector<Case> cases = {
      {R"({"providers":{"custom-a":{"apiKey":"${QUORVEL_PI_A}"},"quorvel":{"apiKey":"${QUORVEL_PI_B}"}}})",
       true},
      {R"({"providers":{"openai":{"apiKey":"${QUORVEL_PI_A}"}}})", false},
      {R"({"providers":{"custom-a":{"apiKey":"sk-literal"}}})", false},
      {R"({"other":{}})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Studio studio;
    const std::string home = studio.home.Join("pi");
    // The agent home may not exist yet, as nothing has been prepared in it, and opening the file
    // does not create directories.
    fs::create_directories(home);
    std::ofstream(home + "/models.json") << c.content;
    Result<RuntimeConfig> got =
        studio.connections->PrepareRuntimeConfig(Context(), "/unused", "http://x/b");
    if (c.moved) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_FALSE(fs::exists(home + "/models.json"));
      // The old file is kept under a name built from its own digest, with its content unchanged.
      EXPECT_EQ(Slurp(home + "/model-snapshots/legacy-" + crypto::Sha256Hex(c.content) + ".json"),
                c.content);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(),
                "model connection settings are invalid: unrecognized private Pi models.json was "
                "preserved");
      // An unrecognized file must stay in place byte for byte, since it may hold settings that
      // someone else wrote.
      EXPECT_EQ(Slurp(home + "/models.json"), c.content);
    }
  }
}

// The online gateway's model list, as the account's credential reaches it.
class Account final : public core::QuorvelCredentialSource {
 public:
  Result<core::QuorvelCredential> Current(const Context&) override {
    return core::QuorvelCredential{.benefit_source = "plan", .access_token = "account-token"};
  }
  // A refresh fails outright, so the test passes only if the first token is accepted.
  Result<core::QuorvelCredential> RefreshRejected(const Context&, std::string_view) override {
    return Error("no refresh here");
  }
};

TEST(RuntimeConfigTest, TheAccountConnectionUsesTheBridgeAndCarriesTheRunId) {
  // Answers 404 unless both the path and the token are right, so the two models further down prove
  // that the account's credential was used. Declared before the studio, it outlives it.
  TestServer gateway([](Request& req, ResponseWriter& w) {
    if (req.Path() != "/v1/models/user" ||
        req.Header().Get("Authorization") != "Bearer account-token") {
      w.WriteHeader(404);
      return;
    }
    w.Write(R"(["q-large","q-small"])").Ignore();
  });
  // The selector turns the gateway's JSON array of names into models with fixed limits, so
  // ["q-large","q-small"] gives two models in the same order.
  ConnectionsOptions options{
      .quorvel_base_url = gateway.url("/v1"),
      .quorvel_credentials = std::make_shared<Account>(),
      .account_model_selector = [](std::string_view catalog, const pluginapi::AgentContribution&)
          -> Result<std::vector<pluginapi::AgentModel>> {
        std::vector<pluginapi::AgentModel> out;
        for (const json& id : json::parse(catalog)) {
          out.push_back({.id = id.get<std::string>(),
                         .name = id.get<std::string>(),
                         .input = {"text"},
                         .context_window = 200000,
                         .max_tokens = 8000});
        }
        return out;
      }};
  Studio studio({"custom-api", "quorvel"}, std::move(options));
  studio.Save({Profile("Team GPU", "https://gpu.example.com/v1")});
  PLUVO_ASSERT_OK(studio.connections->SetProfileAPIKey(Context(), "team-gpu", "sk-team"));

  // The run ID travels in the context and comes out as a header of the account connection.
  Context run = domain::WithAccountAgentRun(Context(), {.session_id = "s", .run_id = "run-3"});
  CONFIG_ASSIGN(RuntimeConfig config, studio.connections->PrepareRuntimeConfig(
                                          run, "/unused", "http://127.0.0.1:9/api/v1/pi/quorvel"));
  const json snapshot = json::parse(Slurp(config.env.at("QUORVEL_PI_MODELS_PATH")));
  const json& account = snapshot["providers"]["quorvel"];
  // The agent is given the bridge's address and not the gateway's, although the model list was
  // fetched from the gateway.
  EXPECT_EQ(account["baseUrl"], "http://127.0.0.1:9/api/v1/pi/quorvel");
  EXPECT_EQ(account["api"], "openai-responses");
  EXPECT_EQ(account["headers"], json({{"X-Quorvel-Run-Id", "run-3"}}));
  ASSERT_EQ(account["models"].size(), 2u);
  EXPECT_EQ(account["models"][0]["id"], "q-large");
  // The run ID goes to the account connection alone; a user's own endpoint does not receive it.
  EXPECT_FALSE(snapshot["providers"]["custom-team-gpu"].contains("headers"));
  // pi authenticates on the bridge with the process's token, never the account's.
  const std::string variable =
      "QUORVEL_PI_MODEL_KEY_" +
      strings::ToUpperASCII(crypto::HexEncode(crypto::Sha256("quorvel").substr(0, 16)));
  EXPECT_EQ(config.env.at(variable), studio.connections->BridgeToken());
  // Looks through the whole environment, so the account's token is caught under whatever name it
  // might appear.
  for (const auto& [name, value] : config.env) EXPECT_NE(value, "account-token") << name;

  // A run's own token wins over the process's.
  Context own = agentapp::engine::pi::WithRunBridgeToken(run, "run-token");
  CONFIG_ASSIGN(RuntimeConfig owned, studio.connections->PrepareRuntimeConfig(
                                         own, "/unused", "http://127.0.0.1:9/api/v1/pi/quorvel"));
  // The variable keeps its name, because that depends on the connection ID; only the token in it
  // changes with the run.
  EXPECT_EQ(owned.env.at(variable), "run-token");
}

}  // namespace
}  // namespace pluvo::service::providerconnection::models
