/*
 * Runs the server against a scripted plug-in, a real selection store in a temporary workspace and
 * fake plug-in storage. Since a change blocks until its card is decided, Decided applies it on a
 * second thread while the test thread polls the store for the card and answers it. The tests cover
 * listing, one creation with its replay, a refusal, and a plug-in that is updated between
 * confirmation and creation. SetUp must finish before a test uses the server, and each test gets a
 * fresh workspace.
 */
#include "services/server/internal/mcpservers/runtimeassets/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/mcpservers/workspace/resources.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::mcpservers::runtimeassets {
namespace {

namespace mp = service::pluginstore;
namespace asset_api = modelplugins::pluginapi;

// The fake store is keyed by this id, and the listing, the card's prompt and the made asset are
// expected to show it.
constexpr char kPlugin[] = "acme.assets";

// Reports each setting as absent and drops writes, so no stored configuration can influence a
// test.
class NoToolSettings final : public mp::ToolSettings {
 public:
  Result<std::optional<std::string>> GetAppSetting(std::string_view) override {
    return std::optional<std::string>();
  }
  Error SetAppSetting(std::string_view, std::string_view) override { return Error(); }
};

// The counterpart for secrets: a lookup succeeds with source "none" instead of failing.
class NoToolSecrets final : public mp::ToolSecrets {
 public:
  Result<mp::ToolSecret> Get(std::string_view) override { return mp::ToolSecret{.source = "none"}; }
  Error Set(std::string_view, std::string_view) override { return Error(); }
};

// The python plug-in fixture answering the list, normalize and create actions.
class RuntimeAssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened first because the server built at the end takes its selections from this store.
    Result<std::shared_ptr<workspace::Resources>> opened =
        workspace::Open(dir_.Join("workspace"), true, {config::DatabaseConfig{}});
    PLUVO_ASSERT_OK(opened);
    resources_ = *opened;
    package_ = dir_.Join("package");
    // The directories must exist before the copy, since copy_file does not create parents. The
    // entrypoint set below is this file's path relative to the package.
    std::filesystem::create_directories(package_ + "/bin");
    std::filesystem::create_directories(dir_.Join("root"));
    std::filesystem::copy_file(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/manage_plugin.py",
                               package_ + "/bin/manage");
    mp::Installation record =
        mp::testing::ToolPluginRecord(kPlugin, {mp::testing::FixtureTool("lookup")}, {}, package_);
    record.manifest.entrypoint = "bin/manage";
    std::vector<asset_api::ControlAction> declared;
    // The three ids must match those given to ResourceAssets below, which assigns them to listing,
    // normalising and creating. Extra properties are allowed, so arguments beyond "name" pass this
    // schema.
    for (const std::string action : {"assets_list", "normalize", "create"}) {
      declared.push_back({.id = action,
                          .input = {.type = "object",
                                    .properties = {{"name", {.type = "string"}}},
                                    .additional_properties = true},
                          .timeout_seconds = 30});
    }
    record.manifest.management = asset_api::ToolManagement{
        .service = "plugin-management@1",
        .actions = std::move(declared),
        .assets = asset_api::ResourceAssets{"assets_list", "normalize", "create"}};
    plugins_->Put(record);
    configs_->BindToolStorage(std::make_shared<NoToolSettings>(),
                              std::make_shared<NoToolSecrets>());
    // Check refuses a blank session or run id, so both are set before the server is built.
    protocol::DocumentConfig config;
    config.session_id = "s1";
    config.run_id = "r1";
    // The null event publisher means no "agent.ui" event is sent; the tests find cards through the
    // store instead.
    server_ = std::make_unique<RuntimeAssetServer>(
        config,
        RuntimeAssetSettings{
            .plugins = PluginAssetsOver(std::make_shared<mp::RuntimeAssets>(plugins_, actions_))},
        resources_->Store()->Selections(), nullptr);
  }
  void TearDown() override {
    // Null when opening failed: the assertion leaves SetUp early, yet TearDown still runs.
    if (resources_) {
      PLUVO_EXPECT_OK(resources_->Close());
    }
  }

  RuntimeAssetChangeInput Change(const std::string& arguments) {
    return {.plugin_id = kPlugin,
            .operation = "create",
            .arguments = json::Value(nlohmann::ordered_json::parse(arguments))};
  }
  service::selections::Record AwaitCard() {
    // Waits up to 400 × 25 ms, about 10 seconds. A failed listing counts as no card yet. The first
    // pending card is the right one because a test decides each card before raising the next.
    for (int i = 0; i < 400; ++i) {
      auto pending = resources_->Store()->Selections()->ListPending(ctx_, "");
      if (pending.ok() && !pending->empty()) return pending->front();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "no card was raised";
    return {};
  }
  // Applies the change and decides its card with option once it shows; before runs first.
  Result<RuntimeAssetChangeOutput> Decided(const RuntimeAssetChangeInput& change,
                                           const std::string& option,
                                           const std::function<void()>& before = {}) {
    // The lambda borrows change, which stays valid because get() below waits for the thread before
    // this function returns.
    auto answer = std::async(std::launch::async,
                             [&] { return server_->ApplyRuntimeAssetChange(ctx_, change); });
    card_ = AwaitCard();
    // At this point the request is normalised and on its card but not yet created, so before can
    // alter the plug-in between the two.
    if (before) before();
    PLUVO_EXPECT_OK(
        resources_->Store()->Selections()->Decide(ctx_, "", card_.id, {.option_id = option}));
    return answer.get();
  }

  Context ctx_ = Context::Background();
  // Declared before resources_ so that the directory outlives the store opened in it, members
  // being destroyed in reverse order.
  testsupport::TempDir dir_;
  std::string package_;
  std::shared_ptr<workspace::Resources> resources_;
  std::shared_ptr<mp::testing::FakeToolPlugins> plugins_ =
      std::make_shared<mp::testing::FakeToolPlugins>();
  std::shared_ptr<mp::ToolConfigurations> configs_ =
      std::make_shared<mp::ToolConfigurations>(plugins_);
  // The initialiser reads plugins_, configs_ and dir_, so those must stay declared above it.
  std::shared_ptr<mp::ManagementActions> actions_ = std::make_shared<mp::ManagementActions>(
      plugins_, configs_, dir_.Join("root"),
      [](const Context&, const std::string&, const std::string&)
          -> Result<asset_api::ToolCallHost> { return asset_api::ToolCallHost{}; });
  std::unique_ptr<RuntimeAssetServer> server_;
  service::selections::Record card_;
};

