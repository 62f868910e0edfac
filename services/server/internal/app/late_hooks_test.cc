// Every hook that serve installs after the service it belongs to was built, listed by name:
// a start-up step that stops installing one shows up here, not as a feature that quietly
// does nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

TEST_F(AppTest, TheStartedApplicationHasEveryLateHookInstalled) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));

  const std::vector<std::string> expected = {
      "settings read the generation catalog, credentials and provider setups",
      "a saved model profile reloads the model catalog",
      "the runtime manager asks whether generation keeps the workspace busy",
      "the runtime manager admits a plug-in's work through its lease",
      "the runtime manager calls a plug-in's resource hooks",
      "generation resolves the prompt library's references",
      "generation refuses projects whose documents cannot take its work",
      "documents count the assets generation made",
      "media assets read the asset library",
      "generation tasks reach the asset catalog's media",
      "generation tasks tell database projects apart",
  };
  std::vector<std::string> listed;
  for (const ApplicationAssembly::LateHook& hook : app.LateHooks()) {
    listed.push_back(hook.capability);
    EXPECT_TRUE(hook.installed) << hook.capability;
  }
  EXPECT_EQ(listed, expected);
  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
