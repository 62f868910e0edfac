// mcp generation through the real executable: a workspace prepared by serve (the fake studio
// plug-in imported, a project created), then the official MCP SDK client starting
// "pluvo-server mcp generation --project P" over its standard streams, without and with the
// agent's session and run in the environment.
#include <gmock/gmock.h>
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
#include "packages/sqldb/db.h"
#include "packages/sqldb/sqlite_driver.h"
#include "services/server/cmd/pluvo-server/testing/fake_studio.h"
#include "services/server/cmd/pluvo-server/testing/mcp_sdk_client.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/repository/agents/selection_repository.h"
#include "services/server/internal/service/selections/service.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::FakeStudioZip;
using pluvo::cmd::testing::RunSDKClient;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

// PrepareWorkspace comes first in each test: it creates the database that SubmittedCard opens and
// sets project_, which SubmittedCard and RunCommand both use.
class MCPGenerationCommandTest : public ServeTest {
 protected:
  // Serves the workspace once to import the plug-in and create the project.
  void PrepareWorkspace() {
    Child serve({"--workspace", Workspace()}, Env());
    const int port = BannerPort(serve);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Result queued =
        client.Post("/api/v1/settings/model-plugins/import",
                    {{"X-Model-Plugin-Trust", "local-code"}}, FakeStudioZip(), "application/json");
    ASSERT_TRUE(queued && queued->status == 200) << (queued ? queued->body : "") << serve.Stderr();
    // The import request is answered before the plug-in's models are necessarily listed, so the
    // list is polled for up to 30 seconds. Stopping serve earlier could leave the later commands
    // without the fake models.
    ASSERT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          httplib::Result models = client.Get("/api/v1/generation/models");
          // A request that got no answer counts as "not yet" and is tried again.
          return models && models->body.find("fake.studio.text-stream") != std::string::npos;
        },
        30s))
        << serve.Stderr();
    httplib::Result created =
        client.Post("/api/v1/projects", R"({"name":"Night Market"})", "application/json");
    ASSERT_TRUE(created && created->status == 200) << (created ? created->body : "");
    project_ = json::parse(created->body)["data"]["id"];
    // Serve must have exited before the tests go on, because SubmittedCard writes to the same
    // database directly.
    EXPECT_EQ(ExitCodeAfterSignal(serve, SIGINT, 20s), 0) << serve.Stderr();
  }

  // The SDK client's report of one stdio session of the command.
  json RunCommand(const json& calls, const std::vector<std::string>& agent_env = {}) {
    std::vector<std::string> target = {"--command", PLUVO_SERVER_BINARY};
    for (const std::string& a :
         std::vector<std::string>{"mcp", "generation", "--project", project_}) {
      target.insert(target.end(), {"--arg", a});
    }
    // Here the workspace reaches the command through the environment, as no --config is passed.
    for (const std::string& e : Env({"QUORVEL_WORKSPACE_DIR=" + Workspace()})) {
      target.insert(target.end(), {"--env", e});
    }
    // Without these variables the command runs outside an agent's run, which the first test uses
    // to get the missing-context error.
    for (const std::string& e : agent_env) target.insert(target.end(), {"--env", e});
    return RunSDKClient(target, calls);
  }

  // A generation_plan card of run r1 in session s1, submitted by the user, written into the
  // workspace database while nothing serves it.
  std::string SubmittedCard() {
    namespace sel = pluvo::service::selections;
    // Opens the SQLite file that serve created inside the workspace, so the card is stored through
    // the same repository and service classes as the program's own code.
    auto driver = pluvo::sqldb::NewSQLiteDriver(Workspace() + "/.quorvel-pluvo/db/app.db");
    // The function returns a string, so ASSERT is not available; each failure is recorded and an
    // empty id returned, which the caller asserts on.
    EXPECT_TRUE(driver.ok());
    if (!driver.ok()) return "";
    auto db = pluvo::sqldb::DB::Open(std::move(driver).value());
    auto selections = sel::NewService(
        std::make_shared<pluvo::repository::agents::AgentSelectionRepository>(db), pluvo::Error());
    // The field's id, "plan", is the key under which the decision below gives its values.
    sel::FormField settings;
    settings.id = "plan";
    settings.label = "Settings";
    settings.type = "generation_settings";
    settings.kind = "image";
    // The intent fixes what is being confirmed: one image with the prompt "a night market". The
    // later generate_media call has to repeat that prompt exactly.
    sel::GenerationPlanIntent intent{.version = 1, .operation = "create_single"};
    intent.items.push_back({.id = "i1", .kind = "image", .prompt = "a night market"});
    const pluvo::Context ctx = pluvo::Context::Background();
    // The session s1 and run r1 must equal the ids that the test passes to the command in its
    // environment, since the card belongs to that run.
    auto card = selections->Create(ctx, project_,
                                   {.session_id = "s1",
                                    .run_id = "r1",
                                    .kind = "generation_plan",
                                    .title = "Plan",
                                    .fields = {settings},
                                    .intent = intent,
                                    .timeout_seconds = 600});
    EXPECT_TRUE(card.ok()) << card.error().Message();
    if (!card.ok()) return "";
    // Answers the card as the user would, choosing the route fake.studio.image-sync with no
    // parameters, references or prompt supplements. A request that adds any setting no longer
    // matches this answer.
    auto decided = selections->Decide(
        ctx, project_, card->id,
        {.values =
             pluvo::json::Parse(R"({"plan":{"kind":"image","routeId":"fake.studio.image-sync",)"
                                R"("params":{},"referenceAssetIds":[],"promptSupplements":[]}})")
                 .value()});
    // Both the call and the resulting status are checked, because a card that is not "submitted"
    // would not confirm a generation.
    EXPECT_TRUE(decided.ok() && decided->status == "submitted")
        << (decided.ok() ? decided->status : decided.error().Message());
    return card->id;
  }

  std::string project_;
};

