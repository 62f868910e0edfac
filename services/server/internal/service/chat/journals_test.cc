// Session journals on real files, with the session index on a real SQLite database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/testing/schema_db.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/events/broker.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"

namespace pluvo::service::chat {
namespace {

using ::testing::ElementsAre;
using testsupport::IsOkAndHolds;

// Project lookup from a map that the fixture fills with "demo" only. "ghost" in the tests is
// therefore an unregistered project, and the error text from here is expected to reach the caller
// unchanged.
class Projects : public ProjectEnsurer {
 public:
  std::map<std::string, std::string> dirs;
  Error EnsureProjectRecord(const Context&, std::string_view) const override { return Error(); }
  Result<std::string> ProjectDir(const Context&, std::string_view id) const override {
    auto it = dirs.find(std::string(id));
    if (it == dirs.end()) return Errorf("project %s is not registered with projectDir", id);
    return it->second;
  }
};

// An event without an id or a run id. The message "hello" is what the index must show after such
// an event, and an empty project makes the session a global one.
agentcontracts::AgentEvent Event(std::string session, std::string type = "agent.runtime",
                                 std::string project = "demo") {
  agentcontracts::AgentEvent e;
  e.session_id = std::move(session);
  e.project_id = std::move(project);
  e.type = std::move(type);
  e.message = "hello";
  e.created_at = "2024-05-01T08:00:00Z";
  return e;
}

// One journal line as it stands in the file, without its newline. Callers add the newline
// themselves, which lets a test write a line that is cut off. The session id inside is always s1,
// even where a test puts the line into another session's file.
std::string Line(int64_t sequence, const std::string& id) {
  return Sprintf(
      R"({"id":"%s","sequence":%d,"sessionId":"s1","projectId":"demo","type":"agent.runtime","message":"m","createdAt":"2024-05-01T08:00:00Z"})",
      id, sequence);
}

// A file that cannot be opened gives an empty string and no error, so LinesIn reports 0 for a
// journal that does not exist yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns only the permission bits. A missing file gives 0, which fails a comparison with 0600 or
// 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A failed load gives an empty list, the same as a journal without events.
std::vector<int64_t> Sequences(const Result<std::vector<agentcontracts::AgentEvent>>& events) {
  std::vector<int64_t> out;
  if (events.ok()) {
    for (const auto& e : *events) out.push_back(e.sequence);
  }
  return out;
}

// One project on a real directory and a session index in SQLite. Tests may write journal files by
// hand between calls, so the service has to cope with content it did not produce itself.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = dir_.path() + "/workspace";
    project_dir_ = workspace_ + "/projects/demo";
    std::filesystem::create_directories(project_dir_);
    projects_ = std::make_shared<Projects>();
    projects_->dirs.emplace("demo", project_dir_);
    auto db = repository::testing::CreateSchemaDB(ctx_, dir_.path() + "/workspace.db", "workspace");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(db_->Exec(ctx_, repository::testing::InsertProjects({"demo"})).error());
    sessions_ = std::make_shared<repository::agents::AgentSessionRepository>(db_);
    Restart();
  }
  // A new service over the same files and database, as after a process restart.
  void Restart() {
    // SetUp calls this with no service yet. Later calls close the old service first, so two
    // services do not hold writers on the same journal files; if closing fails, the old service
    // stays in place.
    if (service_) {
      PLUVO_ASSERT_OK(service_->Close());
    }
    // Without a journal repository the journals go to files, and without a clock argument the
    // service runs on real time.
    service_ = NewService(workspace_, sessions_, projects_, Error());
  }
  // Where a project session without an owner has its journal. Account sessions and global sessions
  // have their files elsewhere, so this path does not find them.
  std::string Journal(const std::string& session) {
    return project_dir_ + "/.quorvel-pluvo/agent-sessions/" + session + ".jsonl";
  }
  Result<int64_t> Append(agentcontracts::AgentEvent e) {
    PLUVO_ASSIGN_OR_RETURN(agentcontracts::AgentEvent written, service_->AppendAgentEvent(ctx_, e));
    return written.sequence;
  }

  Context ctx_;
  // There is no TearDown, so the declaration order does the work: service_ is released first, then
  // the repository and the database, and the directory that holds their files goes last.
  sqldb::testing::TempDir dir_;
  std::string workspace_;
  std::string project_dir_;
  std::shared_ptr<Projects> projects_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<repository::agents::AgentSessionRepository> sessions_;
  std::shared_ptr<Service> service_;
};

