// The canvas service over the real canvas store, on a SQLite file and on the PostgreSQL test
// server: graph admission with the normalisation of older canvases, scopes, the revision
// conflict, task links in rounds, the project write guard and the service's availability.
#include "services/server/internal/service/workflow/workflow_document_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/workflow/canvas_normalize.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/workflow/graph_test_support.h"
#include "services/server/internal/service/workflow/workflow_graph.h"

namespace pluvo::service::workflow {
namespace {

using repository::generationstore::testing::Task;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// One image node with three items at (0,0). On versions 1 and 2 it is split into one node per
// item, while on version 3 the same node is refused, so the version a test passes with it decides
// the outcome.
constexpr std::string_view kCollection =
    R"({"id":"img","kind":"image","position":{"x":0,"y":0},)"
    R"("value":{"items":[{"url":"a.png"},{"url":"b.png"},{"url":"c.png"}]}})";
// Has both packId and slug, without which ValidateNodeConfig would refuse it, and declares no
// ports, so it can stand on a canvas without edges.
const std::string kFlowNode =
    graphtest::Node("f1", "flow", R"("config":{"flow":{"packId":"pack","slug":"story"}})");

// The canvas has no edges. Version 3 is the newest one admitted, so the default text is already in
// the current shape; 1 and 2 stand for older canvases and 4 for one that is too new.
std::string Canvas(const std::vector<std::string>& nodes, int version = 3) {
  return graphtest::Graph(nodes, {}, version);
}

// Runs each test against a migrated engine chosen by the test parameter. The service is built
// without a guard, so writes pass until a test calls Guard.
class CanvasServiceTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
  // checked again here; going on would build the store over a database that was not opened.
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    AddProject("p2");
    store_ = std::make_shared<repository::workflow::WorkflowDocumentRepository>(db_);
    service_ = std::make_unique<Service>(store_);
  }
  // The service shares ownership of the store, and the store was built over the base's database,
  // so both are let go before the base takes that database down.
  void TearDown() override {
    service_.reset();
    store_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // A failed create is recorded without ending the test, and the caller goes on with an empty
  // Document whose id is blank. Later failures in the same test may just follow from that.
  Document CreateOK(const CreateDocumentInput& in) {
    auto doc = service_->CreateDocument(ctx_, in);
    PLUVO_EXPECT_OK(doc);
    return doc.ok() ? *doc : Document{};
  }
  // Counts rows of all projects straight from the table, past the service, so a test can tell that
  // a refused write left nothing behind.
  int64_t Canvases() { return Count("SELECT COUNT(*) FROM workflow_documents"); }

  // Kept beside the service so that a second service can be built over the same rows.
  std::shared_ptr<repository::workflow::WorkflowDocumentRepository> store_;
  // The service again, its writes passing guard.
  void Guard(ProjectWriteGuard guard) {
    // The store is reused, so canvases created before the guard came in are still there to be
    // written to. The default Error means that construction did not fail.
    service_ = std::make_unique<Service>(store_, Error(), std::move(guard));
  }

  std::unique_ptr<Service> service_;
};

// Each text is given with blanks around it: name and project are trimmed, and a scope type of
// blanks alone falls back to "project".
TEST_P(CanvasServiceTest, CreatesAnEmptyCanvasAtRevisionOne) {
  const Document doc = CreateOK({.name = "  Board ", .project_id = " p1 ", .scope_type = " "});
  EXPECT_THAT(doc.id, MatchesRegex("wfdoc-[0-9a-f]{16}"));
  // A canvas created without a graph starts at schemaVersion 1, not at the current 3.
  EXPECT_EQ(doc.graph_json, R"({"schemaVersion":1,"nodes":[],"edges":[]})");
  EXPECT_EQ(doc.revision, 1u);
  EXPECT_EQ(doc.name, "Board");
  EXPECT_EQ(doc.project_id, "p1");
  EXPECT_EQ(doc.scope_type, "project");
  EXPECT_EQ(doc.scope_id, "");
  EXPECT_FALSE(doc.created_at.IsZero());

  // Reading back shows that the create answered what was stored. The times would differ here if it
  // had answered a finer time than the engine keeps.
  auto read = service_->GetDocument(ctx_, doc.id);
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->graph_json, doc.graph_json);
  EXPECT_EQ(read->created_at, doc.created_at);
  EXPECT_EQ(read->updated_at, doc.updated_at);
}

