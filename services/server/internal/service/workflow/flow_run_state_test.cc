// The stored texts of a flow run and the view built from them: key order and omitted keys,
// the candidates of a stage's task and the outputs of confirmed stages.
#include "services/server/internal/service/workflow/flow_run_state.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::workflow {
namespace {

// An in-memory task store that can give the three answers the code must tell apart: a snapshot, a
// missing task, and a failing read for the id "broken".
class Tasks : public FlowTaskReader {
 public:
  // Inside the class the method hides the type of the same name, so the type has to be written
  // with its namespace.
  Result<std::pair<workflow::FlowTaskSnapshot, bool>> FlowTaskSnapshot(
      std::string_view task_id) const override {
    if (task_id == "broken") return Error("task store offline");
    auto it = tasks.find(std::string(task_id));
    // A missing task is a successful read with second set to false, not an error; this is the case
    // ReadFound turns into a "not found" message.
    if (it == tasks.end()) return std::pair<workflow::FlowTaskSnapshot, bool>{};
    return std::pair{it->second, true};
  }
  std::map<std::string, workflow::FlowTaskSnapshot> tasks;
};

// The output keys "img" and "gone" equal stage ids, which is what lets AttachRunMedia fill them.
// The stage "new" has no kind, so the expected JSON also shows that key being omitted.
FlowPublicContract Contract() {
  return {.outputs = {{.key = "img", .label = "成图", .type = "image"},
                      {.key = "gone", .type = "image"}},
          .stages = {{.id = "img", .kind = "image", .title = "画"},
                     {.depends_on = {"img"}, .id = "wait", .kind = "image", .title = "等"},
                     {.id = "gone", .kind = "image", .title = "失"},
                     {.id = "new", .title = "新"}}};
}

// Inputs and settings are fixed and decode without error, so a test varies the state alone or
// overwrites one text afterwards. The input "pic" has the single url form, and the settings carry
// a canvas owner beside the route, which reading must tolerate.
WorkflowFlowRunModel StoredRun(std::string state) {
  return {.id = "r1",
          .project_id = "p1",
          .pack_id = "pack",
          .flow_slug = "flow",
          .inputs_json = R"({"pic":{"url":"/a.png"}})",
          .state_json = std::move(state),
          .settings_json = R"({"routeId":"r","_canvas":{"documentId":"d1","nodeId":"n1"}})"};
}

// Falls back to the error's message, so a failed encoding shows its reason in the comparison.
std::string StagesJSON(const FlowRunView& view) {
  Result<std::string> text = json::MarshalChecked(view.stages);
  return text.ok() ? *text : text.error().Message();
}

// Compares the stages twice, before and after the tasks are read, so the difference between the
// two texts is exactly what AttachRunMedia adds or changes.
TEST(FlowRunViewTest, StagesShowTheirStateAndTasksAddCandidatesAndOutputs) {
  Tasks tasks;
  // Slot 1 has a blank url and is dropped, which leaves slots 0 and 2 as candidates. Both stay
  // listed although slot 0 is already confirmed.
  tasks.tasks["t-img"] = {.assets = {{.slot_index = 0, .url = "/0.png"},
                                     {.slot_index = 1, .url = " "},
                                     {.asset_id = "a2", .slot_index = 2, .url = "/2.png"}},
                          .completed = true};
  // One candidate is not more than one, so requiresConfirmation turns from true to false and its
  // key disappears from the second text.
  tasks.tasks["t-wait"] = {.assets = {{.slot_index = 3, .url = "/3.png"}}};
  // The stage has slot 0 confirmed but its task offers only slot 1. Slot 1 still shows up as a
  // candidate, because listing candidates does not look at the confirmed slot.
  tasks.tasks["t-gone"] = {.assets = {{.slot_index = 1, .url = "/1.png"}}};
  // The entry for "new" exists but holds no status, so it must read as pending.
  const WorkflowFlowRunModel run =
      StoredRun(R"({"img":{"confirmedSlot":0,"status":"confirmed","taskId":"t-img"},)"
          R"("wait":{"status":"awaiting_confirmation","taskId":"t-wait"},)"
          R"("gone":{"confirmedSlot":0,"status":"confirmed","taskId":"t-gone"},"new":{}})");

  Result<FlowRunView> basic = BuildFlowRunView(Contract(), run);
  PLUVO_ASSERT_OK(basic);
  EXPECT_EQ(StagesJSON(*basic),
            R"([{"confirmedSlot":0,"id":"img","kind":"image","status":"confirmed","title":"画"},)"
            R"({"dependsOn":["img"],"id":"wait","kind":"image","requiresConfirmation":true,)"
            R"("status":"awaiting_confirmation","title":"等"},)"
            R"({"confirmedSlot":0,"id":"gone","kind":"image","status":"confirmed","title":"失"},)"
            R"({"id":"new","status":"pending","title":"新"}])");
  ASSERT_TRUE(basic->generation.has_value());
  EXPECT_EQ(basic->generation->route_id, "r");
  // The input was stored as a single url and comes out as a list of items with one entry.
  EXPECT_EQ(json::MarshalChecked(basic->inputs).value_or(""),
            R"({"pic":{"items":[{"url":"/a.png"}]}})");

  // AttachRunMedia changes the view in place; the copy keeps the basic view as it was.
  FlowRunView view = *basic;
  AttachRunMedia(tasks, view, Contract(), run);
  EXPECT_EQ(StagesJSON(view),
            R"([{"candidates":[{"slotIndex":0,"url":"/0.png"},{"assetId":"a2","slotIndex":2,)"
            R"("url":"/2.png"}],"confirmedSlot":0,"id":"img","kind":"image",)"
            R"("status":"confirmed","title":"画"},)"
            R"({"candidates":[{"slotIndex":3,"url":"/3.png"}],"dependsOn":["img"],"id":"wait",)"
            R"("kind":"image","status":"awaiting_confirmation","title":"等"},)"
            R"({"candidates":[{"slotIndex":1,"url":"/1.png"}],"confirmedSlot":0,"id":"gone",)"
            R"("kind":"image","status":"confirmed","title":"失"},)"
            R"({"id":"new","status":"pending","title":"新"}])")
      << "an awaiting stage with one candidate left needs no confirmation";
  // The confirmed slot of "gone" is no longer in its task: its output is left out.
  EXPECT_EQ(
      json::MarshalChecked(view.outputs).value_or(""),
      R"([{"items":[{"slotIndex":0,"url":"/0.png"}],"key":"img","label":"成图","type":"image"}])");
}

// Each case damages one text and leaves the other two readable, so the prefix of the error shows
// which of them failed. The second part covers blank texts, which must not fail.
TEST(FlowRunViewTest, StoredTextsDecodeOrFailWithTheirName) {
  struct Case {
    std::string name;
    WorkflowFlowRunModel run;
    std::string prefix;
  };
  // Valid JSON of the wrong shape: an array where an object keyed by stage id is expected.
  WorkflowFlowRunModel bad_state = StoredRun("[1]");
  WorkflowFlowRunModel bad_inputs = StoredRun("{}");
  // JSON that is cut off after its opening brace.
  bad_inputs.inputs_json = "{";
  WorkflowFlowRunModel bad_settings = StoredRun("{}");
  // Well-formed JSON with a number where the route id must be a string.
  bad_settings.settings_json = R"({"routeId":7})";
  for (const Case& c : {Case{"state", bad_state, "decoding run state: "},
                        Case{"inputs", bad_inputs, "decoding run inputs: "},
                        Case{"settings", bad_settings, "decoding run generation settings: "}}) {
    SCOPED_TRACE(c.name);
    Result<FlowRunView> view = BuildFlowRunView(Contract(), c.run);
    ASSERT_FALSE(view.ok());
    // Only the prefix is compared, since the rest of the message comes from the decoder.
    EXPECT_TRUE(view.error().Message().starts_with(c.prefix)) << view.error().Message();
  }

  // Spaces rather than no text at all, so this also checks that the text is trimmed before it is
  // judged blank.
  WorkflowFlowRunModel blank = StoredRun("  ");
  blank.inputs_json = "";
  blank.settings_json = "";
  Result<FlowRunView> view = BuildFlowRunView(Contract(), blank);
  PLUVO_ASSERT_OK(view);
  EXPECT_FALSE(view->generation.has_value());
  Result<std::string> text = json::MarshalChecked(*view);
  PLUVO_ASSERT_OK(text);
  // Inputs are written even when empty because their field lacks kOmitEmpty, while "generation"
  // has it and must vanish. The search below covers the whole text, so a contract that contained
  // that word anywhere would break it.
  EXPECT_NE(text->find(R"("inputs":{},)"), std::string::npos) << *text;
  EXPECT_EQ(text->find("generation"), std::string::npos);
}

// Checks the encoders on their own: unset parts leave no key behind, and the canvas owner follows
// the settings.
TEST(FlowRunStateTest, NewRunTextsKeepOnlyWhatIsSet) {
  EXPECT_EQ(EncodeFlowRunSettings(std::nullopt, std::nullopt).value_or(""), "{}");
  EXPECT_EQ(EncodeFlowRunSettings(FlowRunGenerationSettings{.kind = "image", .route_id = "r"},
                                  FlowRunCanvasOwner{.document_id = "d1", .node_id = "n1"})
                .value_or(""),
            R"({"kind":"image","routeId":"r","_canvas":{"documentId":"d1","nodeId":"n1"}})");
  FlowRunInputs inputs;
  // The list is present but has no entries, so Values() yields nothing and the key must not be
  // stored.
  inputs["empty"] = FlowRunInputValue{.items = std::vector<FlowValueItem>{}};
  inputs["one"] = FlowRunInputValue{.url = "/a.png"};
  EXPECT_EQ(EncodeFlowRunInputs(inputs).value_or(""), R"({"one":{"items":[{"url":"/a.png"}]}})");

  WorkflowFlowRunModel run;
  FlowRunStates states;
  states["a"] = {.status = "pending"};
  // Slot 0 is a real choice and has to survive encoding: the optional counts as empty only when it
  // holds no value, not when it holds zero. If the key were lost, this stage would read back as
  // confirmed without a chosen slot.
  states["b"] = {.confirmed_slot = 0, .status = "confirmed", .task_id = "t"};
  PLUVO_ASSERT_OK(WriteFlowRunState(run, states));
  EXPECT_EQ(
      run.state_json,
      R"({"a":{"status":"pending"},"b":{"confirmedSlot":0,"status":"confirmed","taskId":"t"}})");
}

// Runs both functions over one table. The cases fail at different points, from the status check
// through the task lookup to the choice of a candidate, and the expected text tells which point
// was reached.
TEST(FlowRunStateTest, ChosenAndRecordedResults) {
  Tasks tasks;
  // With two valid candidates, "two" gives a result only when a slot is named. In "one" just slot
  // 4 remains after filtering, so it can do without a slot.
  tasks.tasks["two"] = {.assets = {{.slot_index = 0, .url = "/0"}, {.slot_index = 1, .url = "/1"}}};
  tasks.tasks["one"] = {.assets = {{.slot_index = 4, .url = "/4"}, {.slot_index = 5, .url = ""}}};
  struct Case {
    std::string name;
    FlowRunStageState state;
    // Selects the function under test: true calls FlowRecordedAssets, false calls
    // FlowConfirmedAssets.
    bool recorded;
    std::string want;  // urls joined, or the error
  };
  // The unconfirmed case names a task that exists, so only its status can cause the error. A gone
  // task is tried through both functions, because each passes its own message to ReadFound.
  const std::vector<Case> cases = {
      {"not confirmed",
       {.status = "awaiting_confirmation", .task_id = "two"},
       false,
       "upstream stage is not confirmed"},
      {"no task id", {.status = "confirmed"}, false, "upstream stage is not confirmed"},
      {"task gone", {.status = "confirmed", .task_id = "nope"}, false, "upstream task not found"},
      {"reader fails", {.status = "confirmed", .task_id = "broken"}, false, "task store offline"},
      {"confirmed slot",
       {.confirmed_slot = 1, .status = "confirmed", .task_id = "two"},
       false,
       "/1"},
      {"confirmed slot gone",
       {.confirmed_slot = 5, .status = "confirmed", .task_id = "one"},
       false,
       "confirmed candidate not found in task assets"},
      {"single valid", {.status = "confirmed", .task_id = "one"}, false, "/4"},
      {"two without a slot",
       {.status = "confirmed", .task_id = "two"},
       false,
       "upstream stage has no selected result"},
      {"accepted slots in their order",
       {.accepted_slots = {1, 0}, .status = "confirmed", .task_id = "two"},
       true,
       "/1,/0"},
      {"accepted slot missing",
       {.accepted_slots = {0, 3}, .status = "confirmed", .task_id = "two"},
       true,
       "recorded result is unavailable"},
      {"accepted slots of a gone task",
       {.accepted_slots = {0}, .status = "confirmed", .task_id = "nope"},
       true,
       "recorded task not found"},
      {"confirmed slot wins over accepted",
       {.accepted_slots = {0}, .confirmed_slot = 1, .status = "confirmed", .task_id = "two"},
       true,
       "/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<FlowRunCandidate>> got =
        c.recorded ? FlowRecordedAssets(tasks, c.state) : FlowConfirmedAssets(tasks, c.state);
    // Success and failure become one string, so a single comparison covers both. The urls are
    // joined in the order returned, which makes the order of the slots visible: accepted slots 1
    // and 0 give "/1,/0", although the task lists slot 0 first.
    std::string text;
    if (!got.ok()) {
      text = got.error().Message();
    } else {
      for (const FlowRunCandidate& candidate : *got) {
        text += (text.empty() ? "" : ",") + candidate.url;
      }
    }
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::workflow
