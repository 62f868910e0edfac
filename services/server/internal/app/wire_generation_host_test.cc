// The online generation provider as serve assembles it: the built-in package's account
// binding activates the gateway's plug-in, whose provider the generation catalog lists.
#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/eventually.h"
#include "services/server/internal/app/app_test_support.h"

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

}  // namespace
}  // namespace pluvo::app
