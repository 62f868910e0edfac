// Single steps on databases of their source version: the role gate, the refusals that
// leave the data in place, and what the schema rebuilds keep.
#include "services/server/internal/repository/migrations/steps.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/migrations/migration_test_support.h"

namespace pluvo::repository::migrations {
namespace {

using testing::CreateDatabaseAt;
using testing::kNow;
using testing::TestDatabase;
using testing::ValidateAt;

// Has the length of a hex SHA-256 but is not computed from the data it is stored beside, so a
// digest that a step computed anew would differ from it.
const std::string kStepHash64(64, 'a');
// Carries its own single quotes, so the statements below splice it in bare; quoting it again would
// break them.
const std::string kNowText = std::string("'") + kNow + "'";

// A database created at the version (5's schema for 4), for the role.
void Create(TestDatabase& t, int64_t version, const std::string& role = "workspace") {
  // Version 4 reads testdata/schema-v5, yet the version handed on to CreateDatabaseAt is still 4,
  // so the step from 4 has its proper starting point.
  std::string set = Sprintf("testdata/schema-v%d", version == 4 ? 5 : version);
  Error err = CreateDatabaseAt(t.ctx(), t.db(), set, role, version);
  PLUVO_ASSERT_OK(err);
}

// For statements that have to succeed. Tests that expect a refusal call t.Exec themselves and look
// at the error. A fatal assertion in here ends only this helper, not the test that called it.
void Exec(TestDatabase& t, const std::string& sql) {
  Error err = t.Exec(sql);
  PLUVO_ASSERT_OK(err) << sql << ": " << err.Message();
}

// Runs one step in its own transaction, then checks the schema of its target version;
// a failed step rolls back.
Error RunStep(TestDatabase& t, int64_t from, const std::string& role = "workspace") {
  for (const Step& step : Steps()) {
    if (step.from != from) continue;
    // The schema check runs inside the step's transaction, so a step that succeeds but leaves the
    // wrong schema fails here too, and its changes are rolled back with it.
    return t.db().Transaction(t.ctx(), [&](sqldb::Handle& tx) -> Error {
      PLUVO_TRY(step.apply(t.ctx(), tx, role));
      return ValidateAt(t.ctx(), tx, role, step.to);
    });
  }
  // A version without a registered step is an error, so a wrong number in a test cannot pass as a
  // step that had nothing to do.
  return Error("no such step");
}

// The id doubles as relative_dir, so projects seeded under different ids, such as p1 and p2,
// differ in both columns. It is spliced into the SQL unescaped and must hold no single quote.
void SeedProject(TestDatabase& t, const std::string& id = "p1") {
  Exec(t, "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES ('" + id +
              "', 'P', '" + id + "', " + kNowText + ", " + kNowText + ")");
}

TEST(StepRoleTest, EveryStepRefusesAnUnknownRoleAndTheWorkspaceStepsSkipSettings) {
  for (const Step& step : Steps()) {
    SCOPED_TRACE(step.from);
    // Create is not called here, so no schema is set up. A step that touched a table before
    // looking at the role would fail with the engine's error instead of the message expected
    // below.
    TestDatabase t;
    // The step is called directly rather than through RunStep, which leaves the schema check out
    // and makes the step itself the only source of the error.
    Error err = t.db().Transaction(
        t.ctx(), [&](sqldb::Handle& tx) { return step.apply(t.ctx(), tx, "shared"); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "unsupported migration role \"shared\"");
  }
  // A settings database passes through every step but the one to 25 without any change.
  for (int64_t version = 3; version < kCurrentSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    TestDatabase t;
    ASSERT_NO_FATAL_FAILURE(Create(t, version, "settings"));
    // The structure is read before and after the step, so an added, dropped or altered object
    // shows up as a difference even though the step reports success.
    auto before = ReadSchemaStructure(t.ctx(), t.db());
    PLUVO_ASSERT_OK(before);
    Error err = RunStep(t, version, "settings");
    PLUVO_ASSERT_OK(err);
    auto after = ReadSchemaStructure(t.ctx(), t.db());
    PLUVO_ASSERT_OK(after);
    if (version != 24) {
      EXPECT_EQ(*after, *before);
    } else {
      // The step from 24 is the exception: it may grow a settings database by one entry. The size
      // catches a second addition and the lookup tells which one was made.
      EXPECT_EQ(after->size(), before->size() + 1);
      EXPECT_TRUE(after->count("account_generation_preferences"));
    }
  }
}

TEST(StepFifteenTest, RefusesWhileOldWorkIsActive) {
  // The message is compared whole. It tells the user that old projects still have unfinished
  // tasks, that these must be ended in the earlier release before upgrading, and that the original
  // database and files are kept.
  const std::string refusal =
      "旧项目仍有未结束任务，请先在原版本中结束任务后再升级；原数据库和文件已保留";
  struct Case {
    std::string name;
    std::string task_status;  // empty: no task
    // SQL text, spliced in as it stands: 'p1' brings its own quotes so that NULL can be written
    // bare. run_project below is the plain value, and the insert adds the quotes.
    std::string task_project;
    // Adds the row of execution e1, marked busy, which the task refers to.
    bool busy_execution;
    std::string run_status;  // empty: no run
    std::string run_project;
    bool refused;
  };
  // Work blocks the step when it is both active and tied to a project. A succeeded task still
  // counts if its execution is busy. A task with a NULL project and a run with an empty project
  // belong to none, so the last two cases pass although their work is running.
  const std::vector<Case> cases = {
      {"queued task of a project", "queued", "'p1'", false, "", "", true},
      {"processing task of a project", "processing", "'p1'", false, "", "", true},
      {"finished task whose execution is busy", "succeeded", "'p1'", true, "", "", true},
      {"running agent run of a project", "", "", false, "running", "p1", true},
      {"finished work only", "succeeded", "'p1'", false, "completed", "p1", false},
      {"active task of no project", "running", "NULL", false, "", "", false},
      {"running run of the global scope", "", "", false, "running", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase t;
    ASSERT_NO_FATAL_FAILURE(Create(t, 14));
    ASSERT_NO_FATAL_FAILURE(SeedProject(t));
    // The task names execution e1 in each case, but that row exists only when busy_execution is
    // set. The case with finished work only therefore also covers a task whose execution is
    // absent.
    if (!c.task_status.empty()) {
      Exec(t,
           "INSERT INTO generation_tasks (id, project_id, kind, route_id, family_id, "
           "version_id, provider, model, prompt, params_json, status, message, created_at, "
           "updated_at, execution_id) VALUES ('t1', " +
               c.task_project + ", 'image', 'r', 'f', 'v', 'p', 'm', 'x', '{}', '" + c.task_status +
               "', '', " + kNowText + ", " + kNowText + ", 'e1')");
    }
    // The payload repeats the id, revision, status and queue order of the columns, so the row is
    // consistent and busy = 1 is what sets this case apart from the finished one.
    if (c.busy_execution) {
      Exec(t,
           "INSERT INTO generation_plugin_executions (id, revision, status, queue_order, "
           "provider, plugin_id, target_id, needs_recovery, busy, payload) VALUES ('e1', 1, "
           "'queued', 1, 'p', 'p', '', 1, 1, '{\"version\":3,\"id\":\"e1\",\"revision\":1,"
           "\"status\":\"queued\",\"queueOrder\":1,\"ref\":{\"provider\":\"p\",\"pluginId\":"
           "\"p\"}}')");
    }
    // The session gets the same project as its run. With an empty run_project both belong to the
    // global scope, and nothing ties the running run to p1.
    if (!c.run_status.empty()) {
      Exec(t, "INSERT INTO agent_sessions (session_id, project_id, updated_at) VALUES ('s1', '" +
                  c.run_project + "', " + kNowText + ")");
      Exec(t,
           "INSERT INTO agent_runs (run_id, session_id, project_id, status, prompt_digest, "
           "revision, created_at) VALUES ('r1', 's1', '" +
               c.run_project + "', '" + c.run_status + "', 'd', 1, " + kNowText + ")");
    }
    Error err = RunStep(t, 14);
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), refusal);
      // The refusal must leave no trace of the new column. The table's column list is queried
      // because selecting storage_mode itself would be an error while the column does not exist.
      EXPECT_EQ(t.Get<int64_t>("SELECT COUNT(*) FROM pragma_table_info('projects') WHERE name = "
                               "'storage_mode'"),
                0);
    } else {
      PLUVO_ASSERT_OK(err);
      // A project that was there before the step is marked legacy-files. One project is seeded, so
      // the query gives a single value.
      EXPECT_EQ(t.Get<std::string>("SELECT storage_mode FROM projects"), "legacy-files");
    }
  }
}

TEST(StepFiveTest, RefusalsLeaveCanvasesAndRunsAsTheyWere) {
  struct Case {
    std::string canvas;
    std::string inputs;
    // Empty when the exact wording is not pinned; then only the start of the message, the name of
    // the run, is checked.
    std::string message;
  };
  // The first case fails on the canvas, whose schema version is unknown to the step. The other
  // three hold a canvas of version 1 and fail on the run's inputs: a bare string as a value, a
  // field x that is not supported, and an array where an object is needed.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":3,"nodes":[],"edges":[]})", "",
       "workflow w1: unsupported workflow graph version 3; original data preserved"},
      {R"({"schemaVersion":1,"nodes":[],"edges":[]})", R"({"ref":"bare text"})", ""},
      {R"({"schemaVersion":1,"nodes":[],"edges":[]})", R"({"ref":{"assetId":"a","x":1}})",
       R"(run fr1 input ref: unsupported workflow input field "x")"},
      {R"({"schemaVersion":1,"nodes":[],"edges":[]})", "[1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canvas + " " + c.inputs);
    TestDatabase t;
    ASSERT_NO_FATAL_FAILURE(Create(t, 4));
    ASSERT_NO_FATAL_FAILURE(SeedProject(t));
    Exec(t,
         "INSERT INTO workflow_documents (id, project_id, graph_json, created_at, updated_at) "
         "VALUES ('w1', 'p1', '" +
             c.canvas + "', " + kNowText + ", " + kNowText + ")");
    // The run goes in next to the canvas in each case, so a refusal caused by one of them can be
    // checked for leaving the other alone as well.
    Exec(t,
         "INSERT INTO workflow_flow_runs (id, project_id, pack_id, flow_slug, definition_json, "
         "definition_digest, inputs_json, created_at, updated_at) VALUES ('fr1', 'p1', 'pk', "
         "'s', '{\"schemaVersion\":1}', '" +
             kStepHash64 + "', '" + c.inputs + "', " + kNowText + ", " + kNowText + ")");
    Error err = RunStep(t, 4);
    ASSERT_TRUE(err);
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    } else {
      // Searching backwards from position 0 can match only at the very start, so this is a
      // starts-with test. The message itself is printed when it fails.
      EXPECT_EQ(err.Message().rfind("run fr1 ", 0), 0u) << err.Message();
    }
    // The revision is appended to the JSON without a separator. The insert set none, so it is the
    // default 1; a canvas that had been written before the run was refused would show a higher one
    // unless it was rolled back.
    EXPECT_EQ(t.Get<std::string>("SELECT graph_json || revision FROM workflow_documents"),
              c.canvas + "1");
    EXPECT_EQ(t.Get<std::string>("SELECT inputs_json FROM workflow_flow_runs"), c.inputs);
    // The run trigger never stays dropped.
    EXPECT_EQ(t.Count("sqlite_master WHERE name = 'workflow_flow_run_definition_immutable'"), 1);
  }
}

