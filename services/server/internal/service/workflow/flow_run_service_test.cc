// The flow run engine over the real run store (a SQLite file and the PostgreSQL test
// server) with an in-memory generation submitter and task reader: which stages a refresh
// submits, how task results are recorded, how the run settles, and that a stage is never
// submitted twice when the saves around its submission fail.
#include "services/server/internal/service/workflow/flow_run_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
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

// Stands in for the generation backend by keeping a copy of each request and answering a task id
// built from the asset title. The stage titled "a" therefore gets "task-a", the key under which a
// test later files its result in FakeTasks.
class FakeSubmitter : public FlowGenerationSubmitter {
 public:
  Result<std::string> SubmitFlowGeneration(const Context&,
                                           const FlowGenerationRequest& request) const override {
    // Recorded before the hook and the refusal, so a refused submission still counts as an attempt
    // in requests and Titles().
    requests.push_back(request);
    // Runs while the engine is in the middle of submitting a stage, which lets a test change the
    // stored run before the returned task id can be saved.
    if (during_submit) during_submit();
    if (refusal) return refusal;
    return "task-" + request.asset_title;
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> titles;
    for (const auto& r : requests) titles.push_back(r.asset_title);
    return titles;
  }
  // Mutable because the interface's submit method is const, yet the fake has to remember its
  // calls.
  mutable std::vector<FlowGenerationRequest> requests;
  std::function<void()> during_submit;
  // A default Error tests false and lets submissions through; once set, it refuses each later one
  // until it is replaced.
  Error refusal;
};

// Holds the task results a test has published. An id that is not in the map is answered with false
// beside an empty snapshot rather than with an error, so a stage whose task has no entry yet stays
// "generating".
class FakeTasks : public FlowTaskReader {
 public:
  // The method hides the type of the same name inside this class, so the type has to be written
  // with its workflow:: qualifier here.
  Result<std::pair<workflow::FlowTaskSnapshot, bool>> FlowTaskSnapshot(
      std::string_view task_id) const override {
    auto it = tasks.find(std::string(task_id));
    if (it == tasks.end()) return std::pair<workflow::FlowTaskSnapshot, bool>{};
    return std::pair{it->second, true};
  }
  std::map<std::string, workflow::FlowTaskSnapshot> tasks;
};

// A task that ended without failing, whatever its assets look like. Assets with blank URLs or
// negative slots are passed on as they are, since rejecting them is the engine's job.
workflow::FlowTaskSnapshot Done(std::vector<FlowRunCandidate> assets) {
  return {.assets = std::move(assets), .completed = true};
}

// Authorises every pack but refuses to resolve a definition. A refresh works on the definition
// stored with its run, so one that asked the pack for the current flow instead would surface "not
// used".
class PackResolver : public FlowResolver {
 public:
  Error AuthorizeFlowPack(const Context&, std::string_view, bool) const override { return Error(); }
  Result<FlowDefinition> ResolveFlowDefinition(const Context&, std::string_view,
                                               std::string_view) const override {
    return Error("not used");
  }
};

// Builds an image stage whose id is also its title, which keeps stage ids, recorded titles and
// task ids aligned. extra is spliced into the definition object right after the role, so it must
// begin with a comma: `,"output":true` gives {"role":"stage","output":true}.
std::string Stage(std::string_view id, std::string_view extra = "") {
  return Node(id, "image",
              Sprintf(R"("title":%q,"config":{"prompt":"draw %s"},"definition":{"role":"stage"%s})",
                      id, id, extra));
}

// a and b need nothing; c takes the images of both and is the flow's output.
const std::string kThreeStages = Flow(Graph(
    {Stage("a"), Stage("b"), Stage("c", R"(,"output":true)")},
    {Edge("e1", "a", "image", "c", "references"), Edge("e2", "b", "image", "c", "references")}));

