// The document tool approval and selection card routes end to end over the real services on
// a workspace database (SQLite, and the PostgreSQL test server when one is configured),
// reached over loopback HTTP, with the web target's gate in front where a test asks for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/documents/agent_selections.h"
#include "services/server/internal/http/documents/document_tool_approvals.h"
#include "services/server/internal/http/documents/routes.h"
#include "services/server/internal/http/documents/workspace_http_test_support.h"
#include "services/server/internal/http/middleware/web_capabilities.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/documents/approval_effect.h"
#include "services/server/internal/service/selections/card_test_support.h"

namespace pluvo::http::documents {
namespace {

using RouteJson = nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using service::selections::testing::PendingCard;
using ::testing::StartsWith;

constexpr char kApprovalRoutes[] = "/api/v1/projects/p1/agent/document-tool-approvals";
constexpr char kSelectionRoutes[] = "/api/v1/projects/p1/agent/selections";
constexpr char kGlobalSelectionRoutes[] = "/api/v1/agent/selections";

// Both handler groups use this to turn the database's record-not-found error into a 404; other
// errors take the 400 or 500 paths.
bool IsMissingApprovalOrCard(const Error& err) { return Is(err, sqldb::ErrRecordNotFound()); }

// Runs the real approval and selection services over the engine's database and serves them through
// the routes under test. SetUp serves the bag directly; a test that needs the web gate calls
// ServeWebTarget, which swaps the server and client but keeps the services and the database, so
// rows seeded earlier stay visible.
class ApprovalSelectionRoutesTest : public testing::WorkspaceHTTPTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would go on without a prepared database.
    if (IsSkipped() || HasFatalFailure()) return;
    approvals_ = service::approvals::NewService(
        std::make_shared<repository::documents::DocumentToolApprovalRepository>(db_), Error());
    std::shared_ptr<service::documents::Service> docs = service_;
    approvals_->SetExecutor(
        [this, docs](const Context& ctx, const service::documents::DocumentToolApprovalRecord& r) {
          // Counts executor calls, not documents removed, so a test can tell a replayed answer
          // from a second execution.
          ++deletions_;
          return service::documents::ApplyApprovalEffect(*docs, ctx, r);
        });
    selections_ = service::selections::NewService(
        std::make_shared<repository::agents::AgentSelectionRepository>(db_), Error());
    // Comes last because Bag() copies the service pointers, which must be set by then.
    Serve(Bag());
  }

  routes::Handlers Bag() {
    routes::Handlers handlers;
    handlers.require_project_writable = [docs = service_](std::string_view id) {
      return docs->RequireProjectWritable(Context(), id);
    };
    handlers.feature_routes.push_back(
        Routes(NewDocumentToolApprovals(approvals_, IsMissingApprovalOrCard)));
    // Copied to a local so that the factory shares ownership of the service and does not depend on
    // the fixture's this pointer.
    std::shared_ptr<service::selections::Service> selections = selections_;
    handlers.feature_routes.push_back(
        Routes(NewAgentSelections(selections_, IsMissingApprovalOrCard)
                   .WithAccountStore([selections](std::string_view account) {
                     return selections->ForAccount(account);
                   })));
    return handlers;
  }