TEST(StepFiveTest, EveryCanvasIsWrittenAndEveryRunGetsCollections) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 4));
  ASSERT_NO_FATAL_FAILURE(SeedProject(t));
  // Already in the schema this step converts to, so the conversion has nothing to change in the
  // text.
  const std::string v2 = R"({"schemaVersion":2,"nodes":[],"edges":[]})";
  Exec(t,
       "INSERT INTO workflow_documents (id, project_id, graph_json, revision, created_at, "
       "updated_at) VALUES ('w1', 'p1', '" +
           v2 + "', 7, " + kNowText + ", " + kNowText + ")");
  // The inputs are three spaces, which is neither an empty string nor valid JSON.
  Exec(t,
       "INSERT INTO workflow_flow_runs (id, project_id, pack_id, flow_slug, definition_json, "
       "definition_digest, inputs_json, created_at, updated_at) VALUES ('fr1', 'p1', 'pk', "
       "'s', '{\"schemaVersion\":1}', '" +
           kStepHash64 + "', '   ', " + kNowText + ", " + kNowText + ")");
  Error err = RunStep(t, 4);
  PLUVO_ASSERT_OK(err);
  // The text is the same, but the revision goes from 7 to 8, because this step writes a canvas
  // even when its content does not change. The steps from 6 and 7 behave differently: there an
  // unchanged canvas keeps its revision.
  EXPECT_EQ(t.Get<std::string>("SELECT graph_json || '@' || revision FROM workflow_documents"),
            v2 + "@8");
  // Blank inputs are taken as no inputs and become an empty object, where an array such as [1] is
  // refused.
  EXPECT_EQ(t.Get<std::string>("SELECT inputs_json FROM workflow_flow_runs"), "{}");
}