// Runs each test against a real store, with fakes only at the edges. The service gets no route
// defaulter and no checks, so a stage can only use a route named in the run's settings, and no
// guard or input validator takes part.
class FlowRunServiceTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // Returning from the base SetUp does not end this one, so a skip or fatal failure there must
    // be checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    store_ = std::make_shared<WorkflowFlowRunRepository>(db_);
    service_ = std::make_unique<FlowRunService>(store_, std::make_shared<PackResolver>(), nullptr,
                                                submitter_, tasks_);
  }
  void TearDown() override {
    // The service shares ownership of the store, so both are released before the base teardown
    // runs.
    service_.reset();
    store_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // Writes the run straight to the store, bypassing the service's own CreateRun and its first
  // refresh, so a test can start from any stage state. The digest is taken over exactly the text
  // that is stored. The id is fixed, so a test that needs a second run deletes the first.
  void CreateRun(const std::string& definition, const std::string& state) {
    WorkflowFlowRunModel run{.definition_json = definition,
                             .definition_digest = crypto::Sha256Hex(definition),
                             .id = "r1",
                             .project_id = "p1",
                             .pack_id = "pack",
                             .flow_slug = "flow",
                             .inputs_json = "{}",
                             .state_json = state,
                             .settings_json = R"({"kind":"image","routeId":"route-1"})"};
    PLUVO_ASSERT_OK(store_->Create(ctx_, run));
  }
  // Reads the saved state back instead of trusting the view a refresh returned. A read or decoding
  // failure is reported and gives an empty map.
  FlowRunStates States() {
    auto run = store_->Get(ctx_, "r1");
    PLUVO_EXPECT_OK(run);
    if (!run.ok()) return {};
    auto states = ReadFlowRunState(*run);
    PLUVO_EXPECT_OK(states);
    return states.ok() ? *states : FlowRunStates{};
  }
  // Empty when the run cannot be read, which matches none of the statuses the tests expect.
  std::string Status() {
    auto run = store_->Get(ctx_, "r1");
    return run.ok() ? run->status : "";
  }
  FlowRunView Refresh() {
    // The blanks around the id are deliberate input: the run is stored as "r1", so each call also
    // checks that the id is trimmed.
    auto view = service_->RefreshRun(ctx_, " r1 ");
    PLUVO_EXPECT_OK(view);
    return view.ok() ? *view : FlowRunView{};
  }
  // Makes the database reject an update of a run whose state text contains "taskId". Saves without
  // a task id still succeed, so a stage can be marked and submitted, and only the save of the id
  // it received fails.
  void RefuseSavesOfTaskIds() {
    if (db_->dialect().name() == "postgres") {
      // PostgreSQL needs a trigger function of its own. Its body is a quoted string, which is why
      // the quotes inside are doubled.
      Exec(
          "CREATE FUNCTION refuse_task_ids() RETURNS trigger LANGUAGE plpgsql AS "
          "'BEGIN IF NEW.state_json LIKE ''%taskId%'' THEN RAISE EXCEPTION ''disk full''; "
          "END IF; RETURN NEW; END'");
      Exec(
          "CREATE TRIGGER refuse_task_ids BEFORE UPDATE ON workflow_flow_runs FOR EACH ROW "
          "EXECUTE FUNCTION refuse_task_ids()");
    } else {
      // SQLite puts the condition in the trigger itself. ABORT undoes the update and leaves the
      // row as it was, and the message is the same as on PostgreSQL so that one assertion fits
      // both.
      Exec(
          "CREATE TRIGGER refuse_task_ids BEFORE UPDATE ON workflow_flow_runs WHEN "
          "NEW.state_json LIKE '%taskId%' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
  }
  void AllowSaves() {
    if (db_->dialect().name() == "postgres") {
      // A PostgreSQL trigger is named within its table, so the table must be given; SQLite's DROP
      // TRIGGER takes the name alone.
      Exec("DROP TRIGGER refuse_task_ids ON workflow_flow_runs");
    } else {
      Exec("DROP TRIGGER refuse_task_ids");
    }
  }

  const std::string kPending =
      R"({"a":{"status":"pending"},"b":{"status":"pending"},"c":{"status":"pending"}})";
  std::shared_ptr<FakeSubmitter> submitter_ = std::make_shared<FakeSubmitter>();
  std::shared_ptr<FakeTasks> tasks_ = std::make_shared<FakeTasks>();
  std::shared_ptr<WorkflowFlowRunRepository> store_;
  std::unique_ptr<FlowRunService> service_;
};

TEST_P(FlowRunServiceTest, StagesAreSubmittedOnceTheirDependenciesAreConfirmed) {
  CreateRun(kThreeStages, kPending);

  FlowRunView first = Refresh();
  EXPECT_THAT(submitter_->Titles(), ElementsAre("a", "b")) << "c waits for both";
  EXPECT_EQ(first.status, "running");
  ASSERT_EQ(first.stages.size(), 3u);
  EXPECT_EQ(first.stages[0].status, "generating");
  EXPECT_EQ(first.stages[2].status, "pending");
  // The run's settings are for the kind "image", which is also the kind of these stages, so the
  // run's route applies to them.
  EXPECT_EQ(submitter_->requests[0].route_id, "route-1");
  EXPECT_EQ(submitter_->requests[0].prompt, "draw a");
  EXPECT_EQ(States()["a"].task_id, "task-a");

  // a ends with one valid result and b with two: a confirms by itself, b waits for the user.
  tasks_->tasks["task-a"] = Done({{.slot_index = -1, .url = "/neg.png"},
                                  {.asset_id = "x1", .slot_index = 2, .url = "/a.png"}});
  // Both slots hold a usable URL, so the engine has no single result to pick for the user.
  tasks_->tasks["task-b"] =
      Done({{.slot_index = 0, .url = "/b0.png"}, {.slot_index = 1, .url = "/b1.png"}});
  FlowRunView second = Refresh();
  // Stage a is confirmed, but c also needs b, so this refresh submits nothing new.
  EXPECT_EQ(submitter_->requests.size(), 2u);
  EXPECT_EQ(second.stages[0].status, "confirmed");
  // The negative slot was dropped and one result remained. The confirmed value is that result's
  // own slot number, 2, not its position in the list.
  EXPECT_EQ(second.stages[0].confirmed_slot, 2);
  EXPECT_EQ(second.stages[1].status, "awaiting_confirmation");
  EXPECT_TRUE(second.stages[1].requires_confirmation);
  EXPECT_EQ(second.stages[1].candidates.size(), 2u);

  // The task of b now holds one result: b confirms and c is submitted in the same refresh,
  // with a reference token per upstream image.
  tasks_->tasks["task-b"] = Done({{.slot_index = 1, .url = "/b1.png"}});
  FlowRunView third = Refresh();
  EXPECT_THAT(submitter_->Titles(), ElementsAre("a", "b", "c"));
  const FlowGenerationRequest& c = submitter_->requests[2];
  // The image of a has an asset id and is referenced by it; the image of b has none and is
  // referenced by its URL. Neither appears in both lists.
  EXPECT_THAT(c.reference_asset_ids, ElementsAre("x1"));
  EXPECT_THAT(c.reference_urls, ElementsAre("/b1.png"));
  EXPECT_EQ(third.stages[1].confirmed_slot, 1);
  EXPECT_EQ(third.stages[2].status, "generating");

  tasks_->tasks["task-c"] = Done({{.slot_index = 0, .url = "/c.png"}});
  FlowRunView done = Refresh();
  EXPECT_EQ(done.status, "completed");
  ASSERT_EQ(done.outputs.size(), 1u);
  // Only c is marked as an output, so the images of a and b are not among the run's outputs.
  EXPECT_EQ(done.outputs[0].key, "c");
  EXPECT_THAT(done.outputs[0].items, ElementsAre(FlowRunCandidate{.url = "/c.png"}));
  // The settled status must also be in the store, not just in the answered view.
  EXPECT_EQ(Status(), "completed");
}

TEST_P(FlowRunServiceTest, FailedResultsFailTheirStageAndTheRun) {
  struct Case {
    std::string name;
    workflow::FlowTaskSnapshot task;
    std::string error;
  };
  // A URL made only of blanks counts as missing, and a negative slot is unusable even with a URL.
  // A failed task passes its own error text on to the stage.
  const std::vector<Case> cases = {
      {"no asset has a url", Done({{.slot_index = 0, .url = "  "}, {.slot_index = 1, .url = ""}}),
       "generation completed without valid results"},
      {"only negative slots", Done({{.slot_index = -2, .url = "/x.png"}}),
       "generation completed without valid results"},
      {"the task failed", {.error = "quota exhausted", .failed = true}, "quota exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM workflow_flow_runs");
    // Stage a starts with a stored task id, so the refresh reads that task's result instead of
    // submitting a again.
    CreateRun(kThreeStages,
              R"({"a":{"status":"generating","taskId":"ta"},"b":{"status":"pending"},)"
              R"("c":{"status":"pending"}})");
    tasks_->tasks["ta"] = c.task;
    FlowRunView view = Refresh();
    EXPECT_EQ(view.stages[0].status, "failed");
    EXPECT_EQ(view.stages[0].error, c.error);
    EXPECT_EQ(view.status, "failed");
    EXPECT_EQ(Status(), "failed");
    // The failure is not copied to the dependant: c just never becomes ready, because a is not
    // confirmed.
    EXPECT_EQ(States()["c"].status, "pending");
  }
}

TEST_P(FlowRunServiceTest, AStageIsNeverSubmittedTwiceWhenItsSavesFail) {
  CreateRun(kThreeStages, kPending);
  RefuseSavesOfTaskIds();

  // The second round matters: a refresh that took an unsaved stage for a fresh one would submit it
  // again here and show up as a duplicate title.
  for (int refresh = 0; refresh < 2; ++refresh) {
    auto view = service_->RefreshRun(ctx_, "r1");
    ASSERT_FALSE(view.ok()) << "saving a task id fails";
    EXPECT_THAT(view.error().Message(), ::testing::HasSubstr("disk full"));
  }
  AllowSaves();
  FlowRunView view = Refresh();
  // Counts the submissions of all three refreshes, the two that failed to save and the one that
  // succeeded.
  EXPECT_THAT(submitter_->Titles(), ElementsAre("a", "b")) << "each stage exactly once";
  EXPECT_EQ(view.stages[0].status, "failed");
  // No task id was stored for a, so its result cannot be looked up. The stage fails and leaves the
  // reroll to the user.
  EXPECT_EQ(view.stages[0].error, kFlowStageSubmissionInterrupted);
  EXPECT_EQ(view.stages[1].error, kFlowStageSubmissionInterrupted);
  EXPECT_EQ(view.status, "failed");
  // Failed stages are left alone by a later refresh, so the number of requests stays at two.
  Refresh();
  EXPECT_EQ(submitter_->requests.size(), 2u);
}

TEST_P(FlowRunServiceTest, ATaskIdIsSavedOverAConcurrentChangeOfTheRun) {
  CreateRun(kThreeStages, kPending);
  // While a is being submitted another writer cancels the run.
  submitter_->during_submit = [this] {
    submitter_->during_submit = nullptr;
    auto run = store_->Get(ctx_, "r1");
    PLUVO_ASSERT_OK(run);
    run->status = "cancelled";
    // This save makes the engine's copy of the run out of date, so saving the task id has to be
    // retried on a fresh read.
    PLUVO_ASSERT_OK(store_->Update(ctx_, *run));
  };
  FlowRunView view = Refresh();
  // Stage b was ready as well, but the engine carries on with the run as reread, sees the
  // cancellation and stops before submitting it.
  EXPECT_THAT(submitter_->Titles(), ElementsAre("a")) << "a cancelled run submits no more";
  EXPECT_EQ(view.status, "cancelled");
  // Both writes survive: the run stays cancelled and the task id of a is kept, so its result can
  // still be collected.
  EXPECT_EQ(States()["a"].task_id, "task-a");
  EXPECT_EQ(States()["a"].status, "generating");

  tasks_->tasks["task-a"] = Done({{.slot_index = 0, .url = "/a.png"}});
  EXPECT_EQ(Refresh().stages[0].status, "confirmed") << "results still land on a cancelled run";
  EXPECT_EQ(States()["b"].status, "pending");
}

TEST_P(FlowRunServiceTest, BuildFailuresAreRecordedOnTheDependant) {
  // a was confirmed without a slot and its task now holds two results.
  CreateRun(kThreeStages,
            R"({"a":{"status":"confirmed","taskId":"ta"},"b":{"status":"confirmed","taskId":"tb"},)"
            R"("c":{"status":"pending"}})");
  // With two results and no stored slot there is no telling which image c should take, so its
  // request cannot be built.
  tasks_->tasks["ta"] =
      Done({{.slot_index = 0, .url = "/a0.png"}, {.slot_index = 1, .url = "/a1"}});
  tasks_->tasks["tb"] = Done({{.slot_index = 0, .url = "/b.png"}});
  FlowRunView view = Refresh();
  // The failure comes before any submission and is recorded on c, the stage being built, with the
  // upstream named in its message.
  EXPECT_TRUE(submitter_->requests.empty());
  EXPECT_EQ(view.stages[2].status, "failed");
  EXPECT_EQ(view.stages[2].error,
            R"(stage "c" upstream "a": upstream stage has no selected result)");
  EXPECT_EQ(view.status, "failed");
}

TEST_P(FlowRunServiceTest, SubmissionAndRouteFailuresFailTheStage) {
  CreateRun(kThreeStages, kPending);
  submitter_->refusal = Error("generation refused");
  // The refusal of a does not stop the refresh: b is still tried and gets its own error.
  FlowRunView view = Refresh();
  EXPECT_EQ(view.stages[0].error, "generation refused");
  EXPECT_EQ(view.stages[1].error, "generation refused");
  EXPECT_EQ(view.status, "failed");

  // Without a route for the kind and without a project default nothing is submitted.
  Exec("DELETE FROM workflow_flow_runs");
  // Drops the attempts recorded for the first run, so the emptiness check below speaks for the
  // second run alone.
  submitter_->requests.clear();
  const std::string definition = kThreeStages;
  // The settings choose a route for "video" while the stages make images, so route "v" does not
  // apply, and the fixture's service has no defaulter to fall back on.
  WorkflowFlowRunModel run{.definition_json = definition,
                           .definition_digest = crypto::Sha256Hex(definition),
                           .id = "r1",
                           .project_id = "p1",
                           .pack_id = "pack",
                           .flow_slug = "flow",
                           .state_json = kPending,
                           .settings_json = R"({"kind":"video","routeId":"v"})"};
  PLUVO_ASSERT_OK(store_->Create(ctx_, run));
  view = Refresh();
  EXPECT_TRUE(submitter_->requests.empty());
  // The refusal is still set, yet the route error is reported: a route must be found before
  // anything reaches the submitter. The kind named is the stage's, not the one in the settings.
  EXPECT_EQ(
      view.stages[0].error,
      R"(stage "a" needs a image model: none selected for this run and no default configured)");
}

INSTANTIATE_TEST_SUITE_P(Engines, FlowRunServiceTest, kEngines, EngineName);

TEST(FlowRunServiceInitTest, EveryOperationNeedsTheFourCollaborators) {
  // The store has no database behind it, so these cases rely on each operation failing before it
  // reads a run.
  auto store = std::make_shared<WorkflowFlowRunRepository>(nullptr);
  auto resolver = std::make_shared<PackResolver>();
  auto submitter = std::make_shared<FakeSubmitter>();
  auto tasks = std::make_shared<FakeTasks>();
  // A guard that lets every write through: the collaborators decide alone.
  const FlowRunChecks open{
      .project_write_guard = [](const Context&, std::string_view) { return Error(); }};
  struct Case {
    std::string name;
    std::unique_ptr<FlowRunService> service;
    std::string message;
  };
  // Filled by push_back because the unique_ptr makes a case move-only, and an initializer list
  // would have to copy it.
  std::vector<Case> cases;
  cases.push_back({"no store",
                   std::make_unique<FlowRunService>(nullptr, resolver, nullptr, submitter, tasks,
                                                    Error(), open),
                   "flow run service is not initialized"});
  cases.push_back(
      {"no resolver",
       std::make_unique<FlowRunService>(store, nullptr, nullptr, submitter, tasks, Error(), open),
       "flow run service is not initialized"});
  cases.push_back(
      {"no submitter",
       std::make_unique<FlowRunService>(store, resolver, nullptr, nullptr, tasks, Error(), open),
       "flow run service is not initialized"});
  cases.push_back({"no task reader",
                   std::make_unique<FlowRunService>(store, resolver, nullptr, submitter, nullptr,
                                                    Error(), open),
                   "flow run service is not initialized"});
  // All four collaborators are present here, so the error handed to the constructor is answered
  // instead of the general message.
  cases.push_back({"handed an error",
                   std::make_unique<FlowRunService>(store, resolver, nullptr, submitter, tasks,
                                                    Error("workspace is locked"), open),
                   "workspace is locked"});
  const Context ctx = Context::Background();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refreshed = c.service->RefreshRun(ctx, "r1");
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error().Message(), c.message);
    // The installed guard would accept the write, so an error here can only come from before the
    // guard is asked.
    Error write = c.service->RequireRunWrite(ctx, "r1");
    ASSERT_TRUE(write);
    EXPECT_EQ(write.Message(), c.message);
  }
  EXPECT_TRUE(submitter->requests.empty());
}

}  // namespace
}  // namespace pluvo::service::workflow
