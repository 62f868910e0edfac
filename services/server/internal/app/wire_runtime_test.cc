// The runtime module as serve assembles it: the managed runtime directory below the
// workspace, the runtime project routes over its manager and the preference routes over the
// settings service, through the application's real HTTP; and a runtime directory that cannot
// be claimed, which leaves the server running without local runtime features.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

using nlohmann::json;
using testing::AppTest;

// The list route itself, and the prefix of the per-project routes.
constexpr char kProjects[] = "/api/v1/settings/runtime/projects";

class RuntimeModuleTest : public AppTest {
 protected:
  // Names the runtime directory explicitly, below the workspace; the second test replaces it with
  // one outside.
  Config RuntimeConfig() const {
    Config config = BaseConfig();
    config.runtime_workspace_dir = dir_ + "/workspace/.quorvel-runtime";
    return config;
  }

  // Sends one request and returns the status with the parsed body. A POST goes out without a body,
  // so `body` counts only for PUT, and any method other than POST or PUT is sent as GET.
  std::pair<int, json> Send(const std::string& method, const std::string& path,
                            const json& body = nullptr) {
    httplib::Client client = Client();
    httplib::Result res = method == "POST"  ? client.Post(path)
                          : method == "PUT" ? client.Put(path, body.dump(), "application/json")
                                            : client.Get(path);
    // Status 0 is no HTTP status, so a failed connection shows up as a failed comparison instead
    // of a read of an empty result.
    if (!res) return {0, nullptr};
    // With exceptions off, a body that is not JSON gives a discarded value and the status can
    // still be checked.
    return {res->status, json::parse(res->body, nullptr, false)};
  }
};

TEST_F(RuntimeModuleTest, ServeOpensTheManagedRuntimeAndServesTheSettingsRoutes) {
  Application& app = Serve(RuntimeConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  // Looked for right after Start, so the database and the owner file must have been created by the
  // time it returns.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/workspace/.quorvel-runtime/state/runtime.db"));
  EXPECT_TRUE(
      std::filesystem::exists(dir_ + "/workspace/.quorvel-runtime/.quorvel-workspace-owner.json"));

  auto listed = Send("GET", kProjects);
  ASSERT_EQ(listed.first, 200) << listed.second;
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(listed.second["data"], (json{{"projects", json::array()}}));

  const std::string nope = std::string(kProjects) + "/nope";
  // Only the first element names the pair type; the other braces are converted to it.
  for (const auto& [method, path] : {std::pair<std::string, std::string>{"POST", nope + "/install"},
                                     {"POST", nope + "/service"},
                                     {"GET", nope + "/service/logs"}}) {
    auto answer = Send(method, path);
    // An unknown project is answered as invalid input, 400 and not 404, with the same message on
    // all three routes.
    EXPECT_EQ(answer.first, 400) << path;
    EXPECT_EQ(answer.second["message"], "runtime settings are invalid: 未知的本地生成项目");
  }

  // The value is a string that itself holds JSON, not a nested object. Under this key a document
  // of version 1 is saved and one of version 2 is refused.
  auto saved = Send("PUT", "/api/v1/settings/ui-preferences/app.theme.v1",
                    {{"value", R"({"state":{},"version":1})"}});
  EXPECT_EQ(saved.first, 200) << saved.second;
  EXPECT_EQ(saved.second["data"], (json{{"saved", true}}));
  EXPECT_EQ(Send("PUT", "/api/v1/settings/ui-preferences/app.theme.v1",
                 {{"value", R"({"state":{},"version":2})"}})
                .first,
            400);

  // The path exists but is a regular file, so the refusal is about its kind and not about a
  // missing path.
  const std::string file = dir_ + "/not-a-folder";
  std::ofstream(file) << "x";
  auto draft = Send("PUT", "/api/v1/settings/jianying-draft", {{"draftsRoot", file}});
  EXPECT_EQ(draft.first, 400);
  // Only the fixed start of the message is matched; what follows it is left open.
  EXPECT_NE(draft.second["message"].get<std::string>().find("drafts root is not a directory: "),
            std::string::npos)
      << draft.second;
  EXPECT_EQ(Send("GET", "/api/v1/settings/model-platforms").first, 200);

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

TEST_F(RuntimeModuleTest, ARuntimeDirectoryThatCannotBeClaimedOnlyDisablesTheLocalRuntime) {
  // Data of something else in the configured directory, which is not the default one.
  Config config = RuntimeConfig();
  config.runtime_workspace_dir = dir_ + "/elsewhere";
  std::filesystem::create_directories(config.runtime_workspace_dir);
  // This foreign file is what keeps the directory from being claimed; the directory existing is
  // not the point.
  std::ofstream(config.runtime_workspace_dir + "/keep.txt") << "keep";

  Application& app = Serve(config);
  // Start has to succeed although the claim fails, because the local runtime is optional to the
  // server.
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  auto listed = Send("GET", kProjects);
  // 503 tells an unavailable runtime apart from a working one without projects, which answers 200
  // and an empty list.
  EXPECT_EQ(listed.first, 503);
  EXPECT_EQ(listed.second["message"], "runtime is unavailable: pluvo-server 未能初始化 Runtime");
  // A refused claim must leave the directory as it was, without the state folder that the first
  // test finds.
  EXPECT_FALSE(std::filesystem::exists(config.runtime_workspace_dir + "/state"));
  // A settings route that does not need the local runtime goes on answering.
  EXPECT_EQ(Send("GET", "/api/v1/settings/model-platforms").first, 200);
  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
