// The runtime settings of the real executable over loopback HTTP: serve opens the managed
// runtime directory below the workspace, lists its (empty) catalog and refuses unknown
// runtime projects with the manager's invalid error.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

class RuntimeSettingsServeTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    child_ = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child_);
  }
  void TearDown() override {
    if (child_) EXPECT_EQ(ExitCodeAfterSignal(*child_, SIGINT, 10s), 0) << child_->Stderr();
  }

  std::pair<int, json> Call(const std::string& method, const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    httplib::Result res = method == "POST" ? client.Post(path) : client.Get(path);
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  std::unique_ptr<Child> child_;
  int port_ = 0;
};

TEST_F(RuntimeSettingsServeTest, ServeOpensTheManagedRuntimeBelowTheWorkspace) {
  EXPECT_TRUE(std::filesystem::exists(Workspace() + "/.quorvel-runtime/state/runtime.db"));
  auto listed = Call("GET", "/api/v1/settings/runtime/projects");
  EXPECT_EQ(listed.first, 200) << listed.second;
  EXPECT_EQ(listed.second["data"], (json{{"projects", json::array()}}));
  const std::string nope = "/api/v1/settings/runtime/projects/nope";
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", nope + "/install"},
                                                        {"POST", nope + "/service"},
                                                        {"GET", nope + "/service/logs"}}) {
    auto answer = Call(method, path);
    EXPECT_EQ(answer.first, 400) << path;
    EXPECT_EQ(answer.second["message"], "runtime settings are invalid: 未知的本地生成项目");
  }
}

}  // namespace