// The three canvases share a project and differ by one part of the scope at a time: ("project",
// ""), ("project", "s1") and ("resource", "s1").
TEST_P(CanvasServiceTest, ListsByNormalisedScope) {
  const Document whole = CreateOK({.project_id = "p1"});
  const Document keyed =
      CreateOK({.project_id = "p1", .scope_id = " s1 ", .scope_type = "project"});
  const Document resource =
      CreateOK({.project_id = "p1", .scope_id = "s1", .scope_type = " resource "});
  EXPECT_EQ(keyed.scope_id, "s1");
  EXPECT_EQ(resource.scope_type, "resource");

  // No list holds more than one id, which shows that type and scope id must both match. An empty
  // scope id finds the canvas without one and does not act as a wildcard, or the first case would
  // list keyed as well.
  struct Case {
    std::string project, type, scope;
    std::vector<std::string> ids;
  } cases[] = {
      {"p1", "", "", {whole.id}},
      {" p1 ", "project", "s1", {keyed.id}},
      {"p1", "resource", " s1 ", {resource.id}},
      {"p2", "project", "", {}},
      {"nope", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + "/" + c.type + "/" + c.scope);
    auto docs = service_->ListDocuments(ctx_, c.project, c.type, c.scope);
    PLUVO_ASSERT_OK(docs);
    std::vector<std::string> ids;
    for (const Document& d : *docs) ids.push_back(d.id);
    EXPECT_EQ(ids, c.ids);
  }
  // A blank project id is an input error, unlike the unknown project "nope" above, which lists
  // nothing and succeeds.
  auto no_project = service_->ListDocuments(ctx_, " ", "", "");
  ASSERT_FALSE(no_project.ok());
  EXPECT_EQ(no_project.error().Message(), "invalid workflow document: project id is required");
  // Scope types are trimmed but compared by case, so "Project" is not taken for "project".
  auto bad_scope = service_->ListDocuments(ctx_, "p1", "Project", "");
  ASSERT_FALSE(bad_scope.ok());
  EXPECT_TRUE(Is(bad_scope.error(), ErrInvalidWorkflowDocument));
}

