// mcp document through the real executable: a project created by serve, then the official MCP
// SDK client starting "pluvo-server mcp document --project P" over its standard streams, and
// the bare command ending when its input is closed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/subprocess.h"
#include "services/server/cmd/pluvo-server/testing/mcp_sdk_client.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::RunSDKClient;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

// CreateProject has to run before Command or RunClient: both read project_, which is empty until
// it has stored the id.
class MCPDocumentCommandTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // The path is kept for --config. The stream written next is a temporary that ends with its
    // statement, so the file is complete on disk before a child process reads it.
    config_ = dir_ + "/document.yaml";
    // The command follows the file's workspace, never QUORVEL_WORKSPACE_DIR.
    std::ofstream(config_) << "workspace_dir: " << Workspace() << "\n";
  }

  // Runs serve just long enough to store one project, then stops it, so the command later opens a
  // workspace that this child no longer serves. A failed ASSERT returns from this helper alone,
  // which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void CreateProject() {
    Child serve({"--workspace", Workspace()}, Env());
    const int port = BannerPort(serve);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Result created =
        client.Post("/api/v1/projects", R"({"name":"Night Market"})", "application/json");
    // The result is tested before it is dereferenced, because a request that got no answer holds
    // no response to read a body from.
    ASSERT_TRUE(created && created->status == 200) << (created ? created->body : "");
    project_ = json::parse(created->body)["data"]["id"];
    EXPECT_EQ(ExitCodeAfterSignal(serve, SIGINT, 20s), 0) << serve.Stderr();
  }

  std::vector<std::string> Command() const {
    return {"mcp", "document", "--config", config_, "--project", project_};
  }

  // Each word of the command gets its own "--arg", as in "--arg mcp --arg document --arg
  // --config", so the client can tell the command's flags from its own. The environment names a
  // decoy workspace, "elsewhere", which must not be used.
  json RunClient(const json& calls) {
    std::vector<std::string> target = {"--command", PLUVO_SERVER_BINARY};
    for (const std::string& a : Command()) target.insert(target.end(), {"--arg", a});
    for (const std::string& e : Env({"QUORVEL_WORKSPACE_DIR=" + dir_ + "/elsewhere"})) {
      target.insert(target.end(), {"--env", e});
    }
    return RunSDKClient(target, calls);
  }

  std::string config_;
  std::string project_;
};

// The names are compared in order, so a tool added, removed or moved fails here. The list is
// complete even though the call to list_documents is refused for want of an active run.
TEST_F(MCPDocumentCommandTest, ServesTheProjectsDocumentToolsOverStdio) {
  ASSERT_NO_FATAL_FAILURE(CreateProject());
  const json report =
      RunClient(json::array({{{"name", "list_documents"}, {"arguments", json::object()}}}));
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["server"]["name"], "quorvel_pluvo");
  std::vector<std::string> names;
  for (const json& tool : report["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "list_documents", "get_document", "create_document",
                       "apply_document_changes", "list_document_blocks", "get_document_block",
                       "list_document_assets", "list_project_resources", "load_skill",
                       "get_project_config", "update_project_config", "ask_user_selection",
                       "ask_user_form", "await_user_selection"}));
  const json& listed = report["results"][0];
  EXPECT_EQ(listed["isError"], true);
  EXPECT_EQ(listed["content"][0]["text"], "run_unavailable: active project Agent required");
  // The file's workspace was opened, not the environment's.
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
}