TEST(StepNineTest, FlowResourcesAreCopiedUnchangedAndAcceptVersionTwo) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 8));
  ASSERT_NO_FATAL_FAILURE(SeedProject(t));
  // The stages field is there to be carried along: the step must copy the text as it is and not
  // build it anew from the fields it knows.
  const std::string definition = R"({"schemaVersion":1,"stages":[{"id":"s"}]})";
  Exec(t,
       "INSERT INTO workflow_flow_runs (id, project_id, pack_id, flow_slug, definition_json, "
       "definition_digest, inputs_json, created_at, updated_at) VALUES ('fr1', 'p1', 'pk', "
       "'s', '" +
           definition + "', '" + kStepHash64 + "', '{}', " + kNowText + ", " + kNowText + ")");
  Exec(t,
       "INSERT INTO workflow_flow_snapshots (id, pack_id, flow_slug, definition_json, "
       "definition_digest, created_at) VALUES ('snap', 'pk', 's', '" +
           definition + "', '" + kStepHash64 + "', " + kNowText + ")");
  // Read before the step, to be compared with the row's id afterwards.
  const int64_t rowid = t.Get<int64_t>("SELECT rowid FROM workflow_flow_runs");
  // An Error is true when it holds a failure, so this expects the insert to be refused. It shows
  // that the check still rejects version 2 before the step, which makes the success of the same
  // insert below the step's doing.
  EXPECT_TRUE(
      t.Exec("INSERT INTO workflow_flow_snapshots (id, pack_id, flow_slug, "
             "definition_json, definition_digest, created_at) VALUES ('v2', 'pk', 's', "
             "'{\"schemaVersion\":2}', '" +
             kStepHash64 + "', " + kNowText + ")"));
  Error err = RunStep(t, 8);
  PLUVO_ASSERT_OK(err);
  // The digest is compared together with the text. The stored one does not match the definition,
  // so it can only come out right if the step copied it and did not compute it again.
  EXPECT_EQ(t.Get<std::string>("SELECT definition_json || definition_digest FROM "
                               "workflow_flow_runs"),
            definition + kStepHash64);
  EXPECT_EQ(t.Get<int64_t>("SELECT rowid FROM workflow_flow_runs"), rowid);
  EXPECT_EQ(t.Get<std::string>("SELECT definition_json FROM workflow_flow_snapshots"), definition);
  // The id v2 is free because the refused insert above left no row behind.
  PLUVO_EXPECT_OK(
      t.Exec("INSERT INTO workflow_flow_snapshots (id, pack_id, flow_slug, "
             "definition_json, definition_digest, created_at) VALUES ('v2', 'pk', 's', "
             "'{\"schemaVersion\":2}', '" +
             kStepHash64 + "', " + kNowText + ")"));
  // Version 3 must still be refused: the check was widened by one version and not removed.
  EXPECT_TRUE(
      t.Exec("INSERT INTO workflow_flow_snapshots (id, pack_id, flow_slug, "
             "definition_json, definition_digest, created_at) VALUES ('v3', 'pk', 's', "
             "'{\"schemaVersion\":3}', '" +
             kStepHash64 + "', " + kNowText + ")"));
  // Both immutability triggers are back.
  EXPECT_TRUE(t.Exec("UPDATE workflow_flow_snapshots SET flow_slug = flow_slug"));
  // SQLite drops a table's triggers together with the table, so a rebuild has to create them
  // again. The update of the snapshots above assigns a column to itself, which shows that the
  // refusal does not depend on a value changing.
  EXPECT_TRUE(t.Exec("UPDATE workflow_flow_runs SET pack_id = 'other'"));
}

TEST(StepElevenTest, ACorruptExecutionStopsTheUpgrade) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 10));
  // A running execution without a provider task id.
  const std::string payload =
      R"({"version":2,"id":"e1","revision":1,"status":"running","queueOrder":1,"attemptId":"a",)"
      R"("requestHash":")" +
      kStepHash64 +
      R"(","ref":{"provider":"p","pluginId":"p","routeId":"r","stateVersion":1},)"
      R"("queue":{"pluginId":"p","limit":1},"slotHeld":true})";
  // The columns agree with the payload, so what is wrong with the execution lies inside the
  // payload and not in a mismatch between the two.
  Exec(t,
       "INSERT INTO generation_plugin_executions (id, revision, status, queue_order, provider, "
       "plugin_id, target_id, needs_recovery, busy, payload) VALUES ('e1', 1, 'running', 1, "
       "'p', 'p', '', 1, 1, '" +
           payload + "')");
  // The execution has no row in the payloads table yet, and that absence is what this first run
  // reports. The run is rolled back, so the test can add the row and try the same step again.
  Error missing = RunStep(t, 10);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(Is(missing, sqldb::ErrRecordNotFound())) << missing.Message();
  // The digest covers result_json, a zero byte and pending_json in that order. Both texts are
  // empty here, so the input is the zero byte alone. A correct digest lets the second run get as
  // far as the state of the execution.
  Exec(t,
       "INSERT INTO generation_plugin_execution_payloads (id, digest, result_json, "
       "pending_json) VALUES ('e1', '" +
           crypto::Sha256Hex(std::string(1, '\0')) + "', '', '')");
  Error err = RunStep(t, 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "generation execution e1: unsupported or corrupt v2 execution; original data "
            "preserved");
  // The stored text still says version 2, exactly as it was inserted.
  EXPECT_EQ(t.Get<std::string>("SELECT payload FROM generation_plugin_executions"), payload);
  // No object with a name ending in v11 may be left behind by the refused run. In LIKE the
  // underscore stands for any single character, so the pattern matches slightly more than the
  // literal suffix.
  EXPECT_EQ(t.Count("sqlite_master WHERE name LIKE '%_v11'"), 0);
}