// No create in this test may succeed, which lets a single count at the end cover every refusal.
TEST_P(CanvasServiceTest, RefusedCreatesStoreNothing) {
  const std::string v3_collection = Canvas({std::string(kCollection)}, 3);
  // ValidateGraph admits this text, since it is version 1 with an identified flow and no nodes.
  // The refusal therefore belongs to the service's admission for storing, and its message differs
  // from the one in ValidateGraph.
  const std::string template_canvas =
      R"({"schemaVersion":1,"template":{"flow":{"packId":"pack","slug":"story"}},)"
      R"("nodes":[],"edges":[]})";
  // An empty message means that the sentinel alone is compared. The version 9 text has no nodes or
  // edges and still answers "unsupported", so the version is judged before the shape.
  struct Case {
    std::string name;
    CreateDocumentInput in;
    Error sentinel;
    std::string message;
  } cases[] = {
      {"too new",
       {.graph_json = Canvas({}, 4), .project_id = "p1"},
       ErrUnsupportedWorkflowGraphSchema,
       "unsupported workflow graph schema version: got 4, supported up to 3"},
      {"too new and not a canvas",
       {.graph_json = R"({"schemaVersion":9})", .project_id = "p1"},
       ErrUnsupportedWorkflowGraphSchema,
       "unsupported workflow graph schema version: got 9, supported up to 3"},
      {"capital scope type",
       {.project_id = "p1", .scope_type = "Project"},
       ErrInvalidWorkflowDocument,
       R"(invalid workflow document: unknown scope type "Project")"},
      {"resource without id",
       {.project_id = "p1", .scope_id = " ", .scope_type = "resource"},
       ErrInvalidWorkflowDocument,
       "invalid workflow document: resource scope requires a scope id"},
      {"no project",
       {.project_id = "  "},
       ErrInvalidWorkflowDocument,
       "invalid workflow document: project id is required"},
      {"collection on version 3",
       {.graph_json = v3_collection, .project_id = "p1"},
       ErrInvalidWorkflowGraph,
       "invalid workflow graph: unsupported workflow canvas version; original data preserved"},
      {"template instance",
       {.graph_json = template_canvas, .project_id = "p1"},
       ErrInvalidWorkflowGraph,
       "invalid workflow graph: template instances must be migrated to canvas nodes before "
       "saving"},
      {"node without a kind",
       {.graph_json = Canvas({graphtest::Node("a", "")}), .project_id = "p1"},
       ErrInvalidWorkflowGraph,
       ""},
      // Only a graph left out makes an empty canvas.
      {"empty graph",
       {.graph_json = "", .project_id = "p1"},
       ErrInvalidWorkflowGraph,
       "invalid workflow graph: graphJson must not be empty"},
      {"blank graph",
       {.graph_json = " \n\t ", .project_id = "p1"},
       ErrInvalidWorkflowGraph,
       "invalid workflow graph: graphJson must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = service_->CreateDocument(ctx_, c.in);
    ASSERT_FALSE(doc.ok());
    // Is finds the sentinel through the wrapping, which callers depend on to sort errors; the full
    // message is compared separately below.
    EXPECT_TRUE(Is(doc.error(), c.sentinel)) << doc.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(doc.error().Message(), c.message);
    }
  }
  // What follows the prefix is the parser's own wording, so only the start of the message is fixed
  // here.
  auto not_json = service_->CreateDocument(ctx_, {.graph_json = "{nodes", .project_id = "p1"});
  ASSERT_FALSE(not_json.ok());
  EXPECT_TRUE(Is(not_json.error(), ErrInvalidWorkflowGraph));
  EXPECT_THAT(not_json.error().Message(),
              ::testing::StartsWith("invalid workflow graph: reading workflow canvas: "));
  EXPECT_EQ(Canvases(), 0);
}

// Covers both ways in, create and save, since a canvas of an older version can arrive by either.
TEST_P(CanvasServiceTest, OlderCanvasesAreStoredInTheCurrentShape) {
  const std::string v2 = Canvas({std::string(kCollection)}, 2);
  // The padding must leave no trace: the stored text is compared below with the normalised form of
  // the unpadded v2.
  const Document doc = CreateOK({.graph_json = "  " + v2 + "\n", .project_id = "p1"});
  // Calling the normaliser directly gives the expected bytes. Equality shows that the service
  // stores this text as it is and does not write the graph out anew from its decoded form.
  auto normalized = repository::workflow::NormalizeCanvas(v2);
  PLUVO_ASSERT_OK(normalized);
  EXPECT_EQ(doc.graph_json, *normalized) << "the normalised text is stored byte for byte";
  std::vector<std::string> positions;
  // nlohmann::json keeps object keys sorted, so dump puts x before y whatever order the stored
  // text has.
  const nlohmann::json stored = nlohmann::json::parse(doc.graph_json);
  for (const auto& node : stored["nodes"]) {
    positions.push_back(node["position"].dump());
  }
  // The first item keeps the node's place and each further one lies 640 lower: 0, 640, 1280.
  EXPECT_THAT(positions,
              ElementsAre(R"({"x":0,"y":0})", R"({"x":0,"y":640})", R"({"x":0,"y":1280})"));

  // A save runs the same admission.
  auto saved = service_->SaveDocument(
      ctx_,
      {.expected_revision = 1, .graph_json = Canvas({std::string(kCollection)}, 1), .id = doc.id});
  PLUVO_ASSERT_OK(saved);
  // Three nodes again from one, this time out of version 1. The save expected revision 1 because a
  // new canvas starts there.
  EXPECT_EQ(nlohmann::json::parse(saved->graph_json)["nodes"].size(), 3u);
}

