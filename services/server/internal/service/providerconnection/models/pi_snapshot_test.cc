// A prepared model configuration fed to the real pi in its RPC mode: pi reads only its own
// models.json, so a small extension stands in for the managed one, checks the snapshot's
// digest, names the key variables the way pi reads them and registers the providers. pi
// must then answer with the snapshot's model and send the key to the loopback endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/agentpi/rpc_client.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/providerconnection/models/models_test_support.h"
#include "services/server/internal/service/settings/settings_test_support.h"

namespace pluvo::service::providerconnection::models {
namespace {

namespace fs = std::filesystem;
namespace pluginapi = modelplugins::pluginapi;

// The digest is taken over the raw bytes before they are parsed, so any change to the file, even
// in its spacing, stops pi at start. An apiKey of the form ${NAME} is registered as plain NAME;
// any other text passes through unchanged. The zero cost comes before the spread of m, so a model
// that brings its own cost keeps it.
constexpr char kSnapshotExtension[] = R"TS(import { readFileSync } from "node:fs";
import { createHash } from "node:crypto";

export default function (pi: any) {
  const bytes = readFileSync(process.env.QUORVEL_PI_MODELS_PATH ?? "");
  const digest = createHash("sha256").update(bytes).digest("hex");
  if (digest !== process.env.QUORVEL_PI_MODELS_SHA256) {
    throw new Error("model snapshot digest does not match");
  }
  const snapshot = JSON.parse(bytes.toString("utf8"));
  for (const [id, provider] of Object.entries<any>(snapshot.providers ?? {})) {
    const named = /^\$\{([A-Z0-9_]+)\}$/.exec(provider.apiKey ?? "");
    pi.registerProvider(id, {
      ...provider,
      apiKey: named ? named[1] : provider.apiKey,
      models: provider.models.map((m: any) => ({
        cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
        ...m,
      })),
    });
  }
}
)TS";

// Declares a single plug-in and reports every connection as available, so nothing in the
// declarations can disable the test's profile.
class CustomAPIOnly final : public ProfileDeclarations {
 public:
  std::vector<AgentDeclaration> AgentDeclarations() override {
    return {AgentDeclaration{.plugin_id = "custom-api",
                             .contributions = pluginapi::Hosted("custom-api")}};
  }
  bool ConnectionAvailable(std::string_view) override { return true; }
};

// The user's chat-completions endpoint: records each request's Authorization and streams
// one short answer.
class ChatEndpoint {
 public:
  // The body is read before anything is answered, and the request is recorded before the first
  // chunk goes out. By the time pi has seen an answer, seen() therefore already holds its request.
  ChatEndpoint()
      : server_([this](httpserver::Request& req, httpserver::ResponseWriter& w) {
          (void)req.Body();
          {
            // Requests are handled while the test's own thread may call seen(), so both sides take
            // the mutex. The block ends before the writes, which need no lock.
            std::lock_guard lock(mu_);
            seen_.push_back(req.Method() + " " + req.Path() + " " +
                            req.Header().Get("Authorization"));
          }
          w.Header().Set("Content-Type", "text/event-stream");
          // Each chunk is one server-sent event: a "data: " line closed by an empty line. Passing
          // nullptr as finish gives a JSON null finish_reason, meaning that the answer goes on;
          // "stop" in the second chunk ends it.
          auto chunk = [](const nlohmann::json& delta, const nlohmann::json& finish) {
            nlohmann::json c = {
                {"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"created", 1},
                {"model", "m1"},
                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
            return "data: " + c.dump() + "\n\n";
          };
          w.Write(chunk({{"role", "assistant"}, {"content", "Hello"}}, nullptr)).Ignore();
          w.Write(chunk(nlohmann::json::object(), "stop")).Ignore();
          // The chat-completions stream closes with this literal marker, which is not JSON and so
          // does not go through chunk.
          w.Write("data: [DONE]\n\n").Ignore();
        }) {}
  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared last so that it is built after the mutex and the list its handler uses, and destroyed
  // before them.
  httpserver::testing::TestServer server_;
};

// Runs the whole path once: a profile and its key are saved, PrepareRuntimeConfig writes the
// snapshot, pi starts with the returned environment, and the endpoint's record shows what pi
// really sent. It needs the installed pi program but no outside network, since the model endpoint
// is on the loopback address.
TEST(PiModelSnapshotTest, TheRealPiUsesTheSnapshotsModelAndSendsTheKey) {
  const std::string pi = std::string(PLUVO_NPM_DIR) + "/node_modules/.bin/pi";
  ASSERT_TRUE(fs::exists(pi)) << "scripts/setup installs pi at " << pi;
  testsupport::TempDir dir;
  ChatEndpoint endpoint;
  auto keys = std::make_shared<models::testing::MemoryKeyStore>();
  auto made = Connections::Create(
      {.app_settings = std::make_shared<settings::testing::MemoryAppSettingStore>(),
       .keys = keys,
       .declarations = std::make_shared<CustomAPIOnly>(),
       .pi_home = dir.Join("home")});
  ASSERT_TRUE(made.ok());
  Connections& connections = **made;
  // The name decides the identifiers used further down: "Team GPU" is addressed as profile
  // "team-gpu", and its connection reaches pi as provider "custom-team-gpu".
  ProfileMutation profile{.name = "Team GPU",
                          .base_url = endpoint.url("/v1"),
                          .model = "m1",
                          .protocol = "chatCompletions",
                          .enabled = true};
  PLUVO_ASSERT_OK(connections.SaveSettings(Context(), {1, {profile}}));
  PLUVO_ASSERT_OK(connections.SetProfileAPIKey(Context(), "team-gpu", "sk-pi-endpoint"));
  Result<RuntimeConfig> config =
      connections.PrepareRuntimeConfig(Context(), dir.path(), "http://127.0.0.1:9/bridge");
  ASSERT_TRUE(config.ok()) << config.error().Message();

  const std::string extension = dir.Join("snapshot-extension.ts");
  std::ofstream(extension) << kSnapshotExtension;
  // The extension imports nothing from npm; pi resolves its own packages.
  std::vector<std::string> env = {"PATH=" + std::string(::getenv("PATH") ? ::getenv("PATH") : ""),
                                  "HOME=" + dir.path(),
                                  "PI_OFFLINE=1",
                                  "PI_SKIP_VERSION_CHECK=1",
                                  "PI_TELEMETRY=0",
                                  "NO_PROXY=127.0.0.1,localhost",
                                  "no_proxy=127.0.0.1,localhost"};
  // These entries carry the key itself, pi's home, and the snapshot's path and digest. Without
  // them the extension would find no snapshot and throw.
  for (const auto& [name, value] : config->env) env.push_back(name + "=" + value);
  // One deadline covers the start, both calls and the wait for the answer, so a pi that hangs ends
  // the test instead of blocking it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(90));
  Result<std::shared_ptr<agentpi::RPCClient>> client = agentpi::RPCClient::Start(
      ctx, {.executable = pi,
            .arguments = {"--mode", "rpc", "--no-extensions", "--no-skills",
                          "--no-prompt-templates", "--no-themes", "--no-context-files",
                          "--extension", extension, "--session-dir", dir.Join("sessions"),
                          "--provider", "custom-team-gpu", "--model", "m1", "--no-tools"},
            .environment = env,
            .working_dir = dir.path()});
  ASSERT_TRUE(client.ok()) << client.error().Message();

  Result<std::string> state = (*client)->Call(ctx, "get_state");
  ASSERT_TRUE(state.ok()) << state.error().Message();
  const nlohmann::json model = nlohmann::json::parse(*state)["model"];
  // The state is checked before any prompt is sent, so a wrong model or address shows up here and
  // not as a missing request later.
  EXPECT_EQ(model["id"], "m1") << *state;
  EXPECT_EQ(model["provider"], "custom-team-gpu") << *state;
  EXPECT_EQ(model["baseUrl"], endpoint.url("/v1")) << *state;

  PLUVO_ASSERT_OK((*client)->Call(ctx, "prompt", R"({"message":"Say hello"})"));
  bool ended = false;
  // Takes all waiting events, then looks for a client error, then sleeps 20 ms. The loop ends with
  // agent_end or with the deadline, and ended tells the two apart.
  while (!ended && !ctx.Err()) {
    while (std::optional<agentpi::Record> event = (*client)->TryNextEvent()) {
      if (agentpi::RecordString(*event, "type") == "agent_end") ended = true;
    }
    if (Error err = (*client)->Err()) FAIL() << err.Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
  std::vector<std::string> seen = endpoint.seen();
  ASSERT_FALSE(seen.empty());
  // The one string covers method, path and credential. The path shows that pi appends
  // /chat/completions to the base URL's /v1, and the header shows that the variable's value was
  // sent and not its name.
  EXPECT_EQ(seen[0], "POST /v1/chat/completions Bearer sk-pi-endpoint");
  (*client)->Close().Ignore();
  cancel();
}

}  // namespace
}  // namespace pluvo::service::providerconnection::models
