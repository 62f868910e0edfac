// The coordinator state store on a real SQLite file and on the PostgreSQL test server:
// sessions, runs, the terminal-event outbox, the debug run listing, message receipts, the
// account scope, and a real coordinator restarted over the same database.
#include "services/server/internal/repository/agents/coordinator_state_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/agent/coordinator.h"
#include "packages/agent/errors.h"
#include "packages/agent/testing/coordinator_fixtures.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents {
namespace {

using agent::ProjectID;
using agent::RunID;
using agent::SessionID;
using generationstore::testing::At;
using projects::testing::EngineName;
using projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A failed call also yields an empty list, so a comparison with named ids proves at the same time
// that the call succeeded.
std::vector<std::string> SessionIDs(const Result<std::vector<agent::Session>>& sessions) {
  std::vector<std::string> ids;
  if (sessions.ok()) {
    for (const auto& s : *sessions) ids.push_back(s.id.String());
  }
  return ids;
}

// An Error that converts to false means success and reads as "ok". When a call that should be
// refused goes through, the comparison with the expected text therefore fails and shows "ok".
std::string Message(const Error& err) { return err ? err.Message() : "ok"; }
template <typename T>
std::string Message(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().Message();
}

// A session admitted with a run (or the admission's error), as the coordinator would hold it.
struct Admitted {
  agent::Session session;
  agent::Run run;
  // The result of the latest store call made with this pair: AdmitRun's after Admit, FinishRun's
  // once Finish has replaced it.
  Error err;
};

// Runs once for each engine in kEngines on the base class's database. The projects p1 and p2 keep
// the default storage mode, while "old" uses legacy files, so that the running-session listing and
// the event claims have a project to leave out.
class CoordinatorStateStoreTest : public generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or a fatal failure in the base class's SetUp returns from that function alone.
    // Without this check the lines below would go on to use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    AddProject("p2");
    AddProject("old", projects::kStorageModeLegacyFiles);
    store_ = std::make_shared<AgentCoordinatorStateStore>(db_);
  }
  void TearDown() override {
    // The store shares ownership of the database handle, so it lets go of it before the base class
    // tears the database down.
    store_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // Builds the session in memory and writes nothing. With `bound` it also gets an engine binding,
  // which a test needs when it writes a run checkpoint or checks that the binding is read back.
  static agent::Session NewSession(const std::string& id, const std::string& project = "p1",
                                   int at = 0, bool bound = false) {
    agent::Session s = *agent::NewSession(SessionID(id), ProjectID(project), At(at));
    if (bound) {
      EXPECT_TRUE(s.BindEngine(agent::agenttest::Binding(), At(at)).ok());
    }
    return s;
  }
  // Writes with ctx_, which carries no account, so the stored session has no owner. A test that
  // needs an owned session calls CreateSession itself with an account in the context.
  agent::Session Create(const std::string& id, const std::string& project = "p1", int at = 0,
                        bool bound = false) {
    agent::Session s = NewSession(id, project, at, bound);
    PLUVO_EXPECT_OK(store_->CreateSession(ctx_, s));
    return s;
  }
  // Takes the session by value: the caller's copy keeps the state before the admission, and the
  // returned one holds the state the store was asked to write. When err is set, the returned
  // session and run are not what the database holds.
  Admitted Admit(agent::Session s, const std::string& run_id, int at,
                 const Context* ctx = nullptr) {
    // Must be read before the increment below. For a session at revision 4 the admission expects 4
    // and carries a session at 5.
    const uint64_t expected = s.revision;
    agent::Run run = *agent::NewRun(RunID(run_id), s.id, s.project_id, "digest", At(at));
    EXPECT_TRUE(run.Start(At(at)).ok());
    // What the session's own transition would write, also where it would refuse: the store
    // must refuse such a payload itself.
    s.active_run_id = run.id;
    s.last_run_id = run.id;
    s.last_run_status = agent::kRunRunning;
    s.last_message = std::string(agent::kAgentRunningMessage);
    s.updated_at = At(at);
    ++s.revision;
    Error err = store_->AdmitRun(ctx ? *ctx : ctx_,
                                 {.expected_session_revision = expected, .session = s, .run = run});
    return {s, run, err};
  }
  // Works on a copy, so after a refused completion the caller's own pair still describes the state
  // before it, and a test can compare the database with that or try again. The expected revisions
  // are copied first, because the two transitions below change both snapshots.
  Admitted Finish(Admitted a, int at, const Context* ctx = nullptr) {
    agent::RunCompletion c{.expected_session_revision = a.session.revision,
                           .expected_run_revision = a.run.revision};
    EXPECT_TRUE(a.run.Succeed("done", At(at)).ok());
    // Unlike Admit, this goes through the session's own transition, so the session passed in must
    // have this run as its active one.
    EXPECT_TRUE(a.session.FinishRun(a.run.id, agent::kRunSucceeded, "done", At(at)).ok());
    c.session = a.session;
    c.run = a.run;
    a.err = store_->FinishRun(ctx ? *ctx : ctx_, c);
    return a;
  }
  // A running session with its run finished at `at`, its terminal event pending.
  Admitted Finished(const std::string& session, const std::string& project, const std::string& run,
                    int at) {
    // The session is created and its run started and completed at the same instant, so `at` alone
    // decides how old the terminal event is compared with others.
    Admitted a = Finish(Admit(Create(session, project, at), run, at), at);
    PLUVO_EXPECT_OK(a.err);
    return a;
  }
  // Reads the table directly instead of through LoadRun, to see the outbox columns as stored. A
  // failed read is reported as a test failure and gives a default row.
  AgentRunModel RunRow(const std::string& run_id) {
    auto row = GetArgs<AgentRunModel>(
        ctx_, *db_, "SELECT " + ColumnList<AgentRunModel>() + " FROM agent_runs WHERE run_id = ?",
        {sqldb::ToValue(run_id)});
    PLUVO_EXPECT_OK(row);
    return row.ok() ? *row : AgentRunModel{};
  }
  // Both names go into the SQL text as they are, so they must be plain identifiers without quotes.
  int64_t Rows(const std::string& table, const std::string& session) {
    return Count("SELECT COUNT(*) FROM " + table + " WHERE session_id = '" + session + "'");
  }
  int64_t Count(const std::string& sql) {
    auto n = db_->Get<int64_t>(ctx_, sql);
    PLUVO_EXPECT_OK(n);
    // No count can be -1, so a failed query also fails the comparison made by the caller.
    return n.ok() ? *n : -1;
  }
  // A receipt at the model's default revision 1, so a test that finds revision 2 knows the row was
  // moved once. The digest is a placeholder that does not match the payload; the tests here rely
  // on the store taking it as given.
  AgentPendingMessageModel Receipt(const std::string& id, const std::string& session,
                                   const std::string& request, const std::string& state,
                                   const std::string& run) {
    AgentPendingMessageModel m;
    m.id = id;
    m.session_id = session;
    m.request_id = request;
    m.digest = "d";
    m.state = state;
    m.payload_json = "{}";
    m.run_id = run;
    m.created_at = 1714550400000;
    return m;
  }

  std::shared_ptr<AgentCoordinatorStateStore> store_;
};

