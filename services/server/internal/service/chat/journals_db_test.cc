// Session journals and plain histories in PostgreSQL: two chat services at different
// workspace paths on one database of the test server, as two instances of a deployment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/agents/session_journal_repository.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/testing/schema_db.h"
#include "services/server/internal/service/chat/service.h"

namespace pluvo::service::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::IsOkAndHolds;

// Resolves project directories from a plain map. EnsureProjectRecord accepts any id, so ProjectDir
// alone decides whether a project is known, and an id absent from dirs fails with the text the
// refusal test compares in full.
class DirProjects : public ProjectEnsurer {
 public:
  std::map<std::string, std::string> dirs;
  Error EnsureProjectRecord(const Context&, std::string_view) const override { return Error(); }
  Result<std::string> ProjectDir(const Context&, std::string_view id) const override {
    auto it = dirs.find(std::string(id));
    if (it == dirs.end()) return Errorf("project %s is not registered with projectDir", id);
    return it->second;
  }
};

// Builds an event with a fixed run id and creation time, so a replay can be compared exactly and
// the run reader can ask for "r1". An empty project makes the event belong to a global session.
agentcontracts::AgentEvent DbEvent(std::string session, std::string type = "agent.runtime",
                                   std::string message = "hello", std::string project = "demo") {
  agentcontracts::AgentEvent e;
  e.session_id = std::move(session);
  e.project_id = std::move(project);
  e.type = std::move(type);
  e.message = std::move(message);
  e.run_id = "r1";
  e.created_at = "2024-05-01T08:00:00Z";
  return e;
}

// Reduces a replay to its sequence numbers for ElementsAre. A failed load comes out as an empty
// list just as an empty journal does, so assert on the result itself where the difference counts.
std::vector<int64_t> Seqs(const Result<std::vector<agentcontracts::AgentEvent>>& events) {
  std::vector<int64_t> out;
  if (events.ok()) {
    for (const auto& e : *events) out.push_back(e.sequence);
  }
  return out;
}

// Renders each message as role and content, for example "user:hi", so a whole chat view is checked
// for text and order in one matcher. A failed load gives an empty list here too.
std::vector<std::string> Shown(const Result<AgentChatStateResponse>& state) {
  std::vector<std::string> out;
  if (state.ok()) {
    for (const auto& m : state->messages) out.push_back(m.role + ":" + m.content);
  }
  return out;
}

