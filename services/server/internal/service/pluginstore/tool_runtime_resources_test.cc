/*
 * Exercises the activation and retirement callbacks against a recording PluginCatalogs and real
 * files in a temporary directory. A table of cases starts from one valid package, alters it in one
 * respect, and compares both the error text and the recorded calls. A second test covers the paths
 * decided before the disk is read: no runtime resources, no catalogs bound, and a disabled record.
 */
#include "services/server/internal/service/pluginstore/tool_runtime_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace api = modelplugins::pluginapi;

// Logs each call as one string, so a test can check the order, plug-in id and directory in a
// single comparison. Registration succeeds and unregistration fails, which lets a test see that
// the retirement callback returns the error it was given.
class RecordingCatalogs final : public PluginCatalogs {
 public:
  Error RegisterPluginCatalog(const Context& ctx, std::string_view plugin_id,
                              const std::string& catalog_dir) override {
    std::lock_guard lock(mu_);
    calls.push_back("register " + std::string(plugin_id) + " " + catalog_dir);
    // Records whether a deadline was set, not how long it is.
    bounded = ctx.Deadline().has_value();
    return Error();
  }
  Error UnregisterPluginCatalog(const Context&, std::string_view plugin_id) override {
    std::lock_guard lock(mu_);
    calls.push_back("unregister " + std::string(plugin_id));
    return Error("plugin resource is still in use");
  }

  std::mutex mu_;
  std::vector<std::string> calls;
  bool bounded = false;
};

// The "runtime" segment has to match the catalog_path that the tests put in the manifest.
void WriteProject(const std::string& package, const std::string& dir, const std::string& json) {
  testing::WriteText(package + "/runtime/" + dir + "/project.json", json);
}

TEST(ToolRuntimeResourcesTest, ActivationChecksTheCatalog) {
  struct Case {
    const char* name;
    std::function<void(const std::string& package, Installation& record)> arrange;
    std::string error;
  };
  // An empty error string means that activation must succeed; otherwise the message has to match
  // exactly.
  const std::vector<Case> cases = {
      {"every project present", [](auto&, auto&) {}, ""},
      {"plain files are ignored",
       [](const std::string& p, auto&) { testing::WriteText(p + "/runtime/README", "x"); }, ""},
      {"undeclared project directory",
       [](const std::string& p, auto&) {
         // The file itself is valid and in the namespace, so the missing declaration is the one
         // reason for refusal.
         WriteProject(p, "extra", R"({"id":"extra","runtimeProjectId":"acme.res.extra"})");
       },
       "undeclared runtime resource"},
      {"declared project missing",
       [](auto&, Installation& r) {
         // Declares a second project without creating its directory, so one accepted entry is
         // compared with two declared ids.
         r.manifest.contributions->agent->tools->runtime->project_ids.push_back("upscale");
       },
       "plugin runtime resource missing"},
      {"identity mismatch",
       [](const std::string& p, auto&) {
         // Replaces the baseline project.json; the id "other" no longer equals the directory name
         // "comfy".
         WriteProject(p, "comfy", R"({"id":"other","runtimeProjectId":"acme.res.comfy"})");
       },
       "invalid runtime resource identity"},
      {"local project outside the plug-in namespace",
       [](const std::string& p, auto&) {
         WriteProject(p, "comfy", R"({"id":"comfy","runtimeProjectId":"comfyui"})");
       },
       "local runtime project must use the plugin namespace"},
      {"official projects may use any id",
       [](const std::string& p, Installation& r) {
         WriteProject(p, "comfy", R"({"id":"comfy","runtimeProjectId":"comfyui"})");
         // The same project.json as in the case above, so the changed source alone turns the
         // refusal into success.
         r.source = std::string(kSourceOfficial);
       },
       ""},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string package = dir.path();
    WriteProject(package, "comfy", R"({"id":"comfy","runtimeProjectId":"acme.res.comfy"})");
    Installation record =
        testing::ToolPluginRecord("acme.res", {testing::FixtureTool("a")}, {}, package);
    record.manifest.contributions->agent->tools->runtime =
        api::ToolRuntimeResources{.catalog_path = "runtime", .project_ids = {"comfy"}};
    // Runs after the baseline files and manifest are in place, so a case can overwrite or extend
    // either one.
    c.arrange(package, record);
    auto catalogs = std::make_shared<RecordingCatalogs>();
    Error err = RegisterToolResources(catalogs)(record);
    if (c.error.empty()) {
      PLUVO_EXPECT_OK(err) << c.name;
      EXPECT_THAT(catalogs->calls,
                  ::testing::ElementsAre("register acme.res " + package + "/runtime"))
          << c.name;
      EXPECT_TRUE(catalogs->bounded) << c.name;
    } else {
      EXPECT_EQ(err ? err.Message() : "(ok)", c.error) << c.name;
      // A refused catalog must not reach PluginCatalogs at all, not even partly.
      EXPECT_TRUE(catalogs->calls.empty()) << c.name;
    }
  }
}

TEST(ToolRuntimeResourcesTest, BindingsAndRetirement) {
  testsupport::TempDir dir;
  Installation record =
      testing::ToolPluginRecord("acme.res", {testing::FixtureTool("a")}, {}, dir.path());
  auto catalogs = std::make_shared<RecordingCatalogs>();
  // Without runtime resources nothing is registered, bound or not.
  PLUVO_EXPECT_OK(RegisterToolResources(nullptr)(record));
  // Retirement with null catalogs succeeds as well, because the manifest is looked at before the
  // pointer.
  PLUVO_EXPECT_OK(UnregisterToolResources(nullptr)(Context::Background(), record));

  record.manifest.contributions->agent->tools->runtime =
      api::ToolRuntimeResources{.catalog_path = "runtime", .project_ids = {"comfy"}};
  // No catalog directory was written, so this message also shows that the null test precedes the
  // disk check.
  EXPECT_EQ(RegisterToolResources(nullptr)(record).Message(),
            "plugin runtime resource host unavailable");
  // With the mode disabled, activation returns success without noticing the absent directory.
  record.mode = std::string(kModeDisabled);
  PLUVO_EXPECT_OK(RegisterToolResources(catalogs)(record));
  Error err = UnregisterToolResources(catalogs)(Context::Background(), record);
  EXPECT_EQ(err.Message(), "plugin resource is still in use");
  // The single entry proves that the disabled activation above registered nothing, while
  // retirement still went through.
  EXPECT_THAT(catalogs->calls, ::testing::ElementsAre("unregister acme.res"));
}

}  // namespace
}  // namespace pluvo::service::pluginstore