// The project id "global" is written as '' in both session tables and comes back as "global".
// Callers keep using "global" for LoadSession and ListSessions, and only direct SQL has to know
// the stored form.
TEST_P(CoordinatorStateStoreTest, SessionsRoundTripWithTheGlobalScopeStoredAsEmpty) {
  agent::Session global = NewSession("g1", "global", 0, true);
  global.title = "Chat";
  PLUVO_ASSERT_OK(store_->CreateSession(ctx_, global));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_session_state WHERE session_id = 'g1' AND "
                  "project_id = ''"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions WHERE session_id = 'g1' AND "
                  "project_id = '' AND owner_account_id = ''"),
            1);
  auto loaded = store_->LoadSession(ctx_, SessionID("g1"));
  PLUVO_ASSERT_OK(loaded);
  // Comparing whole sessions covers the title, the engine binding and the times together, so a
  // column left out of the mapping shows up here.
  EXPECT_EQ(*loaded, global);

  agent::Session unbound = Create("s1", "p1", 5);
  unbound.engine_binding.reset();
  // Only the route and configuration left: no binding.
  Exec(
      "UPDATE agent_session_state SET configuration_id = 'c', runtime_route = 'r' "
      "WHERE session_id = 's1'");
  auto read = store_->LoadSession(ctx_, SessionID("s1"));
  PLUVO_ASSERT_OK(read);
  EXPECT_FALSE(read->engine_binding.has_value());
  EXPECT_EQ(*read, unbound);

  // Created at 9 against 5 for s1, so s2 comes first in the listing. The direct UPDATE above did
  // not touch updated_at and leaves that order alone.
  Create("s2", "p1", 9);
  EXPECT_THAT(SessionIDs(store_->ListSessions(ctx_, ProjectID("global"), "")), ElementsAre("g1"));
  EXPECT_THAT(SessionIDs(store_->ListSessions(ctx_, ProjectID("p1"), "active")),
              ElementsAre("s2", "s1"))
      << "newest update first";
  EXPECT_THAT(SessionIDs(store_->ListSessions(ctx_, ProjectID("p1"), "archived")), IsEmpty());

  // A session id is unique across projects: the same id under p2 is refused, and the checks below
  // show that the row of p1 was neither doubled nor moved.
  EXPECT_TRUE(Is(store_->CreateSession(ctx_, NewSession("s1", "p2")), agent::ErrAlreadyExists()));
  EXPECT_EQ(Rows("agent_session_state", "s1"), 1);
  auto still = store_->LoadSession(ctx_, SessionID("s1"));
  PLUVO_ASSERT_OK(still);
  EXPECT_EQ(still->project_id, ProjectID("p1"));
}

// The exact texts matter here. A malformed id or status must be answered as an invalid argument,
// since an answer of "not found" would mean that the value had reached a query.
TEST_P(CoordinatorStateStoreTest, RefusesBadArgumentsBeforeAnyDatabaseWork) {
  struct Case {
    std::string project;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "", "invalid agent argument: invalid project id"},
      {std::string(201, 'p'), "", "invalid agent argument: invalid project id"},
      {"p\t1", "", "invalid agent argument: invalid project id"},
      {" p1", "", "invalid agent argument: invalid project id"},
      {"p1", "running", "invalid agent argument: unsupported session status \"running\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(store_->ListSessions(ctx_, ProjectID(c.project), c.status)), c.error)
        << c.project;
  }
  EXPECT_EQ(Message(store_->LoadSession(ctx_, SessionID("a b"))),
            "invalid agent argument: invalid session id");
  EXPECT_EQ(Message(store_->LoadRun(ctx_, SessionID("s"), RunID(""))),
            "invalid agent argument: invalid run id");
  // A cancelled context gives back the context's own error unchanged, so a caller can tell
  // cancellation from a bad argument or a database failure.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Message(store_->LoadSession(cancelled, SessionID("s"))), Message(cancelled.Err()));
  // The constructor accepts a null handle, so the first call has to catch it and return an error.
  AgentCoordinatorStateStore none(nullptr);
  EXPECT_EQ(Message(none.LoadSession(ctx_, SessionID("s"))),
            "invalid agent argument: coordinator state store is nil");
}

// Two kinds of bad row are treated differently. One at revision 0 counts as absent for listing,
// loading and swapping alike, while one without its creation time makes the whole listing fail
// instead of quietly dropping out of it.
TEST_P(CoordinatorStateStoreTest, ListsFailOnARowThatDoesNotMapAndSkipRevisionZero) {
  Create("a", "p1", 1);
  Create("b", "p1", 2);
  Create("z", "p1", 3);
  Exec("UPDATE agent_session_state SET revision = 0 WHERE session_id = 'z'");
  EXPECT_THAT(SessionIDs(store_->ListSessions(ctx_, ProjectID("p1"), "")), ElementsAre("b", "a"));
  EXPECT_TRUE(Is(store_->LoadSession(ctx_, SessionID("z")).error(), agent::ErrNotFound()));
  // The mutation is in step, expecting 1 and carrying 2, so the refusal comes from the stored row
  // and not from a check of the arguments.
  agent::Session next = NewSession("z", "p1", 3);
  next.title = "t";
  next.revision = 2;
  EXPECT_TRUE(Is(store_->CompareAndSwapSession(ctx_, {.expected_revision = 1, .session = next}),
                 agent::ErrNotFound()))
      << "a revision-0 row is classified as absent";

  // The number in the message is the position in the listing, not in the order of creation. Newest
  // first the rows are b, a, so the broken row a is number 1.
  Exec("UPDATE agent_session_state SET created_at = NULL WHERE session_id = 'a'");
  EXPECT_EQ(Message(store_->ListSessions(ctx_, ProjectID("p1"), "")),
            "mapping coordinator session 1: invalid agent argument: coordinator session "
            "timestamps are missing");
  // Now both rows are broken and the first one met is reported: b, at position 0.
  Exec("UPDATE agent_session_state SET created_at = NULL WHERE session_id = 'b'");
  EXPECT_EQ(Message(store_->ListSessions(ctx_, ProjectID("p1"), "")),
            "mapping coordinator session 0: invalid agent argument: coordinator session "
            "timestamps are missing");
}

// A swap that matches no row has to say why. An id that exists under another revision or project
// gives a revision conflict, and an id that does not exist gives not found.
TEST_P(CoordinatorStateStoreTest, CompareAndSwapClassifiesEveryMiss) {
  agent::Session s = Create("s1");
  agent::Session next = s;
  next.title = "Renamed";
  next.revision = s.revision + 1;
  agent::Session other_project = next;
  other_project.project_id = ProjectID("p2");
  agent::Session unknown = next;
  unknown.id = SessionID("nobody");
  struct Case {
    std::string name;
    uint64_t expected;
    agent::Session session;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"stale revision", s.revision + 1,
       [&] {
         // The payload stays one ahead of the expected revision, so only the stored row disagrees.
         // With the row at 4, the swap expects 5 and carries 6.
         agent::Session n = next;
         n.revision = s.revision + 2;
         return n;
       }(),
       &agent::ErrRevisionConflict()},
      {"another project", s.revision, other_project, &agent::ErrRevisionConflict()},
      {"unknown session", s.revision, unknown, &agent::ErrNotFound()},
  };
  for (const Case& c : cases) {
    Error err = store_->CompareAndSwapSession(
        ctx_, {.expected_revision = c.expected, .session = c.session});
    EXPECT_TRUE(Is(err, *c.want)) << c.name << ": " << Message(err);
  }
  // None of the refused swaps may have written: the title is still the empty one from the
  // creation.
  EXPECT_EQ(store_->LoadSession(ctx_, s.id)->title, "");
  PLUVO_ASSERT_OK(
      store_->CompareAndSwapSession(ctx_, {.expected_revision = s.revision, .session = next}));
  EXPECT_EQ(*store_->LoadSession(ctx_, s.id), next);
  // The first swap moved the row past the expected revision, so repeating it is refused. A caller
  // that repeats a swap after losing the answer must load the session again to learn whether the
  // first one took effect.
  EXPECT_TRUE(
      Is(store_->CompareAndSwapSession(ctx_, {.expected_revision = s.revision, .session = next}),
         agent::ErrRevisionConflict()))
      << "the same swap twice";
}

