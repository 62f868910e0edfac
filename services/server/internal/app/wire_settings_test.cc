// The package manager as the application assembles it: built on the workspace root by the
// settings module, its queue started with generation and closed with the application, and
// the generation host that activates and retires its plug-ins. The settings module's other
// work through serve: the settings reads, the bridge's methods, the one-time legacy MCP
// migration, an edition extension that fails to initialise, and an agent engine backend the
// configuration brings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"
#include "services/server/internal/service/agentapp/engine/pi/descriptor.h"
#include "services/server/internal/service/agentapp/engine/pi/process_config.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

// The import and disable routes are formed by appending to this path.
constexpr char kPlugins[] = "/api/v1/settings/model-plugins";

// Sets an environment variable for one scope, restoring what was there.
class SettingsEnv {
 public:
  // Keeps the bare pointer to the name, which must outlive the object; the tests pass string
  // literals.
  SettingsEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the change can invalidate the pointer
    // getenv returned. old_ stays unset only when the variable did not exist, so a variable set to
    // an empty string is kept apart from a missing one.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that did not exist before is removed again rather than left behind as an empty
  // string.
  ~SettingsEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Fails in Initialize and records whether Close reached it. The identity "x" and the error "boom"
// both turn up in the message the test looks for.
class FailingExtension : public http::router::RuntimeExtension {
 public:
  Error Close() override {
    closed = true;
    return Error();
  }
  http::router::RuntimeExtensionIdentity Identity() const override { return {"x"}; }
  Error Initialize(const http::router::RuntimeExtensionHost&) override { return Error("boom"); }
  void RegisterRoutes(httpserver::Router&, const http::router::RuntimeExtensionServices&) override {
  }
  bool closed = false;
};

// A model catalog that names a runtime no built-in backend reports.
class EmbeddedCatalog final : public service::agentapp::engine::ModelCatalog {
 public:
  // The lambdas capture nothing, so the prepared catalog does not depend on this object staying
  // alive. The version that load returns is the mark by which the test recognises this catalog in
  // the HTTP reply.
  Result<service::agentapp::engine::PreparedCatalog> PrepareCatalog(
      const Context&, const service::agentapp::engine::CatalogRequest&) override {
    return service::agentapp::engine::PreparedCatalog{
        .fingerprint = []() -> Result<std::array<uint8_t, 32>> {
          return std::array<uint8_t, 32>{};
        },
        .load =
            [](const Context&) -> Result<service::agentapp::engine::AgentRuntimeConfigResponse> {
          return service::agentapp::engine::AgentRuntimeConfigResponse{.runtime_version =
                                                                           "embedded-1.0"};
        }};
  }
};

TEST_F(AppTest, TheAgentModuleRunsTheConfiguredBackend) {
  // Starts from the pi backend and replaces only its id and catalog, so everything else stays as
  // NewBackend made it.
  service::agentapp::engine::Backend own = service::agentapp::engine::pi::NewBackend(
      {.process_config = service::agentapp::engine::pi::NewProcessConfig({})});
  own.id = "embedded";
  own.catalog = std::make_shared<EmbeddedCatalog>();
  Config config = BaseConfig();
  // The configuration gets a const copy; changing own after this line would not reach the
  // application.
  config.agent_backend = std::make_shared<const service::agentapp::engine::Backend>(own);
  Application& app = Serve(config);
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  auto [status, body] = Get("/api/v1/agent/runtime-config");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"]["runtimeVersion"], "embedded-1.0") << body.dump();
  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

TEST_F(AppTest, ServedSettingsReadsAnswerAndTheBridgeTakesOnlyGetAndPost) {
  Config config = BaseConfig();
  config.runtime_workspace_dir = dir_ + "/workspace/.quorvel-runtime";
  Application& app = Serve(config);
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  // Each path is appended to the settings prefix and printed on failure, so a broken route can be
  // told from its neighbours.
  for (const char* path : {"/runtime/projects", "/runtime/workspace", "/runtime/source-settings",
                           "/model-connections", "/api-keys", "/pi-account", "/pi-mcp"}) {
    auto [status, body] = Get(std::string("/api/v1/settings") + path);
    EXPECT_EQ(status, 200) << path << " " << body.dump();
  }
  httplib::Client client = Client();
  for (const std::string& method : {std::string("PUT"), std::string("DELETE")}) {
    // PUT carries a JSON body and DELETE none, yet both have to end in the same 404 with the
    // general "api route not found" message.
    httplib::Result res = method == "PUT"
                              ? client.Put("/api/v1/pi/quorvel/v1/models", "{}", "application/json")
                              : client.Delete("/api/v1/pi/quorvel/v1/models");
    // A request that got no response gives a false result, which must be ruled out before res is
    // dereferenced.
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 404) << method;
    EXPECT_EQ(nlohmann::json::parse(res->body, nullptr, false)["message"], "api route not found")
        << method << " " << res->body;
  }
  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

TEST_F(AppTest, LegacyMCPConfigurationMigratesAtStartUnlessUnsetOrOnTheWeb) {
  const std::string codex = dir_ + "/codex";
  std::filesystem::create_directories(codex);
  std::ofstream(codex + "/config.toml") << "[mcp_servers.demo]\ncommand = \"true\"\n";
  std::filesystem::create_directories(dir_ + "/home");
  // HOME points at an empty directory under the test's own, so a lookup there does not depend on
  // the machine's real home.
  SettingsEnv home("HOME", dir_ + "/home");
  struct Case {
    std::string name;
    std::string codex_home;
    bool web_mode;
    bool migrated;
  };
  // The order matters: all cases check the same file under dir_, so the one that writes it comes
  // last. Run earlier, its mcp.json would still be there when the others expect none. "web" and
  // "desktop" share one legacy directory and differ only in the mode, while "blank" sets the
  // variable to nothing but spaces and a tab.
  for (const Case& c : std::vector<Case>{{"blank", "  \t ", false, false},
                                         {"web", codex, true, false},
                                         {"desktop", codex, false, true}}) {
    // Lives for one iteration and is declared before the application is served, so the value holds
    // from before Start until after Close.
    SettingsEnv legacy("CODEX_HOME", c.codex_home);
    Config config = BaseConfig();
    config.web_mode = c.web_mode;
    config.web_origin = c.web_mode ? "https://studio.example" : "";
    Application& app = Serve(config);
    Error started = app.Start(Context::Background());
    // The web target needs more set-up than this test gives (its asset storage); the settings
    // module has run by the time that module refuses.
    if (!c.web_mode) {
      PLUVO_ASSERT_OK(started) << c.name;
    }
    const std::string written = dir_ + "/workspace/.quorvel-pluvo/runtime/agents/pi/mcp.json";
    if (c.migrated) {
      std::ifstream in(written);
      // With exceptions turned off, a missing or malformed file parses to a discarded value.
      // contains is false for that, so the expectation fails with the case name instead of the
      // test ending in a parse exception.
      nlohmann::json mcp = nlohmann::json::parse(in, nullptr, false);
      EXPECT_TRUE(mcp.contains("mcpServers") && mcp["mcpServers"].contains("demo"))
          << c.name << " " << mcp.dump();
    } else {
      EXPECT_FALSE(std::filesystem::exists(written)) << c.name;
    }
    // Start may have been refused in the web case, so the result of Close is not judged here.
    app.Close(Context::Background()).Ignore();
  }
}

TEST_F(AppTest, AnExtensionThatFailsToInitialiseEndsStartAndIsClosed) {
  // The test keeps its own shared pointer, so the flag can still be read after the application is
  // closed.
  auto extension = std::make_shared<FailingExtension>();
  Config config = BaseConfig();
  config.runtime_extensions = {extension};
  Application& app = Serve(config);
  Error started = app.Start(Context::Background());
  // An Error is true when it holds a failure, so this asserts that Start did not succeed.
  ASSERT_TRUE(started);
  // A substring search, so text that outer layers put around the message does not break the test.
  EXPECT_NE(started.Message().find("initializing x runtime extension: boom"), std::string::npos)
      << started.Message();
  app.Close(Context::Background()).Ignore();
  // Read only after Close, so the test holds whether the failed Start or the later Close closed
  // the extension.
  EXPECT_TRUE(extension->closed);
}

TEST_F(AppTest, ServedPackageManagerRunsQueuedWorkUntilTheApplicationCloses) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));

  auto listed = Get(kPlugins);
  ASSERT_EQ(listed.first, 200);
  // The online account's built-in and the connector the server brings, by id.
  std::vector<std::string> ids;
  for (const auto& plugin : listed.second["data"]["plugins"]) {
    ids.push_back(plugin["manifest"]["id"]);
  }
  // Vector equality compares the order too, so the route has to list the plug-ins in exactly this
  // sequence.
  EXPECT_EQ(ids, (std::vector<std::string>{"quorvel.custom-api", "quorvel.quorvel"}));

  httplib::Client client = Client();
  // The archive is built from fixtures and sent as the request body. A 200 is not taken as the end
  // of the import; the operations list is polled for that.
  httplib::Result queued = client.Post(
      std::string(kPlugins) + "/import", {{"X-Model-Plugin-Trust", "local-code"}},
      service::pluginstore::testing::WriteZip(service::pluginstore::testing::LocalEchoEntries()),
      "application/zip");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 200) << queued->body;

  // The latest operation of the plug-in once it has finished.
  auto finished = [&](const std::string& action) {
    // Fetches the list anew on each call, so the lambda can be polled. The action has to match as
    // well, or an import that already completed could satisfy the later wait for "disable".
    const nlohmann::json list = Get(kPlugins).second;
    for (const nlohmann::json& op : list["data"]["operations"]) {
      if (op["pluginId"] == "local.echo" && op["action"] == action && op["state"] == "completed") {
        return true;
      }
    }
    return false;
  };
  // The directory is checked only after this wait, since the queued import finishes in its own
  // time.
  ASSERT_TRUE(testsupport::Eventually([&] { return finished("import"); }));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/workspace/.quorvel-pluvo/model-plugins/local.echo"));

  // The generation host retires the plug-in once nothing uses it.
  httplib::Result disabled = client.Post(std::string(kPlugins) + "/local.echo/disable");
  ASSERT_TRUE(disabled);
  ASSERT_EQ(disabled->status, 200) << disabled->body;
  ASSERT_TRUE(testsupport::Eventually([&] { return finished("disable"); }));

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
