// The whole chain on databases created at every old version from the frozen schemas:
// empty, and filled with a few representative rows whose transformations are checked at
// the end. Each run validates the structure after every step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/migrations/migration_test_support.h"

namespace pluvo::repository::migrations {
namespace {

using nlohmann::json;
using testing::CreateDatabaseAt;
using testing::kNow;
using testing::RunChain;
using testing::TestDatabase;

// Gives the directory of the frozen schema for a starting version: 3 gives testdata/schema-v3,
// while 4 gives testdata/schema-v5. Callers pass the real version to CreateDatabaseAt next to this
// name, so a run from 4 still begins with step 5.
std::string CreationSet(int64_t version) {
  // There is no frozen schema of version 4: a database of version 4 is one created at 5
  // (step 5 changes data only).
  return Sprintf("testdata/schema-v%d", version == 4 ? 5 : version);
}

// The parameter is the pair (starting version, database role); the suite below crosses each
// starting version with two roles.
class EmptyChainTest : public ::testing::TestWithParam<std::tuple<int64_t, std::string>> {};

TEST_P(EmptyChainTest, ReachesTheCurrentSchema) {
  auto [version, role] = GetParam();
  TestDatabase t;
  PLUVO_ASSERT_OK(CreateDatabaseAt(t.ctx(), t.db(), CreationSet(version), role, version));
  Error err = RunChain(t.ctx(), t.db(), role, version);
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(t.Get<int64_t>("PRAGMA user_version"), kCurrentSchemaVersion);
  EXPECT_EQ(t.Get<std::string>("SELECT role FROM schema_metadata"), role);
}

// Range leaves out its end, so the last starting version is kCurrentSchemaVersion - 1 and each run
// has at least one step to take. Raising the constant adds a starting version here and in
// RowsChainTest, which then needs a frozen schema of its own.
INSTANTIATE_TEST_SUITE_P(Versions, EmptyChainTest,
                         // The workspace role runs below, with rows in the tables the
                         // steps convert.
                         ::testing::Combine(::testing::Range<int64_t>(3, kCurrentSchemaVersion),
                                            ::testing::Values(std::string("settings"),
                                                              std::string("combined"))));

// --- databases with rows ---

const std::string kHash64(64, 'a');

// SHA-256 of the result, one NUL byte and the pending text. The separator keeps pairs such as
// ("ab", "") and ("a", "b") apart; it goes in with push_back because appending the literal "\0"
// would add nothing. Seed stores this digest and CheckExecutions computes it again, so both must
// go through this function.
std::string Digest(const std::string& result, const std::string& pending) {
  std::string data = result;
  data.push_back('\0');
  data += pending;
  return crypto::Sha256Hex(data);
}

// A stored plug-in execution in the payload format of the given version.
struct ExecutionFixture {
  std::string id;
  std::string status;
  int queue_order;
  std::string plugin;
  // Always written to the payload's ref, but to its queue only from the version at which that
  // route gained a queue routeId; see Payload.
  std::string route;
  // Empty means that the payload has no targetId key at all, neither in queue nor in ref.
  std::string target;
  // The limit as seeded for the older formats; Payload replaces it with 0 for the jimeng route
  // from version 11 on.
  int limit;
  std::string pending;  // queued executions only
  std::string result;
};

// The same text is embedded in the pending JSON of e2 and hashed into its requestHash, so an edit
// here keeps the two consistent, whereas a second copy of the text could drift.
const std::string kQueuedRequest = R"({"RouteID":"dmx.gpt-image-2","Prompt":"x"})";

// One finished and one queued execution, on the two routes whose queue entry changes along the
// chain (at 11 and at 12). Seed and CheckExecutions both call this, so the expected rows are
// derived from the same values as the inserted ones.
std::vector<ExecutionFixture> Executions() {
  return {
      {"e1", "completed", 1, "jimeng", "jimeng.seedance-2.0-vip", "t9", 2, "", R"({"ok":true})"},
      {"e2", "queued", 2, "dmx", "dmx.gpt-image-2", "", 3,
       R"({"fingerprint":")" + kHash64 + R"(","request":)" + kQueuedRequest + "}", ""},
  };
}

// The payload as an execution of this version stores it.
std::string Payload(const ExecutionFixture& e, int64_t version) {
  // Each inner list is a pair that starts with a string, so nlohmann::json builds an object here
  // and not an array.
  json queue = {{"pluginId", e.plugin}, {"limit", e.limit}};
  if (!e.target.empty()) queue["targetId"] = e.target;
  // For e1 a version 10 queue is {"pluginId":"jimeng","limit":2,"targetId":"t9"}; from 11 on it
  // also has the routeId and its limit is 0. CheckExecutions expects the second form from every
  // starting version, so older rows must be converted and newer ones left as they are.
  if (version >= 11 && e.route == "jimeng.seedance-2.0-vip") {
    queue["routeId"] = e.route;
    queue["limit"] = 0;
  }
  // The routeId of e2 appears one version later than that of e1, and its limit stays 3. A database
  // created at 11 therefore holds e1 in the final form and e2 still without its route.
  if (version >= 12 && e.route == "dmx.gpt-image-2") queue["routeId"] = e.route;
  json ref = {
      {"provider", e.plugin}, {"pluginId", e.plugin}, {"routeId", e.route}, {"stateVersion", 1}};
  if (!e.target.empty()) ref["targetId"] = e.target;
  json payload = {
      {"version", version >= 11 ? 3 : 2},
      {"id", e.id},
      {"revision", 3},
      {"status", e.status},
      {"queueOrder", e.queue_order},
      {"attemptId", "attempt-" + e.id},
      {"requestHash", e.status == "queued" ? crypto::Sha256Hex(kQueuedRequest) : kHash64},
      {"ref", ref},
      {"queue", queue},
      {"slotHeld", false}};
  // dump() writes the keys in sorted order. The checks compare parsed values, so the key order in
  // the stored text doesn't matter to them.
  return payload.dump();
}

// Fills a database of the given version with rows in the shape that version used. The version
// conditions here have counterparts in the Check functions: a changed row or threshold must be
// changed in both. Rows that others refer to mostly come first, such as project p1 before its
// documents, sessions and tasks.
void Seed(TestDatabase& t, int64_t version) {
  // The assertion sits in a lambda of its own, so the failing SQL is printed with the message. The
  // caller wraps Seed in ASSERT_NO_FATAL_FAILURE to stop the test before the chain runs on
  // incomplete rows.
  auto exec = [&](const std::string& sql) {
    Error err = t.Exec(sql);
    PLUVO_ASSERT_OK(err) << sql << ": " << err.Message();
  };
  // Already carries its SQL quotes, so it's pasted between commas as it stands, unlike kNow
  // itself.
  const std::string now = std::string("'") + kNow + "'";
  exec(
      "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES ('p1', 'One', "
      "'p1', " +
      now + ", " + now + ")");
  // From 15 on p2 names a storage mode other than the one p1 ends with, which shows that the later
  // steps keep a stored value. Before 15 the insert can't name the column, and both projects are
  // expected to end as legacy-files.
  exec(version >= 15 ? "INSERT INTO projects (id, name, relative_dir, created_at, updated_at, "
                       "storage_mode) VALUES ('p2', 'Two', 'p2', " +
                           now + ", " + now + ", 'document-db-v1')"
                     : "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) "
                       "VALUES ('p2', 'Two', 'p2', " +
                           now + ", " + now + ")");
  exec(
      "INSERT INTO project_deletions (project_id, trash_project_dir, created_at) VALUES ('gone', "
      "'/trash/gone', " +
      now + ")");
  exec(
      "INSERT INTO documents (project_id, id, relative_path, content_hash, observation_status, "
      "observed_at) VALUES ('p1', 'd1', 'docs/d1.md', 'h', 'present', " +
      now + ")");
  exec("INSERT INTO agent_sessions (session_id, project_id, updated_at) VALUES ('s1', 'p1', " +
       now + ")");
  exec(
      "INSERT INTO agent_session_state (session_id, project_id, status, created_at, updated_at) "
      "VALUES ('s1', 'p1', 'idle', " +
      now + ", " + now + ")");
  exec(
      "INSERT INTO agent_runs (run_id, session_id, project_id, status, prompt_digest, revision, "
      "created_at) VALUES ('r1', 's1', 'p1', 'completed', 'pd', 1, " +
      now + ")");
  exec(
      "INSERT INTO generation_conversations (id, scope_kind, project_id, context, kind, title, "
      "created_at, updated_at) VALUES ('c1', 'project', 'p1', 'studio', 'image', 'T', " +
      now + ", " + now + ")");
  // Refers to execution e1, which is inserted further down. The route matches that of e1 too.
  exec(
      "INSERT INTO generation_tasks (id, conversation_id, project_id, kind, route_id, family_id, "
      "version_id, provider, model, prompt, params_json, status, message, created_at, "
      "updated_at, execution_id) VALUES ('t1', 'c1', 'p1', 'image', 'jimeng.seedance-2.0-vip', "
      "'f', 'v', 'jimeng', 'm', 'a cat', '{}', 'succeeded', '', " +
      now + ", " + now + ", 'e1')");
  exec(
      "INSERT INTO generation_notifications (id, task_id, project_id, target_json, created_at, "
      "updated_at) VALUES ('n1', 't1', 'p1', '{}', " +
      now + ", " + now + ")");

  // Workflow canvases in the form their version wrote them.
  std::string canvas;
  // Each branch gives the chain the input of one canvas step: up to 4 a template for step 5, at 5
  // and 6 a media collection for step 7, at 7 a flow output without a display node for step 8.
  // From 8 on nothing is left to convert. CheckWorkflows has the same four branches.
  if (version <= 4) {
    canvas =
        R"({"schemaVersion":1,"nodes":[{"id":"n1","kind":"text"}],"edges":[],"template":{"flow":{"packId":"pk","slug":"story","title":"Story","contract":{"inputs":[{"key":"brief","label":"Brief","type":"text"},{"key":"ref","label":"Reference","type":"image"}],"outputs":[{"key":"cover","label":"Cover","type":"image"}],"stages":[{},{}]}},"inputValues":{"brief":"hello","ref":{"assetId":"a1"}},"runIds":["fr1"]}})";
  } else if (version <= 6) {
    canvas =
        R"({"schemaVersion":2,"nodes":[{"id":"img","kind":"image","position":{"x":0,"y":0},"value":{"items":[{"assetId":"a1"},{"url":"https://x/y.png"}]}},{"id":"t","kind":"text","position":{"x":700,"y":0}}],"edges":[{"id":"e1","source":"img","target":"t"}]})";
  } else if (version == 7) {
    canvas =
        R"({"schemaVersion":2,"nodes":[{"id":"f","kind":"flow","position":{"x":100,"y":50},"config":{"flow":{"outputs":[{"key":"out","label":"Clip","type":"video"}]}}}],"edges":[]})";
  } else {
    canvas = R"({"edges":[],"nodes":[{"id":"n","kind":"text"}],"schemaVersion":3})";
  }
  // The canvas is pasted into a quoted SQL literal without escaping, so the fixtures above must
  // not contain a single quote. The insert names no revision; the row starts at 1, and the checks
  // count the steps that rewrote it from there.
  exec(
      "INSERT INTO workflow_documents (id, project_id, graph_json, created_at, updated_at) "
      "VALUES ('w1', 'p1', '" +
      canvas + "', " + now + ", " + now + ")");
  exec(
      "INSERT INTO workflow_documents (id, project_id, graph_json, created_at, updated_at) "
      "VALUES ('w2', 'p1', '', " +
      now + ", " + now + ")");
  // The old form holds a bare value for each input and the new one a collection. Step 5 turns the
  // asset of ref into a list of one item and the blank text of note into an empty list. Later
  // versions start with an empty collection, which has to stay as it is.
  const std::string inputs =
      version <= 4 ? R"({"ref":{"assetId":"a1"},"note":{"text":" "}})" : R"({"ref":{"items":[]}})";
  exec(
      "INSERT INTO workflow_flow_runs (id, project_id, pack_id, flow_slug, definition_json, "
      "definition_digest, inputs_json, created_at, updated_at) VALUES ('fr1', 'p1', 'pk', "
      "'story', '{\"schemaVersion\":1}', '" +
      kHash64 + "', '" + inputs + "', " + now + ", " + now + ")");
  // No check reads this row; it's there so that the steps after 6 run with a snapshot in the
  // table.
  if (version >= 6) {
    exec(
        "INSERT INTO workflow_flow_snapshots (id, pack_id, flow_slug, definition_json, "
        "definition_digest, created_at) VALUES ('snap1', 'pk', 'story', '{\"schemaVersion\":1}', "
        "'" +
        kHash64 + "', " + now + ")");
  }

  // The columns repeat what the payload says: revision 3, the status and the queue order must
  // agree with Payload. Only the queued execution is marked busy and in need of recovery.
  for (const ExecutionFixture& e : Executions()) {
    const bool queued = e.status == "queued";
    exec(
        Sprintf("INSERT INTO generation_plugin_executions (id, revision, status, queue_order, "
                "provider, plugin_id, target_id, needs_recovery, busy, payload) VALUES (%q, 3, "
                "%q, %d, %q, %q, %q, %d, %d, '%s')",
                e.id, e.status, e.queue_order, e.plugin, e.plugin, e.target, queued ? 1 : 0,
                queued ? 1 : 0, Payload(e, version)));
    exec(
        Sprintf("INSERT INTO generation_plugin_execution_payloads (id, digest, result_json, "
                "pending_json) VALUES (%q, %q, '%s', '%s')",
                e.id, Digest(e.result, e.pending), e.result, e.pending));
  }

  // Up to 18 an asset is described by an assets row and, if catalogued, by an
  // asset_catalog_records row; from 19 on by library_assets alone. Here a1 has both rows, while a2
  // has no catalog record, no project and a URL in place of a path, so the two take different ways
  // through step 19.
  if (version <= 18) {
    exec(
        "INSERT INTO assets (id, project_id, kind, filename, mime_type, size_bytes, rel_path, "
        "created_at, updated_at) VALUES ('a1', 'p1', 'image', 'a1.png', 'image/png', 10, "
        "'media/a1.png', " +
        now + ", " + now + ")");
    exec(
        "INSERT INTO assets (id, project_id, kind, filename, mime_type, size_bytes, url, "
        "created_at, updated_at) VALUES ('a2', NULL, 'image', 'a2.png', 'image/png', 20, "
        "'https://x/a2.png', " +
        now + ", " + now + ")");
    // The sort keys are plain words and not timestamps, so CheckLibrary can tell that
    // created_at_sort came from this record and not from created_at of the assets row.
    exec(
        "INSERT INTO asset_catalog_records (id, scope, location_key, revision, folder_id, kind, "
        "filename, status, content_hash, payload, created_at_sort, updated_at_sort) VALUES "
        "('a1', 'workspace:main', 'library/a1', 2, 'cat1', 'image', 'a1.png', 'ready', '', "
        "'{\"id\":\"a1\"}', 'c-sort', 'u-sort')");
    // Two kinds of folder: cat1 is marked virtual and sits under the parent path virtual, f2 has
    // neither. CheckLibrary expects just one of the two in library_folders.
    exec(
        "INSERT INTO asset_catalog_folders (id, scope, location_key, revision, parent_path, "
        "payload) VALUES ('cat1', 'workspace:main', 'library/virtual/cat1', 1, 'virtual', "
        "'{\"id\":\"cat1\",\"name\":\"Heroes\",\"parentId\":\"\",\"virtual\":true}'), ('f2', "
        "'workspace:main', 'library/f2', 1, '', '{\"id\":\"f2\"}')");
    exec(
        "INSERT INTO asset_catalog_links (id, scope, kind, owner_id, revision, asset_id, "
        "resolved, payload) VALUES ('l1', 'project:p1', 'document', 'd1', 1, 'a1', 1, '{}')");
    exec("INSERT INTO asset_catalog_scopes (scope, revision) VALUES ('workspace:main', 4)");
    exec(
        "INSERT INTO project_reference_assets (id, project_id, asset_id, created_at, updated_at) "
        "VALUES ('ra1', 'p1', 'a1', " +
        now + ", " + now + ")");
    // The upload row is what makes a1 writable after the chain, so its archived flag ends as 0 and
    // not 1. The second row places a1 in p2 as well, next to the placement in p1.
    if (version >= 18) {
      exec(
          "INSERT INTO asset_library_uploads (operation_id, asset_id, request_hash, project_id, "
          "created_at) VALUES ('op1', 'a1', 'rh', 'p1', " +
          now + ")");
      exec(
          "INSERT INTO asset_library_projects (project_id, asset_id, created_at) VALUES ('p2', "
          "'a1', " +
          now + ")");
    }
  } else {
    // The state after step 19, written directly: a1 is writable and in cat1, and there is no a2.
    // The placement below names no folder, so a start at 19 shows step 20 filling it in, and a
    // later start shows it staying empty.
    exec(
        "INSERT INTO library_assets (id, project_id, kind, filename, mime_type, size_bytes, "
        "rel_path, created_at, updated_at, scope, folder_id, revision, archived) VALUES ('a1', "
        "'p1', 'image', 'a1.png', 'image/png', 10, 'media/a1.png', " +
        now + ", " + now + ", 'workspace:main', 'cat1', 2, 0)");
    exec(
        "INSERT INTO library_folders (id, scope, location_key, revision, parent_path, payload) "
        "VALUES ('cat1', 'workspace:main', 'library/virtual/cat1', 1, 'virtual', "
        "'{\"id\":\"cat1\",\"name\":\"Heroes\",\"parentId\":\"\",\"virtual\":true}')");
    exec(
        "INSERT INTO library_project_assets (project_id, asset_id, created_at) VALUES ('p1', "
        "'a1', " +
        now + ")");
    exec("INSERT INTO library_revisions (scope, revision) VALUES ('workspace:main', 5)");
    exec(
        "INSERT INTO project_reference_assets (id, project_id, asset_id, created_at, updated_at) "
        "VALUES ('ra1', 'p1', 'a1', " +
        now + ", " + now + ")");
  }
  if (version >= 10) {
    exec(
        "INSERT INTO feishu_bindings (project_id, account_id, chat_id, chat_name, revision, "
        "status, allowed_users, updated_at) VALUES ('p1', 'acc', 'chat', 'Chat', 1, 'active', "
        "'[]', " +
        now + ")");
  }
  if (version >= 14) {
    exec("INSERT INTO agent_message_queues (session_id, project_id) VALUES ('s1', 'p1')");
  }
  // CheckDocuments compares this snapshot byte for byte, so its text has to change in both places.
  if (version >= 16) {
    exec(
        "INSERT INTO document_contents (project_id, document_id, version, snapshot_json, "
        "created_at, updated_at) VALUES ('p1', 'd1', 1, "
        "'{\"format\":\"quorvel-document\",\"schemaVersion\":1,\"document\":{\"id\":\"d1\","
        "\"version\":1,\"assetIds\":[\"a1\"]}}', " +
        now + ", " + now + ")");
  }
  if (version >= 17) {
    exec(
        "INSERT INTO document_folders (project_id, id, name, created_at, updated_at) VALUES "
        "('p1', 'f1', 'Drafts', " +
        now + ", " + now + ")");
  }
}

// Throws on text that isn't JSON, the empty string included, which GoogleTest reports as a failure
// of the running test.
json Parse(const std::string& text) { return json::parse(text); }

// As in the other checks, version is where the chain started, not where the database is now. It
// decides which rows Seed could insert and which steps have touched them.
void CheckProjectsAndAgents(TestDatabase& t, int64_t version) {
  EXPECT_EQ(t.Count("projects"), 2);
  EXPECT_EQ(t.Get<std::string>("SELECT storage_mode FROM projects WHERE id = 'p1'"),
            "legacy-files");
  EXPECT_EQ(t.Get<std::string>("SELECT storage_mode FROM projects WHERE id = 'p2'"),
            version >= 15 ? "document-db-v1" : "legacy-files");
  EXPECT_EQ(t.Get<int64_t>("SELECT COUNT(*) FROM projects WHERE owner_account_id <> ''"), 0);
  EXPECT_EQ(t.Get<std::string>("SELECT storage_mode FROM project_deletions"), "legacy-files");
  // The expected value is the JSON text null, four characters, not an SQL NULL.
  EXPECT_EQ(t.Get<std::string>("SELECT execution_json FROM agent_runs WHERE run_id = 'r1'"),
            "null");
  EXPECT_EQ(t.Get<std::string>("SELECT configuration_id FROM agent_session_state"), "");
  EXPECT_EQ(t.Get<std::string>("SELECT owner_account_id FROM agent_sessions"), "");
  // Seed inserts no row into this table, yet one is expected for its single session.
  EXPECT_EQ(t.Count("agent_session_control"), 1);
  // Joining the two columns tests both at once: the result is the bare status only if the owner is
  // the empty string, since an SQL NULL would make the whole expression NULL.
  EXPECT_EQ(t.Get<std::string>("SELECT owner_account_id || status FROM generation_tasks"),
            "succeeded");
  EXPECT_EQ(t.Get<std::string>("SELECT owner_account_id FROM generation_conversations"), "");
  EXPECT_EQ(t.Get<std::string>("SELECT owner_account_id FROM generation_notifications"), "");
  EXPECT_EQ(t.Count("agent_message_queues"), version >= 14 ? 1 : 0);
  EXPECT_EQ(t.Count("feishu_bindings"), version >= 10 ? 1 : 0);
}

void CheckWorkflows(TestDatabase& t, int64_t version) {
  json w1 = Parse(t.Get<std::string>("SELECT graph_json FROM workflow_documents WHERE id = 'w1'"));
  // Starts at 1 and is expected to rise by one for each step that rewrites the canvas. From 3 or 4
  // that's steps 5, 7 and 8, hence 4; from 5, 6 or 7 a single step applies, hence 2.
  int64_t w1_revision = t.Get<int64_t>("SELECT revision FROM workflow_documents WHERE id = 'w1'");
  if (version <= 4) {
    // Template → flow node with two inputs (5), the image input's collection split into
    // its single item (7), a display node for the flow's output (8).
    EXPECT_EQ(w1["schemaVersion"], 3);
    // The five nodes are the original n1, the flow node, its inputs brief and ref, and the display
    // node for cover. The size is asserted fatally because the lines below index up to 4. The
    // three edges are one for each input and one for the output.
    ASSERT_EQ(w1["nodes"].size(), 5u) << w1.dump();
    EXPECT_EQ(w1["nodes"][1]["id"], "migrated-template:flow");
    EXPECT_EQ(w1["nodes"][2]["value"], "hello");
    EXPECT_EQ(w1["nodes"][3]["value"], json::parse(R"({"assetId":"a1"})"));
    EXPECT_EQ(w1["nodes"][4]["kind"], "image");
    EXPECT_EQ(w1["nodes"][4]["config"]["flowOutput"]["nodeId"], "migrated-template:flow");
    EXPECT_EQ(w1["edges"].size(), 3u);
    EXPECT_FALSE(w1.contains("template"));
    EXPECT_EQ(w1_revision, 4);
  } else if (version <= 6) {
    // Two items make two image nodes, and the text node moves to index 2. The second image node
    // follows the first, at the same x and 640 lower (0 + 640), and edge e1 is repeated for it,
    // which gives two edges.
    EXPECT_EQ(w1["nodes"].size(), 3u) << w1.dump();
    EXPECT_EQ(w1["nodes"][1]["value"], json::parse(R"({"url":"https://x/y.png"})"));
    EXPECT_EQ(w1["nodes"][1]["position"], json::parse(R"({"x":0,"y":640})"));
    EXPECT_EQ(w1["edges"].size(), 2u);
    EXPECT_EQ(w1_revision, 2);
  } else if (version == 7) {
    EXPECT_EQ(w1["schemaVersion"], 3);
    ASSERT_EQ(w1["nodes"].size(), 2u) << w1.dump();
    // The display node is placed 580 to the right of the flow node, 100 + 580 = 680, at the same
    // height of 50. Its title is the label of the output, not its key.
    EXPECT_EQ(w1["nodes"][1]["position"], json::parse(R"({"x":680,"y":50})"));
    EXPECT_EQ(w1["nodes"][1]["title"], "Clip");
    EXPECT_EQ(w1_revision, 2);
  } else {
    // Compared as text, not as parsed JSON, to catch any change of the bytes. The fixture is
    // already compact with sorted keys, so writing it out again could give the same text; the
    // revision still being 1 shows that no step wrote the row.
    EXPECT_EQ(t.Get<std::string>("SELECT graph_json FROM workflow_documents WHERE id = 'w1'"),
              R"({"edges":[],"nodes":[{"id":"n","kind":"text"}],"schemaVersion":3})");
    EXPECT_EQ(w1_revision, 1);
  }
  // A blank canvas becomes an empty schema 2 canvas at 5 and is left alone later.
  EXPECT_EQ(t.Get<std::string>("SELECT graph_json FROM workflow_documents WHERE id = 'w2'"),
            version <= 4 ? R"({"edges":[],"nodes":[],"schemaVersion":2})" : "");
  EXPECT_EQ(t.Get<int64_t>("SELECT revision FROM workflow_documents WHERE id = 'w2'"),
            version <= 4 ? 2 : 1);
  // This query and the next have no WHERE clause and rely on fr1 being the only run, so they have
  // to stay ahead of the insert of fr2 below.
  EXPECT_EQ(t.Get<std::string>("SELECT inputs_json FROM workflow_flow_runs"),
            version <= 4 ? R"({"note":{"items":[]},"ref":{"items":[{"assetId":"a1"}]}})"
                         : R"({"ref":{"items":[]}})");
  EXPECT_EQ(t.Get<std::string>("SELECT definition_digest FROM workflow_flow_runs"), kHash64);
  // The run trigger is back after step 5 rewrote the inputs.
  EXPECT_TRUE(t.Exec("UPDATE workflow_flow_runs SET inputs_json = '{}'"));
  // Definitions of version 2 are accepted from 9 on.
  PLUVO_EXPECT_OK(
      t.Exec("INSERT INTO workflow_flow_runs (id, project_id, pack_id, flow_slug, "
             "definition_json, definition_digest, created_at, updated_at) VALUES ('fr2', "
             "'p1', 'pk', 'story', '{\"schemaVersion\":2}', '" +
             kHash64 + "', '" + kNow + "', '" + kNow + "')"));
}

// The expected values are the same for every starting version: rows seeded in an old format must
// arrive at the form that rows of version 12 or later already have.
void CheckExecutions(TestDatabase& t, int64_t version) {
  json e1 =
      Parse(t.Get<std::string>("SELECT payload FROM generation_plugin_executions WHERE id = "
                               "'e1'"));
  EXPECT_EQ(e1["version"], 3);
  EXPECT_EQ(e1["queue"], json::parse(R"({"limit":0,"pluginId":"jimeng",)"
                                     R"("routeId":"jimeng.seedance-2.0-vip","targetId":"t9"})"));
  json e2 =
      Parse(t.Get<std::string>("SELECT payload FROM generation_plugin_executions WHERE id = "
                               "'e2'"));
  EXPECT_EQ(e2["queue"],
            json::parse(R"({"limit":3,"pluginId":"dmx","routeId":"dmx.gpt-image-2"})"));
  // Each part reads id, revision, status, queue order, busy: e1, 3, completed, 1, 0 gives
  // e13completed10, and e2, 3, queued, 2, 1 gives e23queued21.
  EXPECT_EQ(t.Get<std::string>("SELECT group_concat(id || revision || status || queue_order || "
                               "busy, ',') FROM generation_plugin_executions ORDER BY id"),
            "e13completed10,e23queued21");
  // The payload table must come through untouched. For e1 the expected text is the digest followed
  // by {"ok":true} and nothing more, because its pending part is empty.
  for (const ExecutionFixture& e : Executions()) {
    EXPECT_EQ(t.Get<std::string>(Sprintf("SELECT digest || result_json || pending_json FROM "
                                         "generation_plugin_execution_payloads WHERE id = '%s'",
                                         e.id)),
              Digest(e.result, e.pending) + e.result + e.pending);
  }
  (void)version;
}

void CheckLibrary(TestDatabase& t, int64_t version) {
  if (version <= 18) {
    EXPECT_EQ(t.Count("library_assets"), 2);
    EXPECT_EQ(t.Get<std::string>("SELECT scope || '|' || location_key || '|' || revision || '|' "
                                 "|| folder_id || '|' || created_at_sort FROM library_assets "
                                 "WHERE id = 'a1'"),
              "workspace:main|library/a1|2|cat1|c-sort");
    // Without a catalog record a2 has no scope to take over, so it ends in the workspace scope
    // historical, archived, and as linked because it has only a URL.
    json a2 = Parse(t.Get<std::string>("SELECT payload FROM library_assets WHERE id = 'a2'"));
    EXPECT_EQ(a2["scope"], json::parse(R"({"kind":"workspace","id":"historical"})"));
    EXPECT_EQ(a2["storageKind"], "linked");
    EXPECT_EQ(t.Get<std::string>("SELECT scope || archived FROM library_assets WHERE id = 'a2'"),
              "workspace:historical1");
    // Only an asset uploaded through the library is writable.
    EXPECT_EQ(t.Get<int64_t>("SELECT archived FROM library_assets WHERE id = 'a1'"),
              version >= 18 ? 0 : 1);
    EXPECT_EQ(t.Count("library_folders WHERE id IN ('cat1', 'f2')"), 1);
    EXPECT_EQ(t.Count("library_references"), 1);
    // The old tables are expected to keep their rows after the conversion.
    EXPECT_EQ(t.Count("assets"), 2);
    EXPECT_EQ(t.Count("asset_catalog_records"), 1);
    // 4, raised at 19 and at 20.
    EXPECT_EQ(t.Get<int64_t>("SELECT revision FROM library_revisions WHERE scope = "
                             "'workspace:main'"),
              6);
  }
  const bool categorised = version >= 18;  // a1 is placed and writable
  // Each placement reads project:asset:flag, with flag 1 if it has a folder. The ordered subquery
  // fixes the order, so p1 comes before p2.
  std::string placements = t.Get<std::string>(
      "SELECT group_concat(project_id || ':' || asset_id || ':' || (folder_id <> ''), ',') FROM "
      "(SELECT * FROM library_project_assets ORDER BY project_id, asset_id)");
  // The flag depends on where the chain starts. Up to 17, a1 ends archived and its placement gets
  // no folder; at 18 and 19 it's writable and in cat1, so step 20 assigns one; from 20 on that
  // step has already passed and the seeded placement stays without.
  if (version <= 17) {
    EXPECT_EQ(placements, "p1:a1:0");
  } else if (version == 18) {
    EXPECT_EQ(placements, "p1:a1:1,p2:a1:1");
  } else if (version == 19) {
    EXPECT_EQ(placements, "p1:a1:1");
  } else {
    EXPECT_EQ(placements, "p1:a1:0");
  }
  // Only starts at 18 and 19 give the placement a folder. It isn't cat1, which belongs to
  // workspace:main, but a new folder in the scope project:p1, whose id is also the last part of
  // its location key. That scope then has revision 1, and the asset itself still points to cat1.
  if (categorised && version <= 19) {
    std::string copy =
        t.Get<std::string>("SELECT folder_id FROM library_project_assets WHERE project_id = 'p1'");
    // rfind with position 0 can match only at the start, so this is a prefix test. Only the prefix
    // of the generated id is fixed here.
    EXPECT_EQ(copy.rfind("folder-v20-", 0), 0u) << copy;
    EXPECT_EQ(t.Get<std::string>("SELECT scope || '|' || location_key || '|' || parent_path FROM "
                                 "library_folders WHERE id = '" +
                                 copy + "'"),
              "project:p1|library/virtual/" + copy + "|virtual");
    EXPECT_EQ(t.Get<int64_t>("SELECT revision FROM library_revisions WHERE scope = 'project:p1'"),
              1);
    EXPECT_EQ(t.Get<std::string>("SELECT folder_id FROM library_assets WHERE id = 'a1'"), "cat1");
  }
  EXPECT_EQ(t.Get<std::string>("SELECT owner_account_id FROM library_assets WHERE id = 'a1'"), "");
  EXPECT_EQ(t.Count("project_reference_assets"), 1);
}

// Before 16 Seed writes no document rows, but the tables must exist at the end, and the contents
// stay empty. A start at 16 has contents but no folder yet, and from 17 on there are both.
void CheckDocuments(TestDatabase& t, int64_t version) {
  if (version < 16) {
    EXPECT_EQ(t.Count("document_contents"), 0);
    return;
  }
  EXPECT_EQ(
      t.Get<std::string>("SELECT snapshot_json FROM document_contents"),
      R"({"format":"quorvel-document","schemaVersion":1,"document":{"id":"d1","version":1,"assetIds":["a1"]}})");
  EXPECT_EQ(t.Count("document_folders"), version >= 17 ? 1 : 0);
}

// The parameter is the starting version; the role is always workspace, the one EmptyChainTest
// leaves out.
class RowsChainTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(RowsChainTest, RowsSurviveWithTheStepsTransformations) {
  const int64_t version = GetParam();
  TestDatabase t;
  PLUVO_ASSERT_OK(CreateDatabaseAt(t.ctx(), t.db(), CreationSet(version), "workspace", version));
  ASSERT_NO_FATAL_FAILURE(Seed(t, version));
  Error err = RunChain(t.ctx(), t.db(), "workspace", version);
  PLUVO_ASSERT_OK(err);
  // These run after a successful chain only. CheckWorkflows adds a flow run to the database, which
  // none of the checks after it read.
  CheckProjectsAndAgents(t, version);
  CheckWorkflows(t, version);
  CheckExecutions(t, version);
  CheckLibrary(t, version);
  CheckDocuments(t, version);
}

INSTANTIATE_TEST_SUITE_P(Versions, RowsChainTest,
                         ::testing::Range<int64_t>(3, kCurrentSchemaVersion));

TEST(SettingsChainTest, SettingsRowsPassUnchangedAndGainAccountPreferences) {
  // A fresh database for each version, since the loop body creates it from scratch; the trace
  // names the version in a failure message.
  for (int64_t version : {3, 12, 24}) {
    SCOPED_TRACE(version);
    TestDatabase t;
    PLUVO_ASSERT_OK(CreateDatabaseAt(t.ctx(), t.db(), CreationSet(version), "settings", version));
    PLUVO_ASSERT_OK(
        t.Exec(Sprintf("INSERT INTO app_settings (setting_key, setting_value, updated_at) "
                       "VALUES ('theme', 'dark', '%s')",
                       kNow)));
    Error err = RunChain(t.ctx(), t.db(), "settings", version);
    PLUVO_ASSERT_OK(err);
    EXPECT_EQ(t.Get<std::string>("SELECT setting_value FROM app_settings"), "dark");
    // Counting also shows that the table exists in a settings database; it must be there and
    // empty.
    EXPECT_EQ(t.Count("account_generation_preferences"), 0);
  }
}

}  // namespace
}  // namespace pluvo::repository::migrations