// The revision goes from 1 to 2 to 3 over two good saves; then every bad save must leave it at 3.
TEST_P(CanvasServiceTest, SavesAtTheExpectedRevisionOnly) {
  const Document doc = CreateOK({.name = "Board", .project_id = "p1"});
  const std::string one = Canvas({graphtest::Node("t", "text")});

  // The name is absent here, which keeps "Board". The next save gives an empty name, which is a
  // value and clears it.
  auto kept =
      service_->SaveDocument(ctx_, {.expected_revision = 1, .graph_json = one, .id = doc.id});
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->revision, 2u);
  // A canvas already in the current shape is stored byte for byte.
  EXPECT_EQ(kept->graph_json, one);
  EXPECT_EQ(kept->name, "Board");
  auto cleared = service_->SaveDocument(
      ctx_, {.expected_revision = 2, .graph_json = one, .id = " " + doc.id, .name = ""});
  PLUVO_ASSERT_OK(cleared);
  EXPECT_EQ(cleared->name, "");

  // The stored revision is 3 by now, so cases about the id or the graph pass 3 and cannot fail as
  // a conflict instead. The revision 0 case carries broken JSON on purpose: its answer names the
  // revision, so that check comes before the graph is read.
  struct Case {
    std::string name;
    SaveDocumentInput in;
    Error sentinel;
    std::string message;
  } cases[] = {
      {"moved revision",
       {.expected_revision = 1, .graph_json = Canvas({}), .id = doc.id},
       ErrWorkflowDocumentRevisionConflict,
       "workflow document revision conflict: expected revision 1"},
      {"revision 0 before the graph",
       {.graph_json = "{nodes", .id = doc.id},
       ErrInvalidWorkflowDocument,
       "invalid workflow document: expected revision is required"},
      {"no id",
       {.expected_revision = 3, .graph_json = one, .id = " "},
       ErrInvalidWorkflowDocument,
       "invalid workflow document: document id is required"},
      {"empty graph",
       {.expected_revision = 3, .id = doc.id},
       ErrInvalidWorkflowGraph,
       "invalid workflow graph: graphJson must not be empty"},
      {"blank graph",
       {.expected_revision = 3, .graph_json = "  \n ", .id = doc.id},
       ErrInvalidWorkflowGraph,
       "invalid workflow graph: graphJson must not be empty"},
      {"too new",
       {.expected_revision = 3, .graph_json = Canvas({}, 4), .id = doc.id},
       ErrUnsupportedWorkflowGraphSchema,
       ""},
      {"template instance",
       {.expected_revision = 3,
        .graph_json = R"({"schemaVersion":1,"template":{"flow":{"packId":"p","slug":"s"}},)"
                      R"("nodes":[],"edges":[]})",
        .id = doc.id},
       ErrInvalidWorkflowGraph,
       ""},
      {"missing canvas",
       {.expected_revision = 1, .graph_json = one, .id = "wfdoc-none"},
       sqldb::ErrRecordNotFound(),
       "loading workflow document wfdoc-none: record not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = service_->SaveDocument(ctx_, c.in);
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(Is(saved.error(), c.sentinel)) << saved.error().Message();
    // The repository has its own sentinel for a stale revision. It must not show through, so that
    // callers need to know the service's conflict error alone.
    EXPECT_FALSE(Is(saved.error(), repository::workflow::ErrWorkflowDocumentRevisionStale));
    if (!c.message.empty()) {
      EXPECT_EQ(saved.error().Message(), c.message);
    }
  }
  // The refused saves touched nothing: revision and graph are those of the second good save, and
  // so is updated_at, which a write with unchanged content would have moved.
  auto stored = service_->GetDocument(ctx_, doc.id);
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->revision, 3u);
  EXPECT_EQ(stored->graph_json, one);
  EXPECT_EQ(stored->updated_at, cleared->updated_at);
}

