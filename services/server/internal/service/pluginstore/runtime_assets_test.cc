/*
 * Exercises RuntimeAssets end to end: a fake plug-in registry holds the records, and real
 * ManagementActions serve the control calls from one script that every record shares as its
 * package. The records differ mainly in which of the declared actions they name for listing,
 * normalizing and creating, so a test swaps behaviour by putting another record under the same or
 * a new id. The tests cover listing, normalizing, applying and the resource hooks, and two of them
 * end by checking that no lease on the plug-in is left.
 */
#include "services/server/internal/service/pluginstore/runtime_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace asset_api = modelplugins::pluginapi;

constexpr char kAssetPlugin[] = "acme.assets";
constexpr char kLabResource[] = "acme.assets.lab";

// Accepts an object with a string "name" and lets additional properties through, so arguments such
// as "keep" pass without being declared.
asset_api::ControlAction AssetAction(const std::string& id, bool background = false) {
  return {.id = id,
          .input = {.type = "object",
                    .properties = {{"name", {.type = "string"}}},
                    .additional_properties = true},
          .background = background,
          .timeout_seconds = 30};
}

// Holds no state: each read reports an absent setting, and a write succeeds but is dropped.
class AssetEmptySettings final : public ToolSettings {
 public:
  Result<std::optional<std::string>> GetAppSetting(std::string_view) override {
    return std::optional<std::string>();
  }
  Error SetAppSetting(std::string_view, std::string_view) override { return Error(); }
};

class AssetNoSecrets final : public ToolSecrets {
 public:
  Result<ToolSecret> Get(std::string_view) override { return ToolSecret{.source = "none"}; }
  Error Set(std::string_view, std::string_view) override { return Error(); }
};

class RuntimeAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = dir_.Join("package");
    std::filesystem::create_directories(package_ + "/bin");
    std::filesystem::create_directories(dir_.Join("root"));
    // The file name must match the entrypoint "bin/manage" that Record sets.
    std::filesystem::copy_file(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/manage_plugin.py",
                               package_ + "/bin/manage");
    plugins_->Put(Record(kAssetPlugin, {"assets_list", "normalize", "create"}));
    // Differs from the first record only in its listing action, so a warning in the listing comes
    // from that action failing.
    plugins_->Put(Record("acme.broken", {"assets_fail", "normalize", "create"}));
    // Same actions as the first record; only the mode differs, so its absence from the listings
    // below is due to being disabled.
    Installation disabled = Record("acme.off", {"assets_list", "normalize", "create"});
    disabled.mode = std::string(kModeDisabled);
    plugins_->Put(disabled);
    configs_->BindToolStorage(std::make_shared<AssetEmptySettings>(),
                              std::make_shared<AssetNoSecrets>());
  }

  // Declares the same full set of actions for every plug-in; the assets argument picks the ones
  // that listing, normalizing and creating will use.
  Installation Record(const std::string& id, asset_api::ResourceAssets assets) {
    Installation record =
        testing::ToolPluginRecord(id, {testing::FixtureTool("lookup")}, {}, package_);
    record.manifest.entrypoint = "bin/manage";
    std::vector<asset_api::ControlAction> declared;
    for (const std::string action :
         {"view", "assets_list", "assets_fail", "assets_text", "normalize_null", "normalize_list",
          "create", "create_bad", "lab_status"}) {
      declared.push_back(AssetAction(action));
    }
    declared.push_back(AssetAction("prepare_bg", true));
    declared.push_back(AssetAction("normalize"));
    // Must directly follow the push of "normalize", since back() is the action being extended.
    // Only this action has "size", which lets the listing test tell whose schema an operation
    // shows.
    declared.back().input.properties["size"] = {.type = "integer"};
    // The lab resource gets no prepare hook, and the slow one gets a background action as its
    // prepare hook; the hook test relies on both.
    record.manifest.management = asset_api::ToolManagement{
        .service = "plugin-management@1",
        .view = "view",
        .actions = std::move(declared),
        .resource_hooks = {{kLabResource, {.inspect = "lab_status"}},
                           {"acme.assets.slow", {.prepare = "prepare_bg"}}},
        .assets = std::move(assets)};
    return record;
  }

  // Leaves plugin_version unset, as a caller may, and passes a negative timeout so that the
  // normalizing test can see it become 0.
  RuntimeAssetChangeInput Change(const std::string& arguments,
                                 const std::string& operation = "create") {
    return {.plugin_id = kAssetPlugin,
            .operation = operation,
            .arguments = json::Value(nlohmann::ordered_json::parse(arguments)),
            .timeout_seconds = -5};
  }

  // Declaration order matters: dir_ and plugins_ are used by the initializers of the members below
  // them. These run before SetUp, so the "root" path is handed over before that directory exists.
  testsupport::TempDir dir_;
  std::string package_;
  std::shared_ptr<testing::FakeToolPlugins> plugins_ = std::make_shared<testing::FakeToolPlugins>();
  std::shared_ptr<ToolConfigurations> configs_ = std::make_shared<ToolConfigurations>(plugins_);
  std::shared_ptr<ManagementActions> actions_ = std::make_shared<ManagementActions>(
      plugins_, configs_, dir_.Join("root"),
      [](const Context&, const std::string&, const std::string&)
          -> Result<asset_api::ToolCallHost> { return asset_api::ToolCallHost{}; });
  RuntimeAssets assets_{plugins_, actions_};
};

