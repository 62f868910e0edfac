// The run operations and snapshots of the flow run service over the real run store (a
// SQLite file and the PostgreSQL test server), with the pack side, the generation submitter
// and the task reader in memory: which definition a run executes, how its inputs and
// settings are checked, confirming, rerolling and cancelling, and what a run answers when
// its first refresh cannot be saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/workflow/flow_run_service.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::workflow {
namespace {

using graphtest::Edge;
using graphtest::Flow;
using graphtest::Graph;
using graphtest::Node;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using repository::workflow::WorkflowFlowRunRepository;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the requests in order and answers at once with an id built from the asset title. A run of
// these tests has no title of its own, so the stage's title is used: stage "a" gets "task-a", and
// a reroll of it gets "task-a" again. This lets a test plant a task's outcome by name.
class RecordingSubmitter : public FlowGenerationSubmitter {
 public:
  Result<std::string> SubmitFlowGeneration(const Context&,
                                           const FlowGenerationRequest& request) const override {
    requests.push_back(request);
    return "task-" + request.asset_title;
  }
  // Mutable because the interface declares the submit method const.
  mutable std::vector<FlowGenerationRequest> requests;
};

class MemoryTasks : public FlowTaskReader {
 public:
  // The type is written workflow::FlowTaskSnapshot because inside the class the method of the same
  // name hides it.
  Result<std::pair<workflow::FlowTaskSnapshot, bool>> FlowTaskSnapshot(
      std::string_view task_id) const override {
    auto it = tasks.find(std::string(task_id));
    // An id that was not planted reads as success with false, not as an error, so the stage that
    // asked for it stays generating until a test adds the task.
    if (it == tasks.end()) return std::pair<workflow::FlowTaskSnapshot, bool>{};
    return std::pair{it->second, true};
  }
  std::map<std::string, workflow::FlowTaskSnapshot> tasks;
};

// The packs: each flow is "<pack>/<slug>" to its JSON, which can change between calls.
class MemoryPacks : public FlowResolver {
 public:
  Error AuthorizeFlowPack(const Context&, std::string_view pack_id, bool) const override {
    // The set is looked at by this check alone; resolving ignores it, so a test can bar a pack
    // whose flow can still be read.
    if (disabled.contains(std::string(pack_id))) return Error("prompt pack not found: disabled");
    return Error();
  }
  Result<FlowDefinition> ResolveFlowDefinition(const Context&, std::string_view pack_id,
                                               std::string_view slug) const override {
    resolves += 1;
    auto it = flows.find(std::string(pack_id) + "/" + std::string(slug));
    if (it == flows.end()) return Error("prompt pack entry not found");
    // Parsed anew at each call, so JSON replaced by a test counts from the next resolve on.
    return ParseFlowDefinition(it->second);
  }
  std::map<std::string, std::string> flows;
  std::set<std::string> disabled;
  mutable int resolves = 0;
};

// An image stage whose title equals its id, which is what ties it to "task-<id>". The extra text
// is put straight after "role":"stage" inside the definition object, so it has to start with a
// comma, as in ,"output":true. The id is also pasted unescaped into the prompt and must need no
// JSON escaping.
std::string StageNode(std::string_view id, std::string_view extra = "") {
  return Node(id, "image",
              Sprintf(R"("title":%q,"config":{"prompt":"draw %s"},"definition":{"role":"stage"%s})",
                      id, id, extra));
}

// topic feeds a, a feeds b, b is the output.
const std::string kTwoStages = Flow(Graph(
    {Node("topic", "text", R"("definition":{"role":"input"})"), StageNode("a"),
     StageNode("b", R"(,"output":true)")},
    {Edge("e1", "topic", "text", "a", "prompt"), Edge("e2", "a", "image", "b", "references")}));

// A task that ended without an error. The assets still decide what becomes of the stage: one valid
// result confirms it, two or more wait for a choice, and none fails it.
workflow::FlowTaskSnapshot Finished(std::vector<FlowRunCandidate> assets) {
  return {.assets = std::move(assets), .completed = true};
}

// Joins the real store to the in-memory collaborators and runs once for each engine. Tests play
// the outside world: they plant task outcomes, change packs or write rows directly, then call the
// service and compare its answer with the stored row or the recorded requests.
class FlowRunOperationsTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or a fatal failure in the base's SetUp leaves just that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    AddProject("p2");
    packs_->flows["pack/flow"] = kTwoStages;
    store_ = std::make_shared<WorkflowFlowRunRepository>(db_);
    // The null argument is the route defaulter. Without it a stage that finds no route in the
    // run's settings has nothing to fall back on and fails.
    service_ = std::make_unique<FlowRunService>(store_, packs_, nullptr, submitter_, tasks_);
  }
  void TearDown() override {
    // The service holds a share of the store and the store was built on db_, so both are let go
    // before the base tears down.
    service_.reset();
    store_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // A request that is accepted as it stands: the run route is of kind image, as are both stages of
  // pack/flow, so it serves them both. Tests change one or two fields of it.
  CreateFlowRunInput Input() {
    return {.flow_slug = "flow",
            .generation = FlowRunGenerationRequest{.kind = "image", .route_id = "route-1"},
            .pack_id = "pack",
            .project_id = "p1"};
  }
  FlowRunView MustCreate(CreateFlowRunInput in) {
    auto view = service_->CreateRun(ctx_, std::move(in));
    PLUVO_EXPECT_OK(view);
    // A refused create is reported as a test failure on the line above; the empty view just gives
    // the caller something to return with.
    return view.ok() ? *view : FlowRunView{};
  }
  // The text for success matches no expected message, so a call that should have been refused
  // shows up as a plain mismatch.
  std::string ErrorOf(const Result<FlowRunView>& view) {
    return view.ok() ? "no error" : view.error().Message();
  }
  // Reads the row past the service and so without a refresh: what was saved, not what the service
  // answered.
  WorkflowFlowRunModel Stored(const std::string& id) {
    auto run = store_->Get(ctx_, id);
    PLUVO_EXPECT_OK(run);
    return run.ok() ? *run : WorkflowFlowRunModel{};
  }
  // Makes the database refuse an update that would store a task id. The save of a stage as
  // submitting carries none and passes, so the failure falls exactly between the submission and
  // the record of it. A later save that notes the failure without a task id passes too.
  void RefuseSavesOfTaskIds() {
    if (db_->dialect().name() == "postgres") {
      // The body is itself a quoted SQL string, so each quote inside it is doubled. PostgreSQL
      // wants the body in a function of its own, which the trigger then calls.
      Exec(
          "CREATE FUNCTION refuse_task_ids() RETURNS trigger LANGUAGE plpgsql AS "
          "'BEGIN IF NEW.state_json LIKE ''%taskId%'' THEN RAISE EXCEPTION ''disk full''; "
          "END IF; RETURN NEW; END'");
      Exec(
          "CREATE TRIGGER refuse_task_ids BEFORE UPDATE ON workflow_flow_runs FOR EACH ROW "
          "EXECUTE FUNCTION refuse_task_ids()");
    } else {
      // SQLite holds the body in the trigger itself. ABORT undoes the update and hands the text on
      // as its error, so "disk full" can be looked for on both engines.
      Exec(
          "CREATE TRIGGER refuse_task_ids BEFORE UPDATE ON workflow_flow_runs WHEN "
          "NEW.state_json LIKE '%taskId%' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
  }

  // The collaborators are shared with the service, so what a test changes in them is seen by the
  // next call.
  std::shared_ptr<MemoryPacks> packs_ = std::make_shared<MemoryPacks>();
  std::shared_ptr<RecordingSubmitter> submitter_ = std::make_shared<RecordingSubmitter>();
  std::shared_ptr<MemoryTasks> tasks_ = std::make_shared<MemoryTasks>();
  std::shared_ptr<WorkflowFlowRunRepository> store_;
  // The service again, its writes passing guard.
  void Guard(ProjectWriteGuard guard) {
    // The store and the collaborators stay the same, so runs created before the swap can still be
    // read through the new service. The empty Error means that initialization went well.
    service_ =
        std::make_unique<FlowRunService>(store_, packs_, nullptr, submitter_, tasks_, Error(),
                                         FlowRunChecks{.project_write_guard = std::move(guard)});
  }

  std::unique_ptr<FlowRunService> service_;
};

// Takes the two stages from creation to completion. After planting a task the test calls GetRun,
// whose refresh picks the outcome up.
TEST_P(FlowRunOperationsTest, ARunAdvancesThroughConfirmationToCompletion) {
  CreateFlowRunInput in = Input();
  // The blanks are trimmed before the input is saved, and the single text becomes a list of one
  // item, as the JSON below shows.
  in.inputs["topic"] = FlowRunInputValue{.text = " 猫 "};
  FlowRunView view = MustCreate(in);
  EXPECT_THAT(view.id, ::testing::StartsWith("flowrun-"));
  EXPECT_EQ(view.status, "running");
  ASSERT_EQ(submitter_->requests.size(), 1u) << "only a has no dependencies";
  EXPECT_EQ(submitter_->requests[0].route_id, "route-1");
  EXPECT_THAT(submitter_->requests[0].prompt, HasSubstr("猫"));
  EXPECT_THAT(json::MarshalChecked(view.inputs),
              testsupport::IsOkAndHolds(std::string(R"({"topic":{"items":[{"text":"猫"}]}})")));

  // Two valid results make the stage wait for a choice. The slots start at 1, which leaves 0 as a
  // slot number that is in range but not on offer.
  tasks_->tasks["task-a"] =
      Finished({{.slot_index = 1, .url = "/a1.png"}, {.slot_index = 2, .url = "/a2.png"}});
  view = *service_->GetRun(ctx_, view.id);
  EXPECT_EQ(view.stages[0].status, "awaiting_confirmation");

  // Slot 0 is no valid result of a's task; confirming it changes nothing.
  Result<FlowRunView> refused = service_->ConfirmStage(ctx_, view.id, "a", 0);
  EXPECT_EQ(ErrorOf(refused), "invalid flow run input: candidate 0 is unavailable");
  EXPECT_TRUE(Is(refused.error(), ErrInvalidFlowRunInput));
  EXPECT_EQ(ErrorOf(service_->ConfirmStage(ctx_, view.id, "a", -1)),
            "invalid flow run input: slotIndex must be >= 0");
  EXPECT_EQ(ErrorOf(service_->ConfirmStage(ctx_, view.id, "zz", 1)),
            R"(invalid flow run input: unknown stage "zz")");
  EXPECT_EQ(ErrorOf(service_->ConfirmStage(ctx_, view.id, "b", 1)),
            R"(flow run stage is not awaiting confirmation: stage "b" is pending)");

  // Confirming slot 2 submits b within the same call, with a's chosen image.
  view = *service_->ConfirmStage(ctx_, view.id, "a", 2);
  EXPECT_EQ(view.stages[0].confirmed_slot, 2);
  ASSERT_EQ(submitter_->requests.size(), 2u);
  // The image has a url but no asset id, so it travels in reference_urls, and the image of slot 1
  // is left out.
  EXPECT_THAT(submitter_->requests[1].reference_urls, ElementsAre("/a2.png"));
  EXPECT_EQ(view.stages[1].status, "generating");

  // A single valid result needs no choice: b is confirmed by the refresh itself, and with both
  // stages confirmed the run completes.
  tasks_->tasks["task-b"] = Finished({{.slot_index = 0, .url = "/b.png"}});
  view = *service_->GetRun(ctx_, view.id);
  EXPECT_EQ(view.status, "completed");
  // The message names the run and not the stage: once a run has ended, its status bars the change.
  EXPECT_EQ(ErrorOf(service_->RerollStage(ctx_, view.id, "b")),
            "flow run stage is not awaiting confirmation: run is completed");
  EXPECT_EQ(ErrorOf(service_->ConfirmStage(ctx_, view.id, "b", 0)),
            "flow run stage is not awaiting confirmation: run is completed");
}

// A failed stage fails its run, and a reroll brings both back within one call: the second request
// has been submitted by the time it returns.
TEST_P(FlowRunOperationsTest, RerollSubmitsAFailedStageAgainAndCancelIsRepeatable) {
  FlowRunView view = MustCreate(Input());
  tasks_->tasks["task-a"] = {.error = "quota", .failed = true};
  view = *service_->GetRun(ctx_, view.id);
  EXPECT_EQ(view.status, "failed");
  EXPECT_EQ(view.stages[0].error, "quota");

  // During this call "task-a" is still planted as failed, yet the stage comes back as generating.
  // A refresh reads tasks before it submits, so a new submission is first read by the refresh
  // after it.
  view = *service_->RerollStage(ctx_, view.id, "a");
  tasks_->tasks.erase("task-a");  // the new task, under the same id, has not ended yet
  EXPECT_EQ(view.status, "running");
  EXPECT_EQ(view.stages[0].status, "generating");
  EXPECT_TRUE(view.stages[0].error.empty());
  EXPECT_EQ(submitter_->requests.size(), 2u);
  // The run is running again, so here it is the stage's own status that refuses the reroll.
  EXPECT_EQ(ErrorOf(service_->RerollStage(ctx_, view.id, "a")),
            R"(flow run stage is not awaiting confirmation: stage "a" is generating)");

  // The second round cancels a run that is cancelled already and must give the same answer, not an
  // error.
  for (int i = 0; i < 2; ++i) {
    Result<FlowRunView> cancelled = service_->CancelRun(ctx_, view.id);
    PLUVO_ASSERT_OK(cancelled);
    EXPECT_EQ(cancelled->status, "cancelled");
  }
  EXPECT_EQ(Stored(view.id).status, "cancelled");
  EXPECT_EQ(ErrorOf(service_->RerollStage(ctx_, view.id, "a")),
            "flow run stage is not awaiting confirmation: run is cancelled");
  // The id is trimmed for the lookup but quoted as given, hence the two blanks after the colon.
  EXPECT_EQ(ErrorOf(service_->CancelRun(ctx_, " nope ")), "flow run not found:  nope ");
}

// Each case spoils an otherwise valid input and names the full message, so a refusal for another
// reason fails the case. Nothing may be left behind: no request and no row.
TEST_P(FlowRunOperationsTest, CreateRefusesBadRequestsBeforeWritingAnything) {
  std::vector<std::string> guarded;
  // Lets every project through and notes the id it was asked about.
  Guard([&](const Context&, std::string_view project) {
    guarded.emplace_back(project);
    return Error();
  });
  struct Case {
    std::string name;
    std::function<void(CreateFlowRunInput&)> change;
    std::string error;
  };
  // For the stages map, absent and empty differ. Absent leaves the stages to the run route;
  // emplace() makes a map that is present but covers no stage, and a present map has to cover them
  // all.
  const std::vector<Case> cases = {
      {"blank slug", [](auto& in) { in.flow_slug = "  "; },
       "invalid flow run input: packId, flowSlug and projectId are required"},
      {"unknown input beside a valid one",
       [](auto& in) {
         // This one is valid, so the refusal must come from x: one good key does not excuse an
         // unknown one.
         in.inputs["topic"] = FlowRunInputValue{.text = "cat"};
         in.inputs["x"] = FlowRunInputValue{.text = "dog"};
       },
       R"(invalid flow run input: unknown input "x")"},
      {"route without kind", [](auto& in) { in.generation->kind = " "; },
       "invalid flow run input: generation.kind is required with generation.routeId"},
      {"empty stages map", [](auto& in) { in.generation->stages.emplace(); },
       "invalid flow run input: generation settings are required for every stage"},
      {"stage of another kind",
       [](auto& in) {
         // Stage a is an image node, so video does not fit. The wrong kind is reported ahead of
         // the missing entry for b.
         in.generation->stages.emplace();
         (*in.generation->stages)["a"] = {.kind = "video", .route_id = "v"};
       },
       R"(invalid flow run input: invalid generation settings for stage "a")"},
      {"one stage of two",
       [](auto& in) {
         // " Image " passes as image after trimming and lowering, so what is refused here is the
         // missing entry for b.
         in.generation->stages.emplace();
         (*in.generation->stages)["a"] = {.kind = " Image ", .route_id = "r"};
       },
       "invalid flow run input: generation settings are required for every stage"},
      {"unknown flow", [](auto& in) { in.flow_slug = "other"; }, "prompt pack entry not found"},
      {"canvas owner without snapshot",
       [](auto& in) { in.canvas = FlowRunCanvasOwner{.document_id = "d", .node_id = "n"}; },
       "invalid flow run input: 子工作流尚未固定版本，请重新打开工作流后重试"},
      {"contract of another shape",
       [](auto& in) {
         // The key topic exists in the flow but as text, not image. The output agrees, so the
         // message is about topic.
         in.expected_contract = FlowPublicContract{.inputs = {{.key = "topic", .type = "image"}},
                                                   .outputs = {{.key = "b", .type = "image"}}};
       },
       "invalid flow run input: 子工作流接口 \"topic\" "
       "与当前节点不一致，请添加新版子工作流并连接新接口。原节点与运行记录保持不变。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateFlowRunInput in = Input();
    // Blanks around the project id are no reason to refuse, so each case still meets its own
    // error.
    in.project_id = " p1 ";
    c.change(in);
    EXPECT_EQ(ErrorOf(service_->CreateRun(ctx_, in)), c.error);
  }
  EXPECT_EQ(guarded.front(), " p1 ") << "the guard sees the project id as given";
  EXPECT_TRUE(submitter_->requests.empty());
  auto runs = store_->List(ctx_, {.project_id = "p1"});
  PLUVO_ASSERT_OK(runs);
  EXPECT_TRUE(runs->empty());

  // The unchanged input is otherwise accepted, so this refusal is the guard's, and its message is
  // passed on as it is.
  Guard([](const Context&, std::string_view) { return Error("project is read-only"); });
  EXPECT_EQ(ErrorOf(service_->CreateRun(ctx_, Input())), "project is read-only");
}

// Three stages, three outcomes from one run route of kind video: v takes it, b is an image stage
// with a preset, and a is an image stage with neither a preset nor a default.
TEST_P(FlowRunOperationsTest, StagesWithoutRequestedRoutesTakeTheRunRoutePresetOrDefault) {
  packs_->flows["pack/mixed"] = Flow(Graph(
      {StageNode("a"), StageNode("b", R"(,"preset":{"routeId":" preset-b ","params":{"n":1}})"),
       Node(
           "v", "video",
           R"("title":"v","config":{"prompt":"move"},"definition":{"role":"stage","output":true})")},
      {Edge("e1", "a", "image", "v", "references"), Edge("e2", "b", "image", "v", "references")}));
  CreateFlowRunInput in = Input();
  in.flow_slug = "mixed";
  // Kind and route are given with blanks and a capital; they are stored as "video" and "route-v",
  // and it is the cleaned kind that is matched against the stages.
  in.generation = FlowRunGenerationRequest{.kind = " Video ", .route_id = " route-v "};
  FlowRunView view = MustCreate(in);
  ASSERT_TRUE(view.generation.has_value());
  EXPECT_EQ(view.generation->kind, "video");
  const auto& stages = view.generation->stages;
  EXPECT_EQ(stages.at("v").route_id, "route-v") << "the run route of the same kind";
  EXPECT_EQ(stages.at("b").route_id, "preset-b") << "the preset, trimmed";
  EXPECT_FALSE(stages.contains("a")) << "settled when it is submitted";
  // A missing route does not stop the creation. It fails a when its request is built, while b is
  // submitted all the same; v waits for both and is not submitted.
  ASSERT_EQ(submitter_->requests.size(), 1u) << "a finds no route of its kind";
  EXPECT_EQ(submitter_->requests[0].route_id, "preset-b");
  EXPECT_EQ(view.stages[0].status, "failed");
}

// The submission succeeds but its task id cannot be saved. The caller still gets the run, with the
// save error on the stage, and the single request at the end shows that it was not submitted
// again.
TEST_P(FlowRunOperationsTest, AFirstRefreshThatCannotBeSavedAnswersTheRunWithItsStageError) {
  RefuseSavesOfTaskIds();
  Result<FlowRunView> view = service_->CreateRun(ctx_, Input());
  PLUVO_ASSERT_OK(view);
  EXPECT_EQ(view->status, "failed");
  ASSERT_EQ(view->stages.size(), 2u);
  EXPECT_EQ(view->stages[0].status, "failed");
  EXPECT_THAT(view->stages[0].error, HasSubstr("disk full"));
  // b depends on a, which was not confirmed, so it was left alone.
  EXPECT_EQ(view->stages[1].status, "pending");

  WorkflowFlowRunModel stored = Stored(view->id);
  EXPECT_EQ(stored.status, "failed") << "the failure is recorded, not just shown";
  EXPECT_THAT(stored.state_json, HasSubstr("disk full"));
  EXPECT_EQ(submitter_->requests.size(), 1u);
}

// Reading must still work where writing is barred: the run is answered as it was last saved.
TEST_P(FlowRunOperationsTest, ReadsOfAReadOnlyProjectOrDisabledPackAreNotRefreshed) {
  FlowRunView created = MustCreate(Input());
  const uint64_t revision = Stored(created.id).revision;
  // One valid result, so a refresh would confirm a and submit b. The stage still generating and
  // the single request therefore prove that none took place.
  tasks_->tasks["task-a"] = Finished({{.slot_index = 0, .url = "/a.png"}});
  packs_->disabled.insert("pack");
  FlowRunView view = *service_->GetRun(ctx_, created.id);
  EXPECT_EQ(view.stages[0].status, "generating");
  // The pack is allowed again first, so the second read is held back by the guard alone.
  packs_->disabled.clear();
  Guard([](const Context&, std::string_view) { return Error("project is read-only"); });
  view = *service_->GetRun(ctx_, created.id);
  EXPECT_EQ(view.stages[0].status, "generating");
  EXPECT_EQ(Stored(created.id).revision, revision) << "nothing was saved since the first refresh";
  EXPECT_EQ(submitter_->requests.size(), 1u);

  // The read-only guard is still in force; listing passes under it.
  auto listed = service_->ListRuns(ctx_, {.flow_slug = "flow", .pack_id = "pack"});
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].stages[0].candidates.empty()) << "lists read no tasks";
  // Half of the pair is refused, not taken as a wider filter.
  EXPECT_EQ(service_->ListRuns(ctx_, {.canvas_document_id = "x"}).error().Message(),
            "invalid flow run input: canvas document and node must be supplied together");
}

// The id is computed from the pack, the slug and the definition's digest, so the same content
// asked for twice leads to the same record.
TEST_P(FlowRunOperationsTest, SnapshotsPinOneDefinitionUnderOneId) {
  auto first = service_->CreateSnapshot(
      ctx_, {.project_id = "p1", .pack_id = " pack ", .flow_slug = "flow"});
  PLUVO_ASSERT_OK(first);
  // The digest is taken over the parsed and written-out text, not over the JSON as the pack
  // spelled it.
  auto locked = MarshalFlowDefinition(*ParseFlowDefinition(kTwoStages));
  PLUVO_ASSERT_OK(locked);
  // The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would give
  // one id. They are added as characters because a "\0" literal would append nothing.
  std::string material = std::string("pack") + '\0' + "flow" + '\0' + crypto::Sha256Hex(*locked);
  EXPECT_EQ(first->id, "flowsnapshot-" + crypto::Sha256Hex(material));
  EXPECT_EQ(first->pack_id, "pack");
  ASSERT_EQ(first->contract.stages.size(), 2u);

  auto again =
      service_->CreateSnapshot(ctx_, {.project_id = "p1", .pack_id = "pack", .flow_slug = "flow"});
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->id, first->id);
  // An equal creation time shows that the first record was answered, not a new one.
  EXPECT_EQ(again->created_at, first->created_at);

  // A run of the snapshot executes it even after the pack's flow changed.
  packs_->flows["pack/flow"] = Flow(Graph({StageNode("solo", R"(,"output":true)")}, {}));
  // The pack now offers a single stage, so the two stages below can only come from the snapshot.
  CreateFlowRunInput in = Input();
  in.snapshot_id = first->id;
  FlowRunView run = MustCreate(in);
  EXPECT_EQ(run.stages.size(), 2u);
  // The pack has no such flow either, yet the error speaks of the snapshot: the slug is compared
  // with the one the snapshot was taken from.
  in.flow_slug = "other";
  EXPECT_EQ(ErrorOf(service_->CreateRun(ctx_, in)),
            "invalid flow run input: snapshot belongs to another flow");

  // An unknown snapshot answers with the bare record error, where an unknown run has an error of
  // its own that quotes the id.
  EXPECT_EQ(service_->GetSnapshot(ctx_, "nope").error().Message(), "record not found");
}

