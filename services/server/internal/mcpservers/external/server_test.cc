// The external MCP server over a real SQLite workspace with its settings database: the three
// read-only tools, the strict project ids, and load_skill over every installed skill.
#include "services/server/internal/mcpservers/external/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/mcpservers/external/factory.h"
#include "services/server/internal/mcpservers/workspace/resources.h"
#include "services/server/internal/repository/packs/repositories.h"

namespace pluvo::mcpservers::external {
namespace {

using nlohmann::json;

// A local pack holding the skill.
void AddExternalSkill(const Context& ctx, const workspace::Resources& resources,
                      const service::skill::Registry& skills, const std::string& name,
                      const std::string& raw) {
  // The assertions here return only from this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test too. The pack row goes in first, under the id "mine"
  // that CreateInPack names below.
  repository::packs::PackRepository packs(resources.Databases()->settings_db);
  PLUVO_ASSERT_OK(packs.UpsertPack({.id = "mine",
                                    .name = "Pack mine",
                                    .version = "1.0.0",
                                    .author = "me",
                                    .source = "local",
                                    .enabled = true}));
  PLUVO_ASSERT_OK(skills.CreateInPack(ctx, name, raw, "mine"));
}

// Gives each test its own workspace with one project and a server over it. Tests speak JSON-RPC
// through an in-process connection, so they cover tool registration, argument checks and answer
// encoding, not only the handlers.
class ExternalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = workspace::Open(dir_.Join("workspace"), true, {config::DatabaseConfig{}});
    PLUVO_ASSERT_OK(opened);
    resources_ = *opened;
    auto project =
        resources_->Store()->Projects()->Lifecycle().CreateProject(ctx_, "", {.name = "夜市"});
    PLUVO_ASSERT_OK(project);
    project_ = project->id;
    skills_ = resources_->SkillServices().skills;
    // The event publisher is null, which the builder accepts.
    auto built = NewExternalServerFromWorkspace(resources_->Store(), "memory", nullptr, skills_,
                                                resources_->SkillServices().scopes);
    PLUVO_ASSERT_OK(built);
    built_ = *built;
    // The callback stands for the client's end: it discards what the server sends on its own and
    // reports success. Replies to requests come back from Handle.
    connection_ = built_.server->Connect([](std::string_view) { return Error(); });
  }
  void TearDown() override {
    built_ = {};
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so resources_ is null here
    // when opening the workspace failed.
    if (resources_) {
      PLUVO_EXPECT_OK(resources_->Close());
    }
  }

  // Sends one request and returns the whole reply envelope, or a null JSON value when there was no
  // reply. The id goes up with each call, starting at 1.
  json Rpc(const std::string& method, const json& params) {
    json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    std::optional<std::string> reply = connection_->Handle(ctx_, request.dump());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; the next line therefore handles the empty case.
    EXPECT_TRUE(reply.has_value());
    return reply ? json::parse(*reply) : json();
  }
  // Returns the "result" member alone. A failing tool still has one, with isError set, so tests
  // can check failures the same way as successes.
  json Call(const std::string& name, const json& arguments) {
    return Rpc("tools/call", {{"name", name}, {"arguments", arguments}})["result"];
  }

  Context ctx_;
  // Declared before the resources, so it is destroyed after them and the directory outlives the
  // open databases.
  testsupport::TempDir dir_;
  std::shared_ptr<workspace::Resources> resources_;
  std::shared_ptr<const service::skill::Registry> skills_;
  std::string project_;
  BuiltExternalServer built_;
  std::shared_ptr<mcp::sdk::Connection> connection_;
  int id_ = 0;
};

TEST_F(ExternalServerTest, ServesExactlyTheThreeReadOnlyTools) {
  const json listed = Rpc("tools/list", json::object());
  std::vector<std::string> names;
  for (const json& tool : listed["result"]["tools"]) {
    SCOPED_TRACE(tool.dump());
    names.push_back(tool["name"]);
    // The fallback in each of these three checks is the opposite of the expected value, so a hint
    // missing from the annotations fails the test just as a wrong one does.
    EXPECT_TRUE(tool["annotations"].value("readOnlyHint", false));
    EXPECT_FALSE(tool["annotations"].value("destructiveHint", true));
    EXPECT_FALSE(tool["annotations"].value("openWorldHint", true));
    // The table declares no output schemas; answers still carry their record.
    EXPECT_FALSE(tool.contains("outputSchema"));
  }
  // Compares the whole list, so an extra tool, a missing one or a changed order fails.
  EXPECT_EQ(names, (std::vector<std::string>{"list_projects", "load_skill", "get_project_config"}));
  EXPECT_EQ(listed["result"]["tools"][0]["title"], "列出项目（外部）");
  EXPECT_EQ(listed["result"]["tools"][2]["title"], "读取项目配置（外部）");
  // projectId is the one argument the schema demands; the agent must get it from list_projects.
  EXPECT_EQ(listed["result"]["tools"][2]["inputSchema"]["required"], json::array({"projectId"}));

  const json projects = Call("list_projects", json::object());
  // isError may be absent on success, hence the fallback of false.
  ASSERT_FALSE(projects.value("isError", false)) << projects.dump();
  EXPECT_EQ(projects["structuredContent"]["workspaceDir"], resources_->Store()->Dir());
  // Fatal on purpose: the next line indexes element 0.
  ASSERT_EQ(projects["structuredContent"]["projects"].size(), 1u);
  EXPECT_EQ(projects["structuredContent"]["projects"][0]["id"], project_);
}