  // Serves the bag behind the web target's gate instead.
  void ServeWebTarget() {
    // The client is dropped before the server it talks to, and both before their replacements are
    // built.
    client_.reset();
    server_.reset();
    httpserver::Router router;
    // Stands in for a login: the account named in the test header goes into the request context.
    // It is installed ahead of the gate so that the gate and the handlers see the account. Without
    // the header the request passes on with no account.
    router.Use(
        [](httpserver::Request& req, httpserver::ResponseWriter&, const httpserver::Next& next) {
          const std::string account = req.Header().Get(testing::kTestAccountHeader);
          if (!account.empty()) req.SetContext(domain::WithAccount(req.Context(), account));
          next();
        });
    router.Use(middleware::WebCapabilities(true));
    routes::Register(router, Bag());
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // Returns an id and so cannot use the fatal ASSERT macros, which need a void function. A failure
  // is recorded and yields an empty id, and the calling test keeps running.
  std::string NewApproval(const std::string& tool, const std::string& document,
                          int64_t expected_version) {
    auto created = approvals_->CreateDocumentToolApproval(
        ctx_, "p1", {.expected_version = expected_version, .name = tool, .document_id = document});
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? created->id : "";
  }
  // A failed assertion here ends only this helper; the calling test goes on.
  void AddDocument(const std::string& id) {
    PLUVO_ASSERT_OK(Create("p1", {.id = id, .title = "T", .category = "reference"}));
  }
  RouteJson Decide(const std::string& id, const std::string& body) {
    return Call("POST", std::string(kApprovalRoutes) + "/" + id + "/decision", body);
  }
  void Seed(const repository::agents::AgentSelectionModel& row) {
    PLUVO_ASSERT_OK(service::selections::testing::SeedSelection(ctx_, *db_, row));
  }

  std::shared_ptr<service::approvals::Service> approvals_;
  std::shared_ptr<service::selections::Service> selections_;
  // Atomic because requests are handled on the server's side while the test thread reads the
  // count.
  std::atomic<int> deletions_{0};
};

TEST_P(ApprovalSelectionRoutesTest, ApprovalReadsAndRefusals) {
  RouteJson empty = Call("GET", kApprovalRoutes);
  ASSERT_EQ(empty["status"], 200) << empty.dump();
  // An empty list must be a JSON array, not null.
  EXPECT_EQ(empty["data"], RouteJson::array());
  ExpectError(Call("GET", std::string(kApprovalRoutes) + "/nope"), 404, "确认请求不存在");
  ExpectError(Decide("nope", R"({"decision":"approved"})"), 404, "确认请求不存在");

  const std::string id = NewApproval("rename_document", "d1", 0);
  RouteJson listed = Call("GET", kApprovalRoutes);
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["id"], id);
  EXPECT_EQ(listed["data"][0]["request"]["name"], "rename_document");
  EXPECT_THAT(listed["data"][0]["request"]["id"].get<std::string>(), StartsWith("doc-tool-"));
  EXPECT_EQ(Call("GET", std::string(kApprovalRoutes) + "/" + id)["data"]["status"], "pending");

  // Decision words are case-sensitive. This refusal and the next leave the approval pending, which
  // is why the rejection further down still succeeds.
  ExpectError(Decide(id, R"({"decision":"Approved"})"), 400,
              R"(unsupported approval decision "Approved")");
  // Body decoding is strict: the unknown key "by" fails the whole request although the decision
  // itself is valid.
  RouteJson unknown = Decide(id, R"({"decision":"approved","by":"me"})");
  EXPECT_EQ(unknown["status"], 400);
  EXPECT_THAT(unknown["message"].get<std::string>(), StartsWith("invalid json body: "));
  // No approval "x" exists, so a 403 in place of a 404 shows that the read-only check runs before
  // the lookup.
  ExpectError(Call("POST", "/api/v1/projects/legacy/agent/document-tool-approvals/x/decision",
                   R"({"decision":"approved"})"),
              403, "旧项目为只读，仅支持查看、预览和导出");

  // The projectId in the body is accepted but has no effect: the record stays under p1, the
  // project in the path. The payload is stored as decisionPayload.
  RouteJson rejected =
      Decide(id, R"({"projectId":"other","decision":"rejected","payload":{"config":{}}})");
  ASSERT_EQ(rejected["status"], 200) << rejected.dump();
  EXPECT_EQ(rejected["data"]["status"], "rejected");
  EXPECT_EQ(rejected["data"]["projectId"], "p1");
  EXPECT_EQ(rejected["data"]["decisionPayload"], RouteJson::parse(R"({"config":{}})"));
}

TEST_P(ApprovalSelectionRoutesTest, ApprovedDeletionsRunOnceAndReportTheirOutcome) {
  AddDocument("d1");
  AddDocument("d2");
  // The third argument is the document version the deletion expects; 1 matches a document just
  // created.
  const std::string once = NewApproval("delete_document", "d1", 1);
  RouteJson first = Decide(once, R"({"decision":"approved"})");
  ASSERT_EQ(first["status"], 200) << first.dump();
  EXPECT_EQ(first["data"]["status"], "approved");
  EXPECT_EQ(first["data"]["decisionPayload"], RouteJson::parse(R"({"deletedIds":["d1"]})"));
  // Repeating the decision returns the stored record, payload included, and the counter stays at 1
  // because the executor is not called again.
  RouteJson again = Decide(once, R"({"decision":"approved"})");
  ASSERT_EQ(again["status"], 200) << again.dump();
  EXPECT_EQ(again["data"], first["data"]);
  EXPECT_EQ(deletions_, 1);

  // A new approval for d1, which the first one already deleted. The missing document counts as
  // success and is flagged in the payload.
  const std::string vanished = NewApproval("delete_document", "d1", 1);
  RouteJson gone = Decide(vanished, R"({"decision":"approved"})");
  ASSERT_EQ(gone["status"], 200) << gone.dump();
  EXPECT_EQ(gone["data"]["status"], "approved");
  EXPECT_EQ(gone["data"]["decisionPayload"]["alreadyDeleted"], true);

  // d2 is as new as d1 was, so its version is 1 and the expected 4 does not match. The execution
  // fails, the approval is stored as failed and the document survives.
  const std::string stale = NewApproval("delete_document", "d2", 4);
  RouteJson failed = Decide(stale, R"({"decision":"approved"})");
  EXPECT_EQ(failed["status"], 400) << failed.dump();
  EXPECT_THAT(failed["message"].get<std::string>(), StartsWith("执行审批失败："));
  EXPECT_EQ(Call("GET", std::string(kApprovalRoutes) + "/" + stale)["data"]["status"], "failed");
  auto kept = service_->GetWorkspaceDocument(ctx_, "p1", "d2");
  PLUVO_ASSERT_OK(kept);
  EXPECT_TRUE(kept->has_value());
  // A failed approval is final: deciding it again gets a refusal instead of another attempt.
  ExpectError(Decide(stale, R"({"decision":"approved"})"), 400,
              "审批执行失败或结果尚未确认，请在 Pluvo 检查文档；不会重复执行");
}

