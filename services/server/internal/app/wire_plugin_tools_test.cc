// The host services of a plug-in's management action as the settings module opens them:
// rooted at the action's directory with the workspace's state directory and agent home, and
// with the plug-in's own connection store in front when the plug-in declares one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/app/agent_home.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/plugins_module.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/service/pluginstore/service.h"
#include "services/server/internal/service/plugintoolhost/session.h"

namespace pluvo::app {
namespace {

namespace mp = service::pluginstore;
namespace tool_api = modelplugins::pluginapi;

// Fills in by hand only the parts of the assembly that opening a control host reads. There is no
// assets module, so the session's asset lookup would yield a null catalog.
class PluginControlHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links, since a temporary directory may sit behind one and the test
    // compares reported paths with root_ as exact text.
    root_ = std::filesystem::canonical(dir_.path()).string();
    std::filesystem::create_directories(root_ + "/action");
    assembly_.workspace_paths.root = root_;
    assembly_.agent_home = std::make_shared<const AgentHome>(AgentHome{.pi_home = root_ + "/pi"});
    std::shared_ptr<mp::Service> plugins = mp::NewRegistry(root_, "", false, {});
    // The two records cover both outcomes of BindConnectionManagement: without connections the
    // host comes back as it was, with them it is wrapped.
    PLUVO_ASSERT_OK(plugins->Save(Record("acme.plain", std::nullopt)));
    PLUVO_ASSERT_OK(plugins->Save(
        Record("acme.conn",
               tool_api::ConnectionManagement{
                   .service = "plugin-connections@1", .store_id = "acme.local", .list = "list"})));
    // The runtime module's callback below captures this same service, so a record saved later by a
    // test is visible to both sides.
    assembly_.plugins = std::make_shared<const PluginsModule>(PluginsModule{.packages = plugins});
    // No settings database: the plug-in's store answers that its storage is unavailable,
    // which shows that a request reached it.
    assembly_.runtime_module = std::make_shared<runtimemodule::Module>(
        runtimemodule::ModuleOptions{.workspace_dir = root_}, runtimemodule::Repositories{},
        [plugins] { return ApplicationAssembly::RuntimePluginSide(plugins); });
  }
  // Runs before the members are destroyed, so the package service closes while its directory still
  // exists.
  void TearDown() override { assembly_.plugins->packages->Close(Context::Background()).Ignore(); }

  // Builds an installed, enabled and ready record; between the plug-ins only the id and the
  // connections differ.
  static mp::Installation Record(const std::string& id,
                                 std::optional<tool_api::ConnectionManagement> connections) {
    mp::Installation record;
    record.lifecycle_version = mp::kLifecycleVersion;
    record.manifest.schema_version = 4;
    record.manifest.id = id;
    record.manifest.version = "1.0.0";
    record.manifest.connections = std::move(connections);
    record.source = std::string(mp::kSourceLocal);
    record.mode = std::string(mp::kModeEnabled);
    record.state = std::string(mp::kStateReady);
    record.installed_at = Time::FromUnix(1700000000);
    return record;
  }

  // Folds both outcomes into one string. The "ok: " prefix keeps a success whose text happens to
  // equal an error message from passing as that error.
  std::string Message(tool_api::ToolCallHost& call, std::string_view method,
                      const std::string& input) {
    Result<::pluvo::json::Raw> out =
        call.host->Call(Context::Background(), method, ::pluvo::json::Raw(input));
    return out.ok() ? "ok: " + out->text() : out.error().Message();
  }

  // Declared first and therefore destroyed last, after the assembly that works inside it.
  testsupport::TempDir dir_{"control-host"};
  std::string root_;
  ApplicationAssembly assembly_{Config{}, Context::Background()};
};