TEST(StepElevenTest, ExecutionsKeepRowidsColumnsAndColdRows) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 10));
  std::vector<std::string> ids;
  for (int i = 1; i <= 130; ++i) ids.push_back(Sprintf("e%03d", i));  // more than one page
  // One transaction holds all 260 inserts, and PLUVO_TRY ends the seeding at the first that fails.
  Error seeded = t.db().Transaction(t.ctx(), [&](sqldb::Handle& tx) -> Error {
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i];
      std::string payload =
          Sprintf(R"({"version":2,"id":"%s","revision":2,"status":"completed","queueOrder":%d,)"
                  R"("attemptId":"a","requestHash":"%s","ref":{"provider":"p","pluginId":"p",)"
                  R"("routeId":"r","stateVersion":1},"queue":{"pluginId":"p","limit":1}})",
                  id, i + 1, kStepHash64);
      // The row ids run against the order of the ids: e001 gets 1000 and e130 gets 871. A copy
      // that numbered the rows afresh would not bring these values back.
      PLUVO_TRY(tx.Exec(t.ctx(),
                        "INSERT INTO generation_plugin_executions (rowid, id, revision, status, "
                        "queue_order, provider, plugin_id, target_id, needs_recovery, busy, "
                        "payload) VALUES (?, ?, 2, 'completed', ?, 'p', 'p', '', 0, 0, ?)",
                        1000 - static_cast<int64_t>(i), id, i + 1, payload)
                    .error());
      // These row ids run upwards from 5000, independently of the other table, so each table has
      // to keep its own. The digest input is {} followed by the zero byte, with nothing after it
      // for the empty pending_json.
      PLUVO_TRY(tx.Exec(t.ctx(),
                        "INSERT INTO generation_plugin_execution_payloads (rowid, id, digest, "
                        "result_json, pending_json) VALUES (?, ?, ?, '{}', '')",
                        5000 + static_cast<int64_t>(i), id,
                        crypto::Sha256Hex(std::string("{}") + '\0'))
                    .error());
    }
    return Error();
  });
  PLUVO_ASSERT_OK(seeded);
  Error err = RunStep(t, 10);
  PLUVO_ASSERT_OK(err);
  // Counting all 130 shows that the rows after the first page were converted too.
  EXPECT_EQ(t.Count("generation_plugin_executions WHERE json_extract(payload, '$.version') = 3"),
            130);
  EXPECT_EQ(t.Get<int64_t>("SELECT rowid FROM generation_plugin_executions WHERE id = 'e001'"),
            1000);
  // The loop index of e130 is 129, and 5000 + 129 = 5129.
  EXPECT_EQ(t.Get<int64_t>("SELECT rowid FROM generation_plugin_execution_payloads WHERE id = "
                           "'e130'"),
            5129);
  // The parts run together without separators: revision 2, status completed, queue order 2 and the
  // result {}. The join by id also shows that the execution still finds its payload row.
  EXPECT_EQ(t.Get<std::string>("SELECT revision || status || queue_order || result_json FROM "
                               "generation_plugin_executions JOIN "
                               "generation_plugin_execution_payloads USING (id) WHERE id = 'e002'"),
            "2completed2{}");
  // The version 3 check holds from now on.
  EXPECT_TRUE(
      t.Exec("UPDATE generation_plugin_executions SET payload = json_set(payload, "
             "'$.version', 2) WHERE id = 'e001'"));
}

TEST(CanvasStepsTest, RefusalsNameTheCanvasAndUnchangedCanvasesKeepTheirRevision) {
  struct Case {
    int64_t from;
    std::string canvas;
    std::string message;  // empty: the step succeeds and leaves the canvas alone
  };
  // In the first case the node's own url x contradicts the url y of its first item. The second
  // canvas has a version beyond what the step from 7 accepts. The last two need no change, and
  // their uneven spacing would be lost if the JSON were parsed and written back, so even a rewrite
  // with equal content would be noticed.
  const std::vector<Case> cases = {
      {6,
       R"({"schemaVersion":2,"edges":[],"nodes":[{"id":"a","kind":"image",)"
       R"("value":{"url":"x","items":[{"url":"y"}]}}]})",
       "upgrading workflow w1: workflow node a has conflicting media values; original data "
       "preserved"},
      {7, R"({"schemaVersion":4,"nodes":[],"edges":[]})",
       "upgrading workflow w1: unsupported workflow version; original data preserved"},
      {6, R"({ "schemaVersion": 2, "nodes": [ {"id":"a","kind":"image","value":{"url":"x"}} ] })",
       ""},
      {7, R"({ "schemaVersion": 2, "nodes": [ {"id":"f","kind":"flow"} ], "edges": [] })", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canvas);
    TestDatabase t;
    ASSERT_NO_FATAL_FAILURE(Create(t, c.from));
    ASSERT_NO_FATAL_FAILURE(SeedProject(t));
    Exec(t,
         "INSERT INTO workflow_documents (id, project_id, graph_json, revision, created_at, "
         "updated_at) VALUES ('w1', 'p1', '" +
             c.canvas + "', 3, " + kNowText + ", " + kNowText + ")");
    Error err = RunStep(t, c.from);
    if (c.message.empty()) {
      PLUVO_ASSERT_OK(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.message);
    }
    // The same result is expected for both outcomes: a refused step is rolled back, and a
    // successful one does not write a canvas that needs no change. The revision stays at 3 either
    // way.
    EXPECT_EQ(t.Get<std::string>("SELECT graph_json || '@' || revision FROM workflow_documents"),
              c.canvas + "@3");
  }
}

