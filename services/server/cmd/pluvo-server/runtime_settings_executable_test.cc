// The runtime settings of the real executable over loopback HTTP: serve opens the managed
// runtime directory below the workspace, lists its (empty) catalog, refuses unknown runtime
// projects with the manager's invalid error, moves the directory and back, and offers the
// subscription sign-in only with the plug-in that owns it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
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

// Gives each test a real server process of its own: SetUp starts it over the fixture's workspace
// and takes the port from its banner, Call talks to that port, and TearDown stops it. Because
// TearDown requires exit code 0 within ten seconds of SIGINT, each test also checks that the
// server still shuts down cleanly after the requests it was sent.
class RuntimeSettingsServeTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    child_ = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child_);
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed SetUp, so the child may never have been created.
    if (child_) {
      EXPECT_EQ(ExitCodeAfterSignal(*child_, SIGINT, 10s), 0) << child_->Stderr();
    }
  }

  // Only PUT sends the body; POST and DELETE drop it, and any other method name becomes a GET. A
  // request that got no response yields status 0, so the caller's status check fails instead of
  // reading a missing result.
  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const json& body = nullptr) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    httplib::Result res = method == "POST"     ? client.Post(path)
                          : method == "PUT"    ? client.Put(path, body.dump(), "application/json")
                          : method == "DELETE" ? client.Delete(path)
                                               : client.Get(path);
    if (!res) return {0, nullptr};
    // With exceptions off, a body that is not JSON parses to a discarded value, and the status can
    // still be compared and reported.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  std::unique_ptr<Child> child_;
  int port_ = 0;
};

TEST_F(RuntimeSettingsServeTest, ServeOpensTheManagedRuntimeBelowTheWorkspace) {
  // Checked before any request is sent: serve writes its banner after the application's Start has
  // returned, so the database must come from the start itself.
  EXPECT_TRUE(std::filesystem::exists(Workspace() + "/.quorvel-runtime/state/runtime.db"));
  auto listed = Call("GET", "/api/v1/settings/runtime/projects");
  EXPECT_EQ(listed.first, 200) << listed.second;
  // The whole data object is compared, so an additional key fails too. The extra parentheses keep
  // the macro from splitting its arguments at the comma inside the braces.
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

// The installation location moves to another directory, which serve opens and claims, and
// back to the default.
TEST_F(RuntimeSettingsServeTest, TheRuntimeDirectoryMovesAndComesBack) {
  const std::string route = "/api/v1/settings/runtime/workspace";
  // Links in the workspace path are resolved because whole path strings are compared. The last
  // component is appended afterwards, since canonical throws for a path that does not exist, as
  // with "elsewhere" below.
  const std::string default_dir =
      std::filesystem::canonical(Workspace()).string() + "/.quorvel-runtime";
  auto first = Call("GET", route);
  ASSERT_EQ(first.first, 200) << first.second;
  EXPECT_EQ(first.second["data"]["path"], default_dir);
  EXPECT_EQ(first.second["data"]["defaultPath"], default_dir);
  EXPECT_EQ(first.second["data"]["custom"], false);
  EXPECT_EQ(first.second["data"]["canChange"], true) << first.second;

  const std::string other = std::filesystem::canonical(Workspace()).string() + "/elsewhere";
  auto moved = Call("PUT", route, {{"path", other}});
  ASSERT_EQ(moved.first, 200) << moved.second;
  EXPECT_EQ(moved.second["data"]["path"], other);
  EXPECT_EQ(moved.second["data"]["custom"], true);
  // Nothing created this directory beforehand, so the database in it shows that the PUT opened the
  // new location and did not merely store the setting.
  EXPECT_TRUE(std::filesystem::exists(other + "/state/runtime.db"));
  auto listed = Call("GET", "/api/v1/settings/runtime/projects");
  EXPECT_EQ(listed.first, 200) << listed.second;

  auto reset = Call("DELETE", route);
  ASSERT_EQ(reset.first, 200) << reset.second;
  EXPECT_EQ(reset.second["data"]["path"], default_dir);
  EXPECT_EQ(reset.second["data"]["custom"], false);
}

// A relative path and a directory that cannot be claimed are the caller's mistakes: 400, and
// no lock file is left anywhere.
TEST_F(RuntimeSettingsServeTest, RefusedDirectoriesAnswer400AndLeaveNoTrace) {
  const std::string route = "/api/v1/settings/runtime/workspace";
  const std::string root = std::filesystem::canonical(Workspace()).string();
  std::filesystem::create_directories(root + "/full");
  // The temporary stream closes at the end of this statement, so the file is written before the
  // first request. It gives the directory contents without an ownership record, which is what the
  // second case needs.
  std::ofstream(root + "/full/keep.txt") << "keep";
  // The relative path is refused for its form and echoed in the message; the two absolute ones get
  // as far as the ownership check and share its message.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"relative/rt", "runtime settings are invalid: 安装位置必须是绝对路径: relative/rt"},
      {root + "/full",
       "runtime settings are invalid: 重新初始化 Runtime: existing Runtime directory has no "
       "workspace ownership record; original data was preserved, select a new dedicated "
       "directory"},
      {"/",
       "runtime settings are invalid: 重新初始化 Runtime: existing Runtime directory has no "
       "workspace ownership record; original data was preserved, select a new dedicated "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = Call("PUT", route, {{"path", c.path}});
    EXPECT_EQ(refused.first, 400) << refused.second;
    EXPECT_EQ(refused.second["message"], c.message);
  }
  // For root + "/full" a lock could lie beside the directory, as ".full.quorvel-owner.lock", or
  // inside it, so both places are checked; for "/" it is the file system root.
  EXPECT_FALSE(std::filesystem::exists("/.quorvel-owner.lock"));
  EXPECT_FALSE(std::filesystem::exists(root + "/.full.quorvel-owner.lock"));
  EXPECT_FALSE(std::filesystem::exists(root + "/full/.quorvel-owner.lock"));
  // The refused PUTs must not have changed the stored choice either, so the default location is
  // still reported.
  auto still = Call("GET", route);
  ASSERT_EQ(still.first, 200) << still.second;
  EXPECT_EQ(still.second["data"]["custom"], false);
}

// No installed plug-in owns the subscription sign-in, so its status comes without starting pi
// (which is not installed here either).
TEST_F(RuntimeSettingsServeTest, TheSubscriptionSignInIsNotOfferedWithoutItsPlugin) {
  auto account = Call("GET", "/api/v1/settings/pi-account");
  ASSERT_EQ(account.first, 200) << account.second;
  // A missing plug-in is an ordinary state for the status route, which answers 200 with available
  // false; only the attempt to log in below fails, with 503.
  EXPECT_EQ(account.second["data"]["status"], "loggedOut") << account.second;
  EXPECT_EQ(account.second["data"]["available"], false);
  EXPECT_EQ(account.second["data"]["piHome"], Workspace() + "/.quorvel-pluvo/runtime/agents/pi");
  auto begun = Call("POST", "/api/v1/settings/pi-account/login?forceBrowser=true");
  EXPECT_EQ(begun.first, 503) << begun.second;
}

}  // namespace