TEST_P(ApprovalSelectionRoutesTest, AStoreFailureIsOpaque) {
  const std::string id = NewApproval("rename_document", "d1", 0);
  // Without its table every lookup fails with an error other than record-not-found, so the routes
  // must answer 500 without leaking database text.
  Exec("DROP TABLE document_tool_approvals");
  // Spelling out the tuple type on the first entry lets the remaining braced entries convert to
  // it.
  for (const auto& [method, path, body] :
       {std::tuple<std::string, std::string, std::string>{"GET", kApprovalRoutes, ""},
        {"GET", std::string(kApprovalRoutes) + "/" + id, ""},
        {"POST", std::string(kApprovalRoutes) + "/" + id + "/decision",
         R"({"decision":"approved"})"}}) {
    SCOPED_TRACE(method + " " + path);
    ExpectError(Call(method, path, body), 500, "internal error");
  }
}

TEST_P(ApprovalSelectionRoutesTest, SelectionCardsOfAProjectAndOfTheGlobalScope) {
  // The same checks run on both paths, since the project and global handlers share their
  // implementation.
  for (const char* path : {kSelectionRoutes, kGlobalSelectionRoutes}) {
    RouteJson empty = Call("GET", path);
    ASSERT_EQ(empty["status"], 200) << empty.dump();
    EXPECT_EQ(empty["data"], RouteJson::array());
    ExpectError(Call("GET", std::string(path) + "/nope"), 404, "选择请求不存在");
    // An empty object decodes without error, so the request reaches the store, and the missing
    // card decides the answer before the empty choice does.
    ExpectError(Call("POST", std::string(path) + "/nope/decision", "{}"), 404, "选择请求不存在");
  }
  // A hundred years in seconds, so the cards cannot expire during the test. The value,
  // 3,153,600,000, exceeds the 32-bit maximum of 2,147,483,647, hence the LL on the first factor.
  const int64_t lifetime = 100LL * 365 * 24 * 3600;
  Seed(PendingCard("p1", "open", "", 0, lifetime));
  Seed(PendingCard("", "global", "", 1, lifetime));
  // Already decided, so it must stay out of the list, which therefore holds one card although p1
  // has two.
  auto done = PendingCard("p1", "done", "", 2, lifetime);
  done.status = "selected";
  done.decision_json = R"({"optionId":"b"})";
  Seed(done);

  RouteJson project = Call("GET", kSelectionRoutes);
  ASSERT_EQ(project["data"].size(), 1u) << project.dump();
  EXPECT_EQ(project["data"][0]["id"], "open");
  EXPECT_EQ(project["data"][0]["options"][1], RouteJson::parse(R"({"id":"b","label":"B"})"));
  RouteJson global = Call("GET", kGlobalSelectionRoutes);
  ASSERT_EQ(global["data"].size(), 1u) << global.dump();
  EXPECT_EQ(global["data"][0]["id"], "global");
  // A global card is stored with an empty project id, and the JSON leaves the key out instead of
  // sending an empty string.
  EXPECT_FALSE(global["data"][0].contains("projectId"));
  EXPECT_EQ(Call("GET", std::string(kGlobalSelectionRoutes) + "/open")["status"], 404)
      << "a project's card is not in the global scope";

  // Choosing "a" on a card already settled with "b" answers 200 and returns "b": the first
  // decision stands.
  RouteJson unchanged =
      Call("POST", std::string(kSelectionRoutes) + "/done/decision", R"({"optionId":"a"})");
  ASSERT_EQ(unchanged["status"], 200) << unchanged.dump();
  EXPECT_EQ(unchanged["data"]["decision"], RouteJson::parse(R"({"optionId":"b"})"));
  // This refusal comes from the service, and its wording reaches the client unchanged with a 400.
  ExpectError(
      Call("POST", std::string(kSelectionRoutes) + "/open/decision", R"({"customText":"mine"})"),
      400, "selection does not allow custom input");
  // Fails in decoding, before the service is asked, unlike the refusal above.
  RouteJson unknown =
      Call("POST", std::string(kSelectionRoutes) + "/open/decision", R"({"choice":"a"})");
  EXPECT_EQ(unknown["status"], 400);
  EXPECT_THAT(unknown["message"].get<std::string>(), StartsWith("invalid json body: "));
  // Neither refused request used up the card, so the valid choice below can still be made.
  EXPECT_EQ(Call("GET", std::string(kSelectionRoutes) + "/open")["data"]["status"], "pending");
  RouteJson chosen =
      Call("POST", std::string(kSelectionRoutes) + "/open/decision", R"({"optionId":"a"})");
  ASSERT_EQ(chosen["status"], 200) << chosen.dump();
  EXPECT_EQ(chosen["data"]["status"], "selected");
  EXPECT_EQ(chosen["data"]["decision"], RouteJson::parse(R"({"optionId":"a"})"));
}