TEST_P(CoordinatorStateStoreTest, DeleteRefusesAnActiveRunAndOtherwiseRemovesEverything) {
  Admitted a = Admit(Create("s1"), "r1", 1);
  PLUVO_ASSERT_OK(a.err);
  // Storing a receipt also makes the session's queue row, so the loop at the end has rows in both
  // message tables whose removal it can check.
  PLUVO_ASSERT_OK(
      store_->CreateMessageReceipt(ctx_, "p1", Receipt("m1", "s1", "q1", "starting", "r1")));
  agent::SessionDeletion deletion{.project_id = ProjectID("p1"),
                                  .session_id = SessionID("s1"),
                                  .expected_revision = a.session.revision};
  // The revision in the deletion is the current one, so the refusal comes from the active run and
  // not from a stale revision.
  EXPECT_TRUE(Is(store_->DeleteSession(ctx_, deletion), agent::ErrRevisionConflict()));
  EXPECT_EQ(Rows("agent_runs", "s1"), 1);
  EXPECT_EQ(Rows("agent_session_state", "s1"), 1);

  Admitted done = Finish(a, 2);
  PLUVO_ASSERT_OK(done.err);
  // Finishing the run moved the session's revision on. The terminal event of r1 is still pending
  // here: deletion waits for the run to end but not for its event to be delivered, and the event
  // goes with the run's row.
  deletion.expected_revision = done.session.revision;
  PLUVO_ASSERT_OK(store_->DeleteSession(ctx_, deletion));
  for (const char* table :
       {"agent_session_state", "agent_sessions", "agent_runs", "agent_session_control",
        "agent_message_queues", "agent_pending_messages"}) {
    EXPECT_EQ(Rows(table, "s1"), 0) << table;
  }
  EXPECT_TRUE(Is(store_->DeleteSession(ctx_, deletion), agent::ErrNotFound()));
}

TEST_P(CoordinatorStateStoreTest, RunningSessionsAreThoseOfTheGlobalScopeAndDocumentProjects) {
  PLUVO_ASSERT_OK(Admit(Create("global-run", "global", 1), "r1", 1).err);
  PLUVO_ASSERT_OK(Admit(Create("doc-run", "p1", 2), "r2", 2).err);
  PLUVO_ASSERT_OK(Admit(Create("legacy-run", "old", 3), "r3", 3).err);
  Create("idle", "p1", 4);
  PLUVO_ASSERT_OK(Finished("done", "p1", "r4", 5).err);
  // Newest first: doc-run at 2, then global-run at 1. The newest running session, legacy-run at 3,
  // is left out for its project's storage mode; "idle" never had a run, and the run of "done" has
  // ended.
  EXPECT_THAT(SessionIDs(store_->ListRunningSessions(ctx_)), ElementsAre("doc-run", "global-run"));
}

TEST_P(CoordinatorStateStoreTest, AnotherAccountsSessionIsAbsentForEveryReadAndWrite) {
  const Context acme = domain::WithAccount(ctx_, "acme");
  const Context other = domain::WithAccount(ctx_, "other");
  agent::Session s = NewSession("s1", "p1", 0, true);
  PLUVO_ASSERT_OK(store_->CreateSession(acme, s));
  Admitted a = Admit(s, "r1", 1, &acme);
  PLUVO_ASSERT_OK(a.err);
  PLUVO_ASSERT_OK(store_->CreateSession(ctx_, NewSession("nobody", "p1", 2)));

  // The answer is the same as for an id that does not exist, not one about missing permission.
  EXPECT_TRUE(Is(store_->LoadSession(other, s.id).error(), agent::ErrNotFound()));
  EXPECT_TRUE(Is(store_->LoadRun(other, s.id, a.run.id).error(), agent::ErrNotFound()));
  EXPECT_THAT(SessionIDs(store_->ListSessions(other, ProjectID("p1"), "")), IsEmpty());
  EXPECT_THAT(SessionIDs(store_->ListRunningSessions(other)), IsEmpty());
  EXPECT_TRUE(Is(store_->RequireAccount(other, "s1"), agent::ErrNotFound()));
  EXPECT_TRUE(Is(store_->RequireAccount(acme, "nobody"), agent::ErrNotFound()))
      << "a session without an owner is nobody's";

  agent::RunCheckpoint checkpoint{.expected_session_revision = a.session.revision,
                                  .expected_run_revision = a.run.revision,
                                  .session = a.session,
                                  .run = a.run};
  // The checkpoint is complete and in step with the stored rows. The owner sends this same object
  // at the end and succeeds, which shows that the refusal for the other account came from the
  // account alone and that no refused write had moved a revision.
  checkpoint.session.revision++;
  checkpoint.run.revision++;
  checkpoint.run.execution = agent::EngineCheckpoint{.binding = *s.engine_binding};
  agent::Session renamed = a.session;
  renamed.title = "theirs";
  renamed.revision++;
  EXPECT_TRUE(Is(store_->CompareAndSwapSession(
                     other, {.expected_revision = a.session.revision, .session = renamed}),
                 agent::ErrNotFound()));
  EXPECT_TRUE(Is(store_->CheckpointRun(other, checkpoint), agent::ErrNotFound()));
  EXPECT_TRUE(Is(Finish(a, 2, &other).err, agent::ErrNotFound()));
  EXPECT_TRUE(Is(store_->DeleteSession(other, {.project_id = ProjectID("p1"),
                                               .session_id = s.id,
                                               .expected_revision = a.session.revision}),
                 agent::ErrNotFound()));
  // This session exists, but was created without an account. An account sees its own sessions
  // only, so an ownerless one is as absent to it as another account's.
  EXPECT_TRUE(Is(Admit(NewSession("nobody", "p1", 2), "r2", 3, &acme).err, agent::ErrNotFound()));

  // The owner, and a context without any account, see and change it.
  EXPECT_EQ(*store_->SessionAccount(other, "s1"), "acme");
  PLUVO_ASSERT_OK(store_->RequireAccount(acme, "s1"));
  PLUVO_ASSERT_OK(store_->RequireAccount(ctx_, "nobody"));
  // "nobody" was last updated at 2 and s1 at 1, by its admission, hence this order.
  EXPECT_THAT(SessionIDs(store_->ListSessions(ctx_, ProjectID("p1"), "")),
              ElementsAre("nobody", "s1"));
  EXPECT_EQ(*store_->LoadSession(acme, s.id), a.session);
  PLUVO_ASSERT_OK(store_->CheckpointRun(acme, checkpoint));
  PLUVO_EXPECT_OK(store_->LoadRun(ctx_, s.id, a.run.id));
}