TEST_F(JournalTest, FirstEventCreatesAPrivateJournalAndSequencesContinueAcrossRestarts) {
  EXPECT_THAT(Append(Event("s1")), IsOkAndHolds(1));
  EXPECT_THAT(Append(Event("s1")), IsOkAndHolds(2));
  // Only the owner may read or write the journal, and only the owner may enter its directory.
  EXPECT_EQ(ModeOf(Journal("s1")), 0600u);
  EXPECT_EQ(ModeOf(project_dir_ + "/.quorvel-pluvo/agent-sessions"), 0700u);

  // After Close the next writer continues without rescanning; after a restart the
  // largest stored sequence counts, not the number of lines.
  PLUVO_ASSERT_OK(service_->Close());
  // Closing a service ends its writers but does not make it unusable: the same object accepts
  // another append and goes on at 3.
  EXPECT_THAT(Append(Event("s1")), IsOkAndHolds(3));
  Restart();
  {
    // Written after the restart, so the new service has no writer that knows another number. The
    // stream is a temporary and closes at the end of the statement, which puts the text in the
    // file before the append. The largest sequence is 41, so the next is 42, although the file has
    // only two events and a blank line.
    std::ofstream(Journal("s2"), std::ios::binary) << Line(7, "a") << "\n\n"
                                                   << Line(41, "b") << "\n";
  }
  EXPECT_THAT(Append(Event("s2")), IsOkAndHolds(42));
  EXPECT_THAT(Append(Event("s1")), IsOkAndHolds(4));

  // The index follows the events: a run start sets "running", other events keep it.
  EXPECT_THAT(Append(Event("s1", "agent.message.accepted")), IsOkAndHolds(5));
  agentcontracts::AgentEvent note = Event("s1");
  note.message = " later ";
  EXPECT_THAT(Append(note), IsOkAndHolds(6));
  auto row = sessions_->GetAgentSession(ctx_, "s1");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->project_id, "demo");
  EXPECT_EQ(row->last_status, "running");
  // The surrounding spaces of the message are gone in the index.
  EXPECT_EQ(row->last_message, "later");
}

TEST_F(JournalTest, TornLastLineAcceptsTheNextAppendAndReplaysEveryWholeLine) {
  // No append has run yet, so the directory must be made by hand for the stream to open a file in
  // it.
  std::filesystem::create_directories(project_dir_ + "/.quorvel-pluvo/agent-sessions");
  {
    std::ofstream(Journal("s1"), std::ios::binary) << Line(5, "a") << "\n"
                                                   << R"({"id":"b","seq)";
  }

  // The fragment has no usable sequence, so the next number follows 5. The new event also has to
  // begin on a line of its own: joined to the fragment it would be unreadable, and the replay
  // below would not show 6.
  EXPECT_THAT(Append(Event("s1")), IsOkAndHolds(6));
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(5, 6));

  // A line being written when a replay reads is left for the next replay.
  { std::ofstream(Journal("s1"), std::ios::binary | std::ios::app) << Line(7, "c").substr(0, 20); }
  Restart();
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(5, 6));
}

// A line a newer build wrote, with keys this one does not know, is history all the same:
// it is replayed, counts for the next sequence and is found by the idempotent append.
TEST_F(JournalTest, LinesWithKeysOfANewerBuildAreKeptAndCounted) {
  std::filesystem::create_directories(project_dir_ + "/.quorvel-pluvo/agent-sessions");
  std::string newer = Line(8, "from-newer");
  // The position before the last character is just inside the closing brace, so the line stays
  // valid JSON with one more key.
  newer.insert(newer.size() - 1, R"(,"laterField":{"x":1})");
  { std::ofstream(Journal("s1"), std::ios::binary) << Line(7, "a") << "\n" << newer << "\n"; }

  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(7, 8));
  EXPECT_THAT(Append(Event("s1")), IsOkAndHolds(9));
  agentcontracts::AgentEvent again = Event("s1");
  again.id = "from-newer";
  Result<std::pair<agentcontracts::AgentEvent, bool>> once =
      service_->AppendAgentEventOnce(ctx_, again);
  PLUVO_ASSERT_OK(once);
  // The event is found although its line has the unknown key and is no longer the last one in the
  // file, since sequence 9 was appended after it.
  EXPECT_FALSE(once->second);
  EXPECT_EQ(once->first.sequence, 8);
}