// Two services share one database and the same repository objects but have separate workspace
// directories. What one appends and the other reads back has therefore travelled through
// PostgreSQL and not through a common directory.
class DatabaseJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This fills pg_, so it has to stand before the configuration, which reads the database url
    // from it.
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    const config::DatabaseConfig cfg{.driver = config::kDriverPostgres, .dsn = pg_->url()};
    auto db = repository::OpenPostgres(ctx_, cfg);
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    // The backup directory lies beside the workspaces "a" and "b", not below them, so anything
    // written there cannot disturb the FilesBelow checks.
    PLUVO_ASSERT_OK(
        repository::EnsurePostgresSchema(ctx_, *db_, cfg, dir_.path() + "/postgres-backups"));
    PLUVO_ASSERT_OK(
        db_->Exec(ctx_, repository::testing::InsertProjects({"demo", "other"})).error());
    sessions_ = std::make_shared<repository::agents::AgentSessionRepository>(db_);
    journals_ = std::make_shared<repository::agents::SessionJournalRepository>(db_);
    a_ = Instance("a");
    b_ = Instance("b");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion ended SetUp early, so each pointer may still
    // be null here. The services are closed and released before the database they write through.
    if (a_) {
      PLUVO_EXPECT_OK(a_->Close());
    }
    if (b_) {
      PLUVO_EXPECT_OK(b_->Close());
    }
    a_.reset();
    b_.reset();
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }
  // A chat service at its own workspace path, as another instance of the deployment has.
  std::shared_ptr<Service> Instance(const std::string& name, const TimeSource& time = RealTime()) {
    const std::string workspace = dir_.path() + "/" + name;
    auto projects = std::make_shared<DirProjects>();
    projects->dirs.emplace("demo", workspace + "/projects/demo");
    projects->dirs.emplace("other", workspace + "/projects/other");
    // Creating the project directory also creates the workspace above it, which FilesBelow needs:
    // a recursive_directory_iterator throws on a path that does not exist. For "other" only the
    // mapping is made.
    std::filesystem::create_directories(workspace + "/projects/demo");
    // Passing the journal repository as the last argument is what puts journals into the database;
    // the fixture for journals on files leaves that argument out.
    return NewService(workspace, sessions_, projects, Error(), nullptr, time, journals_);
  }
  // Keeps only the assigned sequence and hands an error through unchanged, so IsOkAndHolds(n)
  // checks success and number together.
  Result<int64_t> Append(Service& s, const agentcontracts::AgentEvent& e) {
    PLUVO_ASSIGN_OR_RETURN(agentcontracts::AgentEvent written, s.AppendAgentEvent(ctx_, e));
    return written.sequence;
  }
  // Writes the index row of an account-owned session straight into the table, always in project
  // "demo". Call it before the first append to that session, so the append already finds the
  // owner. The time is the same instant as the created_at of DbEvent. A failed insert ends only
  // this helper, not the calling test.
  void AddAccountSession(const std::string& session, const std::string& account) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO agent_sessions (session_id, project_id, "
                              "owner_account_id, updated_at) VALUES (?, 'demo', ?, ?)",
                              session, account, Time::FromUnix(1714550400))
                        .error());
  }
  // Whatever a workspace holds below it besides the project directories made in SetUp.
  std::vector<std::string> FilesBelow(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(dir_.path() + "/" + name)) {
      // Directories are skipped, so the empty projects/demo made by Instance does not count as a
      // file.
      if (entry.is_regular_file()) out.push_back(entry.path().string());
    }
    return out;
  }

  Context ctx_;
  // Members are destroyed in reverse order, so the temporary directory goes only after everything
  // declared below it.
  sqldb::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<repository::agents::AgentSessionRepository> sessions_;
  std::shared_ptr<repository::agents::SessionJournalRepository> journals_;
  std::shared_ptr<Service> a_;
  std::shared_ptr<Service> b_;
};

TEST_F(DatabaseJournalTest, EitherInstanceContinuesAndReplaysTheSameJournal) {
  EXPECT_THAT(Append(*a_, DbEvent("s1")), IsOkAndHolds(1));
  EXPECT_THAT(Append(*a_, DbEvent("s1", "agent.message.accepted")), IsOkAndHolds(2));
  // Streamed pieces are in the database as soon as they are appended: the other instance
  // replays them without any flush here.
  EXPECT_THAT(Append(*a_, DbEvent("s1", "agent.message.delta")), IsOkAndHolds(3));
  EXPECT_THAT(Append(*a_, DbEvent("s1", "agent.message.delta")), IsOkAndHolds(4));
  // The next number comes from the shared journal, not from a counter inside an instance: b has
  // appended nothing yet and still gets 5 after a's four events.
  EXPECT_THAT(Append(*b_, DbEvent("s1")), IsOkAndHolds(5));
  EXPECT_THAT(Seqs(b_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(1, 2, 3, 4, 5));
  // The first number is an exclusive cursor and the second a limit: after 2, at most 2 events,
  // gives 3 and 4. A limit of 0, as in the other loads here, returns all that follow the cursor.
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "s1", 2, 2)), ElementsAre(3, 4));
  // A cursor at the last sequence, an empty session id and an unknown session each give no events.
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "s1", 5, 0)), IsEmpty());
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "", 0, 0)), IsEmpty());
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "none", 0, 0)), IsEmpty());

  // The stored event is the one the appender got back, sequence included.
  auto replayed = b_->LoadAgentEvents(ctx_, "demo", "s1", 1, 1);
  PLUVO_ASSERT_OK(replayed);
  ASSERT_EQ(replayed->size(), 1u);
  EXPECT_EQ((*replayed)[0].type, "agent.message.accepted");
  EXPECT_EQ((*replayed)[0].session_id, "s1");
  EXPECT_EQ((*replayed)[0].created_at, "2024-05-01T08:00:00Z");
  auto row = sessions_->GetAgentSession(ctx_, "s1");
  PLUVO_ASSERT_OK(row);
  // "agent.message.accepted" set this status; the deltas and the runtime event appended after it
  // left it alone.
  EXPECT_EQ(row->last_status, "running");

  // A global session has a journal of its own.
  EXPECT_THAT(Append(*b_, DbEvent("g1", "agent.runtime", "x", "")), IsOkAndHolds(1));
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "", "g1", 0, 0)), ElementsAre(1));

  // Nothing went to files.
  EXPECT_THAT(FilesBelow("a"), IsEmpty());
  EXPECT_THAT(FilesBelow("b"), IsEmpty());
}