TEST_P(CoordinatorStateStoreTest, AdmissionSwapsTheSessionInsertsTheRunAndAdmitsItsReceipts) {
  agent::Session s = Create("s1");
  // Three receipts that differ in one point each: m1 is "starting" for r1, m2 is "starting" for
  // another run, and m3 belongs to r1 but is "steering". The admission of r1 must move m1 alone.
  PLUVO_ASSERT_OK(
      store_->CreateMessageReceipt(ctx_, "p1", Receipt("m1", "s1", "q1", "starting", "r1")));
  PLUVO_ASSERT_OK(
      store_->CreateMessageReceipt(ctx_, "p1", Receipt("m2", "s1", "q2", "starting", "r0")));
  PLUVO_ASSERT_OK(
      store_->CreateMessageReceipt(ctx_, "p1", Receipt("m3", "s1", "q3", "steering", "r1")));
  Admitted a = Admit(s, "r1", 1);
  PLUVO_ASSERT_OK(a.err);
  EXPECT_EQ(*store_->LoadSession(ctx_, s.id), a.session);
  EXPECT_EQ(*store_->LoadRun(ctx_, s.id, a.run.id), a.run);
  const AgentRunModel row = RunRow("r1");
  // A run without an engine checkpoint stores the JSON text null. The outbox columns stay unarmed
  // until the run finishes, so a running run has no event to claim.
  EXPECT_EQ(row.execution_json, "null");
  EXPECT_EQ(row.terminal_event_status, "");
  EXPECT_FALSE(row.terminal_event_id.has_value());
  struct Want {
    std::string id, state;
    int64_t revision;
  };
  for (const Want& w :
       std::vector<Want>{{"m1", "admitted", 2}, {"m2", "starting", 1}, {"m3", "steering", 1}}) {
    auto m = store_->MessageByID(ctx_, "s1", w.id);
    PLUVO_ASSERT_OK(m);
    EXPECT_EQ(m->state, w.state) << w.id;
    EXPECT_EQ(m->revision, w.revision) << w.id;
  }

  // A session that already runs, one that is archived, and a taken run id.
  EXPECT_TRUE(Is(Admit(a.session, "r2", 2).err, agent::ErrRevisionConflict()));
  agent::Session archived = Create("s2");
  agent::Session archiving = archived;
  PLUVO_ASSERT_OK(archiving.Archive(At(1)));
  PLUVO_ASSERT_OK(store_->CompareAndSwapSession(
      ctx_, {.expected_revision = archived.revision, .session = archiving}));
  // The payload claims an active session at the right revision while the stored row is archived.
  // The store has to judge the stored status, not the one it is handed.
  agent::Session forced = archiving;
  forced.status = agent::kSessionActive;
  forced.archived_at.reset();
  EXPECT_TRUE(Is(Admit(forced, "r3", 2).err, agent::ErrRevisionConflict()));
  agent::Session s3 = Create("s3");
  // Run ids are unique across sessions. The duplicate comes to light when the run is inserted, and
  // the swap of the session must be rolled back with it, or s3 would point at a run it does not
  // have.
  EXPECT_TRUE(Is(Admit(s3, "r1", 2).err, agent::ErrAlreadyExists()));
  EXPECT_EQ(*store_->LoadSession(ctx_, s3.id), s3) << "the session swap is undone";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_runs"), 1);
}

TEST_P(CoordinatorStateStoreTest, CheckpointKeepsTheOutboxAndFinishArmsIt) {
  Admitted a = Admit(Create("s1", "p1", 0, true), "r1", 1);
  PLUVO_ASSERT_OK(a.err);
  // An admitted run alone is not enough: without an engine checkpoint there is nothing to resume
  // from, and the lookup answers not found.
  EXPECT_TRUE(
      Is(store_->LatestSessionCheckpoint(ctx_, SessionID("s1")).error(), agent::ErrNotFound()));
  agent::RunCheckpoint c{.expected_session_revision = a.session.revision,
                         .expected_run_revision = a.run.revision,
                         .session = a.session,
                         .run = a.run};
  // A checkpoint moves the session and the run together, one revision each. The same checkpoint
  // sent again below is therefore refused.
  c.session.revision++;
  c.run.revision++;
  c.run.execution = agent::EngineCheckpoint{.binding = agent::agenttest::Binding(),
                                            .turn_id = "t1",
                                            .metadata = json::Raw(R"({"k":[1,2]})")};
  PLUVO_ASSERT_OK(store_->CheckpointRun(ctx_, c));
  AgentRunModel row = RunRow("r1");
  EXPECT_EQ(row.terminal_event_status, "");
  EXPECT_FALSE(row.terminal_event_id.has_value());
  auto latest = store_->LatestSessionCheckpoint(ctx_, SessionID("s1"));
  PLUVO_ASSERT_OK(latest);
  EXPECT_EQ(*latest, c.run);
  EXPECT_TRUE(Is(store_->CheckpointRun(ctx_, c), agent::ErrRevisionConflict()));

  // Finish takes its expected revisions from this pair, so it has to carry the snapshots just
  // stored; the older ones would be refused as stale.
  a.session = c.session;
  a.run = c.run;
  Admitted done = Finish(a, 2);
  PLUVO_ASSERT_OK(done.err);
  row = RunRow("r1");
  // The event id is derived from the run id, here "agent-terminal-" followed by r1. Attempt and
  // lease token start at 0, and the first claim raises both to 1.
  EXPECT_EQ(row.terminal_event_id, "agent-terminal-r1");
  EXPECT_EQ(row.terminal_event_status, "pending");
  EXPECT_EQ(row.terminal_event_attempt, 0);
  EXPECT_EQ(row.terminal_event_lease_token, 0);
  EXPECT_EQ(*store_->LoadRun(ctx_, SessionID("s1"), RunID("r1")), done.run);
  EXPECT_EQ(*store_->LoadSession(ctx_, SessionID("s1")), done.session);

  // The run no longer owns its session: a late checkpoint or completion conflicts.
  agent::RunCheckpoint late = c;
  // Both expected revisions are brought up to date, so that the conflict cannot be put down to a
  // stale revision and must come from the run having ended.
  late.expected_session_revision = done.session.revision;
  late.session.revision = done.session.revision + 1;
  late.expected_run_revision = done.run.revision;
  late.run.revision = done.run.revision + 1;
  EXPECT_TRUE(Is(store_->CheckpointRun(ctx_, late), agent::ErrRevisionConflict()));
  EXPECT_TRUE(
      Is(store_->LoadRun(ctx_, SessionID("other"), RunID("r1")).error(), agent::ErrNotFound()));

  // An execution text that is not valid JSON makes the load fail. It must not pass for a run
  // without a checkpoint, which is stored as null.
  Exec("UPDATE agent_runs SET execution_json = '{broken' WHERE run_id = 'r1'");
  EXPECT_THAT(Message(store_->LoadRun(ctx_, SessionID("s1"), RunID("r1"))),
              ::testing::StartsWith("decoding run execution checkpoint: "));
}