TEST_F(JournalTest, IdempotentAppendWritesOneLine) {
  agentcontracts::AgentEvent terminal = Event("s1", "agent.run.completed");
  terminal.id = "agent-terminal-r1";
  auto first = service_->AppendAgentEventOnce(ctx_, terminal);
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(first->second);
  // The spaces are ignored when ids are compared, so this call finds the stored event and writes
  // nothing.
  terminal.id = "  agent-terminal-r1 ";
  auto second = service_->AppendAgentEventOnce(ctx_, terminal);
  PLUVO_ASSERT_OK(second);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(second->first.sequence, 1);
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(1));

  terminal.id = " ";
  auto blank = service_->AppendAgentEventOnce(ctx_, terminal);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "agent event id is required for idempotent append");
}

TEST_F(JournalTest, RefusesSessionIdsThatWouldShareAJournal) {
  struct Case {
    std::string session;
    bool ok;
  };
  // Turning the forbidden characters into others could lead several ids to one file, and "../a-b"
  // would leave the directory altogether. Such ids are refused and not rewritten.
  for (const Case& c : std::vector<Case>{
           {"a-b", true}, {"a/b", false}, {"a:b", false}, {"a%2Fb", false}, {"../a-b", false}}) {
    auto appended = service_->AppendAgentEvent(ctx_, Event(c.session));
    EXPECT_EQ(appended.ok(), c.ok) << c.session;
  }
  // The single event is the one appended as "a-b" itself; none of the refused ids added to its
  // journal.
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "a-b", 0, 0)), ElementsAre(1));
}

TEST_F(JournalTest, ReplayResumesAtItsCursorAndSeesBufferedDeltas) {
  for (int i = 0; i < 5; ++i) ASSERT_THAT(Append(Event("s1")), IsOkAndHolds(i + 1));
  // Streamed pieces right after a write stay in the buffer; a replay flushes them first.
  ASSERT_THAT(Append(Event("s1", "agent.message.delta")), IsOkAndHolds(6));
  ASSERT_THAT(Append(Event("s1", "agent.message.delta")), IsOkAndHolds(7));
  // At most three events from the start. The next load resumes after 3 without a limit and so
  // reaches the buffered pieces 6 and 7.
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 0, 3)), ElementsAre(1, 2, 3));
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 3, 0)),
              ElementsAre(4, 5, 6, 7));
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 7, 0)), ElementsAre());

  // A journal shorter than the cursor is read from the start.
  { std::ofstream(Journal("s1"), std::ios::binary | std::ios::trunc) << Line(1, "x") << "\n"; }
  // The service had already replayed up to 7 and the file now holds one short line, so a position
  // kept from before would lie past its end.
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(1));
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "", 0, 0)), ElementsAre());
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "none", 0, 0)), ElementsAre());
}

TEST_F(JournalTest, AccountSessionsLiveInTheAccountDirectoryAndKeepTheirScope) {
  // The row has to exist before the first append, because its owner decides which directory the
  // journal goes to.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO agent_sessions (session_id, project_id, owner_account_id, "
                            "updated_at) VALUES ('acct', 'demo', 'acme', ?)",
                            Time::FromUnix(1714550400))
                      .error());
  EXPECT_THAT(Append(Event("acct")), IsOkAndHolds(1));
  EXPECT_FALSE(std::filesystem::exists(Journal("acct")));
  // The session belongs to "demo", so the same id with the empty project is refused and does not
  // start a second journal.
  auto other = service_->AppendAgentEvent(ctx_, Event("acct", "agent.runtime", ""));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "session scope mismatch");

  // A session without a project has its journal below the workspace itself and not below a project
  // directory.
  EXPECT_THAT(Append(Event("g1", "agent.runtime", "")), IsOkAndHolds(1));
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/.quorvel-pluvo/agent-sessions/g1.jsonl"));
  auto unregistered = service_->AppendAgentEvent(ctx_, Event("s1", "agent.runtime", "ghost"));
  ASSERT_FALSE(unregistered.ok());
  EXPECT_EQ(unregistered.error().Message(), "project ghost is not registered with projectDir");
}