TEST(StepTwelveTest, OnlyExecutionsOfListedRoutesAreWritten) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 11));
  // Builds a version 3 payload with spaces after the colons and commas, so that a row which was
  // parsed and written again differs from the seeded text.
  auto payload = [](const std::string& id, int order, const std::string& route,
                    const std::string& queue_route) {
    // An empty queue_route leaves routeId out of the queue altogether, which is the form of a
    // queue that belongs to the plug-in as a whole.
    std::string queue = queue_route.empty() ? "" : R"(,"routeId":")" + queue_route + "\"";
    return Sprintf(R"({ "version": 3, "id": "%s", "revision": 1, "status": "completed", )"
                   R"("queueOrder": %d, "attemptId": "a", "requestHash": "%s", "ref": )"
                   R"({"provider": "dmx", "pluginId": "dmx", "routeId": "%s", "stateVersion": 1}, )"
                   R"("queue": {"pluginId": "dmx", "limit": 3%s} })",
                   id, order, kStepHash64, route, queue);
  };
  // The first execution is on a listed route and lacks the queue route, so it has to change. The
  // second is on a route that is not listed. The third already has its route in the queue, so
  // there is nothing left to add.
  const std::vector<std::string> payloads = {
      payload("e1", 1, "dmx.gpt-image-2", ""),
      payload("e2", 2, "dmx.unlisted", ""),
      payload("e3", 3, "dmx.seedream-5-lite", "dmx.seedream-5-lite"),
  };
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string id = Sprintf("e%d", i + 1);
    Exec(t, Sprintf("INSERT INTO generation_plugin_executions (id, revision, status, queue_order, "
                    "provider, plugin_id, target_id, needs_recovery, busy, payload) VALUES ('%s', "
                    "1, 'completed', %d, 'dmx', 'dmx', '', 0, 0, '%s')",
                    id, i + 1, payloads[i]));
    // Both texts are empty, so the digest is that of the single zero byte between them.
    Exec(t, Sprintf("INSERT INTO generation_plugin_execution_payloads (id, digest, result_json, "
                    "pending_json) VALUES ('%s', '%s', '', '')",
                    id, crypto::Sha256Hex(std::string(1, '\0'))));
  }
  Error err = RunStep(t, 11);
  PLUVO_ASSERT_OK(err);
  // The route is added and the limit stays at 3. The keys come back sorted, with limit ahead of
  // pluginId, although the seeded queue had them the other way round, so the order is that of the
  // step's own writing.
  EXPECT_EQ(t.Get<std::string>("SELECT json_extract(payload, '$.queue') FROM "
                               "generation_plugin_executions WHERE id = 'e1'"),
            R"({"limit":3,"pluginId":"dmx","routeId":"dmx.gpt-image-2"})");
  // Compared as text and not as JSON: the spaces must still be there, which means the row was not
  // written.
  EXPECT_EQ(t.Get<std::string>("SELECT payload FROM generation_plugin_executions WHERE id = 'e2'"),
            payloads[1]);
  // An execution that already has its route queue is left alone as well, to the byte.
  EXPECT_EQ(t.Get<std::string>("SELECT payload FROM generation_plugin_executions WHERE id = 'e3'"),
            payloads[2]);

  // A queue routed elsewhere than its execution stops the step.
  Exec(t, Sprintf("UPDATE generation_plugin_executions SET payload = '%s' WHERE id = 'e2'",
                  payload("e2", 2, "dmx.unlisted", "dmx.other")));
  // RunStep picks the step by number and does not look at the version recorded in the database, so
  // it can run a second time here. The route of e2 is not listed, which shows that executions are
  // checked even when the step has nothing to write for them.
  err = RunStep(t, 11);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "generation execution e2: unsupported or corrupt v3 execution; original data "
            "preserved");
}

TEST(DocumentStepsTest, SnapshotsAreKeptByteForByteAndTheCheckWidens) {
  // The spaces around the title would be lost if the snapshot were normalised on the way, so they
  // show whether the text is kept.
  auto snapshot = [](int schema) {
    return Sprintf(R"({"format":"quorvel-document","schemaVersion":%d,"document":{"id":"d1",)"
                   R"("version":1,"title":"  spaced  ","body":[]}})",
                   schema);
  };
  // OR REPLACE lets the tests store d1 repeatedly under the same key. It does not get round a
  // CHECK: SQLite aborts such a statement, so a refused insert leaves the former row in place.
  auto insert = [&](TestDatabase& t, int schema) {
    return t.Exec(
        "INSERT OR REPLACE INTO document_contents (project_id, document_id, version, "
        "snapshot_json, created_at, updated_at) VALUES ('p1', 'd1', 1, '" +
        snapshot(schema) + "', " + kNowText + ", " + kNowText + ")");
  };
  struct Case {
    int64_t from;
    int accepted;  // the highest snapshot version accepted afterwards
  };
  // The step from 16 widens the check from snapshot version 1 to 2, and the step from 20 from 2 to
  // 3.
  for (const Case& c : std::vector<Case>{{16, 2}, {20, 3}}) {
    SCOPED_TRACE(c.from);
    TestDatabase t;
    ASSERT_NO_FATAL_FAILURE(Create(t, c.from));
    ASSERT_NO_FATAL_FAILURE(SeedProject(t));
    Exec(t,
         "INSERT INTO documents (project_id, id, relative_path, content_hash, "
         "observation_status, observed_at) VALUES ('p1', 'd1', 'd1.md', 'h', 'present', " +
             kNowText + ")");
    // The highest version allowed so far goes in, and the next one is refused. The row stored here
    // is the one the step has to carry over.
    PLUVO_ASSERT_OK(insert(t, c.accepted - 1));
    EXPECT_TRUE(insert(t, c.accepted));
    const int64_t rowid = t.Get<int64_t>("SELECT rowid FROM document_contents");
    Error err = RunStep(t, c.from);
    PLUVO_ASSERT_OK(err);
    // The stored snapshot keeps its old schema version. The step changes what the table accepts
    // and does not convert what it holds.
    EXPECT_EQ(t.Get<std::string>("SELECT snapshot_json FROM document_contents"),
              snapshot(c.accepted - 1));
    // The row id is compared for the step from 20 only; for the step from 16 this test makes no
    // claim about it.
    if (c.from == 20) {
      EXPECT_EQ(t.Get<int64_t>("SELECT rowid FROM document_contents"), rowid);
    }
    // The version refused before the step is now stored, and the one after it is still refused, so
    // the limit moved up by exactly one.
    PLUVO_EXPECT_OK(insert(t, c.accepted));
    EXPECT_TRUE(insert(t, c.accepted + 1));
    // A temporary copy used for the rebuild has to be dropped by the step itself, since a
    // temporary table would otherwise last as long as the connection.
    EXPECT_EQ(t.Count("sqlite_temp_master"), 0);
  }
}

TEST(AccountStepsTest, CombinedDatabaseGetsTheWorkspaceChangesFirst) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 24, "combined"));
  Error err = RunStep(t, 24, "combined");
  PLUVO_ASSERT_OK(err);
  // SQLite adds a row to sqlite_master for each object it creates, so descending row ids list the
  // newest objects first. The filter leaves out the indexes SQLite makes by itself.
  auto names = t.db().Select<std::string>(
      t.ctx(),
      "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid DESC LIMIT 4");
  PLUVO_ASSERT_OK(names);
  // Read from the bottom up, this is the order of creation: the three workspace objects first,
  // then the settings table. The expected schema is sensitive to that order, which is why a
  // combined database is tested on its own.
  EXPECT_EQ(*names,
            (std::vector<std::string>{
                "account_generation_preferences", "generation_notifications_account_state",
                "generation_conversations_account_scope", "generation_tasks_account_project"}));
}