// A careless client's huge inputs: answered short, and nothing past the bounds is stored.
TEST_F(MCPDocumentCommandTest, HugeInputsAreRefusedWithShortAnswersAndNothingStored) {
  ASSERT_NO_FATAL_FAILURE(CreateProject());
  // 20000 distinct keys, category-0 to category-19999, each with a short value, so the number of
  // entries is what breaks the limit and not the length of one.
  json many = json::object();
  for (int i = 0; i < 20000; ++i) many["category-" + std::to_string(i)] = "preset";
  // The order matters: the first call stores one valid default, the next three must be refused,
  // and the last reads back what is left.
  const json report = RunClient(json::array(
      {{{"name", "update_project_config"},
        {"arguments", {{"overview", {{"categoryDefaults", {{"character", "preset-a"}}}}}}}},
       {{"name", "load_skill"}, {"arguments", {{"name", std::string(10 << 20, 's')}}}},
       {{"name", "update_project_config"},
        {"arguments", {{"overview", {{"categoryDefaults", many}}}}}},
       {{"name", "update_project_config"},
        {"arguments",
         {{"overview", {{"categoryDefaults", {{"scene", std::string(1 << 20, 'p')}}}}}}}},
       {{"name", "get_project_config"}, {"arguments", json::object()}}}));
  // The printed report is cut to 2000 characters because it may be very large.
  ASSERT_FALSE(report.contains("error")) << report.dump().substr(0, 2000);
  const json& r = report["results"];
  // Five results show that the session outlived the huge inputs and answered the calls after them.
  ASSERT_EQ(r.size(), 5u) << report["log"];
  EXPECT_EQ(r[0].value("isError", false), false) << r[0].dump();

  const json& skill = r[1];
  EXPECT_EQ(skill["isError"], true);
  EXPECT_LT(skill.dump().size(), 1024u);
  // The name is 10 << 20 = 10485760 bytes; the answer quotes its first 200 and states the full
  // size.
  EXPECT_EQ(skill["content"][0]["text"],
            "skill not found: " + std::string(200, 's') + "…(10485760 bytes)");

  EXPECT_EQ(r[2]["isError"], true);
  EXPECT_EQ(r[2]["content"][0]["text"],
            "categoryDefaults has 20000 entries; at most 256 are allowed");
  // The preset id is 1 << 20 = 1048576 bytes against a limit of 256. The answer names the short
  // key "scene" and leaves the value out.
  EXPECT_EQ(r[3]["isError"], true);
  EXPECT_EQ(r[3]["content"][0]["text"],
            "categoryDefaults preset id of \"scene\" is longer than 256 bytes");
  // Exact equality with the first call's value shows that no part of the refused maps was merged
  // in.
  EXPECT_EQ(r[4]["structuredContent"]["config"]["overview"]["categoryDefaults"],
            json({{"character", "preset-a"}}))
      << r[4].dump();
}

TEST_F(MCPDocumentCommandTest, ClosingTheInputEndsTheCommandCleanly) {
  ASSERT_NO_FATAL_FAILURE(CreateProject());
  std::vector<std::string> args = Command();
  // The process is started directly, without the SDK client, so that the test decides when the
  // input closes and sees the raw output.
  auto child = pluvo::Subprocess::Start(pluvo::Context::Background(),
                                        {.path = PLUVO_SERVER_BINARY, .args = args, .env = Env()});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // WriteStdin returns an error that is true on failure, hence ASSERT_FALSE. The newline ends the
  // message, since the stdio transport takes one message per line.
  ASSERT_FALSE((*child)->WriteStdin(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"));
  auto reply = (*child)->ReadLine(1 << 20);
  ASSERT_TRUE(reply.ok() && reply->has_value());
  // Standard output carries only the protocol.
  EXPECT_EQ(json::parse(**reply)["result"]["serverInfo"]["name"], "quorvel_pluvo");
  (*child)->CloseStdin();
  ASSERT_TRUE((*child)->AwaitExit(20s));
  auto rest = (*child)->ReadLine(1 << 20);
  // A successful read without a line means the end of the output, so nothing followed the one
  // reply.
  EXPECT_TRUE(rest.ok() && !rest->has_value());
  // Close gives a wait status, not an exit code; WEXITSTATUS has a meaning only once WIFEXITED
  // holds.
  int status = (*child)->Close();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