// Refusals have to happen before anything is stored, whichever check raises them. One accepted
// append comes first, so the final row count has a known value.
TEST_F(DatabaseJournalTest, RefusesWhatTheFilesRefuse) {
  AddAccountSession("acct", "acme");
  EXPECT_THAT(Append(*a_, DbEvent("acct")), IsOkAndHolds(1));
  EXPECT_THAT(Seqs(b_->LoadAgentEvents(ctx_, "demo", "acct", 0, 0)), ElementsAre(1));
  struct Case {
    agentcontracts::AgentEvent event;
    std::string error;
  };
  // The first case names an existing session under a different project, here the empty one, while
  // its row says "demo". The second fails in DirProjects, where "ghost" is not entered. The last
  // two are rejected for the session id itself, and an id of only a space counts as missing.
  for (const Case& c : std::vector<Case>{
           {DbEvent("acct", "agent.runtime", "m", ""), "session scope mismatch"},
           {DbEvent("s1", "agent.runtime", "m", "ghost"),
            "project ghost is not registered with projectDir"},
           {DbEvent("a/b"), "invalid sessionID a/b: not usable as a file name"},
           {DbEvent(" "), "agent event sessionID is required"},
       }) {
    SCOPED_TRACE(c.event.session_id + "@" + c.event.project_id);
    auto appended = a_->AppendAgentEvent(ctx_, c.event);
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().Message(), c.error);
  }
  // The count covers the whole table, not one session. The single row is the accepted event of
  // "acct", so no refused append left a row under any session id.
  auto count = db_->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM agent_session_events");
  EXPECT_THAT(count, IsOkAndHolds(1));
}

TEST_F(DatabaseJournalTest, AnIdempotentAppendWritesOnceAcrossInstances) {
  ASSERT_THAT(Append(*a_, DbEvent("s1")), IsOkAndHolds(1));
  agentcontracts::AgentEvent terminal = DbEvent("s1", "agent.run.completed");
  // The event id is the key of the idempotent append. The result is a pair: the stored event, and
  // whether this very call wrote it.
  terminal.id = "agent-terminal-r1";
  auto first = a_->AppendAgentEventOnce(ctx_, terminal);
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first.sequence, 2);
  // The id is compared without its surrounding spaces, so this is the same event again. The
  // changed text shows what the caller gets back: the stored event with "hello", not the one just
  // passed in.
  terminal.id = " agent-terminal-r1 ";
  terminal.message = "another text";
  auto second = b_->AppendAgentEventOnce(ctx_, terminal);
  PLUVO_ASSERT_OK(second);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(second->first.sequence, 2);
  EXPECT_EQ(second->first.message, "hello");
  // The refused attempt took no sequence.
  EXPECT_THAT(Append(*b_, DbEvent("s1")), IsOkAndHolds(3));
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(1, 2, 3));
  auto row = sessions_->GetAgentSession(ctx_, "s1");
  PLUVO_ASSERT_OK(row);
  // The terminal event set "completed", and the runtime event appended after it as sequence 3 did
  // not change that.
  EXPECT_EQ(row->last_status, "completed");

  // Both instances at once: exactly one writes.
  terminal.id = "agent-terminal-r2";
  std::atomic<int> written{0};
  // Sized up front so each thread writes only its own element and needs no lock; written is shared
  // by both and therefore atomic. The threads only read terminal, which is changed again after the
  // join.
  std::vector<int64_t> seen(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto once = (i == 0 ? a_ : b_)->AppendAgentEventOnce(ctx_, terminal);
      // A failed call leaves its element at 0, which then fails the comparison with 4.
      if (!once.ok()) return;
      if (once->second) ++written;
      seen[i] = once->first.sequence;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(written, 1);
  // Sequences 1 to 3 are taken, so the one write gets 4. The instance that did not write must
  // report the same 4, since it returns the stored event.
  EXPECT_EQ(seen[0], 4);
  EXPECT_EQ(seen[1], 4);

  // An id that is empty once trimmed could not identify an event, so the call is refused.
  terminal.id = " ";
  auto blank = a_->AppendAgentEventOnce(ctx_, terminal);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "agent event id is required for idempotent append");
}