TEST(AccountStepsTest, ExistingRowsBelongToNoAccount) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 21));
  ASSERT_NO_FATAL_FAILURE(SeedProject(t));
  Error err = RunStep(t, 21);
  PLUVO_ASSERT_OK(err);
  // The empty string is the mark of a project without an owner. The step does not assign the
  // existing row to anybody.
  EXPECT_EQ(t.Get<std::string>("SELECT owner_account_id FROM projects"), "");
  // The owner column stands just before the primary key, after the storage mode.
  std::string sql = t.Get<std::string>("SELECT sql FROM sqlite_master WHERE name = 'projects'");
  // SQLite keeps the CREATE TABLE text as it was given, so the search is exact down to the missing
  // space before PRIMARY KEY. The whole statement is printed if the fragment is not found.
  EXPECT_NE(sql.find("'document-db-v1')), owner_account_id TEXT NOT NULL DEFAULT '',PRIMARY KEY"),
            std::string::npos)
      << sql;
}

TEST(StreamPiecesStepTest, TasksKeepTheirTextAndTheirPiecesGoWithThem) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 25));
  ASSERT_NO_FATAL_FAILURE(SeedProject(t));
  // A running task with text already received, so the step meets work in progress and has to leave
  // that text where it is.
  Exec(t,
       "INSERT INTO generation_tasks (id, project_id, kind, route_id, family_id, version_id, "
       "provider, model, prompt, params_json, status, message, text, created_at, updated_at) "
       "VALUES ('t1', 'p1', 'text', 'r', 'f', 'v', 'p', 'm', 'x', '{}', 'running', '', 'so far', " +
           kNowText + ", " + kNowText + ")");
  Error err = RunStep(t, 25);
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(t.Get<std::string>("SELECT text FROM generation_tasks WHERE id = 't1'"), "so far");
  Exec(t, "INSERT INTO generation_task_stream_pieces (task_id, seq, text) VALUES ('t1', 1, 'a')");
  // The text differs from the first piece, so the refusal comes from the pair of task and sequence
  // number being taken.
  EXPECT_TRUE(
      t.Exec("INSERT INTO generation_task_stream_pieces (task_id, seq, text) VALUES "
             "('t1', 1, 'b')"))
      << "one piece per sequence number";
  Exec(t, "DELETE FROM generation_tasks WHERE id = 't1'");
  // Nothing deletes the piece by name; it has to disappear with its task.
  EXPECT_EQ(t.Count("generation_task_stream_pieces"), 0);
}

// One row of EXPLAIN QUERY PLAN.
struct PlanStep {
  // The field names follow the columns SQLite returns for EXPLAIN QUERY PLAN. The tests read
  // detail only; the others are mapped so that each column of the result has a field.
  int64_t id = 0;
  int64_t parent = 0;
  int64_t notused = 0;
  std::string detail;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("id", &PlanStep::id), sqldb::Col("parent", &PlanStep::parent),
                           sqldb::Col("notused", &PlanStep::notused),
                           sqldb::Col("detail", &PlanStep::detail));
  }
};

TEST(DocumentListingStepTest, RowsStayAndTheListingReadsOnlyTheIndex) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 26));
  // The second project repeats the document ids, so a listing that failed to filter by project
  // would return six rows instead of three.
  for (const char* project : {"p1", "p2"}) {
    ASSERT_NO_FATAL_FAILURE(SeedProject(t, project));
    // Sort orders out of id order, so the listing's order is the index's and not the key's.
    for (int i = 0; i < 3; ++i) {
      const std::string id = Sprintf("d%d", i);
      Exec(t, Sprintf("INSERT INTO documents (project_id, id, relative_path, content_hash, "
                      "observation_status, observed_at) VALUES ('%s', '%s', '%s.md', 'h', "
                      "'present', %s)",
                      project, id, id, kNowText));
      // Version and sort order run in opposite directions: d0 has version 1 and sort order 2, d2
      // has version 3 and sort order 0.
      Exec(t, Sprintf("INSERT INTO document_contents (project_id, document_id, version, "
                      "sort_order, snapshot_json, created_at, updated_at) VALUES ('%s', '%s', "
                      "%d, %d, '{\"format\":\"quorvel-document\",\"schemaVersion\":3,"
                      "\"document\":{\"id\":\"%s\",\"version\":%d}}', %s, %s)",
                      project, id, i + 1, 2 - i, id, i + 1, kNowText, kNowText));
    }
  }
  // Folds the whole table into one string in row id order, so a lost row, an altered value or a
  // changed order makes the comparison fail.
  const std::string rows_sql =
      "SELECT group_concat(project_id || ':' || document_id || ':' || version || ':' || "
      "sort_order || ':' || snapshot_json, '|') FROM (SELECT * FROM document_contents ORDER BY "
      "rowid)";
  const std::string before = t.Get<std::string>(rows_sql);
  Error err = RunStep(t, 26);
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(t.Get<std::string>(rows_sql), before);
  // SQLite's own check also compares the indexes with the table, so it covers the index the step
  // has just built.
  EXPECT_EQ(t.Get<std::string>("PRAGMA integrity_check"), "ok");

  const std::string listing =
      "SELECT project_id, document_id, version, sort_order, created_at, updated_at FROM "
      "document_contents WHERE project_id = 'p2' ORDER BY sort_order, document_id";
  // The sort orders 0, 1 and 2 belong to d2, d1 and d0, hence the reverse of the id order.
  EXPECT_EQ(t.Get<std::string>("SELECT group_concat(document_id || '@' || version, ' ') FROM (" +
                               listing + ")"),
            "d2@3 d1@2 d0@1");
  auto plan = t.db().Select<PlanStep>(t.ctx(), "EXPLAIN QUERY PLAN " + listing);
  PLUVO_ASSERT_OK(plan);
  std::string details;
  for (const PlanStep& step : *plan) details += step.detail + ";";
  // A single plan row means that no separate sort is done, and COVERING that the table itself is
  // not read. Selecting a column the index lacks would lose that. The wording is SQLite's own, so
  // another release of it may need another string here.
  EXPECT_EQ(details,
            "SEARCH document_contents USING COVERING INDEX document_contents_listing_idx "
            "(project_id=?);");
}

