/*
 * Races eight identical background requests against each other, then reads against a cancel, on
 * one ManagementActions with a real plug-in executable and fake stores. The operation ids returned
 * show whether the requests joined, and the lease count shows whether the run and the joined calls
 * gave back what they took. The end is polled for because the worker thread reaches it after
 * CancelControl has returned.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/management_actions.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

namespace race_api = modelplugins::pluginapi;

// Reports each setting as unset and drops writes, so the configuration adds no stored values to
// the race.
class RaceNoSettings final : public ToolSettings {
 public:
  Result<std::optional<std::string>> GetAppSetting(std::string_view) override {
    return std::optional<std::string>();
  }
  Error SetAppSetting(std::string_view, std::string_view) override { return Error(); }
};

class RaceNoSecrets final : public ToolSecrets {
 public:
  Result<ToolSecret> Get(std::string_view) override { return ToolSecret{.source = "none"}; }
  Error Set(std::string_view, std::string_view) override { return Error(); }
};

// Identical background requests posted at once start one operation; the others join it,
// while reads and a cancel race with its progress and its end.
TEST(ManagementActionsConcurrency, IdenticalRequestsJoinOneOperation) {
  testsupport::TempDir dir;
  const std::string package = dir.Join("package");
  std::filesystem::create_directories(package + "/bin");
  std::filesystem::create_directories(dir.Join("root"));
  std::filesystem::copy_file(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/manage_plugin.py",
                             package + "/bin/manage");
  auto plugins = std::make_shared<testing::FakeToolPlugins>();
  Installation record =
      testing::ToolPluginRecord("acme.race", {testing::FixtureTool("lookup")}, {}, package);
  record.manifest.entrypoint = "bin/manage";
  // Closed to other properties, so InvokeControl's argument check accepts "release" and nothing
  // else.
  race_api::ToolSchema input{.type = "object",
                             .properties = {{"release", {.type = "string"}}},
                             .additional_properties = false};
  record.manifest.management = race_api::ToolManagement{
      .service = "plugin-management@1",
      .view = "view",
      .actions = {{.id = "view", .input = input, .timeout_seconds = 30},
                  {.id = "long", .input = input, .background = true, .timeout_seconds = 60}}};
  plugins->Put(record);
  auto configs = std::make_shared<ToolConfigurations>(plugins);
  configs->BindToolStorage(std::make_shared<RaceNoSettings>(), std::make_shared<RaceNoSecrets>());
  auto actions = std::make_shared<ManagementActions>(
      plugins, configs, dir.Join("root"),
      [](const Context&, const std::string&, const std::string&) -> Result<race_api::ToolCallHost> {
        // An empty host has neither services nor a release function, so RunCall sends the request
        // without a host and has nothing to end.
        return race_api::ToolCallHost{};
      });

  // Names a path that this test does not create. The text is shared by all posters, so their input
  // hashes are equal.
  const std::string args = R"({"release":")" + dir.Join("never") + R"("})";
  // Guards ids only; the calls into actions are left unserialised so that they really overlap.
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> posters;
  for (int i = 0; i < 8; ++i) {
    posters.emplace_back([&] {
      Result<ControlResponse> answer =
          actions->InvokeControl(Context::Background(), "acme.race", "long", json::Raw(args));
      // A fatal assertion in a thread's lambda leaves just that lambda, so the size check after
      // the joins still runs.
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      std::lock_guard lock(mu);
      ids.insert(answer->operation->id);
      // The empty id asks for the latest operation. InvokeControl saves the receipt with its
      // latest pointer before it answers, so by now there is one to find.
      EXPECT_TRUE(actions->ControlOperation("acme.race", "").ok());
    });
  }
  for (std::thread& poster : posters) poster.join();
  // One id from eight answers means that one request started the operation and seven joined it
  // while it was live.
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = *ids.begin();
  // Fifty reads overlap the cancel, so they can meet the operation running, canceling or already
  // ended, and each has to succeed.
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(actions->ControlOperation("acme.race", id).ok());
  });
  Result<ControlOperation> canceling = actions->CancelControl("acme.race", id);
  reader.join();
  PLUVO_ASSERT_OK(canceling);
  // Cancelling only asks the run to stop; the state becomes canceled when the worker reaches
  // FinishBackground.
  ASSERT_TRUE(testsupport::Eventually([&] {
    Result<std::optional<ControlOperation>> read = actions->ControlOperation("acme.race", id);
    return read.ok() && *read && (*read)->state == "canceled";
  }));
  // Polled separately because the worker records the final state before it releases its lease, so
  // canceled can be visible while one lease is still out.
  ASSERT_TRUE(testsupport::Eventually([&] { return plugins->Leases("acme.race") == 0; }));
}

}  // namespace
}  // namespace pluvo::service::pluginstore
