// The workflow endpoints end to end over loopback HTTP: the canvas service and the flow run
// service over the real stores (a SQLite file and the PostgreSQL test server) behind the
// route table, the document service's guard for read-only projects, and the pack side, the
// generation submitter and the task reader in memory.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/workflow/routes.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/flow_run_service.h"
#include "services/server/internal/service/workflow/workflow_test_support.h"

namespace pluvo::http::workflow {
namespace {

using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
namespace wf = service::workflow;

// A minimal flow with a single image node, marked both as a stage and as output. Its id "a"
// becomes the stage id in the confirm path and in the expected message further down, so renaming
// it means changing those too.
const std::string kFlow =
    R"({"schemaVersion":2,"publicContract":{},"privateGraph":{"schemaVersion":3,"edges":[],)"
    R"("nodes":[{"id":"a","kind":"image","position":{"x":0,"y":0},"title":"a",)"
    R"("config":{"prompt":"draw"},"definition":{"role":"stage","output":true}}]}})";

// One object stands in for both pack interfaces: the run service resolves flows through it, and
// the flow handlers list the catalogue from it. It knows a single flow, pack/flow.
class Packs : public wf::FlowResolver, public wf::FlowCatalogService {
 public:
  // Grants access to whatever pack is named, so the refusals these tests see come from the project
  // guard or from the lookup below.
  Error AuthorizeFlowPack(const Context&, std::string_view, bool) const override { return Error(); }
  Result<wf::FlowDefinition> ResolveFlowDefinition(const Context&, std::string_view pack,
                                                   std::string_view slug) const override {
    if (pack != "pack" || slug != "flow") {
      // Wraps ErrEntryNotFound with %w, so the error table still recognises the kind and answers
      // 404 while the text gains the pack and slug: for pack/gone it reads "prompt pack entry not
      // found: flow pack/gone".
      return Errorf("%w: flow %s/%s", service::promptpacks::ErrEntryNotFound(), pack, slug);
    }
    return wf::ParseFlowDefinition(kFlow);
  }
  Result<std::vector<wf::FlowSummary>> ListFlowSummaries(const Context&) const override {
    return std::vector<wf::FlowSummary>{{.name = "flow", .pack_id = "pack", .slug = "flow"}};
  }
  // Returns an empty list, unlike ListFlowSummaries, so a handler that took the project branch by
  // mistake would fail the check for the slug "flow".
  Result<std::vector<wf::FlowSummary>> ListFlowSummariesForPackIDs(
      const Context&, const std::vector<std::string>&) const override {
    return std::vector<wf::FlowSummary>{};
  }
};

// Accepts a generation without looking at the request and hands back a fixed task id, so a run can
// be created with nothing behind it to draw an image.
class Submitter : public wf::FlowGenerationSubmitter {
 public:
  Result<std::string> SubmitFlowGeneration(const Context&,
                                           const wf::FlowGenerationRequest&) const override {
    return std::string("task-1");
  }
};

// Reports an empty snapshot with false for whatever task is asked about. No task finishes in these
// tests, which keeps the created stage at "generating".
class Tasks : public wf::FlowTaskReader {
 public:
  Result<std::pair<wf::FlowTaskSnapshot, bool>> FlowTaskSnapshot(std::string_view) const override {
    return std::pair<wf::FlowTaskSnapshot, bool>{};
  }
};

// Builds the real services, the route table and a loopback server for each test, on the database
// engine the parameter selects. Tests talk to it through Call and compare answers through Outcome.
class WorkflowRoutesTest : public wf::testing::WorkflowDatabaseTest {
 protected:
  void SetUp() override {
    WorkflowDatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before the stores are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // p1 takes writes. "old", added with "legacy-files", is the project whose writes the guard
    // refuses.
    AddProject("p1");
    AddProject("old", "legacy-files");
    // The same guard goes into the canvas service and the run service, so both refuse writes to
    // "old" in the same way.
    wf::ProjectWriteGuard guard = DocumentGuard();
    auto canvases = std::make_shared<wf::Service>(CanvasStore(), Error(), guard);
    auto packs = std::make_shared<Packs>();
    auto runs = std::make_shared<wf::FlowRunService>(
        RunStore(), packs, nullptr, std::make_shared<Submitter>(), std::make_shared<Tasks>(),
        Error(), wf::FlowRunChecks{.project_write_guard = guard});

    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewWorkflowDocuments(canvases)));
    // packs is passed as the catalogue and scopes is null, so these tests call /flows without a
    // projectId.
    handlers.feature_routes.push_back(Routes(NewFlows(packs, runs, nullptr)));
    httpserver::Router router;
    routes::Register(router, handlers);
    // Registration faults are kept in the router, so they are checked before the server starts;
    // otherwise a bad route would surface later as a puzzling status.
    PLUVO_EXPECT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  // Runs even when SetUp stopped early, where resetting the empty pointers does nothing. The
  // client goes before the server it is connected to, and the server before the base class takes
  // down the database its handlers use.
  void TearDown() override {
    client_.reset();
    server_.reset();
    WorkflowDatabaseTest::TearDown();
  }