// Returns the detail texts of the plan, each followed by a semicolon. EXPLAIN QUERY PLAN does not
// run the statement, so a DELETE or UPDATE passed in changes nothing. The check inside does not
// abort, because gtest's fatal assertions need a void function; on an error the result is empty
// and the caller's comparison fails as well.
std::string PlanOf(TestDatabase& t, const std::string& sql) {
  auto plan = t.db().Select<PlanStep>(t.ctx(), "EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(plan.ok()) << sql;
  std::string details;
  for (const PlanStep& step : plan.value_or(std::vector<PlanStep>())) {
    details += step.detail + ";";
  }
  return details;
}

TEST(DocumentSectionStatusStepTest, RowsStayAndAWriteReadsOnlyThePresentSections) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 27));
  ASSERT_NO_FATAL_FAILURE(SeedProject(t, "p1"));
  for (const char* doc : {"d1", "d2"}) {
    Exec(t, Sprintf("INSERT INTO documents (project_id, id, relative_path, content_hash, "
                    "observation_status, observed_at) VALUES ('p1', '%s', '%s.md', 'h', "
                    "'present', %s)",
                    doc, doc, kNowText));
  }
  // A document's long history of missing sections beside its present ones.
  const char* statuses[] = {"missing", "active",  "missing",   "detached",
                            "deleted", "missing", "duplicated"};
  // Seven statuses against a cycle of three give each status three rows, one in d2 and two in d1.
  // For active these are s1 and s8 in d1 and s15 in d2.
  for (int i = 0; i < 21; ++i) {
    Exec(t, Sprintf("INSERT INTO document_sections (project_id, section_id, document_id, title, "
                    "status, line_start, created_at, updated_at) VALUES ('p1', 's%d', '%s', "
                    "'T%d', '%s', %d, %s, %s)",
                    i, i % 3 == 0 ? "d2" : "d1", i, statuses[i % 7], i, kNowText, kNowText));
  }
  // updated_at is part of the string, so the step may not touch the rows even to stamp them.
  const std::string rows_sql =
      "SELECT group_concat(project_id || ':' || section_id || ':' || document_id || ':' || "
      "title || ':' || status || ':' || line_start || ':' || updated_at, '|') FROM (SELECT * "
      "FROM document_sections ORDER BY rowid)";
  const std::string before = t.Get<std::string>(rows_sql);
  Error err = RunStep(t, 27);
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(t.Get<std::string>(rows_sql), before);
  EXPECT_EQ(t.Get<std::string>("PRAGMA integrity_check"), "ok");
  // Project and document are compared for equality, so status has to come last for a range on it
  // to narrow the search.
  EXPECT_EQ(t.Get<std::string>("SELECT group_concat(name, ',') FROM pragma_index_info("
                               "'document_sections_project_document_idx')"),
            "project_id,document_id,status");

  // The present sections, read as the ranges around 'deleted' and 'missing', are the ones
  // NOT IN gives, and each range seeks through the index.
  const std::string ranges =
      "SELECT section_id FROM document_sections WHERE project_id = 'p1' AND document_id = 'd1' "
      "AND status < 'deleted' UNION ALL SELECT section_id FROM document_sections WHERE "
      "project_id = 'p1' AND document_id = 'd1' AND status > 'deleted' AND status < 'missing' "
      "UNION ALL SELECT section_id FROM document_sections WHERE project_id = 'p1' AND "
      "document_id = 'd1' AND status > 'missing'";
  // Opens two parentheses, which each use below closes after its ORDER BY. The sort is needed
  // because the three ranges return their rows one range after the other.
  const std::string ids = "SELECT group_concat(section_id, ',') FROM (SELECT section_id FROM (";
  EXPECT_EQ(t.Get<std::string>(ids + ranges + ") ORDER BY section_id)"),
            t.Get<std::string>(ids + "SELECT section_id FROM document_sections WHERE project_id = "
                                     "'p1' AND document_id = 'd1' AND status NOT IN ('deleted', "
                                     "'missing')) ORDER BY section_id)"));
  // The set is spelled out so that two equally wrong results cannot agree. active sorts before
  // deleted and comes from the first range, detached and duplicated lie between deleted and
  // missing and come from the second, and the third finds nothing in this data. As text, s10 sorts
  // before s8.
  EXPECT_EQ(t.Get<std::string>(ids + ranges + ") ORDER BY section_id)"), "s1,s10,s13,s17,s20,s8");
  // The part the plans have in common; each expectation adds its own condition on status and the
  // closing parenthesis.
  const std::string index =
      "SEARCH document_sections USING INDEX "
      "document_sections_project_document_idx (project_id=? AND "
      "document_id=? AND ";
  // Three searches, one for each range, each bounded on status within the index. The deleted and
  // missing entries are passed over without being read.
  EXPECT_EQ(PlanOf(t, ranges), "COMPOUND QUERY;LEFT-MOST SUBQUERY;" + index +
                                   "status<?);UNION ALL;" + index +
                                   "status>? AND status<?);UNION ALL;" + index + "status>?);");
  // A single status is found through the same index, so the ranges do not need it in a special
  // form.
  EXPECT_EQ(PlanOf(t,
                   "SELECT section_id FROM document_sections WHERE project_id = 'p1' AND "
                   "document_id = 'd1' AND status = 'active'"),
            index + "status=?);");
  // The sections that go missing are found by their key.
  EXPECT_EQ(PlanOf(t,
                   "UPDATE document_sections SET status = 'missing' WHERE project_id = 'p1' "
                   "AND section_id IN ('s1', 's8')"),
            "SEARCH document_sections USING INDEX sqlite_autoindex_document_sections_1 "
            "(project_id=? AND section_id=?);");
}