TEST_P(CoordinatorStateStoreTest, CompletionOfAStaleRunRevisionUndoesTheSessionSwap) {
  Admitted a = Admit(Create("s1"), "r1", 1);
  PLUVO_ASSERT_OK(a.err);
  // Only the run's row moves on; the session still has the revision that Finish expects. The
  // session part of the completion therefore matches and the run part does not, and both must be
  // undone together, with the outbox left unarmed.
  Exec("UPDATE agent_runs SET revision = revision + 5 WHERE run_id = 'r1'");
  EXPECT_TRUE(Is(Finish(a, 2).err, agent::ErrRevisionConflict()));
  EXPECT_EQ(*store_->LoadSession(ctx_, a.session.id), a.session);
  EXPECT_EQ(RunRow("r1").terminal_event_status, "");
}

// The event of r1 passes through three claims: w1's lease runs out, w2 hands the event back for a
// later attempt, and w3 publishes it. Each claim raises the attempt count and the lease token by
// one, so a deliverer that lost its lease is recognised by its old token.
TEST_P(CoordinatorStateStoreTest, OutboxLeasesAreFencedByOwnerTokenAndTime) {
  PLUVO_ASSERT_OK(Finished("s1", "p1", "r1", 1).err);
  const Time now = At(10);
  const RunID r1("r1");
  struct Refused {
    std::string owner;
    Time until;
  };
  // A lease must end strictly after now, which refuses both now itself and At(9). An owner made of
  // blanks is as good as none.
  for (const Refused& c : std::vector<Refused>{{"w1", now}, {"  ", At(20)}, {"w1", At(9)}}) {
    EXPECT_EQ(Message(store_->ClaimTerminalEvent(ctx_, r1, c.owner, now, c.until)),
              "invalid agent argument: invalid terminal event lease");
  }
  auto first = store_->ClaimTerminalEvent(ctx_, r1, " w1 ", now, At(20));
  PLUVO_ASSERT_OK(first);
  ASSERT_TRUE(first->claimed);
  EXPECT_EQ(first->delivery.event_id, "agent-terminal-r1");
  EXPECT_EQ(first->delivery.attempt, 1u);
  EXPECT_EQ(first->delivery.lease_token, 1u);
  EXPECT_EQ(first->delivery.lease_owner, "w1");
  EXPECT_EQ(first->delivery.lease_until, At(20));
  EXPECT_EQ(first->delivery.run.status, agent::kRunSucceeded);
  EXPECT_FALSE(store_->ClaimTerminalEvent(ctx_, r1, "w2", At(19), At(30))->claimed)
      << "still leased";
  // A lease until 20 still holds at 19 and has ended at 20. The acknowledgement is refused at the
  // same instant from which w2 can claim, so two deliverers never hold the event at once.
  EXPECT_FALSE(*store_->MarkTerminalEventPublished(ctx_, r1, "w1", 1, At(20))) << "the lease ended";

  auto second = store_->ClaimTerminalEvent(ctx_, r1, "w2", At(20), At(40));
  PLUVO_ASSERT_OK(second);
  ASSERT_TRUE(second->claimed);
  EXPECT_EQ(second->delivery.lease_token, 2u);
  EXPECT_EQ(second->delivery.attempt, 2u);
  EXPECT_FALSE(*store_->MarkTerminalEventPublished(ctx_, r1, "w1", 1, At(21)));
  EXPECT_FALSE(*store_->RetryTerminalEvent(ctx_, r1, "w1", 1, At(21), At(22), "late"));
  // The owner is right but the token belongs to the earlier lease. Matching the owner alone would
  // let a deliverer that claims a row twice settle the second lease with the answer to its first.
  EXPECT_FALSE(*store_->MarkTerminalEventPublished(ctx_, r1, "w2", 1, At(21)));

  EXPECT_EQ(Message(store_->RetryTerminalEvent(ctx_, r1, "w2", 2, At(21), At(20), "x")),
            "invalid agent argument: invalid terminal event retry");
  // Token 0 is refused as an argument, since the first claim already hands out 1. A wrong but
  // possible token gives false instead, as above.
  EXPECT_EQ(Message(store_->MarkTerminalEventPublished(ctx_, r1, "w2", 0, At(21))),
            "invalid agent argument: invalid terminal event acknowledgement");
  // The retry gives the lease up early: w2 held it until 40, yet w3 can claim at 22, when the next
  // attempt is due. The error text is stored trimmed and reaches the next claimer with the
  // delivery.
  ASSERT_TRUE(*store_->RetryTerminalEvent(ctx_, r1, "w2", 2, At(21), At(22), " sink down "));
  EXPECT_EQ(RunRow("r1").terminal_event_status, "pending");
  EXPECT_FALSE(store_->ClaimNextTerminalEvent(ctx_, "w3", At(21), At(50))->claimed)
      << "not due for another second";
  auto third = store_->ClaimNextTerminalEvent(ctx_, "w3", At(22), At(50));
  PLUVO_ASSERT_OK(third);
  ASSERT_TRUE(third->claimed);
  EXPECT_EQ(third->delivery.attempt, 3u);
  EXPECT_EQ(third->delivery.lease_token, 3u);
  EXPECT_EQ(third->delivery.last_error, "sink down");
  ASSERT_TRUE(*store_->MarkTerminalEventPublished(ctx_, r1, "w3", 3, At(23)));
  const AgentRunModel row = RunRow("r1");
  EXPECT_EQ(row.terminal_event_status, "published");
  EXPECT_EQ(row.terminal_event_published_at, At(23));
  EXPECT_FALSE(row.terminal_event_lease_owner.has_value());
  // Publishing clears the error left by the failed attempt, along with the lease.
  EXPECT_EQ(row.terminal_event_last_error, "");
  EXPECT_FALSE(store_->ClaimNextTerminalEvent(ctx_, "w4", At(100), At(200))->claimed);
}

TEST_P(CoordinatorStateStoreTest, ClaimNextTakesTheOldestDueEventAndNeverALegacyProjects) {
  PLUVO_ASSERT_OK(Finished("legacy", "old", "r0", 1).err);
  PLUVO_ASSERT_OK(Finished("s2", "p1", "r2", 3).err);
  PLUVO_ASSERT_OK(Finished("s1", "global", "r1", 2).err);
  std::vector<std::string> order;
  // Three rounds for two claimable events. The first gives r1, finished at 2, and the second r2,
  // finished at 3. The third finds both leased until 20 and returns no claim, although r0 is the
  // oldest of all.
  for (int i = 0; i < 3; ++i) {
    auto claim = store_->ClaimNextTerminalEvent(ctx_, "w", At(10), At(20));
    PLUVO_ASSERT_OK(claim);
    if (claim->claimed) order.push_back(claim->delivery.run.id.String());
  }
  EXPECT_THAT(order, ElementsAre("r1", "r2"));
  // Naming the run directly does not get round the rule about legacy projects: the event stays
  // pending and unclaimed.
  EXPECT_FALSE(store_->ClaimTerminalEvent(ctx_, RunID("r0"), "w", At(10), At(20))->claimed);
  EXPECT_EQ(RunRow("r0").terminal_event_status, "pending");
}

