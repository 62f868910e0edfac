// The generation route's factory over loopback HTTP, driven by the official MCP SDK client:
// the desktop server with its confirmation contract over real cards, and the web target's
// narrowed tool list for a request bound to an account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/subprocess.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/mcpservers/generationtools/factory.h"
#include "services/server/internal/mcpservers/protocol/runtime_source_fixture.h"
#include "services/server/internal/repository/agents/repositories.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::mcpservers::generationtools {
namespace {

namespace dg = domain::generationrecords;
namespace sel = service::selections;
using njson = nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The route group and the client's --bearer argument must carry the same value, or the calls would
// not get through.
constexpr char kToken[] = "bridge-token-for-tests-0123456789";

// Numbers its answers by the messages received, so an unwanted second execution shows up both as
// "task-2" and in calls(). Batches fail, as no test here expects one to reach the service.
class CountingGeneration : public GenerationService {
 public:
  Result<dg::GenerationBatchResponse> CreateGenerationBatch(
      const Context&, dg::GenerationBatchRequest) const override {
    return Error("unused");
  }
  Result<dg::GenerationMessageResponse> CreateGenerationMessage(
      const Context&, dg::GenerationMessageRequest message) const override {
    std::lock_guard lock(mu_);
    messages_.push_back(message);
    return dg::GenerationMessageResponse{.id = "task-" + std::to_string(messages_.size()),
                                         .role = "assistant",
                                         .status = "submitted",
                                         .message = "queued"};
  }
  size_t calls() const {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

 private:
  // The interface's methods are const, so recording needs mutable members. The lock is needed
  // because requests are served while the test body is running.
  mutable std::mutex mu_;
  mutable std::vector<dg::GenerationMessageRequest> messages_;
};

// A run without a document target, so any document passes.
class OpenScopes : public DocumentToolScopeSource {
 public:
  Result<protocol::AgentDocumentToolScope> DocumentToolScope(const Context&, std::string_view,
                                                             std::string_view,
                                                             std::string_view) const override {
    return protocol::AgentDocumentToolScope{};
  }
};

// The client's report of listing the tools and making the calls.
njson RunClient(const std::string& url, const njson& calls) {
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/out.json", calls_file = dir.path() + "/calls.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child that reads it is started.
  std::ofstream(calls_file) << calls.dump();
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(
      Context::Background(),
      {.path = std::string(PLUVO_MCP_GENERATION_TESTDATA) + "/generation_client.cjs",
       .args = {"--npm", PLUVO_NPM_DIR, "--out", out, "--calls", calls_file, "--url", url,
                "--bearer", kToken},
       .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
  // A failed start is reported in the same form as a client error, so the tests have a single key
  // to check.
  if (!child.ok()) return njson{{"error", child.error().Message()}};
  (*child)->AwaitExit(std::chrono::seconds(60));
  (*child)->Close();
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions switched off, a missing, empty or truncated file parses to a discarded value,
  // which then becomes an "error" report with the raw text. A client that crashed or ran out of
  // time therefore fails the test with a readable message.
  njson report = njson::parse(text.str(), nullptr, false);
  return report.is_discarded() ? njson{{"error", "no report: " + text.str()}} : report;
}

// Indexing a const json object by a missing key is undefined in nlohmann::json, so callers assert
// that the report has no "error" before they come here.
std::vector<std::string> ToolNames(const njson& report) {
  std::vector<std::string> names;
  for (const njson& tool : report["tools"]) names.push_back(tool["name"]);
  return names;
}

std::string Text(const njson& result) { return result["content"][0]["text"]; }

// Puts a database-backed selections service and a counting generation service behind the real
// route group, so confirmation cards go through storage while no media is produced. Tests talk to
// it over HTTP and then read the count from service_.
class GenerationMCPHTTPTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp only leaves that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    selections_ = sel::NewService(
        std::make_shared<repository::agents::AgentSelectionRepository>(db_), Error());
    service_ = std::make_shared<CountingGeneration>();
    GenerationRouteDeps deps{
        .generation = service_,
        .web =
            [this](std::string_view) {
              // The account is ignored and the same counting service is handed out, which lets the
              // web test show that nothing reached it. The lambda reads service_ through this, so
              // the fixture has to outlive the requests.
              return WebGenerationDeps{
                  .scopes = std::make_shared<OpenScopes>(),
                  .service = service_,
                  .list_document_resources = [](const Context&, std::string_view project) {
                    // An empty listing for the project, so that no documentId can be found in it.
                    service::documentrecords::WorkspaceDocumentResourcesResponse none;
                    none.project_id = std::string(project);
                    return Result<service::documentrecords::WorkspaceDocumentResourcesResponse>(
                        none);
                  }};
            },
        .selections = selections_,
        .runtime = std::make_shared<protocol::testing::FixedRuntimeSource>("", kToken, "/ws")};
    group_ = std::make_shared<http::mcproutes::MCP>(http::mcproutes::MCP::New(
        kToken, nullptr, nullptr, GenerationServerFactory(std::move(deps))));
  }

  // Serves the route; requests of the web target carry the account.
  std::unique_ptr<httpserver::testing::TestServer> Serve(std::string account) {
    // The handler captures this copy, and so keeps the group alive without reaching into the
    // fixture.
    auto group = group_;
    return std::make_unique<httpserver::testing::TestServer>(
        [group, account](httpserver::Request& req, httpserver::ResponseWriter& w) {
          // Must happen before the group handles the request, because the server factory reads the
          // account from this context to choose between the desktop and the web branch. An empty
          // account leaves the context alone and gives the desktop server.
          if (!account.empty()) req.SetContext(domain::WithAccount(req.Context(), account));
          group->HandleInternalGenerationMCP(req, w);
        });
  }

  // Creates a plan card for one image and submits its settings, returning the id that a call
  // passes as confirmationSelectionId. Project, session and run are the same as in the URLs the
  // tests request.
  std::string SubmittedCard() {
    sel::FormField settings;
    settings.id = "plan";
    settings.label = "Settings";
    settings.type = "generation_settings";
    settings.kind = "image";
    sel::GenerationPlanIntent intent{.version = 1, .operation = "create_single"};
    // Kind and prompt here, together with the routeId submitted below, are what the matching tool
    // call has to repeat.
    intent.items.push_back({.id = "i1", .kind = "image", .prompt = "a cat"});
    auto card = selections_->Create(ctx_, "p1",
                                    {.session_id = "s1",
                                     .run_id = "r1",
                                     .kind = "generation_plan",
                                     .title = "Plan",
                                     .fields = {settings},
                                     .intent = intent});
    EXPECT_TRUE(card.ok());
    // EXPECT_TRUE does not leave the function, so this return keeps a failed result from being
    // dereferenced below.
    if (!card.ok()) return "";
    auto decided = selections_->Decide(
        ctx_, "p1", card->id,
        {.values = json::Parse(R"({"plan":{"kind":"image","routeId":"fake.route","params":{},)"
                               R"("referenceAssetIds":[],"promptSupplements":[]}})")
                       .value()});
    EXPECT_TRUE(decided.ok());
    return card->id;
  }

  std::shared_ptr<sel::Service> selections_;
  std::shared_ptr<CountingGeneration> service_;
  std::shared_ptr<http::mcproutes::MCP> group_;
};

// Makes five calls around one card and expects a single execution: no confirmation, an added
// model, the matching request, its exact repeat, and a foreign project.
TEST_P(GenerationMCPHTTPTest, TheSDKClientSubmitsAConfirmedImageOnceOverHTTP) {
  const std::string card = SubmittedCard();
  auto server = Serve("");
  const njson matching = {{"kind", "image"},
                          {"prompt", "a cat"},
                          {"routeId", "fake.route"},
                          {"confirmationSelectionId", card}};
  // The submitted plan names no model, so adding one makes the request differ from what was
  // confirmed.
  njson with_model = matching;
  with_model["model"] = "gpt-image";
  njson elsewhere = matching;
  elsewhere["projectId"] = "q";
  // The order matters. The first two calls must be refused without using up the card, or the third
  // could not succeed, and the fourth repeats the third to reach the replay.
  const njson calls = njson::array({
      {{"name", "generate_media"}, {"arguments", {{"prompt", "a cat"}, {"kind", "image"}}}},
      {{"name", "generate_media"}, {"arguments", with_model}},
      {{"name", "generate_media"}, {"arguments", matching}},
      {{"name", "generate_media"}, {"arguments", matching}},
      {{"name", "generate_media"}, {"arguments", elsewhere}},
  });
  const njson report = RunClient(
      server->url("/api/v1/internal/agent/generation-mcp?projectId=p1&sessionId=s1&runId=r1"),
      calls);
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["server"]["name"], "quorvel_pluvo");
  EXPECT_THAT(ToolNames(report), ::testing::ElementsAre("generate_media", "generate_media_batch"));
  // The desktop tool is listed without an output schema, while the web test expects one.
  EXPECT_FALSE(report["tools"][0].contains("outputSchema"));
  const njson& r = report["results"];
  EXPECT_EQ(r[0]["isError"], true);
  EXPECT_EQ(Text(r[0]),
            "GENERATION_CONFIRMATION_REQUIRED: generation requires an explicit submitted "
            "confirmationSelectionId");
  EXPECT_THAT(Text(r[1]), ::testing::StartsWith("GENERATION_CONFIRMATION_MISMATCH: "));
  // A successful result may leave isError out, so absence counts as false.
  EXPECT_EQ(r[2].value("isError", false), false) << r[2].dump();
  EXPECT_EQ(r[2]["structuredContent"]["id"], "task-1");
  // Had the repeat been executed, the counting service would have answered "task-2" here.
  EXPECT_EQ(r[3]["structuredContent"], r[2]["structuredContent"]);
  // The project check runs before the card is considered, so the text is the scope error although
  // the card is already used.
  EXPECT_EQ(Text(r[4]), "projectId \"q\" is outside generation mcp scope \"p1\"");
  EXPECT_EQ(service_->calls(), 1u);
}

// The web server offers no batch tool, refuses the audio request before the service sees it, and
// finds no document to select an asset from.
TEST_P(GenerationMCPHTTPTest, AWebAgentGetsSingleCurrentProjectMediaAndResourceSelection) {
  auto server = Serve("acct-1");
  const njson calls = njson::array({
      {{"name", "generate_media"}, {"arguments", {{"prompt", "rain"}, {"kind", "audio"}}}},
      {{"name", "select_resource_asset"},
       {"arguments", {{"documentId", "doc-1"}, {"sectionId", "block-9"}, {"assetId", "a1"}}}},
  });
  const njson report = RunClient(
      server->url("/api/v1/internal/agent/generation-mcp?projectId=p1&sessionId=s1&runId=r1"),
      calls);
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_THAT(ToolNames(report),
              ::testing::UnorderedElementsAre("generate_media", "select_resource_asset"));
  for (const njson& tool : report["tools"]) {
    if (tool["name"] != "generate_media") continue;
    EXPECT_THAT(tool["description"].get<std::string>(),
                ::testing::EndsWith(std::string(kWebGenerateMediaNote)));
    EXPECT_TRUE(tool.contains("outputSchema"));
  }
  const njson& r = report["results"];
  // The wrapper's refusal carries no classification: the agent sees the step's failure text.
  EXPECT_EQ(Text(r[0]), "create generation message failed: internal error");
  EXPECT_EQ(Text(r[1]), "document resource not found");
  // Both calls were turned down before the counting service, which the web dependencies share,
  // could record a message.
  EXPECT_EQ(service_->calls(), 0u);
}

// Runs each test of the suite once for every entry of kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, GenerationMCPHTTPTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::mcpservers::generationtools