TEST(LibraryMetadataQueueStepTest, RowsStayAndEveryRevisionStartsWithoutMetadataMoves) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 28));
  // Pending rows beside finished ones, and pending rows that cannot complete: not stored,
  // trashed or archived. The queue's order is the sort key's, not the insertion's.
  struct Row {
    const char* id;
    const char* metadata;
    const char* storage;
    const char* status;
    int archived;
    const char* sort;
  };
  // Only a1, a6 and a0 are pending, stored, ready and not archived. a0 and a6 share a sort date
  // and a0 is inserted last, so their order has to come from the id.
  const Row rows[] = {
      {"a1", "pending", "ready", "ready", 0, "2026-01-03"},
      {"a2", "ready", "ready", "ready", 0, "2026-01-01"},
      {"a3", "pending", "missing", "ready", 0, "2026-01-01"},
      {"a4", "pending", "ready", "trashed", 0, "2026-01-01"},
      {"a5", "pending", "ready", "ready", 1, "2026-01-01"},
      {"a6", "pending", "ready", "ready", 0, "2026-01-02"},
      {"a7", "failed", "ready", "ready", 0, "2026-01-01"},
      {"a0", "pending", "ready", "ready", 0, "2026-01-02"},
  };
  for (const Row& r : rows) {
    Exec(t, Sprintf("INSERT INTO library_assets (id, kind, filename, mime_type, size_bytes, "
                    "metadata_status, storage_status, scope, status, archived, created_at_sort, "
                    "created_at, updated_at) VALUES ('%s', 'image', 'x.png', 'image/png', 1, "
                    "'%s', '%s', 'workspace:w', '%s', %d, '%s', %s, %s)",
                    r.id, r.metadata, r.storage, r.status, r.archived, r.sort, kNowText, kNowText));
  }
  // The second scope has no revision at all. The step must leave that NULL as it is and still give
  // the row a metadata count of 0.
  Exec(t,
       "INSERT INTO library_revisions (scope, revision) VALUES ('workspace:w', 7), "
       "('project:p1', NULL)");
  const std::string rows_sql =
      "SELECT group_concat(id || ':' || metadata_status || ':' || storage_status || ':' || "
      "status || ':' || archived || ':' || created_at_sort, '|') FROM (SELECT * FROM "
      "library_assets ORDER BY rowid)";
  const std::string before = t.Get<std::string>(rows_sql);
  Error err = RunStep(t, 28);
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(t.Get<std::string>(rows_sql), before);
  EXPECT_EQ(t.Get<std::string>("PRAGMA integrity_check"), "ok");
  // The four columns compared for equality come first and the two sort columns after them, so
  // matching entries already lie in the queue's order.
  EXPECT_EQ(t.Get<std::string>("SELECT group_concat(name, ',') FROM pragma_index_info("
                               "'library_assets_metadata_queue')"),
            "metadata_status,storage_status,archived,status,created_at_sort,id");
  // The counters keep their values; no move so far filled in metadata only, so every
  // cursor issued before the step holds its listing revision.
  EXPECT_EQ(t.Get<std::string>("SELECT group_concat(scope || '=' || COALESCE(revision, 'null') "
                               "|| '-' || metadata_revisions, ' ') FROM (SELECT * FROM "
                               "library_revisions ORDER BY scope)"),
            "project:p1=null-0 workspace:w=7-0");
  // The pending rows that can complete are found through the index, oldest first.
  const std::string pending =
      "SELECT id, filename FROM library_assets WHERE metadata_status = 'pending' AND "
      "storage_status = "
      "'ready' AND archived = 0 AND status = 'ready' ORDER BY created_at_sort, id";
  // a0 and a6 tie on 2026-01-02 and are ordered by id. a1, the first row inserted, has the latest
  // date and comes last.
  EXPECT_EQ(t.Get<std::string>("SELECT group_concat(id, ',') FROM (" + pending + ")"), "a0,a6,a1");
  // One plan row again, so there is no extra sort. The index is not a covering one for this query,
  // because filename has to be read from the table.
  EXPECT_EQ(PlanOf(t, pending),
            "SEARCH library_assets USING INDEX library_assets_metadata_queue (metadata_status=? "
            "AND storage_status=? AND archived=? AND status=?);");
}

TEST(DocumentSectionVersionIndexStepTest, RowsStayAndADocumentDeleteReadsOnlyItsOwnHistory) {
  TestDatabase t;
  ASSERT_NO_FATAL_FAILURE(Create(t, 29));
  ASSERT_NO_FATAL_FAILURE(SeedProject(t, "p1"));
  ASSERT_NO_FATAL_FAILURE(SeedProject(t, "p2"));
  for (const char* key : {"p1:d1", "p1:d2", "p2:d1"}) {
    // Takes the first two characters as the project and skips the colon, which works only while
    // project ids are two characters long.
    const std::string project(key, 2), doc(key + 3);
    Exec(t, Sprintf("INSERT INTO documents (project_id, id, relative_path, content_hash, "
                    "observation_status, observed_at) VALUES ('%s', '%s', '%s.md', 'h', "
                    "'present', %s)",
                    project, doc, doc, kNowText));
  }
  // The history of each document, interleaved, with a document id repeated in another
  // project so that the key must hold both columns.
  for (int i = 0; i < 30; ++i) {
    // The remainder of i by 3 picks the document, so the 30 versions fall into three groups of 10.
    const char* key = i % 3 == 0 ? "p1:d1" : i % 3 == 1 ? "p1:d2" : "p2:d1";
    const std::string project(key, 2), doc(key + 3);
    Exec(t, Sprintf("INSERT INTO document_section_versions (id, project_id, document_id, "
                    "section_id, section_markdown, content_hash, created_at) VALUES ('v%02d', "
                    "'%s', '%s', 's%d', '## S', 'h%d', %s)",
                    i, project, doc, i % 4, i, kNowText));
  }
  // Built before and compared after the step, which may add an index but may not change or reorder
  // the history.
  const std::string rows_sql =
      "SELECT group_concat(id || ':' || project_id || ':' || document_id || ':' || section_id, "
      "'|') FROM (SELECT * FROM document_section_versions ORDER BY rowid)";
  const std::string before = t.Get<std::string>(rows_sql);
  // Only explained until the end of the test; the rows are still there when the step runs.
  const std::string remove = "DELETE FROM documents WHERE project_id = 'p1' AND id = 'd1'";
  // Before the step the cascade finds a document's versions through the project alone.
  EXPECT_NE(PlanOf(t, remove).find(
                "SEARCH document_section_versions USING INDEX "
                "document_section_versions_project_section_created_idx (project_id=?)"),
            std::string::npos)
      << PlanOf(t, remove);

  Error err = RunStep(t, 29);
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(t.Get<std::string>(rows_sql), before);
  EXPECT_EQ(t.Get<std::string>("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(t.Get<std::string>("SELECT group_concat(name, ',') FROM pragma_index_info("
                               "'document_section_versions_project_document_idx')"),
            "project_id,document_id");
  // The delete's plan also holds steps for other tables, so the expected line is searched for and
  // not compared with the whole. The index covers the cascade's lookup, which needs just the two
  // key columns to find the versions.
  const std::string plan = PlanOf(t, remove);
  EXPECT_NE(plan.find("SEARCH document_section_versions USING COVERING INDEX "
                      "document_section_versions_project_document_idx (project_id=? AND "
                      "document_id=?);"),
            std::string::npos)
      << plan;
  // The older index, which narrows by project only, must be gone from the plan altogether, or some
  // lookup would still go through the whole project's history.
  EXPECT_EQ(plan.find("document_section_versions_project_section_created_idx"), std::string::npos)
      << plan;

  // The delete takes that document's history and nothing else.
  Exec(t, remove);
  // The ten versions of d1 in p1 are gone. The ten of d1 in p2 remain although the document id is
  // the same, and so do those of d2.
  EXPECT_EQ(t.Get<std::string>("SELECT group_concat(project_id || ':' || document_id || '=' || n, "
                               "' ') FROM (SELECT project_id, document_id, COUNT(*) AS n FROM "
                               "document_section_versions GROUP BY 1, 2 ORDER BY 1, 2)"),
            "p1:d2=10 p2:d1=10");
}

}  // namespace
}  // namespace pluvo::repository::migrations
