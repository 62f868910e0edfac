// The "runtime-resources@1/" host of plug-in tool calls over the real runtime library and
// registered plug-in catalogs: strict requests, which resources a plug-in may reach, the
// download-source environment, locks with receipts, and the end of a call.
#include "services/server/internal/service/runtimemanager/plugin_runtime_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/runtime_test_fixture.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace pluginapi = ::pluvo::modelplugins::pluginapi;
using nlohmann::ordered_json;

const Context kCallCtx = Context::Background();

void CatalogEntry(const std::string& root, const std::string& id, const std::string& runtime_id) {
  testing::WriteFixtureFile(
      root + "/" + id + "/project.json",
      R"({"id":")" + id + R"(","runtimeProjectId":")" + runtime_id +
          R"(","name":"Tool","version":"1","repository":"https://example.org/t.git",)"
          R"("primaryService":"web"})");
  testing::WriteFixtureFile(root + "/" + id + "/adapter.json",
                            R"({"services":{"web":{"command":{"executable":"serve"}}}})");
}

std::string CallText(const Result<json::Raw>& got) {
  return got.ok() ? got->text() : "error: " + got.error().Message();
}

class PluginRuntimeCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = testing::OpenFixtureRuntime(dir_.Join("rt"), "",
                                         testing::WriteFakeProcessCompose(dir_.Join("pc")));
    ASSERT_NE(local_, nullptr);
    manager_ = std::make_shared<Manager>(nullptr, local_);
    CatalogEntry(dir_.Join("acme"), "comfy", "acme.comfy");
    CatalogEntry(dir_.Join("other"), "foreign", "other.foreign");
    PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kCallCtx, "acme", dir_.Join("acme")));
    PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kCallCtx, "other", dir_.Join("other")));
  }
  void TearDown() override { PLUVO_EXPECT_OK(manager_->Close(kCallCtx)); }

  pluginapi::ToolCallHost Open(const std::string& plugin = "acme") {
    Result<pluginapi::ToolCallHost> call =
        OpenPluginRuntimeCall(*manager_, kCallCtx, plugin, dir_.path(), dir_.Join("tmp"));
    EXPECT_TRUE(call.ok()) << (call.ok() ? "" : call.error().Message());
    return call.ok() ? *call : pluginapi::ToolCallHost{};
  }
  static std::string Send(pluginapi::ToolCallHost& call, const std::string& method,
                          const std::string& body) {
    return CallText(call.host->Call(kCallCtx, "runtime-resources@1/" + method, json::Raw(body)));
  }

  testsupport::TempDir dir_;
  std::shared_ptr<LocalRuntime> local_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(PluginRuntimeCallTest, RequestsAreStrictAndResourcesTheCallersOwn) {
  pluginapi::ToolCallHost call = Open();
  std::string full = R"({"resourceId":"comfy"})";
  full.resize(size_t{1} << 20, ' ');
  const struct {
    const char* name;
    std::string method;
    std::string body;
    std::string want;  // the answer's start, or the error
  } cases[] = {
      {"1 MiB", "describe", full, R"({"generation":)"},
      {"1 MiB and a byte", "describe", full + " ", "error: invalid runtime request size"},
      {"empty", "describe", "", "error: invalid runtime request size"},
      {"second key", "describe", R"({"resourceId":"comfy","x":1})",
       "error: invalid runtime request"},
      {"two values", "describe", R"({"resourceId":"comfy"}{})", "error: invalid runtime request"},
      {"unknown method", "describe-all", "", "error: unsupported runtime resource operation"},
      {"nested id", "describe", R"({"resourceId":"comfy/x"})",
       "error: plugin resource unavailable"},
      {"escaping id", "describe", R"({"resourceId":"../comfy"})",
       "error: plugin resource unavailable"},
      {"empty id", "describe", R"({"resourceId":""})", "error: plugin resource unavailable"},
      {"another plug-in's", "describe", R"({"resourceId":"foreign"})",
       "error: resource does not belong to this plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Send(call, c.method, c.body).starts_with(c.want)) << Send(call, c.method, c.body);
  }
  const ordered_json snapshot =
      ordered_json::parse(Send(call, "describe", R"({"resourceId":"comfy"})"));
  EXPECT_EQ(snapshot["catalog"]["id"], "comfy");
  EXPECT_EQ(snapshot["generation"], manager_->RuntimeGeneration());
  EXPECT_FALSE(snapshot.contains("project")) << "not installed";

  // The described resource stays in use, once, until the call ends.
  EXPECT_FALSE(manager_->BeginPluginResourceChange("comfy").ok());
  call.release();
  EXPECT_EQ(Send(call, "describe", R"({"resourceId":"comfy"})"),
            "error: plugin invocation has ended");
  Result<Release> change = manager_->BeginPluginResourceChange("comfy");
  PLUVO_ASSERT_OK(change);
  (*change)();
}

TEST_F(PluginRuntimeCallTest, LocksAreHeldByReceiptsUntilUnlockOrClose) {
  pluginapi::ToolCallHost reader = Open();
  pluginapi::ToolCallHost writer = Open();
  const std::string shared = Send(
      reader, "lock", R"({"resourceId":"comfy","key":"models","exclusive":false,"wait":false})");
  ASSERT_FALSE(shared.starts_with("error")) << shared;
  const std::string token = ordered_json::parse(shared)["token"];
  EXPECT_EQ(token.size(), 26u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);

  EXPECT_EQ(Send(writer, "lock",
                 R"({"resourceId":"comfy","key":"models","exclusive":true,"wait":false})"),
            "error: runtime is busy: resource is busy");
  EXPECT_EQ(Send(writer, "lock-state",
                 R"({"resourceId":"comfy","key":"models","exclusive":false,"wait":false})"),
            R"({"readers":1,"writer":false})");
  EXPECT_EQ(Send(writer, "unlock", R"({"token":")" + token + R"("})"),
            "error: unknown resource lock")
      << "a receipt belongs to the call that took it";

  // A held lock keeps the resource from being updated, even after the other call ended.
  writer.release();
  EXPECT_FALSE(manager_->BeginPluginResourceChange("comfy").ok());
  EXPECT_EQ(Send(reader, "unlock", R"({"token":")" + token + R"("})"), "{}");
  EXPECT_EQ(Send(reader, "unlock", R"({"token":")" + token + R"("})"),
            "error: unknown resource lock");

  // Closing gives back what the call still holds.
  const std::string again = Send(
      reader, "lock", R"({"resourceId":"comfy","key":"models","exclusive":true,"wait":false})");
  ASSERT_FALSE(again.starts_with("error")) << again;
  reader.release();
  reader.release();
  EXPECT_EQ(manager_->plugin_resource_locks().EntryCount(), 0u);
  Result<Release> change = manager_->BeginPluginResourceChange("comfy");
  PLUVO_ASSERT_OK(change);
  (*change)();
}

TEST_F(PluginRuntimeCallTest, SourcesGiveTheDownloadEnvironmentOfTheResource) {
  pluginapi::ToolCallHost call = Open();
  EXPECT_EQ(Send(call, "sources", R"({"resourceId":"comfy"})"), "[null]");
  call.release();

  testing::WriteFixtureFile(
      dir_.Join("acme2/comfy2/source-settings.json"),
      R"({"id":"comfy2","label":"C","groups":[{"id":"g","label":"G","fields":[{"id":"index",)"
      R"("type":"url-list","label":"I","required":true,"sourcePath":"packageRegistries.pypi.indexUrls",)"
      R"("runtimeBinding":{"kind":"environment-first","names":["PIP_INDEX_URL"]}}]}]})");
  CatalogEntry(dir_.Join("acme2"), "comfy2", "acme2.comfy2");
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kCallCtx, "acme2", dir_.Join("acme2")));
  pluginapi::ToolCallHost with = Open("acme2");
  const std::string got = Send(with, "sources", R"({"resourceId":"comfy2"})");
  ASSERT_FALSE(got.starts_with("error")) << got;
  const ordered_json list = ordered_json::parse(got);
  ASSERT_EQ(list.size(), 2u) << "the active profile, then the official fallback";
  EXPECT_EQ(list[0]["PIP_INDEX_URL"], "https://pypi.tuna.tsinghua.edu.cn/simple");
  EXPECT_EQ(list[1]["PIP_INDEX_URL"], "https://pypi.org/simple");
  EXPECT_TRUE(list[0].contains("MISE_URL_REPLACEMENTS"));
  with.release();
}

}  // namespace
}  // namespace pluvo::service::runtimemanager