TEST_F(ExternalServerTest, GetProjectConfigTakesOnlyTheExactProjectID) {
  // Blanks around an id are trimmed, so two spaces before and a tab after still find the project.
  // What remains must match exactly.
  const json ok = Call("get_project_config", {{"projectId", "  " + project_ + "\t"}});
  ASSERT_FALSE(ok.value("isError", false)) << ok.dump();
  EXPECT_EQ(ok["structuredContent"]["status"], "ok");
  EXPECT_EQ(ok["structuredContent"]["message"], "项目配置已读取。");
  EXPECT_EQ(ok["structuredContent"]["config"]["projectId"], project_);

  struct Case {
    std::string id;
    std::string error;
  };
  // One letter over the limit: 64 are accepted, 65 are not.
  const std::string long_id(65, 'a');
  // The error quotes the trimmed id, so " a/b " is reported as "a/b". "-ab" shows that a dash,
  // allowed inside an id, is refused at its start. The blank id ends in a different message from
  // the malformed ones.
  const std::vector<Case> cases = {
      {"a.b", R"(invalid projectId "a.b"; call list_projects and use the exact project id)"},
      {" a/b ", R"(invalid projectId "a/b"; call list_projects and use the exact project id)"},
      {"-ab", R"(invalid projectId "-ab"; call list_projects and use the exact project id)"},
      {long_id,
       "invalid projectId \"" + long_id + "\"; call list_projects and use the exact project id"},
      {"  ", "document mcp adapter is not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const json result = Call("get_project_config", {{"projectId", c.id}});
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"], c.error);
    // A refused id must not carry a partial configuration next to its error text.
    EXPECT_FALSE(result.contains("structuredContent"));
  }
  // A strict id of no project reaches the configuration read.
  const json missing = Call("get_project_config", {{"projectId", "nope"}});
  EXPECT_EQ(missing["isError"], true);
  EXPECT_EQ(missing["content"][0]["text"], "project nope is not registered");

  // With no projectId at all the call fails as well. Only the mention of the argument is checked,
  // so the wording of the message may change.
  const json schema = Call("get_project_config", json::object());
  EXPECT_EQ(schema["isError"], true);
  EXPECT_NE(schema["content"][0]["text"].get<std::string>().find("projectId"), std::string::npos)
      << schema.dump();
}

TEST_F(ExternalServerTest, LoadSkillReachesEverySkillAndNamesTheOthersWhenMissing) {
  ASSERT_NO_FATAL_FAILURE(
      AddExternalSkill(ctx_, *resources_, *skills_, "outline",
                       "---\nname: outline\ndescription: Plans\n---\r\nStep one.\r\n\r\n\r\n"));
  ASSERT_NO_FATAL_FAILURE(AddExternalSkill(ctx_, *resources_, *skills_, "beats",
                                           "---\nname: beats\ndescription: Beats\n---\nB\n"));
  // A project limited to packs that hold neither skill does not narrow this server.
  PLUVO_ASSERT_OK(resources_->Store()->Projects()->Config().SaveProjectPromptPackConfig(
      ctx_, project_, {.mode = "custom", .enabled_pack_ids = {"elsewhere"}}));

  // The name is trimmed before the lookup, and no project id is needed.
  const json found = Call("load_skill", {{"name", " outline "}});
  ASSERT_FALSE(found.value("isError", false)) << found.dump();
  EXPECT_EQ(found["structuredContent"]["name"], "outline");
  // The stored text was "Step one." followed by three CRLF line ends after the front matter. The
  // answer drops the front matter, turns CRLF into LF and keeps a single final line end.
  EXPECT_EQ(found["structuredContent"]["content"], "Step one.\n");
  EXPECT_FALSE(found["structuredContent"].contains("available"));

  // Unlike the document server, the failure carries no structured output.
  const json missing = Call("load_skill", {{"name", "plot"}});
  EXPECT_EQ(missing["isError"], true);
  // The names come back sorted: beats stands before outline although outline was added first.
  EXPECT_EQ(missing["content"][0]["text"], "skill not found: plot (available: beats, outline)");
  EXPECT_FALSE(missing.contains("structuredContent"));
}

// The listing is the service's own, field for field: the structured answer and its text are
// the bytes the REST listing encodes, over projects with and without their optional fields.
TEST_F(ExternalServerTest, ListProjectsAnswersTheServiceListingUnchanged) {
  auto lifecycle = resources_->Store()->Projects()->Lifecycle();
  // This project has a description and the one from SetUp has none, so the listing covers both
  // shapes.
  auto second = lifecycle.CreateProject(ctx_, "", {.name = "灯会", .description = "第二季"});
  PLUVO_ASSERT_OK(second);
  auto listed = lifecycle.ListProjects(ctx_);
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->projects.size(), 2u);
  // Fully qualified because json alone means nlohmann::json in this file. This is the project's
  // own encoder.
  const std::string want = ::pluvo::json::Marshal(*listed);
  // Proves that the optional field really is in the expected text; otherwise the comparisons below
  // could pass without covering it.
  ASSERT_NE(want.find("第二季"), std::string::npos) << want;

  const json answer = Call("list_projects", json::object());
  ASSERT_FALSE(answer.value("isError", false)) << answer.dump();
  // Compared as raw text, so key order and spacing count; the structured answer below is compared
  // by value.
  EXPECT_EQ(answer["content"][0]["text"], want);
  EXPECT_EQ(answer["structuredContent"], json::parse(want));
}