TEST_F(PluginControlHostTest, TheConnectionStoreStandsInFrontOfTheSession) {
  Result<tool_api::ToolCallHost> call =
      assembly_.OpenPluginControlHost(Context::Background(), "acme.conn", root_ + "/action");
  PLUVO_ASSERT_OK(call);
  ASSERT_TRUE(call->host);
  // The JSON around the filler takes 9 characters, 7 before it and 2 after, so the total is
  // 1048577, one byte over 1 MiB. The text is valid JSON, which leaves its size as the only ground
  // for refusal.
  std::string padded = R"({"id":")" + std::string(1048577 - 9, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 1048577u);
  // A well-formed request gets as far as the missing database. The different answers to the next
  // three show that size and syntax are checked before storage is touched.
  EXPECT_EQ(Message(*call, "connection-store@1/list", "{}"), "connection storage unavailable");
  EXPECT_EQ(Message(*call, "connection-store@1/list", padded), "connection request exceeds limits");
  // Two JSON values in a row are refused, though each would be valid alone.
  EXPECT_EQ(Message(*call, "connection-store@1/list", "{} {}"), "invalid connection request");
  EXPECT_EQ(Message(*call, "connection-store@1/list", ""), "invalid connection request");
  // The bare prefix is a store request with an empty name, never a session method.
  EXPECT_EQ(Message(*call, "connection-store@1/", "{}"), "connection storage unavailable");

  // Every other method reaches the session rooted at the action's directory.
  Result<::pluvo::json::Raw> context = call->host->Call(
      Context::Background(), "workspace-files@1/context", ::pluvo::json::Raw("{}"));
  PLUVO_ASSERT_OK(context);
  nlohmann::json described = nlohmann::json::parse(context->text(), nullptr, false);
  // The workspace is the action's directory, while the state directory below stays under the
  // workspace root, so actions do not each get a state directory of their own.
  EXPECT_EQ(described["workspace"], root_ + "/action") << context->text();
  EXPECT_EQ(described["stateDirectory"], root_ + "/.quorvel-pluvo") << context->text();
  EXPECT_EQ(described["agentHome"], root_ + "/pi") << context->text();
  // Copied out before the release, because the host cannot be asked for it afterwards.
  const std::string temporary = described["temporary"];
  EXPECT_TRUE(std::filesystem::exists(temporary));
  // The first release closes the session, which removes its temporary directory. The second finds
  // the flag already set and returns at once.
  call->release();
  call->release();
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

// Covers a plug-in that declares no store, and one whose declaration changes after its store was
// first opened.
TEST_F(PluginControlHostTest, APluginWithoutAStoreOrWithAnotherOneGetsNoStore) {
  Result<tool_api::ToolCallHost> plain =
      assembly_.OpenPluginControlHost(Context::Background(), "acme.plain", root_ + "/action");
  PLUVO_ASSERT_OK(plain);
  // The session's own wording does not matter here, only that the answer did not come from a
  // connection store.
  EXPECT_NE(Message(*plain, "connection-store@1/list", "{}"), "connection storage unavailable");
  plain->release();

  // The first declaration keeps the store; a changed one must not reach it.
  Result<tool_api::ToolCallHost> first =
      assembly_.OpenPluginControlHost(Context::Background(), "acme.conn", root_ + "/action");
  PLUVO_ASSERT_OK(first);
  // Opening alone is enough to fix the declaration, with no store request made, and releasing the
  // call does not forget it.
  first->release();
  // Replaces the record under the same id; only the store id changes, from acme.local to
  // acme.other.
  PLUVO_ASSERT_OK(assembly_.plugins->packages->Save(
      Record("acme.conn",
             tool_api::ConnectionManagement{
                 .service = "plugin-connections@1", .store_id = "acme.other", .list = "list"})));
  Result<tool_api::ToolCallHost> changed =
      assembly_.OpenPluginControlHost(Context::Background(), "acme.conn", root_ + "/action");
  // The refusal comes when the host is opened, not at the first store request, so the action never
  // receives a host.
  ASSERT_FALSE(changed.ok());
  // The runtime module exists in this fixture, so this message comes from the adapter's Allows
  // check.
  EXPECT_EQ(changed.error().Message(), "connection store unavailable");
}

}  // namespace
}  // namespace pluvo::app