  // The envelope with the HTTP status folded in.
  json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result res = method == "GET"    ? client_->Get(path)
                          : method == "POST" ? client_->Post(path, body, "application/json")
                          : method == "PUT"  ? client_->Put(path, body, "application/json")
                                             : client_->Delete(path);
    if (!res) {
      // Records the failure and returns an empty object, so the caller's comparison fails as well,
      // with Outcome giving status 0 and an empty message.
      ADD_FAILURE() << method << " " << path << ": no answer";
      return json::object();
    }
    json envelope = json::parse(res->body);
    envelope["status"] = res->status;
    return envelope;
  }
  // The status and message of an answer.
  std::pair<int, std::string> Outcome(const json& answer) {
    return {answer.value("status", 0), answer.value("message", std::string())};
  }

  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_P(WorkflowRoutesTest, CanvasesAreCreatedSavedAndDeletedWithStrictBodies) {
  EXPECT_EQ(Outcome(Call("GET", "/api/v1/workflow-documents")),
            std::pair(400, std::string("缺少 projectId")));
  // revision is not a member of the create body, so the strict decoder refuses the request before
  // the service sees it.
  json extra = Call("POST", "/api/v1/workflow-documents", R"({"projectId":"p1","revision":2})");
  EXPECT_EQ(extra["status"], 400);
  EXPECT_TRUE(extra["message"].get<std::string>().starts_with("invalid json body: "))
      << extra.dump();

  // A graph left out (or null) makes an empty canvas; an empty or blank one is refused.
  for (const char* body :
       {R"({"projectId":"p1","graphJson":""})", R"({"projectId":"p1","graphJson":"  \n "})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Outcome(Call("POST", "/api/v1/workflow-documents", body)),
              std::pair(400, std::string("invalid workflow graph: graphJson must not be empty")));
  }
  // The refused creates above must have stored nothing.
  EXPECT_EQ(Call("GET", "/api/v1/workflow-documents?projectId=p1")["data"]["documents"].size(), 0u);
  json from_null =
      Call("POST", "/api/v1/workflow-documents", R"({"projectId":"p1","graphJson":null})");
  ASSERT_EQ(from_null["status"], 200) << from_null.dump();
  EXPECT_EQ(from_null["data"]["graphJson"], R"({"schemaVersion":1,"nodes":[],"edges":[]})");
  // Removes this canvas so that the one created next is the first entry of the list checked below.
  ASSERT_EQ(Call("DELETE", "/api/v1/workflow-documents/" +
                               from_null["data"]["id"].get<std::string>())["status"],
            200);

  json created = Call("POST", "/api/v1/workflow-documents", R"({"projectId":"p1"})");
  ASSERT_EQ(created["status"], 200) << created.dump();
  const std::string id = created["data"]["id"];
  EXPECT_TRUE(id.starts_with("wfdoc-"));
  EXPECT_EQ(created["data"]["revision"], 1);
  const std::string path = "/api/v1/workflow-documents/" + id;
  // The raw string keeps its backslashes: the graph is put inside a JSON string, where its quotes
  // must be escaped, and the server sees plain JSON after decoding.
  const std::string graph = R"({\"schemaVersion\":3,\"nodes\":[],\"edges\":[]})";

  json listed = Call("GET", "/api/v1/workflow-documents?projectId=p1");
  ASSERT_EQ(listed["status"], 200);
  EXPECT_EQ(listed["data"]["documents"][0]["id"], id);

  // The order matters. The canvas is at revision 1, and the first three saves are refused and
  // leave it there: an expected revision of 0, none at all (which decodes to 0) and a mismatched
  // 7. The fourth expects 1, matches, and moves the canvas to 2.
  struct Case {
    std::string body;
    int status;
  } saves[] = {
      {Sprintf(R"({"expectedRevision":0,"graphJson":"%s"})", graph), 400},
      {Sprintf(R"({"graphJson":"%s"})", graph), 400},
      {Sprintf(R"({"expectedRevision":7,"graphJson":"%s"})", graph), 409},
      {Sprintf(R"({"expectedRevision":1,"graphJson":"%s","name":null})", graph), 200},
  };
  for (const Case& c : saves) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call("PUT", path, c.body)["status"], c.status);
  }
  // These bodies name the current revision 2, so the refusal is due to the graph and not to a
  // conflict. Leaving graphJson out counts as empty here, unlike in a create.
  for (const char* body :
       {R"({"expectedRevision":2,"graphJson":""})", R"({"expectedRevision":2,"graphJson":" \t "})",
        R"({"expectedRevision":2})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Outcome(Call("PUT", path, body)),
              std::pair(400, std::string("invalid workflow graph: graphJson must not be empty")));
  }
  // Still 2: one save succeeded and the refused ones changed nothing.
  EXPECT_EQ(Call("GET", path)["data"]["revision"], 2);
  EXPECT_EQ(Call("PUT", "/api/v1/workflow-documents/nope",
                 Sprintf(R"({"expectedRevision":1,"graphJson":"%s"})", graph))["status"],
            404);

  json deleted = Call("DELETE", path);
  ASSERT_EQ(deleted["status"], 200);
  EXPECT_EQ(deleted["data"], json({{"deleted", true}}));
  EXPECT_EQ(Call("DELETE", path)["status"], 404);
}