TEST_P(CoordinatorStateStoreTest, TwoDeliverersClaimingOneRunAtOnceGetOneClaim) {
  constexpr int kRuns = 8;
  for (int i = 0; i < kRuns; ++i) {
    const std::string n = std::to_string(i);
    PLUVO_ASSERT_OK(Finished("s" + n, "p1", "r" + n, i).err);
  }
  for (int i = 0; i < kRuns; ++i) {
    const RunID run("r" + std::to_string(i));
    // Both threads wait here until the other has arrived, so the two claims start as close
    // together as possible. Repeating this over eight runs gives the race more chances to show.
    std::latch start(2);
    std::atomic<int> claimed{0};
    std::vector<std::string> errors(2);
    // Each thread writes to its own element of `errors`, so that vector needs no lock, while the
    // shared counter is atomic. The expectations are checked after both threads have been joined.
    auto claim = [&](int who) {
      start.arrive_and_wait();
      auto got = store_->ClaimTerminalEvent(ctx_, run, "w" + std::to_string(who), At(100), At(200));
      if (!got.ok()) {
        errors[who] = got.error().Message();
      } else if (got->claimed) {
        ++claimed;
      }
    };
    std::thread a(claim, 0);
    std::thread b(claim, 1);
    a.join();
    b.join();
    // Losing the race is an ordinary answer, claimed false without an error. A lock or busy error
    // from the database reaching the loser would fail here.
    EXPECT_THAT(errors, ElementsAre("", "")) << run.String();
    EXPECT_EQ(claimed.load(), 1) << run.String();
    EXPECT_EQ(RunRow(run.String()).terminal_event_lease_token, 1) << run.String();
  }
}

TEST_P(CoordinatorStateStoreTest, DebugRunsArePagedNewestFirstWithoutLossOrRepetition) {
  agent::Session s = Create("s1");
  // Four runs: r-a and r-b created at the same instant, then r-c, then r-d.
  const std::vector<std::pair<std::string, int>> runs = {
      {"r-a", 1}, {"r-b", 1}, {"r-c", 2}, {"r-d", 3}};
  // Each admission starts from the session the previous completion returned, as its revision has
  // to match. The earlier events are still pending: AdmitRun does not check for that itself, which
  // is what RunAdmissionReady is for.
  for (const auto& [id, at] : runs) {
    Admitted a = Finish(Admit(s, id, at), at);
    PLUVO_ASSERT_OK(a.err);
    s = a.session;
  }
  std::vector<std::string> seen;
  std::string cursor;
  // The pages of two are r-d, r-c, then r-b, r-a after the cursor r-c, then an empty one that ends
  // the loop. Runs r-a and r-b share a creation time, so the run id decides between them, the
  // larger first.
  for (int page = 0; page < 3; ++page) {
    auto got = store_->ListDebugRuns(ctx_, "p1", "s1", cursor, 2);
    PLUVO_ASSERT_OK(got);
    for (const auto& r : *got) seen.push_back(r.id.String());
    if (got->empty()) break;
    cursor = got->back().id.String();
  }
  EXPECT_THAT(seen, ElementsAre("r-d", "r-c", "r-b", "r-a"));

  Create("g", "global");
  struct Case {
    std::string project, cursor;
    int limit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"p1", "", 0, "invalid agent argument"},       {"p1", "", 201, "invalid agent argument"},
      {"p2", "r-c", 2, "invalid agent argument"},    {"", "r-c", 2, "invalid agent argument"},
      {"p1", "r-zz", 2, "agent resource not found"},
  };
  // The limits just outside 1 to 200 are refused. Run r-c belongs to p1, so using it as a cursor
  // under another project or the global scope is an invalid argument, while a cursor run that does
  // not exist is not found.
  for (const Case& c : cases) {
    EXPECT_EQ(Message(store_->ListDebugRuns(ctx_, c.project, "s1", c.cursor, c.limit)), c.error)
        << c.project << " " << c.cursor << " " << c.limit;
  }
  // The listing takes the project in its stored form. "global" is not that form, so it matches no
  // run and gives an empty list without an error.
  EXPECT_THAT(*store_->ListDebugRuns(ctx_, "global", "s1", "", 200), IsEmpty());
}

