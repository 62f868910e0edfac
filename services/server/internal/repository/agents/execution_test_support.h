// A workspace database for workflow execution store tests, on a real SQLite file and on the
// PostgreSQL test server, with project p1, the store over it, rows seeded straight into the
// tables as a projection would leave them, and reads of what is stored.
//
//   class MyTest : public testing::ExecutionStoreTest {};
//   Seed(testing::Workflow("w1")); Seed(testing::Task("t1", "w1"));
//   EXPECT_EQ(StoredWorkflow("w1").revision, 1u);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/execution_repository.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents::testing {

using generationstore::testing::At;

// These texts are compared whole with what the store returns, so a change of wording in the
// store's errors has to be made here too.
inline const std::string kIncomplete = "agent execution compare-and-swap request is incomplete";
inline const std::string kStale = "agent execution revision is stale";
inline const std::string kFence = "agent execution lease fence is stale";
inline const std::string kConflict = "agent command payload conflicts with persisted result";

// Success becomes the text "ok", so one EXPECT_EQ can check either a success or an exact error,
// and a table of cases can hold both as strings.
inline std::string Message(const Error& err) { return err ? err.Message() : "ok"; }
template <typename T>
std::string Message(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().Message();
}

// The root task id is derived from the workflow id, so "w1" gives "w1-root". Only the name is set:
// no task row is created for it.
inline AgentWorkflowModel Workflow(const std::string& id, const std::string& session = "s1") {
  return {.project_id = "p1", .id = id, .session_id = session, .root_task_id = id + "-root"};
}

inline AgentTaskModel Task(const std::string& id, const std::string& workflow) {
  return {.project_id = "p1", .id = id, .workflow_id = workflow, .name = id};
}

inline AgentInvocationModel Invocation(const std::string& id, const std::string& workflow,
                                       const std::string& task, const std::string& status) {
  return {.project_id = "p1", .id = id, .workflow_id = workflow, .task_id = task, .status = status};
}

// The producer is "t1" whichever workflow is given, so a test that cares about the producing task
// has to use that id or change the field.
inline AgentArtifactModel Artifact(const std::string& id, const std::string& workflow,
                                   const std::string& title) {
  return {.project_id = "p1",
          .id = id,
          .workflow_id = workflow,
          .producer_task_id = "t1",
          .kind = "document",
          .title = title};
}

// The fingerprint follows the payload: "{}" gives "fp:{}". Two events with one key and the same
// payload therefore agree, and with different payloads they conflict, without the test setting
// fingerprints by hand.
inline AgentWorkflowEventModel Event(const std::string& id, const std::string& workflow,
                                     const std::string& key, const std::string& payload = "{}") {
  return {.project_id = "p1",
          .id = id,
          .workflow_id = workflow,
          .event_type = "agent.task.updated",
          .payload_json = payload,
          .payload_fingerprint = "fp:" + payload,
          .idempotency_key = key};
}

class ExecutionStoreTest : public generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function, and the lines below
    // need the database that the base prepares.
    if (IsSkipped() || HasFatalFailure()) return;
    // The row builders above all name project p1, so it is added before a test can seed anything.
    AddProject("p1");
    store_ = std::make_unique<AgentExecutionRepository>(db_);
  }
  void TearDown() override {
    // The store was built over db_, so it is released before the base takes the database down.
    store_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // Inserts the row with its defaults filled in, as a projection would.
  template <typename T>
  void Seed(T row, const std::string& table) {
    // The row was passed by value, so the defaults go into this copy and the caller's model stays
    // as it was. At(0) is the time given for the defaults, earlier than the times the tests act
    // at.
    FillInsertDefaults(&row, At(0));
    sqldb::Args args;
    AppendInsertArgs(row, &args);
    // The arguments are positional, so AppendInsertArgs must add them in the column order that
    // InsertSQL writes. The 1 asks for a single row.
    Error err = db_->ExecArgs(ctx_, InsertSQL<T>(table, 1), std::move(args)).error();
    PLUVO_ASSERT_OK(err) << table;
  }
  // These overloads choose the table from the model type. A model without one, such as a root
  // final delivery, is seeded by calling the template with its table name.
  void Seed(const AgentWorkflowModel& row) { Seed(row, "agent_workflows"); }
  void Seed(const AgentTaskModel& row) { Seed(row, "agent_tasks"); }
  void Seed(const AgentInvocationModel& row) { Seed(row, "agent_invocations"); }
  void Seed(const AgentArtifactModel& row) { Seed(row, "agent_artifacts"); }
  void Seed(const AgentWorkflowHandoffModel& row) { Seed(row, "agent_workflow_handoffs"); }

  template <typename T>
  T Stored(const std::string& table, const std::string& id) {
    // The table name is joined into the SQL text because a placeholder can only stand for a value,
    // so pass only fixed names. The id is bound.
    auto row = GetArgs<T>(
        ctx_, *db_,
        "SELECT " + ColumnList<T>() + " FROM " + table + " WHERE project_id = 'p1' AND id = ?",
        {sqldb::ToValue(id)});
    // Fatal assertions work only in functions returning void, so a failed read is recorded as a
    // test failure and a default model is returned. Comparisons in the test may then fail as well;
    // look at this message first.
    PLUVO_EXPECT_OK(row) << table << " " << id;
    return row.ok() ? *row : T{};
  }
  AgentWorkflowModel StoredWorkflow(const std::string& id) {
    return Stored<AgentWorkflowModel>("agent_workflows", id);
  }
  AgentTaskModel StoredTask(const std::string& id) {
    return Stored<AgentTaskModel>("agent_tasks", id);
  }
  AgentInvocationModel StoredInvocation(const std::string& id) {
    return Stored<AgentInvocationModel>("agent_invocations", id);
  }
  AgentArtifactModel StoredArtifact(const std::string& id) {
    return Stored<AgentArtifactModel>("agent_artifacts", id);
  }
  // The workflow's events as "id@sequence", by sequence.
  std::vector<std::string> EventLog(const std::string& workflow) {
    // Each event is joined into one text column so that a test can compare the whole log with a
    // list such as "e1@1", "e2@2". The order uses the sequence column itself and not the joined
    // text, which would put 10 before 9.
    auto rows = db_->Select<std::string>(
        ctx_,
        "SELECT id || '@' || CAST(sequence AS TEXT) FROM agent_workflow_events WHERE project_id = "
        "'p1' AND workflow_id = ? ORDER BY sequence",
        workflow);
    PLUVO_EXPECT_OK(rows);
    return rows.ok() ? *rows : std::vector<std::string>{};
  }

  std::unique_ptr<AgentExecutionRepository> store_;
};

}  // namespace pluvo::repository::agents::testing