TEST_F(DatabaseJournalTest, TheChatViewOfOneInstanceFollowsTheAppendsOfTheOther) {
  ASSERT_THAT(Append(*a_, DbEvent("s1", "agent.user.message", "hi")), IsOkAndHolds(1));
  // This load is a required step and not just a check: it gives b a view that the later appends of
  // a could leave stale.
  auto first = b_->LoadAgentChat(ctx_, "demo", "s1");
  PLUVO_ASSERT_OK(first);
  EXPECT_THAT(Shown(first), ElementsAre("user:hi"));
  // The last event id of the view is the last sequence written as a string.
  EXPECT_EQ(first->last_event_id, "1");

  // b holds a cached view now; a's appends must show in it.
  ASSERT_THAT(Append(*a_, DbEvent("s1", "agent.user.message", "again")), IsOkAndHolds(2));
  ASSERT_THAT(Append(*a_, DbEvent("s1", "agent.user.message", "third")), IsOkAndHolds(3));
  auto second = b_->LoadAgentChat(ctx_, "demo", "s1");
  PLUVO_ASSERT_OK(second);
  EXPECT_THAT(Shown(second), ElementsAre("user:hi", "user:again", "user:third"));
  EXPECT_EQ(second->last_event_id, "3");
  EXPECT_THAT(Shown(a_->LoadAgentChat(ctx_, "demo", "s1")),
              ElementsAre("user:hi", "user:again", "user:third"));

  // a deletes the session and writes a new journal up to the same last sequence: b's
  // cached view, of the old journal, must not be shown.
  PLUVO_ASSERT_OK(a_->DeleteAgentSessionFiles(ctx_, "demo", "s1"));
  EXPECT_THAT(Seqs(b_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), IsEmpty());
  // Three events bring the new journal to sequence 3 again. A cache that compared only the last
  // sequence would find 3 equal to 3 and go on showing "hi", "again" and "third".
  for (const char* text : {"x", "y", "z"}) {
    ASSERT_TRUE(Append(*a_, DbEvent("s1", "agent.user.message", text)).ok());
  }
  auto renewed = b_->LoadAgentChat(ctx_, "demo", "s1");
  PLUVO_ASSERT_OK(renewed);
  EXPECT_THAT(Shown(renewed), ElementsAre("user:x", "user:y", "user:z"));
  EXPECT_EQ(renewed->last_event_id, "3");

  // The latest session of the scope is what an empty session id shows, on either side.
  PLUVO_ASSERT_OK(sessions_->UpsertAgentSession(
      ctx_, {.session_id = "s1", .project_id = "demo", .updated_at = Time::FromUnix(2000000000)}));
  EXPECT_THAT(Shown(b_->LoadAgentChat(ctx_, "demo", "")),
              ElementsAre("user:x", "user:y", "user:z"));

  // The run readers go through the same view.
  auto tools = b_->ReadRunDebugMessages(ctx_, "demo", "s1", "r1");
  PLUVO_ASSERT_OK(tools);
  EXPECT_EQ(tools->first.size(), 3u);
}