TEST_P(CoordinatorStateStoreTest, ReceiptsSettleRepeatsAndTrackDelivery) {
  Create("s1");
  PLUVO_ASSERT_OK(
      store_->CreateMessageReceipt(ctx_, "p1", Receipt("m1", "s1", "q1", "steering", "r1")));
  // Marks the queue row, so that the next receipt can be seen to leave it alone. That receipt also
  // names another project, which must not replace the p1 already stored.
  Exec("UPDATE agent_message_queues SET reason = 'kept' WHERE session_id = 's1'");
  PLUVO_ASSERT_OK(
      store_->CreateMessageReceipt(ctx_, "other", Receipt("m2", "s1", "q2", "steering", "r1")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_message_queues WHERE session_id = 's1' AND "
                  "revision = 1 AND reason = 'kept' AND project_id = 'p1'"),
            1);
  EXPECT_FALSE(
      store_->CreateMessageReceipt(ctx_, "p1", Receipt("m3", "s1", "q1", "starting", "")).ok())
      << "the request id is taken";
  // Message ids are unique across sessions, request ids within one. Here the receipt is the first
  // for s2 and needs a new queue row, which has to be rolled back when the receipt itself is
  // refused.
  Create("s2");
  EXPECT_FALSE(
      store_->CreateMessageReceipt(ctx_, "p1", Receipt("m1", "s2", "q9", "starting", "")).ok())
      << "the message id is taken";
  EXPECT_EQ(Rows("agent_message_queues", "s2"), 0) << "no queue row is left behind";
  EXPECT_FALSE(
      store_->CreateMessageReceipt(ctx_, "p1", Receipt("m9", "ghost", "q1", "starting", "")).ok());

  auto by_request = store_->MessageByRequest(ctx_, "s1", "q2");
  PLUVO_ASSERT_OK(by_request);
  EXPECT_EQ(by_request->id, "m2");
  EXPECT_TRUE(Is(store_->MessageByRequest(ctx_, "s1", "q7").error(), agent::ErrNotFound()));
  // Message m1 exists, but in s1; the lookup is bound to the session. A miss by message id gives
  // the storage layer's own error, whereas a miss by request id gives the agent's not-found error,
  // so callers must test for the right one.
  auto missing = store_->MessageByID(ctx_, "s2", "m1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
  EXPECT_FALSE(Is(missing.error(), agent::ErrNotFound()));

  // The receipt is "steering", which is not among the expected states, so nothing moves and no
  // error is raised. The caller has to look at the returned state to learn that.
  auto unmoved =
      store_->UpdateMessageReceipt(ctx_, "s1", "m1", {"starting", "rejected"}, "submitted", "r1");
  PLUVO_ASSERT_OK(unmoved);
  EXPECT_EQ(unmoved->state, "steering");
  EXPECT_EQ(unmoved->revision, 1);
  auto moved = store_->UpdateMessageReceipt(ctx_, "s1", "m1", {"steering"}, "submitted", "r1");
  PLUVO_ASSERT_OK(moved);
  EXPECT_EQ(moved->state, "submitted");
  EXPECT_EQ(moved->revision, 2);
  EXPECT_TRUE(IsRecordNotFound(
      store_->UpdateMessageReceipt(ctx_, "s1", "nope", {"steering"}, "submitted", "r1").error()));

  EXPECT_TRUE(
      Is(store_->ConsumeMessageInput(ctx_, "s1", "r2", "m1"), agent::ErrRevisionConflict()));
  PLUVO_ASSERT_OK(store_->ConsumeMessageInput(ctx_, "s1", "r1", "m1"));
  PLUVO_ASSERT_OK(store_->ConsumeMessageInput(ctx_, "s1", "r1", "m1"));
  // The revision went from 1 to 2 on submission, then to 3 and 4 by the two consumptions.
  // Consuming again is accepted, but it still counts as a write.
  EXPECT_EQ(store_->MessageByID(ctx_, "s1", "m1")->revision, 4);
  // A late report of an uncertain delivery finds the receipt no longer "steering" and cannot
  // overwrite "consumed".
  auto late = store_->UpdateMessageReceipt(ctx_, "s1", "m1", {"steering"}, "unknown", "r1");
  PLUVO_ASSERT_OK(late);
  EXPECT_EQ(late->state, "consumed") << "a consumed input counts as delivered";
  // Message m2 does belong to r1, so this time the refusal comes from its state: a rejected
  // message cannot be consumed.
  Exec("UPDATE agent_pending_messages SET state = 'rejected' WHERE id = 'm2'");
  EXPECT_TRUE(
      Is(store_->ConsumeMessageInput(ctx_, "s1", "r1", "m2"), agent::ErrRevisionConflict()));
}

TEST_P(CoordinatorStateStoreTest, AdmissionWaitsUntilTheLastTerminalEventIsPublished) {
  agent::Session s = Create("s1");
  EXPECT_TRUE(*store_->RunAdmissionReady(ctx_, "s1"));
  Admitted a = Admit(s, "r1", 1);
  PLUVO_ASSERT_OK(a.err);
  EXPECT_FALSE(*store_->RunAdmissionReady(ctx_, "s1")) << "running";
  PLUVO_ASSERT_OK(Finish(a, 2).err);
  EXPECT_FALSE(*store_->RunAdmissionReady(ctx_, "s1")) << "pending";
  auto claim = store_->ClaimTerminalEvent(ctx_, RunID("r1"), "w", At(10), At(20));
  PLUVO_ASSERT_OK(claim);
  ASSERT_TRUE(claim->claimed);
  EXPECT_FALSE(*store_->RunAdmissionReady(ctx_, "s1")) << "leased";
  // Token 1 belongs to the first claim, and At(11) lies before the lease's end at 20. Either one
  // being wrong would give false and leave the session closed to its next run.
  ASSERT_TRUE(*store_->MarkTerminalEventPublished(ctx_, RunID("r1"), "w", 1, At(11)));
  EXPECT_TRUE(*store_->RunAdmissionReady(ctx_, "s1")) << "published";
}

TEST_P(CoordinatorStateStoreTest, AFailedTerminalEventIsNeverClaimedAgainAndAdmitsTheNextRun) {
  PLUVO_ASSERT_OK(Finished("s1", "p1", "r1", 1).err);
  const RunID r1("r1");
  auto claim = store_->ClaimTerminalEvent(ctx_, r1, "w", At(10), At(20));
  PLUVO_ASSERT_OK(claim);
  ASSERT_TRUE(claim->claimed);
  EXPECT_EQ(Message(store_->FailTerminalEvent(ctx_, r1, "w", 0, At(11), "x")),
            "invalid agent argument: invalid terminal event failure");
  // The token is right but the owner is not, so the answer is false and the event stays leased.
  // The session is still held back until the holder itself settles the event.
  EXPECT_FALSE(*store_->FailTerminalEvent(ctx_, r1, "other", 1, At(11), "x")) << "not its lease";
  EXPECT_FALSE(*store_->RunAdmissionReady(ctx_, "s1"));
  ASSERT_TRUE(*store_->FailTerminalEvent(ctx_, r1, "w", 1, At(11), " no completion time "));
  const AgentRunModel row = RunRow("r1");
  EXPECT_EQ(row.terminal_event_status, "failed");
  EXPECT_EQ(row.terminal_event_last_error, "no completion time");
  EXPECT_FALSE(row.terminal_event_lease_owner.has_value());
  EXPECT_TRUE(*store_->RunAdmissionReady(ctx_, "s1"));
  // The old lease would have run out by 100, so it is the "failed" state that keeps both kinds of
  // claim away.
  EXPECT_FALSE(store_->ClaimNextTerminalEvent(ctx_, "w", At(100), At(200))->claimed);
  EXPECT_FALSE(store_->ClaimTerminalEvent(ctx_, r1, "w", At(100), At(200))->claimed);
}

// A coordinator over the store, as the server builds it.
std::unique_ptr<agent::Coordinator> NewCoordinator(const kernel::Scope& scope,
                                                   std::shared_ptr<agent::StateStore> store,
                                                   std::shared_ptr<agent::Engine> engine) {
  auto coordinator = agent::NewCoordinator(
      scope, std::move(engine), std::make_shared<agent::agenttest::RecordingSink>(),
      {agent::WithStateStore(std::move(store)), agent::WithAccountOf(domain::AccountID)});
  EXPECT_TRUE(coordinator.ok()) << Message(coordinator);
  // A null result means that construction failed and was already reported; callers stop on it
  // before using the pointer.
  return coordinator.ok() ? std::move(coordinator).value() : nullptr;
}

TEST_P(CoordinatorStateStoreTest, ARestartedCoordinatorListsItsSessionsAndCancelsInterruptedRuns) {
  kernel::Scope root = *kernel::NewScope(Context::Background(), "test");
  const Context acme = domain::WithAccount(ctx_, "acme");
  // The scripted engine keeps running until it is cancelled, so r1 is still stored as running when
  // the second coordinator starts.
  auto engine =
      std::make_shared<agent::agenttest::ScriptedEngine>(agent::agenttest::UntilCancelled);
  auto before = NewCoordinator(root, store_, engine);
  ASSERT_NE(before, nullptr);
  auto created =
      before->CreateSession(acme, {.project_id = ProjectID("p1"), .session_id = SessionID("chat")});
  PLUVO_ASSERT_OK(created);
  PLUVO_ASSERT_OK(before->CreateSession(
      acme, {.project_id = ProjectID("p1"), .session_id = SessionID("idle")}));
  auto started = before->StartRun(acme, {.project_id = ProjectID("p1"),
                                         .session_id = SessionID("chat"),
                                         .run_id = RunID("r1"),
                                         .prompt = agent::agenttest::Prompt()});
  PLUVO_ASSERT_OK(started);

  // The process that ran r1 is gone as far as the new one can tell: only the database remains.
  auto after = NewCoordinator(root, std::make_shared<AgentCoordinatorStateStore>(db_), engine);
  ASSERT_NE(after, nullptr);
  auto listed = after->ListSessions(acme, ProjectID("p1"), "");
  PLUVO_ASSERT_OK(listed);
  EXPECT_THAT(SessionIDs(listed), ::testing::UnorderedElementsAre("chat", "idle"));
  EXPECT_THAT(
      SessionIDs(after->ListSessions(domain::WithAccount(ctx_, "other"), ProjectID("p1"), "")),
      IsEmpty());
  // Recovery runs with ctx_, which carries no account, so it sees the sessions of all accounts.
  // With another account in the context it would not find chat. The idle session has no run and
  // adds nothing to the result.
  auto recovered = after->RecoverInterruptedRuns(ctx_);
  PLUVO_ASSERT_OK(recovered);
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].id, RunID("r1"));
  EXPECT_EQ((*recovered)[0].status, agent::kRunCancelled);

  auto run = store_->LoadRun(ctx_, SessionID("chat"), RunID("r1"));
  PLUVO_ASSERT_OK(run);
  EXPECT_EQ(run->status, agent::kRunCancelled);
  auto session = store_->LoadSession(ctx_, SessionID("chat"));
  PLUVO_ASSERT_OK(session);
  EXPECT_TRUE(session->active_run_id.empty());
  EXPECT_EQ(session->last_run_status, agent::kRunCancelled);
  // Recovery ends the run through the same outbox as an ordinary completion, so the cancellation
  // is still to be delivered as a terminal event.
  EXPECT_EQ(RunRow("r1").terminal_event_status, "pending");
  EXPECT_THAT(SessionIDs(store_->ListRunningSessions(ctx_)), IsEmpty());

  // Closing the first coordinator ends its own copy of r1 after the second one has already settled
  // the run. The load below checks that the stored run still reads as cancelled afterwards.
  PLUVO_EXPECT_OK(before->Close(ctx_));
  PLUVO_EXPECT_OK(after->Close(ctx_));
  before.reset();
  after.reset();
  EXPECT_EQ(store_->LoadRun(ctx_, SessionID("chat"), RunID("r1"))->status, agent::kRunCancelled);
  root.Close(Context::Background()).Ignore();
}