// The /mcp route's factory builds the server once and hands every request the same one; a
// build that fails is not kept.
TEST_F(ExternalServerTest, RouteFactoryBuildsOnceAndRetriesAFailedBuild) {
  http::mcproutes::ServerFactory shared = ExternalServerFactory(
      {.workspace = resources_->Store(), .skills = skills_, .scopes = nullptr});
  // Without a registry each build fails, so this factory has no server to give.
  http::mcproutes::ServerFactory failing =
      ExternalServerFactory({.workspace = resources_->Store(), .skills = nullptr});
  std::vector<std::shared_ptr<mcp::sdk::Server>> got;
  // Atomic because the handler runs on the test server's side while the test body reads the count.
  std::atomic<int> failed{0};
  httpserver::Router router;
  // The factories take a request, so the test calls them from a real route and needs no hand-made
  // one.
  router.Handle("GET", "/probe", [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
    got.push_back(shared(req));
    if (!failing(req)) ++failed;
    w.WriteHeader(204);
  });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  // The requests run one after another: each response is awaited before the next is sent.
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/probe");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
  }
  // Checked fatally before indexing; the null check follows, because three null pointers would
  // also compare equal.
  ASSERT_EQ(got.size(), 3u);
  ASSERT_NE(got[0], nullptr);
  // Equal pointers mean the same server object, not just an equal one.
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], got[0]);
  // Each of the three requests got null from the failing factory, and none of them stopped the
  // route from answering.
  EXPECT_EQ(failed.load(), 3);
}

TEST_F(ExternalServerTest, BuildingNeedsAWorkspaceAndARegistry) {
  // The workspace is checked first, so its message appears even though the registry given here is
  // valid.
  EXPECT_EQ(
      NewExternalServerFromWorkspace(nullptr, "http", nullptr, skills_, nullptr).error().Message(),
      "external MCP workspace is required");
  // Here the store is good and only the registry is missing, which reaches the later check.
  EXPECT_EQ(NewExternalServerFromWorkspace(resources_->Store(), "http", nullptr, nullptr, nullptr)
                .error()
                .Message(),
            "external MCP skill registry is required");
}

// Covers the path of the stdio command without its file descriptors: the builder opens the
// workspace, and the server it returns is used directly.
TEST(ExternalServerStdioTest, OpensTheWorkspaceItselfAndReleasesItOnClose) {
  testsupport::TempDir dir;
  // A null registry is accepted here, unlike in NewExternalServerFromWorkspace, because opening
  // the workspace supplies the skill services.
  auto built = NewExternalServerWithSkillRegistry(dir.Join("ws"), "stdio", nullptr, nullptr,
                                                  nullptr, {config::DatabaseConfig{}});
  PLUVO_ASSERT_OK(built);
  auto connection = built->server->Connect([](std::string_view) { return Error(); });
  std::optional<std::string> reply = connection->Handle(
      Context::Background(),
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_projects","arguments":{}}})");
  ASSERT_TRUE(reply.has_value());
  // A new workspace has no projects, and the answer must then be an empty array, not null or a
  // missing key.
  EXPECT_EQ(json::parse(*reply)["result"]["structuredContent"]["projects"], json::array());
  PLUVO_EXPECT_OK(built->external->Close());
  // The second Close must succeed too, so a caller may close again after the resources are already
  // released.
  PLUVO_EXPECT_OK(built->external->Close());
}

}  // namespace
}  // namespace pluvo::mcpservers::external