// A saved definition counts only together with its digest. When they disagree the operations
// refuse, and leave the row as they found it.
TEST_P(FlowRunOperationsTest, AnEditedStoredDefinitionIsRefusedAndPreserved) {
  FlowRunView run = MustCreate(Input());
  auto snapshot =
      service_->CreateSnapshot(ctx_, {.project_id = "p1", .pack_id = "pack", .flow_slug = "flow"});
  PLUVO_ASSERT_OK(snapshot);
  // The rows are written again with an edited text under the old digest, around the
  // tables' immutability triggers, as a hand edit of the database would.
  WorkflowFlowRunModel stored = Stored(run.id);
  // One trailing blank leaves the JSON valid and its meaning the same, so parsing would not
  // notice; the digest does.
  const std::string edited = stored.definition_json + " ";
  Exec("DELETE FROM workflow_flow_runs");
  // The other columns, the revision among them, are put back unchanged, so the text is the one
  // difference.
  Exec(
      "INSERT INTO workflow_flow_runs (revision, definition_json, definition_digest, id, "
      "project_id, pack_id, flow_slug, status, inputs_json, state_json, settings_json, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      stored.revision, edited, stored.definition_digest, stored.id, stored.project_id,
      stored.pack_id, stored.flow_slug, stored.status, stored.inputs_json, stored.state_json,
      stored.settings_json, stored.created_at, stored.updated_at);
  Exec("DELETE FROM workflow_flow_snapshots");
  // The run's digest serves here too, since both were made from the same flow.
  Exec(
      "INSERT INTO workflow_flow_snapshots (id, pack_id, flow_slug, definition_json, "
      "definition_digest, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      snapshot->id, "pack", "flow", edited, stored.definition_digest, snapshot->created_at);

  const std::string want = "invalid saved flow definition; original data preserved";
  EXPECT_EQ(ErrorOf(service_->GetRun(ctx_, run.id)), want);
  EXPECT_EQ(ErrorOf(service_->CancelRun(ctx_, run.id)), want);
  EXPECT_EQ(ErrorOf(service_->ConfirmStage(ctx_, run.id, "a", 0)), want);
  // One such run fails the whole list; it is not silently left out.
  EXPECT_EQ(service_->ListRuns(ctx_, {.pack_id = "pack"}).error().Message(), want);
  EXPECT_EQ(service_->GetSnapshot(ctx_, snapshot->id).error().Message(), want);
  CreateFlowRunInput in = Input();
  in.snapshot_id = snapshot->id;
  EXPECT_EQ(ErrorOf(service_->CreateRun(ctx_, in)), want);
  // Read past the service: the refused calls have neither repaired the text nor adjusted the
  // digest to it.
  EXPECT_EQ(Stored(run.id).definition_json, edited);
  EXPECT_EQ(Stored(run.id).definition_digest, stored.definition_digest);
}

// Runs the tests above once for each entry of kEngines, with the engine in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, FlowRunOperationsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::workflow