// The text of a result's first content block, where the tools put their error message.
std::string Text(const json& result) { return result["content"][0]["text"]; }

TEST_F(MCPGenerationCommandTest, TheCommandServesTheProjectsGenerationToolsOverStdio) {
  ASSERT_NO_FATAL_FAILURE(PrepareWorkspace());
  const json image = {{"name", "generate_media"},
                      {"arguments", {{"prompt", "a cat"}, {"kind", "image"}}}};

  // Run without the agent's variables: both tools are still listed, but an image is refused
  // because neither the session nor the run is known.
  const json bare = RunCommand(json::array({image}));
  ASSERT_FALSE(bare.contains("error")) << bare.dump();
  std::vector<std::string> names;
  for (const json& tool : bare["tools"]) names.push_back(tool["name"]);
  EXPECT_THAT(names, ::testing::ElementsAre("generate_media", "generate_media_batch"));
  EXPECT_EQ(bare["results"][0]["isError"], true);
  EXPECT_EQ(Text(bare["results"][0]),
            "GENERATION_CONFIRMATION_CONTEXT_MISSING: agent image/video generation is missing "
            "sessionId, runId");

  // The same image request with a card id that does not exist. It gets a different error from the
  // request without a card: "stale" instead of "required".
  json stale = image;
  stale["arguments"]["confirmationSelectionId"] = "nope";
  const json text = {
      {"name", "generate_media"},
      {"arguments",
       {{"prompt", "a short story"}, {"kind", "text"}, {"routeId", "fake.studio.text-stream"}}}};
  // A text request needs no card, so the foreign project id "q" is the only reason left to refuse
  // this copy.
  json elsewhere = text;
  elsewhere["arguments"]["projectId"] = "q";
  // Four calls in one session, answered in order: no card, unknown card, accepted text, foreign
  // project. The accepted call between refusals shows that an error does not spoil the session.
  const json agent =
      RunCommand(json::array({image, stale, text, elsewhere}),
                 {"QUORVEL_PLUVO_AGENT_SESSION_ID=s1", "QUORVEL_PLUVO_AGENT_RUN_ID=r1"});
  ASSERT_FALSE(agent.contains("error")) << agent.dump();
  const json& r = agent["results"];
  EXPECT_EQ(Text(r[0]),
            "GENERATION_CONFIRMATION_REQUIRED: generation requires an explicit submitted "
            "confirmationSelectionId");
  EXPECT_EQ(Text(r[1]),
            "GENERATION_CONFIRMATION_STALE: generation confirmation \"nope\" was not found; "
            "confirm again");
  // A text needs no card: the application's generation service takes it as a task.
  EXPECT_EQ(r[2].value("isError", false), false) << r[2].dump() << agent["log"];
  // The task id shows that the request was really taken up, beyond not being an error.
  EXPECT_FALSE(r[2]["structuredContent"].value("id", "").empty()) << r[2].dump();
  EXPECT_EQ(Text(r[3]), "projectId \"q\" is outside generation mcp scope \"" + project_ + "\"");
  // The log is searched as well, because a failure inside the command could be hidden behind a
  // well-formed answer.
  EXPECT_THAT(agent["log"].get<std::string>(), ::testing::Not(::testing::HasSubstr("panic")));
}

