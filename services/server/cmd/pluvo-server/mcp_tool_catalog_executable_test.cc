// The settings page's MCP tool catalog of the real executable over loopback HTTP: a
// built-in server is built in memory and listed, an unknown one is not found, and a
// malformed identity is refused.
#include <gtest/gtest.h>
#include <httplib.h>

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

class MCPToolCatalogServeTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // The child starts only after the base fixture's own set-up, since its arguments and
    // environment come from that fixture.
    child_ = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, so there may be no child to stop. Otherwise
    // a clean exit on SIGINT is part of what each test checks.
    if (child_) {
      EXPECT_EQ(ExitCodeAfterSignal(*child_, SIGINT, 10s), 0) << child_->Stderr();
    }
  }

  // Posts one identity and gives the status with the parsed answer. A request without any response
  // gives status 0 and a null document, so the caller's status check fails instead of an empty
  // result being dereferenced.
  std::pair<int, json> Tools(const json& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    httplib::Result res =
        client.Post("/api/v1/settings/pi-mcp/tools", body.dump(), "application/json");
    if (!res) return {0, nullptr};
    // With exceptions turned off, a body that is not JSON becomes a discarded value, and the
    // status still reaches the caller.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  std::unique_ptr<Child> child_;
  int port_ = 0;
};

TEST_F(MCPToolCatalogServeTest, ListsABuiltinServerAndRefusesUnknownOnes) {
  auto [status, answer] = Tools({{"source", "builtin"}, {"id", "quorvel_pluvo_generation"}});
  ASSERT_EQ(status, 200) << answer;
  std::vector<std::string> names;
  for (const json& tool : answer["data"]["tools"]) names.push_back(tool.value("name", ""));
  // The vectors are compared in order, so a changed listing order fails as well as a missing tool.
  EXPECT_EQ(names, (std::vector<std::string>{"generate_media", "generate_media_batch"}));
  EXPECT_TRUE(answer["data"]["tools"][0].contains("inputSchema"));

  auto [document_status, document] = Tools({{"source", "builtin"}, {"id", "quorvel_pluvo"}});
  EXPECT_EQ(document_status, 200) << document;

  struct Case {
    json body;
    int status;
    std::string message;
  };
  // The source is matched with its case: "Builtin" is a malformed identity (400), while "external"
  // is a known source whose id is merely not found (404).
  const std::vector<Case> cases = {
      {{{"source", "builtin"}, {"id", "nope"}}, 404, "MCP 服务不存在 / MCP server not found"},
      {{{"source", "external"}, {"id", "nope"}}, 404, "MCP 服务不存在 / MCP server not found"},
      {{{"source", "Builtin"}, {"id", "quorvel_pluvo"}}, 400, "MCP identity is invalid"},
      {{{"source", "builtin"}, {"id", ""}}, 400, "MCP identity is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto [got_status, got] = Tools(c.body);
    EXPECT_EQ(got_status, c.status) << got;
    EXPECT_EQ(got.value("message", ""), c.message) << got;
  }
}

}  // namespace
