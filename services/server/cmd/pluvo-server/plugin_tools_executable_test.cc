// The plug-in tool services of the real executable over loopback HTTP: an imported local
// package with an agent-tools settings form and a custom page, its tool configuration saved
// and read back (the secret only as configured, never in the settings database's bytes,
// still configured after a restart), its page opened, served and closed, and its management
// actions run with the stored secret, a background one leaving its receipt.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "services/server/cmd/pluvo-server/testing/plugin_imports.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace mp = pluvo::service::pluginstore;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::PluginImportSettled;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

constexpr char kPageToolsPlugin[] = "acme.pagetools";
constexpr char kModelPluginsRoute[] = "/api/v1/settings/model-plugins";
constexpr char kToolSecret[] = "tool-secret-7f3a91c2";

// A local package whose agent tools have a settings form with a URL and a secret field and
// whose custom page lists one of its two scripts.
std::string ToolPackageArchive() {
  const auto echo = mp::testing::LocalEchoManifest();
  mp::Installation record = mp::testing::ToolPluginRecord(
      kPageToolsPlugin, {mp::testing::FixtureTool("lookup")},
      {{.name = "endpoint", .kind = "url"}, {.name = "token", .kind = "secret"}});
  pluvo::generationengine::pluginrpc::Manifest manifest = record.manifest;
  manifest.name = echo.name;
  manifest.description = echo.description;
  manifest.author = echo.author;
  manifest.capabilities = {"agent"};
  manifest.ui->schema_version = 1;
  manifest.ui->group = echo.ui->group;
  manifest.ui->actions = std::vector<std::string>{"configure"};
  manifest.ui->panels = std::vector<std::string>{};
  manifest.ui->auth.kind = "none";
  manifest.ui->credential_ids = {std::string(kPageToolsPlugin) + ".token"};
  for (auto& field : *manifest.ui->fields) field.label = mp::testing::ToolFixtureText(field.name);
  // A page comes with management actions: the view, an echo of the action's configuration
  // values and a background action that ends once its release file exists.
  pluvo::modelplugins::pluginapi::ToolSchema input{
      .type = "object",
      .properties = {{"release", {.type = "string"}}, {"tag", {.type = "string"}}},
      .additional_properties = false};
  manifest.entrypoint = "bin/manage";
  manifest.management = pluvo::modelplugins::pluginapi::ToolManagement{
      .service = "plugin-management@1",
      .view = "view",
      .actions = {{.id = "view", .input = input, .read_only = true, .timeout_seconds = 30},
                  {.id = "echo", .input = input, .timeout_seconds = 30},
                  {.id = "long", .input = input, .background = true, .timeout_seconds = 60}}};
  manifest.requires_ = pluvo::generationengine::pluginrpc::RequirementsFor(
      nullptr, &*manifest.contributions, {"plugin-ui@1", "plugin-management@1"});
  manifest.ui->management_page =
      pluvo::generationengine::pluginrpc::ManagementPage{.api_version = 1,
                                                         .entry = "ui/remoteEntry.js",
                                                         .module = "./management",
                                                         .files = {"ui/remoteEntry.js"}};
  const std::string manage =
      mp::testing::ReadText(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/manage_plugin.py");
  using Entry = mp::testing::ZipEntry;
  return mp::testing::WriteZip({
      {.name = "manifest.json", .data = pluvo::json::MarshalChecked(manifest).value_or("{}")},
      {.name = "bin/", .type = Entry::Type::kDirectory, .mode = 0755},
      {.name = "bin/manage", .data = manage, .mode = 0755},
      {.name = "ui/", .type = Entry::Type::kDirectory, .mode = 0755},
      {.name = "ui/remoteEntry.js", .data = "export default function Page() {}\n"},
      {.name = "ui/unlisted.js", .data = "not a page file\n"},
  });
}

std::string PluginToolsFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PluginToolsServeTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child_);
  }
  void Stop() {
    if (child_) {
      EXPECT_EQ(ExitCodeAfterSignal(*child_, SIGINT, 10s), 0) << child_->Stderr();
    }
    child_.reset();
  }

  json Answer(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no answer; stderr: " << child_->Stderr();
      return json::object();
    }
    json envelope = json::parse(res->body, nullptr, false);
    if (!envelope.is_object()) envelope = json::object();
    envelope["status"] = res->status;
    envelope["raw"] = res->body;
    return envelope;
  }
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client;
  }
  json Get(const std::string& path) { return Answer(Client().Get(kModelPluginsRoute + path)); }
  json Send(const std::string& method, const std::string& path, const std::string& body) {
    httplib::Client client = Client();
    const std::string url = kModelPluginsRoute + path;
    if (method == "PUT") return Answer(client.Put(url, body, "application/json"));
    if (method == "DELETE") return Answer(client.Delete(url));
    return Answer(client.Post(url, body, "application/json"));
  }

  // Imports the package and waits until it is enabled and ready.
  void InstallToolPlugin() {
    httplib::Headers trust = {{"X-Model-Plugin-Trust", "local-code"}};
    json queued = Answer(Client().Post(std::string(kModelPluginsRoute) + "/import", trust,
                                       ToolPackageArchive(), "application/zip"));
    ASSERT_EQ(queued["status"], 200) << queued.dump();
    json last;
    // The import's operation ends first; the plug-in's own check settles its state after.
    ASSERT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          last = Get("");
          return PluginImportSettled(last["data"], kPageToolsPlugin);
        },
        std::chrono::seconds(30)))
        << last.dump().substr(0, 2000);
    for (const json& p : last["data"]["plugins"]) {
      if (p["manifest"]["id"] == kPageToolsPlugin) {
        ASSERT_EQ(p["state"], "ready") << last.dump().substr(0, 4000);
        return;
      }
    }
    FAIL() << "not listed: " << last.dump().substr(0, 4000);
  }

  std::string ConfigPath() const {
    return std::string("/") + kPageToolsPlugin + "/tool-configuration";
  }
  // Every byte the settings database keeps on disk, its journal files included.
  std::string SettingsDatabaseBytes() const {
    std::string bytes;
    for (const auto& entry : fs::directory_iterator(Workspace() + "/.quorvel-pluvo/db")) {
      if (entry.path().filename().string().rfind("settings.db", 0) == 0) {
        bytes += PluginToolsFileBytes(entry.path().string());
      }
    }
    return bytes;
  }

  std::unique_ptr<Child> child_;
  int port_ = 0;
};