TEST_F(JournalTest, SuspensionAndDeletionCloseTheWritersOfTheirJournals) {
  // Two journals in the project and one outside it, so the test can tell what a suspension touches
  // from what it leaves alone.
  ASSERT_THAT(Append(Event("s1")), IsOkAndHolds(1));
  ASSERT_THAT(Append(Event("s2")), IsOkAndHolds(1));
  ASSERT_THAT(Append(Event("g1", "agent.runtime", "")), IsOkAndHolds(1));

  // While suspended the project's journal is replaced (as a move would): the next append
  // reads the file again instead of going on with a writer of the old one.
  auto resume = service_->SuspendProject("demo");
  PLUVO_ASSERT_OK(resume);
  { std::ofstream(Journal("s1"), std::ios::binary | std::ios::trunc) << Line(9, "x") << "\n"; }
  (*resume)();
  // The replaced file ends at 9, so 10 shows that it was read again; a writer kept from before
  // would have given 2. The global session was not suspended and simply goes on from 1 to 2.
  EXPECT_THAT(Append(Event("s1")), IsOkAndHolds(10));
  EXPECT_THAT(Append(Event("g1", "agent.runtime", "")), IsOkAndHolds(2));

  PLUVO_ASSERT_OK(service_->DeleteAgentSessionFiles(ctx_, "demo", "s2"));
  EXPECT_FALSE(std::filesystem::exists(Journal("s2")));
  // On POSIX an open file can still be written after it was removed, but nobody can open it by
  // name again. A writer left open would return 2 here and the event would be lost, whereas 1 and
  // the replay below show a new file.
  EXPECT_THAT(Append(Event("s2")), IsOkAndHolds(1));
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s2", 0, 0)), ElementsAre(1));
}

TEST_F(JournalTest, AccountSessionFilesGoWithTheirSessionOnly) {
  // An empty session id also yields a directory, so a deletion that let a blank id through could
  // remove this one. It must survive both the refused call and the deletion of "acct".
  const std::string fallback = workspacepaths::AccountAgentSessionDir(workspace_, "acme", "");
  const std::string mine = workspacepaths::AccountAgentSessionDir(workspace_, "acme", "acct");
  std::filesystem::create_directories(fallback);
  std::filesystem::create_directories(mine);
  { std::ofstream(mine + "/history.jsonl") << Line(1, "a") << "\n"; }

  Error blank = service_->DeleteAccountSessionFiles("acme", "  ");
  EXPECT_EQ(blank.Message(), "sessionID is required");
  EXPECT_TRUE(std::filesystem::exists(fallback));
  PLUVO_ASSERT_OK(service_->DeleteAccountSessionFiles("acme", "acct"));
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(fallback));
}

