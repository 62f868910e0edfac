// The package manager as the application assembles it: built on the workspace root by the
// settings module, its queue started with generation and closed with the application, and
// the host callbacks that accept activation and answer retired.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "packages/base/testing/eventually.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/service/modelplugins/package_fixtures.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

constexpr char kPlugins[] = "/api/v1/settings/model-plugins";

TEST_F(AppTest, ServedPackageManagerRunsQueuedWorkUntilTheApplicationCloses) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));

  auto listed = Get(kPlugins);
  ASSERT_EQ(listed.first, 200);
  ASSERT_FALSE(listed.second["data"]["plugins"].empty());
  EXPECT_EQ(listed.second["data"]["plugins"][0]["manifest"]["id"], "quorvel.quorvel");

  httplib::Client client = Client();
  httplib::Result queued = client.Post(
      std::string(kPlugins) + "/import", {{"X-Model-Plugin-Trust", "local-code"}},
      service::modelplugins::testing::WriteZip(service::modelplugins::testing::LocalEchoEntries()),
      "application/zip");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 200) << queued->body;

  // The latest operation of the plug-in once it has finished.
  auto finished = [&](const std::string& action) {
    const nlohmann::json list = Get(kPlugins).second;
    for (const nlohmann::json& op : list["data"]["operations"]) {
      if (op["pluginId"] == "local.echo" && op["action"] == action && op["state"] == "completed") {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return finished("import"); }));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/workspace/.quorvel-pluvo/model-plugins/local.echo"));

  // Retirement answers at once, so the disable completes without a host.
  httplib::Result disabled = client.Post(std::string(kPlugins) + "/local.echo/disable");
  ASSERT_TRUE(disabled);
  ASSERT_EQ(disabled->status, 200) << disabled->body;
  ASSERT_TRUE(testsupport::Eventually([&] { return finished("disable"); }));

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