// A second delete answers "not found" rather than success, so a caller that retries has to expect
// that error. A blank id is refused as input and is not looked up.
TEST_P(CanvasServiceTest, DeletesTheCanvasOnce) {
  const Document doc = CreateOK({.project_id = "p1"});
  PLUVO_ASSERT_OK(service_->DeleteDocument(ctx_, " " + doc.id + " "));
  Error again = service_->DeleteDocument(ctx_, doc.id);
  EXPECT_TRUE(Is(again, sqldb::ErrRecordNotFound())) << again.Message();
  Error blank = service_->DeleteDocument(ctx_, " ");
  EXPECT_EQ(blank.Message(), "invalid workflow document: document id is required");
  // The row is gone from the table, not merely hidden from reads.
  EXPECT_EQ(Canvases(), 0);
}

TEST_P(CanvasServiceTest, LinksTasksToMediaNodesInRounds) {
  // One node of each sort that matters: image and video can launch tasks, text and flow cannot.
  // All four are valid canvas nodes, so a refusal below is about launching and not about the
  // graph.
  const Document doc = CreateOK(
      {.graph_json = Canvas({graphtest::Node("img", "image"), graphtest::Node("clip", "video"),
                             graphtest::Node("t", "text"), kFlowNode}),
       .project_id = "p1"});
  for (const char* task : {"t1", "t2", "t3"}) Put(Task(task, "p1"));

  std::vector<int64_t> rounds;
  std::string first_id;
  for (const char* task : {"t1", "t2", "t3"}) {
    auto link =
        service_->AppendTaskLink(ctx_, {.document_id = doc.id, .node_id = "img", .task_id = task});
    PLUVO_ASSERT_OK(link);
    EXPECT_THAT(link->id, MatchesRegex("wflink-[0-9a-f]{16}"));
    // Holds the id of the link for t1; the later rounds find it filled and leave it alone.
    if (first_id.empty()) first_id = link->id;
    rounds.push_back(link->round);
  }
  EXPECT_THAT(rounds, ElementsAre(1, 2, 3));
  // The same node and task, once trimmed, answer the existing link with round 1 instead of a new
  // one with round 4. Repeating an append is therefore harmless to the numbering.
  auto repeated =
      service_->AppendTaskLink(ctx_, {.document_id = doc.id, .node_id = " img ", .task_id = "t1 "});
  PLUVO_ASSERT_OK(repeated);
  EXPECT_EQ(repeated->id, first_id);
  EXPECT_EQ(repeated->round, 1);
  // Rounds are counted per node, and a task may be linked from several nodes: t1 starts at round 1
  // on "clip" although "img" is already at 3.
  auto other =
      service_->AppendTaskLink(ctx_, {.document_id = doc.id, .node_id = "clip", .task_id = "t1"});
  PLUVO_ASSERT_OK(other);
  EXPECT_EQ(other->round, 1);

  // Each case names the stored task t1, so what is refused is the node, the blank id or the
  // canvas.
  struct Case {
    AppendTaskLinkInput in;
    Error sentinel;
    std::string message;
  } cases[] = {
      {{.document_id = doc.id, .node_id = "t", .task_id = "t1"},
       ErrInvalidWorkflowDocument,
       R"(invalid workflow document: node "t" of kind "text" cannot run generations)"},
      {{.document_id = doc.id, .node_id = "f1", .task_id = "t1"},
       ErrInvalidWorkflowDocument,
       R"(invalid workflow document: node "f1" of kind "flow" cannot run generations)"},
      {{.document_id = doc.id, .node_id = "gone", .task_id = "t1"},
       ErrInvalidWorkflowDocument,
       R"(invalid workflow document: node "gone" not found in document )" + doc.id},
      {{.document_id = doc.id, .node_id = " ", .task_id = "t1"},
       ErrInvalidWorkflowDocument,
       "invalid workflow document: document, node and task ids are required"},
      {{.document_id = "wfdoc-none", .node_id = "img", .task_id = "t1"},
       sqldb::ErrRecordNotFound(),
       "loading workflow document wfdoc-none: record not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto link = service_->AppendTaskLink(ctx_, c.in);
    ASSERT_FALSE(link.ok());
    EXPECT_TRUE(Is(link.error(), c.sentinel)) << link.error().Message();
    EXPECT_EQ(link.error().Message(), c.message);
  }

  // Links come by node id and then by round, so "clip" leads although it was linked last. Four
  // entries also show that neither the repeat nor the refused appends added one.
  auto links = service_->ListTaskLinks(ctx_, doc.id);
  PLUVO_ASSERT_OK(links);
  std::vector<std::string> order;
  for (const TaskLink& l : *links) order.push_back(l.node_id + "/" + std::to_string(l.round));
  EXPECT_THAT(order, ElementsAre("clip/1", "img/1", "img/2", "img/3"));
  // A missing canvas is an error, not an empty list.
  auto missing = service_->ListTaskLinks(ctx_, "wfdoc-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), sqldb::ErrRecordNotFound())) << missing.error().Message();
}

TEST_P(CanvasServiceTest, WritesPassTheGuardOfTheCanvasProject) {
  // Canvas and task are made before the guard is set, since it refuses every create after that.
  const Document doc =
      CreateOK({.graph_json = Canvas({graphtest::Node("img", "image")}), .project_id = "p1"});
  Put(Task("t1", "p1"));
  const Error refused = Error("project is read-only");
  std::vector<std::string> asked;
  // The guard refers to locals of this test and is still held by the service until TearDown. That
  // holds up because TearDown destroys it without calling it.
  Guard([&](const Context&, std::string_view project) {
    asked.emplace_back(project);
    return refused;
  });

  EXPECT_TRUE(Is(service_->CreateDocument(ctx_, {.project_id = " p2 "}).error(), refused));
  // The graph is left out, which would be an error of its own. Getting the guard's answer shows
  // that the guard is asked before the graph is admitted.
  EXPECT_TRUE(
      Is(service_->SaveDocument(ctx_, {.expected_revision = 1, .id = doc.id}).error(), refused));
  EXPECT_TRUE(Is(service_->DeleteDocument(ctx_, doc.id), refused));
  EXPECT_TRUE(
      Is(service_->AppendTaskLink(ctx_, {.document_id = doc.id, .node_id = "img", .task_id = "t1"})
             .error(),
         refused));
  // A create hands the guard the project id as given, blanks included, because it asks before
  // trimming. The other three writes know just a canvas id, so they ask with the project read from
  // the stored canvas.
  EXPECT_THAT(asked, ElementsAre(" p2 ", "p1", "p1", "p1"));

  // Reads never ask; a write to a missing canvas fails on the canvas before the guard.
  asked.clear();
  PLUVO_EXPECT_OK(service_->GetDocument(ctx_, doc.id));
  PLUVO_EXPECT_OK(service_->ListDocuments(ctx_, "p1", "", ""));
  PLUVO_EXPECT_OK(service_->ListTaskLinks(ctx_, doc.id));
  EXPECT_TRUE(Is(service_->DeleteDocument(ctx_, "wfdoc-none"), sqldb::ErrRecordNotFound()));
  EXPECT_TRUE(asked.empty());
  // Neither the refused create for p2 nor the refused delete changed the table.
  EXPECT_EQ(Canvases(), 1);
}

TEST_P(CanvasServiceTest, TheDocumentGuardKeepsReadOnlyProjectsUnchanged) {
  AddProject("old", "legacy-files");
  auto registry = std::make_shared<repository::projects::WorkspaceRepository>(db_);
  std::shared_ptr<documents::Service> docs = documents::NewService(
      dir_.path(),
      {.workspace = registry,
       .sections = std::make_shared<repository::documents::DocumentSectionRepository>(db_),
       .versions = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db_),
       .relations = std::make_shared<repository::documents::DocumentRelationRepository>(db_),
       .contents = std::make_shared<repository::documents::DocumentContentRepository>(db_)},
      nullptr, Error());
  // The shared pointer is captured by value, so the documents service lives as long as the guard
  // that calls it.
  Guard([docs](const Context& ctx, std::string_view project) {
    return docs->RequireWorkflowWritable(ctx, project);
  });

  const Document doc = CreateOK({.project_id = "p1"});
  Error legacy = service_->CreateDocument(ctx_, {.project_id = "old"}).error();
  EXPECT_TRUE(Is(legacy, domain::ErrLegacyProjectReadOnly)) << legacy.Message();

  // Changed in the table itself, after the guard has already let p1 pass once. The refusals below
  // show that it does not hold on to that earlier answer.
  Exec("UPDATE projects SET status = 'archived' WHERE id = 'p1'");
  Error archived =
      service_->SaveDocument(ctx_, {.expected_revision = 1, .graph_json = Canvas({}), .id = doc.id})
          .error();
  // An archived project gives the same sentinel as a legacy one, so callers cannot tell the two
  // apart by it.
  EXPECT_TRUE(Is(archived, domain::ErrLegacyProjectReadOnly)) << archived.Message();
  EXPECT_TRUE(Is(service_->DeleteDocument(ctx_, doc.id), domain::ErrLegacyProjectReadOnly));
  // Reads still work on an archived project. Revision 1 shows that the refused save changed
  // nothing.
  auto stored = service_->GetDocument(ctx_, doc.id);
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->revision, 1u);
  EXPECT_EQ(Canvases(), 1);
}