// Forwards to the store; the first completion waits inside its store call, before the
// write, until someone else has written the session (as the title thread of a new session).
class CompletionHeldStore final : public agent::StateStore {
 public:
  explicit CompletionHeldStore(std::shared_ptr<agent::StateStore> next) : next_(std::move(next)) {}
  Error AdmitRun(const Context& ctx, const agent::RunAdmission& a) override {
    return next_->AdmitRun(ctx, a);
  }
  Error CheckpointRun(const Context& ctx, const agent::RunCheckpoint& c) override {
    return next_->CheckpointRun(ctx, c);
  }
  Error CompareAndSwapSession(const Context& ctx, const agent::SessionMutation& m) override {
    return next_->CompareAndSwapSession(ctx, m);
  }
  Error CreateSession(const Context& ctx, const agent::Session& s) override {
    return next_->CreateSession(ctx, s);
  }
  Error DeleteSession(const Context& ctx, const agent::SessionDeletion& d) override {
    return next_->DeleteSession(ctx, d);
  }
  Error FinishRun(const Context& ctx, const agent::RunCompletion& c) override {
    // The exchange returns false for the first caller only, so a completion tried again passes
    // straight through. A second count_down on the one-count latch would take it below zero, which
    // std::latch does not allow.
    if (!held_.exchange(true)) {
      finishing.count_down();
      written.wait();
    }
    return next_->FinishRun(ctx, c);
  }
  Result<std::vector<agent::Session>> ListRunningSessions(const Context& ctx) override {
    return next_->ListRunningSessions(ctx);
  }
  Result<std::vector<agent::Session>> ListSessions(const Context& ctx, const ProjectID& p,
                                                   const agent::SessionStatus& s) override {
    return next_->ListSessions(ctx, p, s);
  }
  Result<agent::Run> LoadRun(const Context& ctx, const SessionID& s, const RunID& r) override {
    return next_->LoadRun(ctx, s, r);
  }
  Result<agent::Session> LoadSession(const Context& ctx, const SessionID& s) override {
    return next_->LoadSession(ctx, s);
  }

  std::latch finishing{1};  // the completion is inside FinishRun
  std::latch written{1};    // the other write is done

 private:
  std::shared_ptr<agent::StateStore> next_;
  std::atomic<bool> held_{false};
};

TEST_P(CoordinatorStateStoreTest, ATitleWrittenWhileTheRunEndsKeepsBothTheTitleAndTheRunEnd) {
  kernel::Scope root = *kernel::NewScope(Context::Background(), "test");
  auto held = std::make_shared<CompletionHeldStore>(store_);
  // The engine returns an empty result at once, so the run reaches its completion without any help
  // from the test and then stops at the latch.
  auto engine = std::make_shared<agent::agenttest::ScriptedEngine>(
      [](const Context&, agent::RunRequest&, agent::EventSink&) {
        return Result<agent::RunResult>(agent::RunResult{});
      });
  auto coordinator = NewCoordinator(root, held, engine);
  ASSERT_NE(coordinator, nullptr);
  PLUVO_ASSERT_OK(coordinator->CreateSession(
      ctx_, {.project_id = ProjectID("p1"), .session_id = SessionID("chat")}));
  auto started = coordinator->StartRun(ctx_, {.project_id = ProjectID("p1"),
                                              .session_id = SessionID("chat"),
                                              .run_id = RunID("r1"),
                                              .prompt = agent::agenttest::Prompt()});
  PLUVO_ASSERT_OK(started);

  // From here the completion is inside its store call with its expected revisions already chosen,
  // but has not written. The title write below moves the session's revision on, so the completion
  // must be redone on top of the title without losing either.
  held->finishing.wait();
  auto titled = coordinator->SetSessionTitleIfEmpty(ctx_, SessionID("chat"), "第一集");
  // Released before the result is asserted: a failed assertion leaves the test at once, and the
  // completion would otherwise wait on the latch for good.
  held->written.count_down();
  PLUVO_ASSERT_OK(titled);
  EXPECT_TRUE(titled->second);
  auto [run, err] = coordinator->WaitRun(ctx_, SessionID("chat"), RunID("r1"));
  PLUVO_EXPECT_OK(err);
  EXPECT_EQ(run.status, agent::kRunSucceeded);

  auto stored_run = store_->LoadRun(ctx_, SessionID("chat"), RunID("r1"));
  PLUVO_ASSERT_OK(stored_run);
  EXPECT_EQ(stored_run->status, agent::kRunSucceeded);
  EXPECT_EQ(RunRow("r1").terminal_event_status, "pending");
  auto stored = store_->LoadSession(ctx_, SessionID("chat"));
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->title, "第一集");
  EXPECT_TRUE(stored->active_run_id.empty());
  EXPECT_EQ(stored->last_run_status, agent::kRunSucceeded);
  auto held_session = coordinator->GetSession(ctx_, SessionID("chat"));
  PLUVO_ASSERT_OK(held_session);
  // The coordinator's own copy must end on the stored revision too; if it lagged behind, its next
  // swap of this session would be refused.
  EXPECT_EQ(held_session->revision, stored->revision) << "memory and store agree";
  EXPECT_EQ(held_session->title, "第一集");

  PLUVO_EXPECT_OK(coordinator->Close(ctx_));
  // The coordinator was built on the root scope, so it is closed and destroyed before the scope is
  // closed.
  coordinator.reset();
  root.Close(Context::Background()).Ignore();
}

// GoogleTest runs the bodies above only through an instantiation like this one. Each test runs
// once per entry of kEngines, and EngineName supplies the engine's part of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, CoordinatorStateStoreTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::agents
