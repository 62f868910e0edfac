/*
 * Pins down the task record's validation, its JSON form and the behavior of the in-memory store.
 * The two table tests take a valid record from a helper, apply one edit and compare the message of
 * the first broken rule, so both the rules and their order are fixed. The JSON test checks key
 * order and a round trip through text. The rest closes a memory store to see its calls refused and
 * runs the shared store contract against it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/tasks/task.h"
#include "packages/generationengine/tasks/testing/memory_store.h"
#include "packages/generationengine/tasks/testing/store_contract.h"
#include "packages/generationengine/tasks/testing/task_records.h"

namespace pluvo::generationengine::tasks {
namespace {

using testing::QueuedTask;
using testing::RunningTask;

// Turns "no error" into an empty string, so a table row with an empty error expects a valid
// record.
std::string RecordErrorOf(const Error& err) { return err ? err.Message() : ""; }

// Starts from a queued task. Limits are tested on both sides: an id of 80 and a queue limit of 128
// pass, 81 and 129 fail.
TEST(TaskRecordTest, ValidationRulesInOrder) {
  using Edit = std::function<void(Task&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string error;
  } cases[] = {
      {"valid queued", [](Task&) {}, ""},
      {"order first",
       [](Task& t) {
         // Breaks two rules at once. Only the queue order is reported, which proves that it is
         // checked before the version.
         t.queue_order = 0;
         t.version = 2;
       },
       "invalid queue order"},
      {"version 2", [](Task& t) { t.version = 2; }, "invalid task record"},
      {"id of 80", [](Task& t) { t.id = std::string(80, 'a'); }, ""},
      {"id of 81", [](Task& t) { t.id = std::string(81, 'a'); }, "invalid task record"},
      {"dotted id", [](Task& t) { t.id = "a.b"; }, "invalid task record"},
      {"no attempt", [](Task& t) { t.attempt_id.clear(); }, "invalid task record"},
      {"short hash", [](Task& t) { t.request_hash = "ab"; }, "invalid task record"},
      {"state version 0", [](Task& t) { t.ref.state_version = 0; }, "invalid task record"},
      {"queue of another plugin", [](Task& t) { t.queue.plugin_id = "q"; }, "invalid task record"},
      {"limit 128", [](Task& t) { t.queue.limit = 128; }, ""},
      {"limit 129", [](Task& t) { t.queue.limit = 129; }, "invalid task record"},
      {"negative limit", [](Task& t) { t.queue.limit = -1; }, "invalid task record"},
      {"queue route", [](Task& t) { t.queue.route_id = "other"; },
       "task queue model identity mismatch"},
      {"status", [](Task& t) { t.status = "paused"; }, "invalid task state"},
      {"parameter changed",
       [](Task& t) {
         // Edits the request but leaves request_hash alone, so the shape checks pass and only the
         // recomputed hash differs.
         t.pending->request.params["seconds"] = json::Value(nlohmann::ordered_json(5));
       },
       "queued input integrity mismatch"},
      {"options saved",
       [](Task& t) { t.pending->request.options["x"] = json::Value(nlohmann::ordered_json(1)); },
       "invalid queued input"},
      {"short fingerprint", [](Task& t) { t.pending->fingerprint = "f"; }, "invalid queued input"},
      {"queued holding", [](Task& t) { t.slot_held = true; }, "invalid queued input"},
      {"no input", [](Task& t) { t.pending.reset(); }, "invalid queued input"},
      {"input kept", [](Task& t) { t.status = "unknown"; }, "input may only be saved while queued"},
      {"progress", [](Task& t) { t.progress = 1.5; }, "invalid task progress"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as the expectation's line is the same for all
    // rows.
    SCOPED_TRACE(c.name);
    // A fresh record for each row keeps one row's edit from reaching the next.
    Task task = QueuedTask("task-1", 7);
    c.edit(task);
    EXPECT_EQ(RecordErrorOf(ValidateTask(task)), c.error);
  }
}

// Starts from a running task that holds its slot and has a remote id. Changing only the status
// shows which ended tasks may keep the slot: canceled and unknown may, completed may not.
TEST(TaskRecordTest, SlotRulesOfStartedTasks) {
  using Edit = std::function<void(Task&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string error;
  } cases[] = {
      {"running", [](Task&) {}, ""},
      {"running without remote id", [](Task& t) { t.ref.provider_task_id.clear(); },
       "running task has no remote ID"},
      {"running without slot", [](Task& t) { t.slot_held = false; },
       "active task must retain a slot"},
      {"canceled holding", [](Task& t) { t.status = "canceled"; }, ""},
      {"unknown holding", [](Task& t) { t.status = "unknown"; }, ""},
      {"completed holding", [](Task& t) { t.status = "completed"; },
       "settled task cannot hold a slot"},
      {"settled unknown holding",
       [](Task& t) {
         // Unknown may hold a slot, as an earlier row shows, so it is the settlement that makes
         // this record invalid.
         t.status = "unknown";
         t.remote_settled = "operator";
       },
       "settled task cannot hold a slot"},
      {"odd settlement",
       [](Task& t) {
         t.status = "unknown";
         // The slot must go first: with it held, the rule against settled tasks holding one would
         // answer before the settlement's value is looked at.
         t.slot_held = false;
         t.remote_settled = "guessed";
       },
       "invalid remote settlement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = RunningTask("task-1", 7);
    c.edit(task);
    EXPECT_EQ(RecordErrorOf(ValidateTask(task)), c.error);
  }
}

// Checks the text itself, since a change of key order would alter stored records without failing a
// field-by-field comparison.
TEST(TaskRecordTest, JsonFormKeepsKeyOrderAndLeavesOutEmptyParts) {
  Task task = RunningTask("t", 3);
  // Gives both times a fixed value, so the text does not depend on what the helper put there.
  task.created_at.time = task.updated_at.time = Time();
  Result<std::string> encoded = json::MarshalChecked(task);
  PLUVO_ASSERT_OK(encoded);
  // Position 1 is right after the opening brace, so version is the first key.
  EXPECT_EQ(encoded->find("\"version\":3,\"id\":\"t\",\"revision\":1,\"requestHash\""), 1u);
  EXPECT_EQ(encoded->find("pending"), std::string::npos);
  // The queue position has no entry in the field list and must never reach the store.
  EXPECT_EQ(encoded->find("queuePosition"), std::string::npos);
  // The closing brace in the pattern proves that queueOrder is the last key.
  EXPECT_NE(encoded->find("\"slotHeld\":true,\"queueOrder\":3}"), std::string::npos);
  Task back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*encoded, &back));
  // Encoding the decoded task again must give the same text, which shows that no stored field was
  // lost on the way.
  EXPECT_EQ(json::MarshalChecked(back).value(), *encoded);
}

TEST(MemoryStoreTest, ClosedStoreRefusesEverything) {
  testing::MemoryStore store;
  const Context ctx = Context::Background();
  // This create succeeds, so the refusals below come from closing the store and not from a store
  // that never worked.
  PLUVO_ASSERT_OK(store.Create(ctx, QueuedTask("t", 1)));
  store.Close();
  const std::string closed = "plugin execution store is closed";
  EXPECT_EQ(RecordErrorOf(store.Create(ctx, QueuedTask("u", 2))), closed);
  EXPECT_EQ(store.Get(ctx, "t").error().Message(), closed);
  EXPECT_EQ(store.List(ctx).error().Message(), closed);
  EXPECT_EQ(store.Busy(ctx, {}).error().Message(), closed);
  EXPECT_EQ(store.RecoveryHighWater(ctx).error().Message(), closed);
  EXPECT_EQ(store.RecoveryPage(ctx, 0, 1).error().Message(), closed);
}

using testing::StoreContractTest;
INSTANTIATE_TEST_SUITE_P(Memory, StoreContractTest,
                         ::testing::Values(testing::StoreFactory{
                             "Memory", [] { return std::make_shared<testing::MemoryStore>(); }}));

}  // namespace
}  // namespace pluvo::generationengine::tasks