// Covers the two ways to be unavailable: no repository at all, and a construction error. The
// second service has a working store, yet the error must win.
TEST_P(CanvasServiceTest, UnavailableServicesAnswerBeforeAnything) {
  const Error broken = Error("workspace database is unavailable");
  Service without_store(nullptr);
  Service failed(store_, broken);
  struct Case {
    const Service* service;
    std::string message;
  } cases[] = {{&without_store, "workflow service is not initialized"},
               {&failed, broken.Message()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Service& s = *c.service;
    // All seven operations are called with ids that pass as input but name no canvas. A "not
    // found" among the answers would mean that the store was reached before availability was
    // checked.
    const std::vector<Error> errors = {
        s.CreateDocument(ctx_, {.project_id = "p1"}).error(),
        s.GetDocument(ctx_, "d").error(),
        s.ListDocuments(ctx_, "p1", "", "").error(),
        s.SaveDocument(ctx_, {.expected_revision = 1, .graph_json = Canvas({}), .id = "d"}).error(),
        s.DeleteDocument(ctx_, "d"),
        s.AppendTaskLink(ctx_, {.document_id = "d", .node_id = "n", .task_id = "t"}).error(),
        s.ListTaskLinks(ctx_, "d").error(),
    };
    for (const Error& err : errors) EXPECT_EQ(err.Message(), c.message);
  }
  // Compares the error itself and not just its text, so callers can still recognise the
  // construction error.
  EXPECT_TRUE(Is(failed.GetDocument(ctx_, "d").error(), broken));
}

// Repeats every test once for each entry of kEngines, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, CanvasServiceTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::workflow