TEST_F(RuntimeAssetsTest, ListingJoinsInventoriesAndWarnsForAFailingPlugin) {
  Result<RuntimeAssetListOutput> all = assets_.ListRuntimeAssets(Context::Background(), "", "");
  PLUVO_ASSERT_OK(all);
  // Both assets come from acme.assets: acme.broken fails to list and acme.off is disabled.
  ASSERT_EQ(all->assets.size(), 2u);
  EXPECT_EQ(all->assets[0].plugin_id, kAssetPlugin);
  EXPECT_EQ(all->assets[1].relative_path, "workflows/w1.json");
  EXPECT_EQ(all->warnings,
            (std::vector<std::string>{
                "slow disk", "Plugin resources unavailable / 插件资源暂不可用: acme.broken"}));
  // A failed inventory costs a plug-in its assets but not its operation, so acme.broken is still
  // offered for creation.
  ASSERT_EQ(all->operations.size(), 2u);
  EXPECT_EQ(all->operations[0].plugin_id, kAssetPlugin);
  EXPECT_EQ(all->operations[0].operation, "create");
  // The schema shown is that of the normalize action, because the create action declares no
  // "size".
  EXPECT_EQ(all->operations[0].input.get()["properties"]["size"]["type"], "integer");
  EXPECT_EQ(all->operations[1].plugin_id, "acme.broken");

  Result<RuntimeAssetListOutput> models =
      assets_.ListRuntimeAssets(Context::Background(), kAssetPlugin, "model");
  PLUVO_ASSERT_OK(models);
  ASSERT_EQ(models->assets.size(), 1u);
  EXPECT_EQ(models->assets[0].id, "m1");
  EXPECT_EQ(models->operations.size(), 1u);
  // The kind filters assets only: nothing matches here, yet both enabled plug-ins keep their
  // operations.
  Result<RuntimeAssetListOutput> none =
      assets_.ListRuntimeAssets(Context::Background(), "", "no-such-kind");
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->assets.empty());
  EXPECT_EQ(none->operations.size(), 2u);

  // Unlike the failing action of acme.broken, an answer that cannot be decoded fails the whole
  // listing, including the healthy plug-in's assets.
  plugins_->Put(Record("acme.text", {"assets_text", "normalize", "create"}));
  Result<RuntimeAssetListOutput> broken = assets_.ListRuntimeAssets(Context::Background(), "", "");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "invalid plugin resource inventory");
}

TEST_F(RuntimeAssetsTest, NormalisingMergesThePluginsAnswerAndRecordsItsVersion) {
  Result<RuntimeAssetChangeInput> normalized = assets_.NormalizeRuntimeAssetChange(
      Context::Background(), Change(R"({"name":"mine","keep":1})"));
  PLUVO_ASSERT_OK(normalized);
  // Of {"name":"mine","keep":1}, "name" is replaced, "keep" survives and "size" is added.
  EXPECT_EQ(normalized->arguments.get(),
            nlohmann::ordered_json::parse(R"({"name":"normalized","keep":1,"size":2})"));
  EXPECT_EQ(normalized->plugin_version, "1.0.0");
  EXPECT_EQ(normalized->timeout_seconds, 0);

  // "create" is the operation on offer; another name is refused with an error rather than passed
  // on.
  Result<RuntimeAssetChangeInput> update =
      assets_.NormalizeRuntimeAssetChange(Context::Background(), Change("{}", "update"));
  EXPECT_EQ(update.error().Message(), "plugin authoring operation unavailable");

  // Replaces the record under the same id, so the next call runs a different normalize action.
  plugins_->Put(Record(kAssetPlugin, {"assets_list", "normalize_list", "create"}));
  EXPECT_EQ(
      assets_.NormalizeRuntimeAssetChange(Context::Background(), Change("{}")).error().Message(),
      "invalid normalized resource");
  // A null answer means nothing to complete: the caller's arguments come back as they were.
  plugins_->Put(Record(kAssetPlugin, {"assets_list", "normalize_null", "create"}));
  Result<RuntimeAssetChangeInput> unchanged =
      assets_.NormalizeRuntimeAssetChange(Context::Background(), Change(R"({"name":"kept"})"));
  PLUVO_ASSERT_OK(unchanged);
  EXPECT_EQ(unchanged->arguments.get(), nlohmann::ordered_json::parse(R"({"name":"kept"})"));
  // Covers the successful calls and the failed ones above: each has given back any lease it took.
  EXPECT_EQ(plugins_->Leases(kAssetPlugin), 0);
}