// Tries one write in each family. The run names a flow that exists, so the missing-entry answer
// cannot hide the guard's refusal.
TEST_P(WorkflowRoutesTest, WritesOfAReadOnlyProjectAnswer403) {
  json refused = Call("POST", "/api/v1/workflow-documents", R"({"projectId":"old"})");
  EXPECT_EQ(refused["status"], 403);
  EXPECT_EQ(refused["reason"], "workspace.project_read_only");
  json run =
      Call("POST", "/api/v1/flow-runs", R"({"projectId":"old","packId":"pack","flowSlug":"flow"})");
  EXPECT_EQ(run["status"], 403);
  EXPECT_EQ(run["reason"], "workspace.project_read_only");
}

TEST_P(WorkflowRoutesTest, FlowRunsAndSnapshotsAnswerTheirErrorsByKind) {
  EXPECT_EQ(Outcome(Call("GET", "/api/v1/flow-snapshots/nope")),
            std::pair(404, std::string("record not found")));
  // Half of the canvas filter, a document without a node, is refused and not treated as a search
  // that finds nothing.
  EXPECT_EQ(Call("GET", "/api/v1/flow-runs?canvasDocumentId=x")["status"], 400);
  EXPECT_EQ(Call("GET", "/api/v1/flow-runs/nope")["status"], 404);
  EXPECT_EQ(Call("POST", "/api/v1/flow-runs", "")["status"], 400);
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/flow-runs",
                         R"({"projectId":"p1","packId":"pack","flowSlug":"gone"})")),
            std::pair(404, std::string("prompt pack entry not found: flow pack/gone")));
  EXPECT_EQ(Call("GET", "/api/v1/flows")["data"]["flows"][0]["slug"], "flow");

  // Undeclared members of the flow families are ignored.
  json created = Call("POST", "/api/v1/flow-runs",
                      R"({"projectId":"p1","packId":"pack","flowSlug":"flow","extra":1,)"
                      R"("generation":{"kind":"image","routeId":"r"}})");
  // The undeclared "extra" did not stop the create, while the canvas routes answer 400 to such a
  // body.
  ASSERT_EQ(created["status"], 200) << created.dump();
  const std::string run = created["data"]["id"];
  EXPECT_EQ(created["data"]["stages"][0]["status"], "generating");
  // The stage waits on a task that does not finish, so it has nothing to confirm yet. The message
  // shows the service's error with the stage id and its state appended.
  EXPECT_EQ(
      Outcome(Call("POST", "/api/v1/flow-runs/" + run + "/stages/a/confirm", R"({"slotIndex":0})")),
      std::pair(400, std::string("flow run stage is not awaiting confirmation: stage "
                                 "\"a\" is generating")));
  EXPECT_EQ(Call("GET", "/api/v1/flow-runs?projectId=p1")["data"]["runs"][0]["id"], run);

  // A run another writer saved first answers 409, not an internal error.
  Exec("UPDATE workflow_flow_runs SET revision = 9223372036854775807 WHERE id = ?", run);
  // The update above went straight to the database, setting the revision to the largest signed
  // 64-bit number behind the service's back.
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/flow-runs/" + run + "/cancel")),
            std::pair(409, std::string("flow run revision conflict")));

  json snapshot = Call("POST", "/api/v1/flow-snapshots",
                       R"({"projectId":"p1","packId":"pack","flowSlug":"flow","x":true})");
  ASSERT_EQ(snapshot["status"], 200) << snapshot.dump();
  const std::string snapshot_id = snapshot["data"]["id"];
  EXPECT_TRUE(snapshot_id.starts_with("flowsnapshot-"));
  // Reading the snapshot back must give the same createdAt as the create answered, which would
  // show a time altered by the store.
  EXPECT_EQ(Call("GET", "/api/v1/flow-snapshots/" + snapshot_id)["data"]["createdAt"],
            snapshot["data"]["createdAt"]);
}

// Runs the tests above once per entry of kEngines, with EngineName supplying the suffix that tells
// the runs apart.
INSTANTIATE_TEST_SUITE_P(Engines, WorkflowRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::workflow