TEST_F(RuntimeAssetServerTest, ListsWhatThePluginOffers) {
  auto listed_result = server_->ListRuntimeAssets(ctx_, {});
  PLUVO_ASSERT_OK(listed_result);
  RuntimeAssetListOutput listed = std::move(listed_result).value();
  ASSERT_FALSE(listed.assets.empty());
  EXPECT_EQ(listed.assets[0].plugin_id, kPlugin);
  ASSERT_EQ(listed.operations.size(), 1u);
  EXPECT_EQ(listed.operations[0].operation, "create");
  // An unknown kind is an empty list, not an error.
  auto none_result = server_->ListRuntimeAssets(ctx_, {.kind = "no-such-kind"});
  PLUVO_ASSERT_OK(none_result);
  RuntimeAssetListOutput none = std::move(none_result).value();
  EXPECT_TRUE(none.assets.empty());
}

TEST_F(RuntimeAssetServerTest, CreatesOnceAfterConfirmationAndReplays) {
  const RuntimeAssetChangeInput change = Change(R"({"name":"mine"})");
  auto made_result = Decided(change, "apply");
  PLUVO_ASSERT_OK(made_result);
  RuntimeAssetChangeOutput made = std::move(made_result).value();
  EXPECT_EQ(made.status, "applied");
  EXPECT_EQ(made.message, "Runtime 资源已创建。");
  ASSERT_TRUE(made.asset);
  EXPECT_EQ(made.asset->plugin_id, kPlugin);
  // SHA-256 has 32 bytes, hence 64 hex digits.
  ASSERT_TRUE(std::regex_match(made.fingerprint, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(made.selection_id, card_.id);
  EXPECT_EQ(card_.kind, "runtime_asset_change");
  EXPECT_EQ(card_.title, "确认创建插件资源 / Confirm resource creation");
  // The card shows the normalised resource, as the plug-in named it.
  EXPECT_EQ(card_.prompt,
            "插件 / Plugin: acme.assets\n操作 / Operation: create\n资源 / Resource: "
            "normalized\n内容指纹 / Fingerprint: " +
                made.fingerprint.substr(0, 12));

  // Called without a second thread: the decided card is found again and answers at once. A new
  // card would leave the call waiting with nobody to decide it.
  auto again_result = server_->ApplyRuntimeAssetChange(ctx_, change);
  PLUVO_ASSERT_OK(again_result);
  RuntimeAssetChangeOutput again = std::move(again_result).value();
  // The stored outcome says "applied"; reading it back turns that into "replay", while the
  // fingerprint stays the same.
  EXPECT_EQ(again.status, "replay");
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.fingerprint, made.fingerprint);
}

TEST_F(RuntimeAssetServerTest, RefusalsAndUpdatesCreateNothing) {
  auto rejected_result = Decided(Change(R"({"name":"a"})"), "reject");
  PLUVO_ASSERT_OK(rejected_result);
  RuntimeAssetChangeOutput rejected = std::move(rejected_result).value();
  EXPECT_EQ(rejected.status, "rejected");
  EXPECT_EQ(rejected.message, "用户拒绝创建这项 Runtime 资源。");
  EXPECT_FALSE(rejected.asset);

  // A changed timeout is another request: a new card, on which the plug-in is updated.
  RuntimeAssetChangeInput change = Change(R"({"name":"a"})");
  // The timeout is part of the hashed request, so the prompt's fingerprint changes too. Without
  // this line the rejected card would be found again and answer "rejected".
  change.timeout_seconds = 45;
  auto failed_result =
      Decided(change, "apply", [&] { plugins_->UpdateOnLookup(kPlugin, "1.1.0"); });
  // The call itself succeeds: the plug-in's error becomes the message of a "failed" answer, which
  // is also recorded for the card.
  PLUVO_ASSERT_OK(failed_result);
  RuntimeAssetChangeOutput failed = std::move(failed_result).value();
  EXPECT_NE(card_.id, rejected.selection_id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.message,
            "plugin changed; confirm the resource again / 插件已更新，请重新确认资源");
  EXPECT_FALSE(failed.asset);
  // The failed creation must not leave the plug-in leased.
  EXPECT_EQ(plugins_->Leases(kPlugin), 0);
}

}  // namespace
}  // namespace pluvo::mcpservers::runtimeassets
