/*
 * Checks against a real database that a queue limit stored through one Runtime is loaded by the
 * next. The fixture builds identically configured runtimes over the same database, so the setting
 * is what carries over between them. The test runs once for each engine in the suite's parameters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/settings/settings_test_support.h"
#include "services/server/internal/service/generationplugins/queue_settings.h"
#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/generationplugins/runtime_test_support.h"

namespace pluvo::service::generationplugins {
namespace {

using repository::settings::AppSettingRepository;

class QueueSettingsDatabaseTest : public repository::settings::testing::SettingsDatabaseTest {
 protected:
  std::unique_ptr<Runtime> ConfiguredRuntime() {
    generationengine::Plugin plugin = testing::TestPlugin("p", std::vector<std::string>{"a"});
    plugin.concurrency_kinds = {"image"};
    // The plug-in's own limit is 3, so the 2 stored by the test can be recognised as the user's.
    plugin.queue_policy = generationengine::QueuePolicy{.scope = "plugin", .max_concurrent = 3};
    std::unique_ptr<Runtime> runtime = testing::MustRuntime({plugin});
    if (!runtime) return nullptr;
    auto store = std::make_shared<settings::AppSettingStoreOver<AppSettingRepository>>(
        std::make_shared<AppSettingRepository>(db_));
    // The settings are configured before Start, so the runtime starts with the stored limits.
    PLUVO_EXPECT_OK(runtime->ConfigureQueueSettings(store));
    PLUVO_EXPECT_OK(runtime->Start(ctx_));
    return runtime;
  }
};

TEST_P(QueueSettingsDatabaseTest, AnUpdateIsWhatTheNextStartLoads) {
  const std::string wide = QueueKey("p", "", "");
  {
    // The inner block destroys the first runtime, so what the second reports has to come from the
    // database.
    std::unique_ptr<Runtime> runtime = ConfiguredRuntime();
    ASSERT_TRUE(runtime);
    // Revision 0 stands for a setting not yet updated; storing this one raises it to 1.
    PLUVO_ASSERT_OK(runtime->UpdateQueueSettings(ctx_, 0, {{wide, 2}}));
  }
  std::unique_ptr<Runtime> next = ConfiguredRuntime();
  ASSERT_TRUE(next);
  Result<QueueSettingsSnapshot> loaded = next->InspectQueueSettings(ctx_);
  PLUVO_ASSERT_OK(loaded);
  EXPECT_EQ(loaded->revision, 1u);
  ASSERT_EQ(loaded->groups.size(), 1u);
  EXPECT_EQ(loaded->groups[0].limit, 2);
  EXPECT_EQ(loaded->groups[0].policy_source, "user");
  // The stored revision is now 1, so an update based on 0 is refused as a conflict.
  EXPECT_TRUE(
      Is(next->UpdateQueueSettings(ctx_, 0, {{wide, 1}}).error(), ErrQueueSettingsChanged()));
}

INSTANTIATE_TEST_SUITE_P(Engines, QueueSettingsDatabaseTest,
                         repository::settings::testing::kEngines,
                         repository::settings::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::generationplugins
