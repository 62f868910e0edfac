// The online generation provider as serve assembles it: the built-in package's account
// binding activates the gateway's plug-in, whose provider the generation catalog lists. A
// plug-in host that cannot open leaves the studio ready and the package manager stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "packages/base/log.h"
#include "packages/base/on_exit.h"
#include "packages/base/testing/eventually.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

TEST_F(AppTest, ServeActivatesTheOnlineGenerationProvider) {
  Config config = BaseConfig();
  // Nothing listens there: without a signed-in account no call reaches it anyway.
  config.quorvel_base_url = "http://127.0.0.1:9/api/v1";
  Application& app = Serve(config);
  PLUVO_ASSERT_OK(app.Start(Context::Background()));

  auto builtin_state = [&]() -> std::string {
    const nlohmann::json list = Get("/api/v1/settings/model-plugins").second;
    for (const nlohmann::json& plugin : list["data"]["plugins"]) {
      if (plugin["manifest"]["id"] == "quorvel.quorvel") return plugin.value("state", "");
    }
    return "";
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return builtin_state() == "ready"; }))
      << builtin_state();

  auto [status, models] = Get("/api/v1/generation/models");
  ASSERT_EQ(status, 200) << models.dump();
  bool listed = false;
  for (const nlohmann::json& provider : models["data"]["providers"]) {
    listed = listed || provider["id"] == "quorvel";
  }
  EXPECT_TRUE(listed) << models.dump();
  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

TEST_F(AppTest, ABrokenPluginHostLeavesTheStudioReadyAndThePackageManagerStopped) {
  auto memory = std::make_shared<log::MemoryHandler>();
  const log::Logger previous = log::Default();
  log::SetDefault(log::Logger(memory));
  OnExit restore([&previous] { log::SetDefault(previous); });
  // A file where the artifact store's directory belongs: the host cannot open.
  std::filesystem::create_directories(dir_ + "/workspace/.quorvel-pluvo");
  std::ofstream(dir_ + "/workspace/.quorvel-pluvo/generation-artifacts") << "not a directory";

  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  EXPECT_EQ(Get("/api/v1/health").first, 200);
  EXPECT_EQ(Get("/api/v1/projects").first, 200);
  for (const char* message : {"generation plugins unavailable; workspace remains available",
                              "generation recovery unavailable; workspace remains available"}) {
    std::optional<log::Record> logged = memory->Find(message);
    ASSERT_TRUE(logged.has_value()) << message;
    EXPECT_EQ(logged->level, log::kError);
    EXPECT_FALSE(log::MemoryHandler::AttrText(*logged, "error").empty()) << message;
  }

  // The queue never started, so plug-in work is refused instead of waiting for a host.
  httplib::Client client = Client();
  httplib::Result queued = client.Post(
      "/api/v1/settings/model-plugins/import", {{"X-Model-Plugin-Trust", "local-code"}},
      service::pluginstore::testing::WriteZip(service::pluginstore::testing::LocalEchoEntries()),
      "application/zip");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 400) << queued->body;
  EXPECT_EQ(nlohmann::json::parse(queued->body, nullptr, false)["reason"],
            "model_plugin_lifecycle_conflict")
      << queued->body;
  EXPECT_FALSE(
      std::filesystem::exists(dir_ + "/workspace/.quorvel-pluvo/model-plugins/local.echo"));
  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