TEST_F(RuntimeAssetsTest, ApplyingNeedsTheConfirmedVersionAndAnAsset) {
  // Skips normalizing, so no version is recorded and applying is refused even though the plug-in
  // has not changed.
  RuntimeAssetChangeInput change = Change(R"({"name":"made"})");
  Result<RuntimeAssetChangeOutput> unconfirmed =
      assets_.ApplyRuntimeAssetChange(Context::Background(), change);
  EXPECT_EQ(unconfirmed.error().Message(),
            "plugin changed; confirm the resource again / 插件已更新，请重新确认资源");

  change.plugin_version = "1.0.0";
  Result<RuntimeAssetChangeOutput> made =
      assets_.ApplyRuntimeAssetChange(Context::Background(), change);
  PLUVO_ASSERT_OK(made);
  EXPECT_EQ(made->status, "created");
  EXPECT_EQ(made->fingerprint, "f1");
  ASSERT_TRUE(made->asset);
  EXPECT_EQ(made->asset->plugin_id, kAssetPlugin);
  EXPECT_EQ(made->asset->name, "made");

  // The very change that was just applied is now refused, since its recorded 1.0.0 no longer
  // matches 1.1.0.
  plugins_->UpdateOnLookup(kAssetPlugin, "1.1.0");
  EXPECT_EQ(assets_.ApplyRuntimeAssetChange(Context::Background(), change).error().Message(),
            "plugin changed; confirm the resource again / 插件已更新，请重新确认资源");
  // Back to the confirmed version first; otherwise the version check would refuse the change
  // before create_bad could give its unusable result.
  plugins_->UpdateOnLookup(kAssetPlugin, "1.0.0");
  plugins_->Put(Record(kAssetPlugin, {"assets_list", "normalize", "create_bad"}));
  EXPECT_EQ(assets_.ApplyRuntimeAssetChange(Context::Background(), change).error().Message(),
            "invalid plugin resource result");
  EXPECT_EQ(plugins_->Leases(kAssetPlugin), 0);
}

TEST_F(RuntimeAssetsTest, ResourceHooksReachTheDeclaringPlugin) {
  Result<std::optional<json::Raw>> answered =
      assets_.InvokeResourceHook(Context::Background(), kLabResource, "inspect");
  PLUVO_ASSERT_OK(answered);
  ASSERT_TRUE(answered->has_value());
  // Parsed as nlohmann::json, whose objects compare without regard to key order, so the script may
  // write its keys in either order.
  EXPECT_EQ(nlohmann::json::parse((*answered)->text()),
            nlohmann::json::parse(R"({"resourceId":"acme.assets.lab","ok":true})"));

  // A row without an error expects success with no value. The two "delete" rows show the order of
  // checks: a resource nobody declares gives no answer even for an unknown hook, and the hook name
  // is rejected only once a plug-in owns the resource. The last row shows that a hook backed by a
  // background action is an error, because the caller needs its result at once.
  const struct {
    std::string resource, hook, error;
  } quiet[] = {
      {kLabResource, "prepare", ""},
      {"acme.nobody", "prepare", ""},
      {"acme.nobody", "delete", ""},
      {kLabResource, "delete", "unknown resource hook"},
      {"acme.assets.slow", "prepare", "resource hook did not complete"},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.resource + " " + c.hook);
    Result<std::optional<json::Raw>> answer =
        assets_.InvokeResourceHook(Context::Background(), c.resource, c.hook);
    if (c.error.empty()) {
      PLUVO_ASSERT_OK(answer);
      EXPECT_FALSE(answer->has_value());
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace pluvo::service::pluginstore