TEST_F(PluginToolsServeTest, ToolConfigurationKeepsItsSecretOutOfTheSettingsRows) {
  ASSERT_NO_FATAL_FAILURE(InstallToolPlugin());

  json empty = Get(ConfigPath());
  ASSERT_EQ(empty["status"], 200) << empty.dump();
  EXPECT_EQ(empty["data"]["values"], json({{"endpoint", ""}})) << empty.dump();
  EXPECT_EQ(empty["data"]["configuredSecrets"], json({{"token", false}})) << empty.dump();

  json saved =
      Send("PUT", ConfigPath(),
           json({{"values", {{"endpoint", "https://tools.example/api"}, {"token", kToolSecret}}}})
               .dump());
  ASSERT_EQ(saved["status"], 200) << saved.dump();
  EXPECT_EQ(saved["data"]["values"], json({{"endpoint", "https://tools.example/api"}}));
  EXPECT_EQ(saved["data"]["configuredSecrets"], json({{"token", true}}));
  EXPECT_EQ(saved["raw"].get<std::string>().find(kToolSecret), std::string::npos);

  // A refused value changes nothing; an empty secret keeps the stored one.
  json refused =
      Send("PUT", ConfigPath(), json({{"values", {{"endpoint", "ftp://tools.example/"}}}}).dump());
  EXPECT_EQ(refused["status"], 400) << refused.dump();
  EXPECT_EQ(refused["reason"], "model_plugin_operation_failed") << refused.dump();
  json kept = Send("PUT", ConfigPath(), json({{"values", {{"token", ""}}}}).dump());
  ASSERT_EQ(kept["status"], 200) << kept.dump();
  EXPECT_EQ(kept["data"]["configuredSecrets"], json({{"token", true}}));

  json read = Get(ConfigPath());
  ASSERT_EQ(read["status"], 200) << read.dump();
  EXPECT_EQ(read["data"]["values"], json({{"endpoint", "https://tools.example/api"}}));
  EXPECT_EQ(read["data"]["configuredSecrets"], json({{"token", true}}));
  EXPECT_EQ(read["raw"].get<std::string>().find(kToolSecret), std::string::npos);

  // The secret sits sealed in the credential store: after a restart it is still set, and
  // the database never held its text, neither in the settings row nor anywhere else.
  Stop();
  const std::string bytes = SettingsDatabaseBytes();
  EXPECT_NE(bytes.find(std::string("agent-tools.config.") + kPageToolsPlugin), std::string::npos);
  EXPECT_NE(bytes.find("https://tools.example/api"), std::string::npos);
  EXPECT_EQ(bytes.find(kToolSecret), std::string::npos);
  Start();
  json restarted = Get(ConfigPath());
  ASSERT_EQ(restarted["status"], 200) << restarted.dump();
  EXPECT_EQ(restarted["data"]["configuredSecrets"], json({{"token", true}})) << restarted.dump();
}