// Four writers, two on each instance, append 40 events each to one session while a reader follows
// along. That races appends inside an instance as well as between instances, and the sequences
// must still come out as 1 to 160.
TEST_F(DatabaseJournalTest, ConcurrentAppendsOfTwoInstancesGetEveryNumberOnceInOrder) {
  constexpr int kPerWriter = 40;
  // Each writer pushes only to its own list, so the lists need no lock. The position in a list is
  // the loop index as long as no append failed, and the replay check at the end relies on that.
  std::vector<std::vector<int64_t>> got(4);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> gaps{0};
  // A reader that always resumes after the last sequence it saw must never miss one.
  std::thread reader([&] {
    int64_t last = 0;
    while (true) {
      // The flag must be read before the load. Read afterwards, it could turn true after an empty
      // batch was fetched, with the last events written in between, and the reader would stop
      // without seeing them.
      const bool finished = done.load();
      // The small limit makes the reader fetch in pages, so its cursor moves many times while
      // appends are under way.
      auto batch = b_->LoadAgentEvents(ctx_, "demo", "s1", last, 7);
      if (!batch.ok()) {
        ++failures;
        return;
      }
      for (const auto& e : *batch) {
        // If sequence 6 became visible before 5, the reader at 4 would move its cursor to 6 and
        // never be given 5. The jump from 4 to 6 is what this counts.
        if (e.sequence != last + 1) ++gaps;
        last = e.sequence;
      }
      if (finished && batch->empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Writers 0 and 2 use a, writers 1 and 3 use b.
      Service& s = w % 2 == 0 ? *a_ : *b_;
      for (int i = 0; i < kPerWriter; ++i) {
        // Streamed pieces and other events alike.
        auto e = DbEvent("s1", i % 3 == 0 ? "agent.runtime" : "agent.message.delta",
                         Sprintf("w%d-%d", w, i));
        // The id records writer and index, so the replay can later be matched with the number that
        // append returned.
        e.id = Sprintf("evt-w%d-%d", w, i);
        Result<int64_t> seq = Append(s, e);
        if (!seq.ok()) {
          // Only the first failure is printed; the rest are just counted, so a broken database
          // does not produce a message per append.
          if (++failures == 1) ADD_FAILURE() << seq.error().Message();
          continue;
        }
        got[w].push_back(*seq);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Set only once the writers are joined. The reader takes it as a promise that no event will
  // follow and then reads on until a batch is empty.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(gaps, 0);

  std::set<int64_t> all;
  for (const std::vector<int64_t>& mine : got) {
    // A writer makes one append at a time, so its own numbers must rise even though other writers
    // take numbers in between.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  // The writers push at most 160 numbers, so 160 distinct ones mean no duplicate and 40 entries in
  // each list. Stopping here otherwise keeps the got[w][n] lookups below in range. With 1 as the
  // smallest and 160 as the largest, no number is missing either.
  ASSERT_EQ(all.size(), 4u * kPerWriter);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 4 * kPerWriter);

  // The replay has each event under the sequence its appender got.
  auto replay = a_->LoadAgentEvents(ctx_, "demo", "s1", 0, 1000);
  PLUVO_ASSERT_OK(replay);
  ASSERT_EQ(replay->size(), 4u * kPerWriter);
  for (size_t i = 0; i < replay->size(); ++i) {
    const auto& e = (*replay)[i];
    EXPECT_EQ(e.sequence, static_cast<int64_t>(i) + 1);
    int w = 0;
    int n = 0;
    // For example "evt-w3-17" gives w = 3 and n = 17, and got[3][17] is the sequence that append
    // was told. Both numbers must be parsed before they are used as indexes.
    ASSERT_EQ(std::sscanf(e.id.c_str(), "evt-w%d-%d", &w, &n), 2) << e.id;
    EXPECT_EQ(got[w][n], e.sequence) << e.id;
  }
}

// The project in the request differs from the one in the call on purpose: the call decides. The
// messages turn up under "demo", and the history of "other" stays empty.
TEST_F(DatabaseJournalTest, PlainHistoryAndClearingAreSharedByTheInstances) {
  AgentChatAppendRequest request{
      .project_id = "other",
      .messages = {{.role = "user", .content = "old"}, {.role = "assistant", .content = "reply"}}};
  auto appended = a_->AppendAgentMessages(ctx_, "demo", request);
  PLUVO_ASSERT_OK(appended);
  EXPECT_THAT(Shown(appended), ElementsAre("user:old", "assistant:reply"));
  EXPECT_NE(appended->updated_at, "");
  // No session exists in "demo" yet, so the empty session id shows the plain history here and not
  // the journal of a latest session.
  auto elsewhere = b_->LoadAgentChat(ctx_, "demo", "");
  PLUVO_ASSERT_OK(elsewhere);
  EXPECT_THAT(Shown(elsewhere), ElementsAre("user:old", "assistant:reply"));
  // Equal ids show that the message id is stored with the history and not made anew by each
  // instance on loading.
  EXPECT_EQ(elsewhere->messages[0].id, appended->messages[0].id);
  EXPECT_THAT(Shown(b_->LoadAgentChat(ctx_, "other", "")), IsEmpty());
  // The new message is added behind the two that a stored; an append does not replace the history.
  PLUVO_ASSERT_OK(
      b_->AppendAgentMessages(ctx_, "demo", {.messages = {{.role = "user", .content = "more"}}}));
  EXPECT_THAT(Shown(a_->LoadAgentChat(ctx_, "demo", "")),
              ElementsAre("user:old", "assistant:reply", "user:more"));

  // Clearing on one instance empties the history and restarts the scope's journals for
  // both; an account's session keeps its journal, and another scope keeps its own.
  ASSERT_THAT(Append(*a_, DbEvent("s1", "agent.user.message", "one")), IsOkAndHolds(1));
  ASSERT_THAT(Append(*a_, DbEvent("s1", "agent.user.message", "two")), IsOkAndHolds(2));
  ASSERT_THAT(Append(*a_, DbEvent("g1", "agent.user.message", "global", "")), IsOkAndHolds(1));
  AddAccountSession("acct", "acme");
  ASSERT_THAT(Append(*a_, DbEvent("acct", "agent.user.message", "mine")), IsOkAndHolds(1));
  // Loading on a before b clears gives a something to remember, so the empty view after the
  // clearing also shows that a does not keep its earlier one.
  EXPECT_THAT(Shown(a_->LoadAgentChat(ctx_, "demo", "s1")), ElementsAre("user:one", "user:two"));

  auto cleared = b_->ClearAgentChat(ctx_, "demo");
  PLUVO_ASSERT_OK(cleared);
  EXPECT_THAT(cleared->messages, IsEmpty());
  EXPECT_THAT(Shown(a_->LoadAgentChat(ctx_, "demo", "s1")), IsEmpty());
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), IsEmpty());
  // Numbering starts over at 1 and does not go on at 3, because the clearing removed the journal
  // of s1.
  EXPECT_THAT(Append(*a_, DbEvent("s1")), IsOkAndHolds(1));
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "acct", 0, 0)), ElementsAre(1));
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "", "g1", 0, 0)), ElementsAre(1));
  // Without s1 the account's session is the scope's latest, its journal intact.
  PLUVO_ASSERT_OK(sessions_->DeleteAgentSession(ctx_, "demo", "s1"));
  EXPECT_THAT(Shown(b_->LoadAgentChat(ctx_, "demo", "")), ElementsAre("user:mine"));
  EXPECT_THAT(FilesBelow("a"), IsEmpty());
  EXPECT_THAT(FilesBelow("b"), IsEmpty());
}