// A megabyte project id is quoted back as a short prefix; a retired request key is named.
TEST_F(MCPGenerationCommandTest, HugeIdsAnswerShortAndRetiredKeysAreNamed) {
  ASSERT_NO_FATAL_FAILURE(PrepareWorkspace());
  const json huge = {
      {"name", "generate_media"},
      {"arguments",
       {{"prompt", "a short story"}, {"kind", "text"}, {"projectId", std::string(1 << 20, 'q')}}}};
  // The retired key is present with a null value and is refused all the same, so its presence
  // counts and not what it holds.
  const json retired = {
      {"name", "generate_media"},
      {"arguments", {{"prompt", "a short story"}, {"kind", "text"}, {"textExecutor", nullptr}}}};
  const json report = RunCommand(json::array({huge, retired}));
  // The report is cut before printing, as it could hold the megabyte id.
  ASSERT_FALSE(report.contains("error")) << report.dump().substr(0, 2000);
  const json& r = report["results"];
  ASSERT_EQ(r.size(), 2u) << report["log"];
  EXPECT_EQ(r[0]["isError"], true);
  EXPECT_LT(r[0].dump().size(), 1024u);
  // 1 << 20 = 1048576 bytes were sent; the answer keeps the first 200 and gives the full size,
  // which leaves it well below the 1024 bytes checked above.
  EXPECT_EQ(Text(r[0]), "projectId \"" + std::string(200, 'q') +
                            "…(1048576 bytes)\" is outside generation mcp scope \"" + project_ +
                            "\"");
  EXPECT_EQ(r[1]["isError"], true);
  EXPECT_EQ(Text(r[1]),
            "textExecutor has been retired; create a normal generation or Agent request");
}

TEST_F(MCPGenerationCommandTest, AConfirmedImageIsSubmittedOnceAcrossSessionsOfTheCommand) {
  ASSERT_NO_FATAL_FAILURE(PrepareWorkspace());
  const std::string card = SubmittedCard();
  ASSERT_FALSE(card.empty());
  // Prompt, kind and route repeat the submitted card exactly; the card's id links the request to
  // it.
  const json confirmed = {{"name", "generate_media"},
                          {"arguments",
                           {{"prompt", "a night market"},
                            {"kind", "image"},
                            {"routeId", "fake.studio.image-sync"},
                            {"confirmationSelectionId", card}}}};
  // Differs from the confirmed request by the added model alone, which is enough for a mismatch.
  json with_model = confirmed;
  with_model["arguments"]["model"] = "other";
  const std::vector<std::string> agent = {"QUORVEL_PLUVO_AGENT_SESSION_ID=s1",
                                          "QUORVEL_PLUVO_AGENT_RUN_ID=r1"};
  // The mismatching request goes first, so the success of the second also shows that a refused
  // attempt does not use up the card.
  const json first = RunCommand(json::array({with_model, confirmed}), agent);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(Text(first["results"][0]),
            "GENERATION_CONFIRMATION_MISMATCH: generation request does not exactly match the "
            "confirmed prompt, target, references, and settings");
  const json& submitted = first["results"][1];
  ASSERT_EQ(submitted.value("isError", false), false) << submitted.dump() << first["log"];
  // The id is read with an empty default, so a result without one fails the check below instead of
  // throwing.
  const std::string task = submitted["structuredContent"].value("id", "");
  EXPECT_FALSE(task.empty());

  // A retry from a new process replays the stored answer instead of a second task.
  const json retry = RunCommand(json::array({confirmed}), agent);
  ASSERT_FALSE(retry.contains("error")) << retry.dump();
  // The whole structured answer is compared, the task id included, so a second task with its own
  // id would fail here. The first process has ended by then, so the answer must come from what the
  // workspace stored.
  EXPECT_EQ(retry["results"][0]["structuredContent"], submitted["structuredContent"]);
}

}  // namespace