// Counts newlines, so an unfinished last line is not included. It reads the file directly because
// LoadAgentEvents flushes the buffer first and would hide whether a piece was still waiting.
int LinesIn(const std::string& path) {
  const std::string text = ReadAll(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(JournalTest, StreamedDeltasAreWrittenOutEvery100MillisecondsAndIndexedEvery2Seconds) {
  testsupport::ManualClock clock;
  service_ = NewService(workspace_, sessions_, projects_, Error(), nullptr, clock);
  // The service's writer thread may wait on the clock: the service goes first.
  struct Release {
    std::shared_ptr<Service>& service;
    ~Release() { service.reset(); }
  } release{service_};
  auto delta = [&](const std::string& message) {
    agentcontracts::AgentEvent e = Event("s1", "agent.message.delta");
    e.message = message;
    e.created_at = "";
    return Append(e);
  };
  auto indexed = [&] {
    auto row = sessions_->GetAgentSession(ctx_, "s1");
    return row.ok() ? row->last_message : std::string("<none>");
  };

  // The first delta of a writer is written out and indexed at once.
  ASSERT_THAT(delta("d1"), IsOkAndHolds(1));
  EXPECT_EQ(LinesIn(Journal("s1")), 1);
  EXPECT_EQ(indexed(), "d1");
  struct Step {
    std::chrono::milliseconds advance;
    std::string message;
    int lines_out;        // lines in the file afterwards
    std::string indexed;  // last message of the index afterwards
  };
  // Writing and indexing have separate intervals. d1 does both at 0 ms. d4 at 100 ms writes out
  // d2, d3 and itself, giving 4 lines. d5 at 1999 ms is written, but the index is not due. d6 at
  // 2000 ms is indexed, yet stays buffered because the last write was 1 ms ago. d7 at 2010 ms is
  // too early for either.
  for (const Step& step : std::vector<Step>{
           {std::chrono::milliseconds(50), "d2", 1, "d1"},
           {std::chrono::milliseconds(49), "d3", 1, "d1"},
           {std::chrono::milliseconds(1), "d4", 4, "d1"},
           {std::chrono::milliseconds(1899), "d5", 5, "d1"},
           {std::chrono::milliseconds(1), "d6", 5, "d6"},
           {std::chrono::milliseconds(10), "d7", 5, "d6"},
       }) {
    SCOPED_TRACE(step.message);
    clock.Advance(step.advance);
    ASSERT_TRUE(delta(step.message).ok());
    EXPECT_EQ(LinesIn(Journal("s1")), step.lines_out);
    EXPECT_EQ(indexed(), step.indexed);
  }
  // Any other event is written out and indexed at once, the buffered delta before it.
  ASSERT_THAT(Append(Event("s1")), IsOkAndHolds(8));
  // The file had 5 lines; d6, d7 and this event make 8, in the order of their sequences.
  EXPECT_EQ(LinesIn(Journal("s1")), 8);
  EXPECT_EQ(indexed(), "hello");
}

// A model that stalls after a streamed piece sends nothing more: the piece must still reach
// the file, or a crash during the stall loses text the user saw.
TEST_F(JournalTest, AStreamedPieceWithNoEventAfterItIsWrittenOutAfterItsInterval) {
  testsupport::ManualClock clock;
  service_ = NewService(workspace_, sessions_, projects_, Error(), nullptr, clock);
  struct Release {
    std::shared_ptr<Service>& service;
    ~Release() { service.reset(); }
  } release{service_};
  agentcontracts::AgentEvent delta = Event("s1", "agent.message.delta");
  ASSERT_THAT(Append(delta), IsOkAndHolds(1));
  delta.message = "kept";
  // These two follow the first write without any time passing on the clock, so both stay in the
  // buffer and the file keeps one line.
  ASSERT_THAT(Append(delta), IsOkAndHolds(2));
  ASSERT_THAT(Append(delta), IsOkAndHolds(3));
  EXPECT_EQ(LinesIn(Journal("s1")), 1) << "buffered within the interval";

  // The writer thread must already be waiting before the clock moves. Otherwise it could start its
  // wait at the later time, and since the clock moves only by hand, that wait would not end.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::milliseconds(100));
  // Another thread does the writing, so the line count is polled. No replay or append may come
  // before this check, since either could bring the pieces out itself.
  EXPECT_TRUE(testsupport::Eventually([&] { return LinesIn(Journal("s1")) == 3; }));
  // What follows is buffered and written out the same way, once, in order.
  ASSERT_THAT(Append(delta), IsOkAndHolds(4));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(testsupport::Eventually([&] { return LinesIn(Journal("s1")) == 4; }));
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)),
              ElementsAre(1, 2, 3, 4));
  PLUVO_EXPECT_OK(service_->Close());
  // Closing finds nothing left to write and must not write the pieces a second time.
  EXPECT_EQ(LinesIn(Journal("s1")), 4);
}

TEST_F(JournalTest, TheBrokerJournalsWhatItPublishesButTheConnectionNotice) {
  // The broker is given the service as its journal, so an event gets its sequence from the journal
  // before subscribers see it.
  events::AgentEventBroker broker(AgentEventJournal(service_));
  // The subscription is opened before anything is published so that it receives all three events.
  events::AgentEventSubscription sub = broker.Subscribe();
  agentcontracts::AgentEvent first = Event("s1");
  first.sequence = 99;  // a producer's number is not kept
  PLUVO_ASSERT_OK(broker.PublishChecked(first));
  PLUVO_ASSERT_OK(
      broker.PublishChecked(Event("s1", std::string(agentcontracts::kTypeSessionConnected))));
  PLUVO_ASSERT_OK(broker.PublishChecked(Event("s1")));

  std::vector<int64_t> fanned;
  for (int i = 0; i < 3; ++i) {
    auto e = sub.Events().Receive(ctx_);
    PLUVO_ASSERT_OK(e);
    fanned.push_back((*e)->sequence);
  }
  // The producer's 99 was replaced by 1. The connection notice reaches subscribers with 0, is not
  // stored and uses up no number, so the next event gets 2.
  EXPECT_THAT(fanned, ElementsAre(1, 0, 2));
  EXPECT_THAT(Sequences(service_->LoadAgentEvents(ctx_, "demo", "s1", 0, 0)), ElementsAre(1, 2));

  Error refused = broker.PublishChecked(Event("s1", "agent.runtime", "ghost"));
  // An event the journal refuses is reported to the publisher with the journal's own error.
  EXPECT_EQ(refused.Message(), "project ghost is not registered with projectDir");
}

}  // namespace
}  // namespace pluvo::service::chat