// Each deleted session has a neighbour with the same account or the same project. A deletion that
// matched on the account or the project alone would take the neighbour's events as well.
TEST_F(DatabaseJournalTest, DeletionsTakeTheRowsOfTheirSessionOnly) {
  AddAccountSession("acct", "acme");
  AddAccountSession("acct2", "acme");
  ASSERT_THAT(Append(*a_, DbEvent("acct")), IsOkAndHolds(1));
  ASSERT_THAT(Append(*a_, DbEvent("acct2")), IsOkAndHolds(1));
  ASSERT_THAT(Append(*a_, DbEvent("s1")), IsOkAndHolds(1));
  ASSERT_THAT(Append(*a_, DbEvent("s2")), IsOkAndHolds(1));
  ASSERT_THAT(Append(*a_, DbEvent("s2")), IsOkAndHolds(2));
  // b loads s2 before the deletion, so the later load runs on an instance that has already seen
  // the old journal.
  PLUVO_ASSERT_OK(b_->LoadAgentChat(ctx_, "demo", "s2"));

  // A blank session id is an error and not a request to delete everything of the account.
  EXPECT_EQ(b_->DeleteAccountSessionFiles("acme", " ").Message(), "sessionID is required");
  PLUVO_ASSERT_OK(b_->DeleteAccountSessionFiles("acme", "acct"));
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "acct", 0, 0)), IsEmpty());
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "acct2", 0, 0)), ElementsAre(1));

  PLUVO_ASSERT_OK(b_->DeleteAgentSessionFiles(ctx_, "demo", "s2"));
  EXPECT_EQ(b_->DeleteAgentSessionFiles(ctx_, "demo", " ").Message(), "sessionID is required");
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "s2", 0, 0)), IsEmpty());
  EXPECT_THAT(Seqs(a_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(1));
  EXPECT_THAT(Shown(b_->LoadAgentChat(ctx_, "demo", "s2")), IsEmpty());
  // The session id can be used again, and its new journal starts at 1 although the old one had
  // reached 2.
  EXPECT_THAT(Append(*b_, DbEvent("s2")), IsOkAndHolds(1));
}