TEST_P(ApprovalSelectionRoutesTest, TheWebTargetKeepsApprovalsClosedAndCardsPerAccount) {
  // Both sessions belong to p1 and differ in account, so project scoping alone cannot separate
  // their cards. Each card below names its session, which ties it to acme or to other.
  PLUVO_ASSERT_OK(service::selections::testing::SeedAgentSession(ctx_, *db_, "mine", "p1", "acme"));
  PLUVO_ASSERT_OK(
      service::selections::testing::SeedAgentSession(ctx_, *db_, "theirs", "p1", "other"));
  const int64_t lifetime = 100LL * 365 * 24 * 3600;
  Seed(PendingCard("p1", "m1", "mine", 0, lifetime));
  auto theirs = PendingCard("p1", "t1", "theirs", 1, lifetime);
  // Lists hold pending cards only, so this status alone would keep t1 out of acme's list. The
  // requests by id below are what show the separation between accounts.
  theirs.status = "selected";
  Seed(theirs);
  const std::string approval = NewApproval("rename_document", "d1", 0);
  // Called after seeding; the new server works on the same services and so finds these rows.
  ServeWebTarget();

  // The approval exists, yet each route answers with the gate's own message and not the handler's
  // not-found text, so the request was stopped before the handler.
  for (const auto& [method, path] :
       {std::pair<std::string, std::string>{"GET", kApprovalRoutes},
        {"GET", std::string(kApprovalRoutes) + "/" + approval},
        {"POST", std::string(kApprovalRoutes) + "/" + approval + "/decision"}}) {
    SCOPED_TRACE(method + " " + path);
    ExpectError(Call(method, path, R"({"decision":"approved"})", "acme"), 404,
                "该功能将在完成账号隔离后开放");
  }
  ExpectError(Call("GET", kGlobalSelectionRoutes, "", "acme"), 404, "Web 版不提供全局 Agent");

  RouteJson mine = Call("GET", kSelectionRoutes, "", "acme");
  ASSERT_EQ(mine["status"], 200) << mine.dump();
  ASSERT_EQ(mine["data"].size(), 1u);
  EXPECT_EQ(mine["data"][0]["id"], "m1");
  ExpectError(Call("GET", std::string(kSelectionRoutes) + "/t1", "", "acme"), 404,
              "选择请求不存在");
  // A settled card answered 200 to a new decision in the previous test, so the 404 here comes from
  // the account and not from the card's status.
  ExpectError(Call("POST", std::string(kSelectionRoutes) + "/t1/decision", "{}", "acme"), 404,
              "选择请求不存在");
  // The counter-check: t1 is readable by its own account, so the 404s above were not caused by a
  // missing row.
  EXPECT_EQ(Call("GET", std::string(kSelectionRoutes) + "/t1", "", "other")["status"], 200);
}

// Runs every TEST_P above once for each entry in kEngines, with EngineName supplying the suffix of
// the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ApprovalSelectionRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::documents
