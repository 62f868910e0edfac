// The document route's factory over loopback HTTP, driven by the official MCP SDK client: a
// run whose scope the agent application answers writes through the tools; without the agent
// application every document tool answers that it is unavailable.
#include "services/server/internal/mcpservers/document/factory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/subprocess.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/mcpservers/protocol/runtime_source_fixture.h"
#include "services/server/internal/mcpservers/workspace/resources.h"

namespace pluvo::mcpservers::document {
namespace {

using njson = nlohmann::json;

constexpr char kBridgeToken[] = "bridge-token-for-document-tests-0123";

// Runs the client as a child process and returns its JSON report. The calls go in and the report
// comes out through files in a temporary directory. A failed start or an unreadable report comes
// back as an object with an "error" key, so the tests check for that key before they read any
// results.
njson RunHTTPClient(const std::string& url, const njson& calls) {
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/out.json", calls_file = dir.path() + "/calls.json";
  std::ofstream(calls_file) << calls.dump();
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(
      Context::Background(),
      {.path = std::string(PLUVO_MCP_GENERATION_TESTDATA) + "/generation_client.cjs",
       .args = {"--npm", PLUVO_NPM_DIR, "--out", out, "--calls", calls_file, "--url", url,
                "--bearer", kBridgeToken},
       .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
  if (!child.ok()) return njson{{"error", child.error().Message()}};
  (*child)->AwaitExit(std::chrono::seconds(60));
  (*child)->Close();
  // Whether a report was written decides the outcome, not the exit status. A missing file reads as
  // empty text, which does not parse and so ends in the error branch.
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The false argument turns parse exceptions off: bad text gives a discarded value, which becomes
  // an error that quotes the text.
  njson report = njson::parse(text.str(), nullptr, false);
  return report.is_discarded() ? njson{{"error", "no report: " + text.str()}} : report;
}

// Gives each test its own workspace with one project, and serves the route in this process while
// the client runs in a child.
class DocumentRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = workspace::Open(dir_.Join("workspace"), true, {config::DatabaseConfig{}});
    PLUVO_ASSERT_OK(opened);
    resources_ = *opened;
    // ctx_ has no account set on it, so the project is created outside any account; the account
    // test depends on that.
    auto project =
        resources_->Store()->Projects()->Lifecycle().CreateProject(ctx_, "", {.name = "夜市"});
    PLUVO_ASSERT_OK(project);
    project_ = project->id;
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when resources_ may still be null.
    if (resources_) {
      PLUVO_EXPECT_OK(resources_->Close());
    }
  }

  // Serves the route for the length of one client run. An empty scopes function plays the part of
  // a missing agent application, and an empty account leaves the request context as it is.
  njson Run(DocumentToolScopeFunc scopes, const njson& calls, std::string account = "") {
    DocumentRouteDeps deps{.workspace = resources_->Store(),
                           .skills = resources_->SkillServices().skills,
                           .document_scope = std::move(scopes),
                           .runtime = std::make_shared<protocol::testing::FixedRuntimeSource>(
                               "", kBridgeToken, resources_->Store()->Dir())};
    auto group = std::make_shared<http::mcproutes::MCP>(http::mcproutes::MCP::New(
        kBridgeToken, nullptr, DocumentServerFactory(std::move(deps)), nullptr));
    httpserver::testing::TestServer server(
        [group, account](httpserver::Request& req, httpserver::ResponseWriter& w) {
          // This has to come before the group handles the request, because the factory reads the
          // account from the request's context.
          if (!account.empty()) req.SetContext(domain::WithAccount(req.Context(), account));
          group->HandleInternalDocumentMCP(req, w);
        });
    return RunHTTPClient(server.url("/api/v1/internal/agent/document-mcp?projectId=" + project_ +
                                    "&sessionId=s1&runId=r1"),
                         calls);
  }

  Context ctx_;
  testsupport::TempDir dir_;
  std::shared_ptr<workspace::Resources> resources_;
  std::string project_;
};

TEST_F(DocumentRouteTest, TheRunsScopeComesFromTheAgentApplication) {
  std::vector<std::string> asked;
  DocumentToolScopeFunc scopes = [&asked](const Context&, std::string_view project,
                                          std::string_view session, std::string_view run) {
    // Writes through a reference to asked, which outlives the server that Run creates and
    // destroys.
    asked.push_back(std::string(project) + "/" + std::string(session) + "/" + std::string(run));
    return Result<protocol::AgentDocumentToolScope>(protocol::AgentDocumentToolScope{});
  };
  const njson create = {{"name", "create_document"},
                        {"arguments",
                         {{"documentId", "ep-01"},
                          {"title", "第一集"},
                          {"category", "screenplay"},
                          {"content", "# 第一集\n\n开场。\n"}}}};
  const njson report = Run(
      scopes, njson::array({create, {{"name", "list_documents"}, {"arguments", njson::object()}}}));
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["tools"].size(), 14u);
  EXPECT_FALSE(report["results"][0].value("isError", false)) << report["results"][0].dump();
  EXPECT_EQ(report["results"][0]["structuredContent"]["status"], "created");
  EXPECT_EQ(report["results"][1]["structuredContent"]["documents"][0]["id"], "ep-01");
  ASSERT_FALSE(asked.empty());
  // Pins the argument order of the scope callback: the project comes from projectId in the query,
  // then s1 from sessionId and r1 from runId.
  EXPECT_EQ(asked[0], project_ + "/s1/r1");

  // nullptr makes an empty function. The report has no "error" key even so, since the refusal
  // arrives as a tool result with isError set.
  const njson unavailable =
      Run(nullptr, njson::array({{{"name", "list_documents"}, {"arguments", njson::object()}}}));
  ASSERT_FALSE(unavailable.contains("error")) << unavailable.dump();
  EXPECT_EQ(unavailable["results"][0]["isError"], true);
  EXPECT_EQ(unavailable["results"][0]["content"][0]["text"], "Agent application unavailable");
}

// The project exists but was not created for acct-1, so the write must be refused although the
// scope callback grants a scope.
TEST_F(DocumentRouteTest, AnAccountSeesOnlyItsOwnProjectsDocuments) {
  DocumentToolScopeFunc open = [](const Context&, std::string_view, std::string_view,
                                  std::string_view) {
    return Result<protocol::AgentDocumentToolScope>(protocol::AgentDocumentToolScope{});
  };
  const njson create = {{"name", "create_document"},
                        {"arguments",
                         {{"documentId", "ep-01"},
                          {"title", "第一集"},
                          {"category", "screenplay"},
                          {"content", "正文"}}}};
  const njson report = Run(open, njson::array({create}), "acct-1");
  ASSERT_FALSE(report.contains("error")) << report.dump();
  for (const njson& tool : report["tools"]) EXPECT_NE(tool["name"], "load_skill");
  // One fewer than the 14 tools of a request without an account, the difference being load_skill.
  EXPECT_EQ(report["tools"].size(), 13u);
  EXPECT_EQ(report["results"][0]["isError"], true) << report["results"][0].dump();
  // Reads the store directly, without the account, to confirm that the refused call left no
  // document behind.
  auto listed = resources_->Store()->Documents()->ListWorkspaceDocuments(ctx_, project_);
  PLUVO_ASSERT_OK(listed);
  EXPECT_TRUE(listed->documents.empty());
}

}  // namespace
}  // namespace pluvo::mcpservers::document