TEST_F(PluginToolsServeTest, PluginPageServesOnlyItsListedFilesWhileOpen) {
  ASSERT_NO_FATAL_FAILURE(InstallToolPlugin());

  json opened = Send("POST", std::string("/") + kPageToolsPlugin + "/ui-session", "");
  ASSERT_EQ(opened["status"], 200) << opened.dump();
  const std::string id = opened["data"]["id"];
  const std::string base = opened["data"]["basePath"];
  EXPECT_EQ(base, "/plugin-ui/" + id + "/");
  EXPECT_EQ(opened["data"]["entry"], "ui/remoteEntry.js");

  httplib::Result page = Client().Get(base + "ui/remoteEntry.js");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "export default function Page() {}\n");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("sandbox allow-scripts"),
            std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  httplib::Result unlisted = Client().Get(base + "ui/unlisted.js");
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->status, 404);

  EXPECT_EQ(Send("PUT", std::string("/") + kPageToolsPlugin + "/ui-session/" + id, "")["status"],
            200);
  EXPECT_EQ(Send("DELETE", std::string("/") + kPageToolsPlugin + "/ui-session/" + id, "")["status"],
            200);
  httplib::Result closed = Client().Get(base + "ui/remoteEntry.js");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 404);

  // A page still open when the server stops keeps it from neither closing nor exiting 0.
  ASSERT_EQ(Send("POST", std::string("/") + kPageToolsPlugin + "/ui-session", "")["status"], 200);
}

TEST_F(PluginToolsServeTest, ManagementActionsRunWithTheStoredSecretAndKeepTheirReceipts) {
  ASSERT_NO_FATAL_FAILURE(InstallToolPlugin());
  const std::string plugin = std::string("/") + kPageToolsPlugin;
  ASSERT_EQ(
      Send("PUT", ConfigPath(), json({{"values", {{"token", kToolSecret}}}}).dump())["status"],
      200);

  json view = Get(plugin + "/management");
  ASSERT_EQ(view["status"], 200) << view.dump();
  EXPECT_EQ(view["data"]["view"], json({{"groups", json::array()}})) << view.dump();

  // The plug-in's own process gets the secret from the credential store.
  json echoed = Send("POST", plugin + "/management",
                     json({{"action", "echo"}, {"arguments", json::object()}}).dump());
  ASSERT_EQ(echoed["status"], 200) << echoed.dump();
  EXPECT_EQ(echoed["data"]["result"]["data"]["values"]["token"], kToolSecret) << echoed.dump();

  const std::string release = dir_ + "/release-long";
  json started =
      Send("POST", plugin + "/management",
           json({{"action", "long"}, {"arguments", {{"release", release}, {"tag", "t1"}}}}).dump());
  ASSERT_EQ(started["status"], 200) << started.dump();
  const std::string id = started["data"]["operation"]["id"];
  EXPECT_EQ(started["data"]["operation"]["state"], "running");
  std::ofstream(release) << "go";
  json done;
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] {
    done = Get(plugin + "/management-operation");
    return done["data"]["operation"]["state"] == "succeeded";
  })) << done.dump();
  EXPECT_EQ(done["data"]["operation"]["id"], id);
  EXPECT_EQ(done["data"]["operation"]["result"]["data"], json({{"finished", "t1"}}));
  const std::string receipts =
      Workspace() + "/.quorvel-pluvo/model-plugins/.control-operations/" + kPageToolsPlugin;
  EXPECT_TRUE(fs::is_regular_file(receipts + "/" + id + ".json"));
  EXPECT_EQ(PluginToolsFileBytes(receipts + "/latest"), id);
}

}  // namespace
