// A plug-in's management action calling back into the host services of the real executable:
// an imported local package whose management declares the workspace file service asks it,
// mid-action, for its working context and answers what the host said. The host is rooted
// at the action's own scratch directory; a service the management did not declare is
// refused.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "services/server/cmd/pluvo-server/testing/plugin_imports.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::cmd::management_host {
namespace {

namespace fs = std::filesystem;
namespace mp = pluvo::service::pluginstore;
using nlohmann::json;
using testing::Child;
using testing::ExitCodeAfterSignal;
using testing::PluginImportSettled;
using namespace std::chrono_literals;

constexpr char kHostPlugin[] = "acme.hostcalls";
constexpr char kPluginsRoute[] = "/api/v1/settings/model-plugins";

std::string HostCallPackage() {
  const auto echo = mp::testing::LocalEchoManifest();
  mp::Installation record =
      mp::testing::ToolPluginRecord(kHostPlugin, {mp::testing::FixtureTool("lookup")});
  generationengine::pluginrpc::Manifest manifest = record.manifest;
  manifest.name = echo.name;
  manifest.description = echo.description;
  manifest.author = echo.author;
  manifest.capabilities = {"agent"};
  manifest.ui->schema_version = 1;
  manifest.ui->group = echo.ui->group;
  manifest.ui->actions = std::vector<std::string>{"configure"};
  manifest.ui->panels = std::vector<std::string>{};
  manifest.ui->auth.kind = "none";
  pluvo::modelplugins::pluginapi::ToolSchema input{.type = "object",
                                                   .properties = {{"method", {.type = "string"}}},
                                                   .additional_properties = false};
  manifest.entrypoint = "bin/manage";
  manifest.management = pluvo::modelplugins::pluginapi::ToolManagement{
      .service = "plugin-management@1",
      .view = "view",
      .actions = {{.id = "view", .input = input, .read_only = true, .timeout_seconds = 30},
                  {.id = "ask_host", .input = input, .timeout_seconds = 30}},
      .host_services = std::vector<std::string>{"workspace-files@1"}};
  manifest.requires_ = generationengine::pluginrpc::RequirementsFor(
      nullptr, &*manifest.contributions, {"plugin-management@1", "workspace-files@1"});
  const std::string manage =
      mp::testing::ReadText(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/manage_plugin.py");
  using Entry = mp::testing::ZipEntry;
  return mp::testing::WriteZip({
      {.name = "manifest.json", .data = pluvo::json::MarshalChecked(manifest).value_or("{}")},
      {.name = "bin/", .type = Entry::Type::kDirectory, .mode = 0755},
      {.name = "bin/manage", .data = manage, .mode = 0755},
  });
}

class ManagementHostServeTest : public testing::ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    child_ = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child_);
  }
  void TearDown() override {
    if (child_) {
      EXPECT_EQ(ExitCodeAfterSignal(*child_, SIGINT, 10s), 0) << child_->Stderr();
    }
  }

  json Answer(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no answer; stderr: " << child_->Stderr();
      return json::object();
    }
    json envelope = json::parse(res->body, nullptr, false);
    if (!envelope.is_object()) envelope = json::object();
    envelope["status"] = res->status;
    return envelope;
  }
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client;
  }
  json Plugins() { return Answer(Client().Get(kPluginsRoute)); }
  json Invoke(const json& arguments) {
    return Answer(Client().Post(std::string(kPluginsRoute) + "/" + kHostPlugin + "/management",
                                json({{"action", "ask_host"}, {"arguments", arguments}}).dump(),
                                "application/json"));
  }

  void InstallPlugin() {
    httplib::Headers trust = {{"X-Model-Plugin-Trust", "local-code"}};
    json queued = Answer(Client().Post(std::string(kPluginsRoute) + "/import", trust,
                                       HostCallPackage(), "application/zip"));
    ASSERT_EQ(queued["status"], 200) << queued.dump();
    json last;
    // The import's operation ends first; the plug-in's own check settles its state after.
    ASSERT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          last = Plugins();
          return PluginImportSettled(last["data"], kHostPlugin);
        },
        std::chrono::seconds(30)))
        << last.dump().substr(0, 2000);
    for (const json& p : last["data"]["plugins"]) {
      if (p["manifest"]["id"] == kHostPlugin) {
        ASSERT_EQ(p["state"], "ready") << last.dump().substr(0, 4000);
        return;
      }
    }
    FAIL() << "not listed: " << last.dump().substr(0, 4000);
  }

  std::unique_ptr<Child> child_;
  int port_ = 0;
};

TEST_F(ManagementHostServeTest, AManagementActionCallsBackIntoItsDeclaredHostServices) {
  ASSERT_NO_FATAL_FAILURE(InstallPlugin());

  json asked = Invoke(json::object());
  ASSERT_EQ(asked["status"], 200) << asked.dump();
  const json& data = asked["data"]["result"]["data"];
  const json& host = data["host"];
  ASSERT_TRUE(host.contains("output")) << asked.dump();
  EXPECT_FALSE(host.contains("error")) << asked.dump();
  // The host is rooted at the action's own scratch directory in the package directory, gives
  // it a private temporary directory apart from it, and both are gone once the action ended.
  const fs::path workspace = host["output"]["workspace"].get<std::string>();
  const fs::path temporary = host["output"]["temporary"].get<std::string>();
  EXPECT_EQ(workspace.parent_path(), fs::path(Workspace()) / ".quorvel-pluvo" / "model-plugins")
      << asked.dump();
  EXPECT_EQ(workspace.filename().string().rfind(".control-", 0), 0u) << workspace;
  EXPECT_FALSE(temporary.empty()) << asked.dump();
  EXPECT_NE(temporary, workspace);
  EXPECT_FALSE(fs::exists(workspace));
  EXPECT_FALSE(fs::exists(temporary));

  // A service the management did not declare is not reached.
  json refused = Invoke({{"method", "media-tools@1/resolve"}});
  ASSERT_EQ(refused["status"], 200) << refused.dump();
  const json& refused_host = refused["data"]["result"]["data"]["host"];
  EXPECT_FALSE(refused_host.contains("output")) << refused.dump();
  EXPECT_TRUE(refused_host.contains("error")) << refused.dump();
}

}  // namespace
}  // namespace pluvo::cmd::management_host
