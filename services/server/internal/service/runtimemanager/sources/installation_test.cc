// The download sources of one installation: the engine bases and code-host replacement of
// the compiled "runtime" section, a plug-in section's repository addresses, the fallback
// set of the official profile, and fields the user left blank.
#include "services/server/internal/service/runtimemanager/sources/installation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/sources/service.h"
#include "services/server/internal/service/runtimemanager/sources/sources_test_support.h"

namespace pluvo::service::runtimemanager::sources {
namespace {

using nlohmann::ordered_json;
using runtime::handle::CatalogInstallationSettings;
using Strings = std::vector<std::string>;

const Context kInstallCtx = Context::Background();

class RuntimeSourceInstallationTest : public ::testing::Test {
 protected:
  Result<CatalogInstallationSettings> Resolve(std::string_view id, bool plugin_tree = false) {
    std::vector<std::shared_ptr<const catalog::Tree>> trees;
    if (plugin_tree) trees.push_back(testing::MergedWithRoot(dir_.path()));
    return ResolveRuntimeCatalogInstallationSettings(kInstallCtx, store_.get(), id, trees);
  }
  Service PluginService() {
    return Service(store_, &manager_, [this]() -> Result<std::shared_ptr<const catalog::Tree>> {
      return testing::MergedWithRoot(dir_.path());
    });
  }

  testsupport::TempDir dir_;
  std::shared_ptr<testing::MemorySettingsStore> store_ =
      std::make_shared<testing::MemorySettingsStore>();
  Manager manager_{store_, nullptr};
};

TEST_F(RuntimeSourceInstallationTest, RuntimeSectionGivesEngineBasesAndReplacement) {
  Result<CatalogInstallationSettings> got = Resolve(" runtime ");
  PLUVO_ASSERT_OK(got);
  EXPECT_TRUE(got->disable_builtin_fallback);
  EXPECT_TRUE(got->primary.repository_urls.empty());
  const auto& engines = got->primary.engine_download_base_urls;
  ASSERT_EQ(engines.size(), 4u);
  EXPECT_EQ(engines.at("mise"),
            Strings{"https://ghfast.top/https://github.com/jdx/mise/releases/download"});
  EXPECT_EQ(engines.at("git"),
            Strings{"https://mirrors.tuna.tsinghua.edu.cn/anaconda/cloud/conda-forge"});
  EXPECT_TRUE(engines.contains("micromamba"));
  EXPECT_TRUE(engines.contains("process-compose"));
  EXPECT_EQ(got->primary.environment.at("MISE_URL_REPLACEMENTS"),
            R"({"regex:^https://github\\.com/(.*)$":"https://ghfast.top/https://github.com/$1"})");
  ASSERT_TRUE(got->fallback);
  EXPECT_EQ(got->fallback->engine_download_base_urls.at("mise"),
            Strings{"https://github.com/jdx/mise/releases/download"});
  EXPECT_EQ(got->fallback->environment.at("MISE_URL_REPLACEMENTS"),
            R"({"regex:^https://github\\.com/(.*)$":"https://github.com/$1"})");

  // No section, no settings: the runtime library keeps its own addresses.
  Result<CatalogInstallationSettings> none = Resolve("comfyui");
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(none->disable_builtin_fallback);
  EXPECT_FALSE(none->fallback);
  EXPECT_TRUE(none->primary.engine_download_base_urls.empty());
}

TEST_F(RuntimeSourceInstallationTest, FallbackOnlyForAnotherProfileWhileEnabled) {
  Service service = PluginService();
  const struct {
    const char* name;
    std::string profile;
    bool fallback;
    bool want_fallback;
  } cases[] = {
      {"cn with fallback", "cn", true, true},
      {"cn without fallback", "cn", false, false},
      {"official", "official", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PLUVO_ASSERT_OK(service.SetRuntimeSourceActiveProfile(kInstallCtx, {c.profile}));
    PLUVO_ASSERT_OK(service.SetRuntimeSourceOfficialFallback(kInstallCtx, {c.fallback}));
    Result<CatalogInstallationSettings> got = Resolve("runtime");
    PLUVO_ASSERT_OK(got);
    EXPECT_TRUE(got->disable_builtin_fallback);
    EXPECT_EQ(got->fallback.has_value(), c.want_fallback);
  }
}

TEST_F(RuntimeSourceInstallationTest, PluginSectionAddsRepositoryAddresses) {
  testing::WriteSourceFixture(dir_.path() + "/comfyui/source-settings.json",
                              testing::CloneSection("comfyui", false));
  testing::WriteSourceFixture(dir_.path() + "/bare/project.json", "{}");

  Result<CatalogInstallationSettings> got = Resolve("comfyui", true);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->primary.repository_urls,
            Strings{"https://ghfast.top/https://github.com/comfyanonymous/ComfyUI.git"});
  EXPECT_EQ(got->primary.engine_download_base_urls.size(), 4u) << "the runtime section applies";
  ASSERT_TRUE(got->fallback);
  EXPECT_EQ(got->fallback->repository_urls,
            Strings{"https://github.com/comfyanonymous/ComfyUI.git"});

  // A project without a section of its own gets nothing.
  Result<CatalogInstallationSettings> bare = Resolve("bare", true);
  PLUVO_ASSERT_OK(bare);
  EXPECT_FALSE(bare->disable_builtin_fallback);

  // A list the user left empty overrides nothing: the fallback's addresses are all there is.
  Service service = PluginService();
  FieldValues empty;
  empty["cloneUrls"] = json::Value(ordered_json::array());
  PLUVO_ASSERT_OK(service.SetRuntimeSourceSettings(kInstallCtx, "comfyui", {"cn", empty}));
  got = Resolve("comfyui", true);
  PLUVO_ASSERT_OK(got);
  EXPECT_TRUE(got->primary.repository_urls.empty());
  ASSERT_TRUE(got->fallback);
  EXPECT_EQ(got->fallback->repository_urls,
            Strings{"https://github.com/comfyanonymous/ComfyUI.git"});
}

TEST_F(RuntimeSourceInstallationTest, FailuresEndTheResolution) {
  store_->fail_reads = Error("disk gone");
  EXPECT_EQ(Resolve("runtime").error().Message(), "load active Runtime source profile: disk gone");
  store_->fail_reads = Error();
  testing::WriteSourceFixture(dir_.path() + "/comfyui/source-settings.json", "{");
  Result<CatalogInstallationSettings> broken = Resolve("comfyui", true);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Message().starts_with(
      R"(decode Runtime source setting definition "comfyui/source-settings.json": )"))
      << broken.error().Message();
}

}  // namespace
}  // namespace pluvo::service::runtimemanager::sources