TEST_F(DatabaseJournalTest, StreamedPiecesRefreshTheIndexEveryTwoSeconds) {
  testsupport::ManualClock clock;
  // The service works with this manual clock, which is declared first and so outlives it.
  std::shared_ptr<Service> paced = Instance("paced", clock);
  auto indexed = [&] {
    auto row = sessions_->GetAgentSession(ctx_, "s1");
    return row.ok() ? row->last_message : std::string("<none>");
  };
  struct Step {
    std::chrono::milliseconds advance;
    std::string type;
    std::string message;
    std::string indexed;
  };
  // The interval counts from the last refresh, which d1 makes at 0 ms. d2 at 50 ms and d3 at 1999
  // ms leave the index alone, d4 at exactly 2000 ms refreshes it, and d5 at 2010 ms is too early
  // again. The runtime event, at the same 2010 ms, is indexed at once.
  for (const Step& step : std::vector<Step>{
           {std::chrono::milliseconds(0), "agent.message.delta", "d1", "d1"},
           {std::chrono::milliseconds(50), "agent.message.delta", "d2", "d1"},
           {std::chrono::milliseconds(1949), "agent.message.delta", "d3", "d1"},
           {std::chrono::milliseconds(1), "agent.message.delta", "d4", "d4"},
           {std::chrono::milliseconds(10), "agent.message.delta", "d5", "d4"},
           {std::chrono::milliseconds(0), "agent.runtime", "note", "note"},
       }) {
    SCOPED_TRACE(step.message);
    clock.Advance(step.advance);
    ASSERT_TRUE(Append(*paced, DbEvent("s1", step.type, step.message)).ok());
    EXPECT_EQ(indexed(), step.indexed);
  }
  // The pacing concerns the index only. b sees all six events while the paced service is still
  // open, d2, d3 and d5 included.
  EXPECT_THAT(Seqs(b_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(1, 2, 3, 4, 5, 6));
  // TearDown closes just a_ and b_, so this extra instance is closed here while the database is
  // still open.
  PLUVO_EXPECT_OK(paced->Close());
}

}  // namespace
}  // namespace pluvo::service::chat
