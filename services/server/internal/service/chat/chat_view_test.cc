// The chat view and the run readers over real journals, with the session index on a real
// SQLite database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/testing/schema_db.h"
#include "services/server/internal/service/chat/chat_view_cache.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"

namespace pluvo::service::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Resolves project directories from a map the fixture fills, and fails for an id that is not in
// it. Ensuring a record succeeds without writing anything, so the fixture inserts the project rows
// itself.
class ViewProjects : public ProjectEnsurer {
 public:
  std::map<std::string, std::string> dirs;
  Error EnsureProjectRecord(const Context&, std::string_view) const override { return Error(); }
  Result<std::string> ProjectDir(const Context&, std::string_view id) const override {
    auto it = dirs.find(std::string(id));
    if (it == dirs.end()) return Errorf("project %s is not registered with projectDir", id);
    return it->second;
  }
};

// The message-only fold, counting the events it is handed.
class CountingProjection : public ChatProjection {
 public:
  // Mutable because the interface's methods are const. Nothing resets it, so tests compare running
  // totals, or the value before and after a call.
  mutable std::atomic<int> folded{0};
  void ProjectAgentEvent(AgentConversations& c, std::vector<AgentChatActivityRecord>& a,
                         const agentcontracts::AgentEvent& e) const override {
    ++folded;
    inner_->ProjectAgentEvent(c, a, e);
  }
  std::vector<AgentChatMessageRecord> FlattenConversationMessages(
      const AgentConversations& c) const override {
    return inner_->FlattenConversationMessages(c);
  }
  std::vector<AgentChatMessageRecord> NormalizeAgentChatMessages(
      std::vector<AgentChatMessageRecord> m) const override {
    return inner_->NormalizeAgentChatMessages(std::move(m));
  }
  std::vector<AgentChatActivityRecord> NormalizeAgentChatActivity(
      std::vector<AgentChatActivityRecord> a) const override {
    return inner_->NormalizeAgentChatActivity(std::move(a));
  }
  AgentChatStateResponse SanitizeAgentChatForDisplay(
      const AgentChatStateResponse& s) const override {
    return inner_->SanitizeAgentChatForDisplay(s);
  }

 private:
  std::shared_ptr<const ChatProjection> inner_ = MessageOnlyChatProjection();
};

// Builds an event with a fixed time, in run "r1" of project "demo" unless told otherwise. Item id,
// delta and content stay unset for the caller to fill in.
agentcontracts::AgentEvent ViewEvent(std::string session, std::string type, std::string message,
                                     std::string run = "r1", std::string project = "demo") {
  agentcontracts::AgentEvent e;
  e.session_id = std::move(session);
  e.project_id = std::move(project);
  e.type = std::move(type);
  e.message = std::move(message);
  e.run_id = std::move(run);
  e.created_at = "2024-05-01T08:00:00Z";
  return e;
}

// Renders each message as "role:content". A failed result gives an empty list, so where no
// messages are expected the tests check the result itself instead of this list.
std::vector<std::string> Contents(const Result<AgentChatStateResponse>& state) {
  std::vector<std::string> out;
  if (state.ok()) {
    for (const auto& m : state->messages) out.push_back(m.role + ":" + m.content);
  }
  return out;
}

// Sets up a fresh workspace with its own database and a service whose projection the test can
// watch. Journals and history land in real files below project_dir_, so tests can also read,
// replace or link them directly.
class ChatViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = dir_.path() + "/workspace";
    project_dir_ = workspace_ + "/projects/demo";
    std::filesystem::create_directories(project_dir_);
    projects_ = std::make_shared<ViewProjects>();
    projects_->dirs.emplace("demo", project_dir_);
    // Only demo's directory is created above; this one is just a path, so a file appearing under
    // it shows that something was written to the wrong project.
    projects_->dirs.emplace("other", workspace_ + "/projects/other");
    auto db = repository::testing::CreateSchemaDB(ctx_, dir_.path() + "/workspace.db", "workspace");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(
        db_->Exec(ctx_, repository::testing::InsertProjects({"demo", "other"})).error());
    sessions_ = std::make_shared<repository::agents::AgentSessionRepository>(db_);
    projection_ = std::make_shared<CountingProjection>();
    // The service shares projection_ with the fixture, which is how a test sees the number of
    // events folded by a load.
    service_ = NewService(workspace_, sessions_, projects_, Error(), projection_);
  }
  void Append(const agentcontracts::AgentEvent& e) {
    PLUVO_ASSERT_OK(service_->AppendAgentEvent(ctx_, e).error());
  }
  std::string Journal(const std::string& session) {
    return project_dir_ + "/.quorvel-pluvo/agent-sessions/" + session + ".jsonl";
  }
  // Changes the index row behind the service's back, without an event in the journal. An UPDATE
  // that matches no row also succeeds, so the session needs its row before this is called.
  void SetStatus(const std::string& session, const std::string& status) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "UPDATE agent_sessions SET last_status = ? WHERE session_id = ?",
                              status, session)
                        .error());
  }

  Context ctx_;
  // Members are destroyed in reverse order, so the fixture lets go of the service and the database
  // before the directory their files are in.
  sqldb::testing::TempDir dir_;
  std::string workspace_;
  std::string project_dir_;
  std::shared_ptr<ViewProjects> projects_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<repository::agents::AgentSessionRepository> sessions_;
  std::shared_ptr<CountingProjection> projection_;
  std::shared_ptr<Service> service_;
};

// Follows one session through four loads and uses the fold counter to tell a view that was
// extended from one that was rebuilt.
TEST_F(ChatViewTest, ProjectsOnlyTheNewEventsWhileTheJournalGrows) {
  Append(ViewEvent("s1", "agent.user.message", "hi"));
  for (int i = 0; i < 8; ++i) {
    agentcontracts::AgentEvent delta = ViewEvent("s1", "agent.message.delta", "");
    delta.item_id = "a1";
    delta.delta = std::to_string(i);
    Append(delta);
  }
  // Carries neither text nor an item id, so the finished answer must come from the eight deltas
  // already joined, "0" to "7".
  Append(ViewEvent("s1", "agent.message.completed", ""));

  auto first = service_->LoadAgentChat(ctx_, "demo", "s1");
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->last_event_id, "10");
  EXPECT_EQ(first->session_id, "s1");
  EXPECT_THAT(Contents(first), ElementsAre("user:hi", "assistant:01234567"));
  EXPECT_EQ(first->messages[1].status, "complete");
  // One user message, eight deltas and one completion make ten events, each folded once.
  EXPECT_EQ(projection_->folded, 10);

  Append(ViewEvent("s1", "agent.user.message", "again", "r2"));
  // Adds no message in this projection, yet it is folded and moves last_event_id on from 11 to 12.
  Append(ViewEvent("s1", "agent.runtime", "note", "r2"));
  auto second = service_->LoadAgentChat(ctx_, "demo", "s1");
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(second->last_event_id, "12");
  EXPECT_THAT(Contents(second), ElementsAre("user:hi", "assistant:01234567", "user:again"));
  // Ten plus the two new events. Projecting the whole journal again would have brought the counter
  // to 22.
  EXPECT_EQ(projection_->folded, 12);

  // Unchanged: nothing is folded again. Replaced by a shorter journal: projected anew.
  PLUVO_ASSERT_OK(service_->LoadAgentChat(ctx_, "demo", "s1"));
  EXPECT_EQ(projection_->folded, 12);
  PLUVO_ASSERT_OK(service_->Close());
  {
    // Writes a single line, far shorter than the journal the kept view was read from, so the
    // position remembered with that view no longer fits the file.
    std::ofstream(Journal("s1"), std::ios::binary | std::ios::trunc)
        << R"({"id":"x","sequence":3,"sessionId":"s1","projectId":"demo","type":"agent.user.message","message":"fresh","createdAt":"2024-05-01T08:00:00Z","runId":"r9"})"
        << "\n";
  }
  auto replaced = service_->LoadAgentChat(ctx_, "demo", "s1");
  PLUVO_ASSERT_OK(replaced);
  EXPECT_THAT(Contents(replaced), ElementsAre("user:fresh"));
  // Taken from the line's sequence, not from its id "x" or its place as the first line.
  EXPECT_EQ(replaced->last_event_id, "3");
}

// No event is appended between the cases, so the journal stays the same while the flag has to
// change. A flag stored with the kept view would go stale here; it has to be worked out from the
// index on each load.
TEST_F(ChatViewTest, RunningFollowsTheIndexStatus) {
  Append(ViewEvent("s1", "agent.user.message", "hi"));
  struct Case {
    std::string status;
    bool running;
  };
  // An empty status counts as not running, while "waiting" counts as running although the run is
  // not advancing by itself.
  for (const Case& c : std::vector<Case>{{"paused", false},
                                         {"completed", false},
                                         {"interrupted", false},
                                         {"", false},
                                         {"running", true},
                                         {"waiting", true}}) {
    SCOPED_TRACE(c.status);
    SetStatus("s1", c.status);
    auto state = service_->LoadAgentChat(ctx_, "demo", "s1");
    PLUVO_ASSERT_OK(state);
    EXPECT_EQ(state->running, c.running);
  }
}

TEST_F(ChatViewTest, WithoutASessionIdTheLatestSessionOrTheOlderHistoryIsShown) {
  // A session without a journal shows its empty chat.
  auto none = service_->LoadAgentChat(ctx_, "demo", "nobody");
  PLUVO_ASSERT_OK(none);
  EXPECT_EQ(none->session_id, "nobody");
  EXPECT_THAT(none->messages, IsEmpty());
  // Pins the JSON form of an empty chat: the empty lists are written as [], while the empty times
  // and ids and a false running flag are left out.
  EXPECT_THAT(json::MarshalChecked(*none),
              testsupport::IsOkAndHolds(
                  R"({"projectId":"demo","sessionId":"nobody","messages":[],"activity":[]})"));

  // No session and no file: an empty scope.
  auto empty = service_->LoadAgentChat(ctx_, "demo", "");
  PLUVO_ASSERT_OK(empty);
  EXPECT_THAT(empty->messages, IsEmpty());
  // Stays empty until the scope is first written. An append, and a clear too, give it a value.
  EXPECT_EQ(empty->updated_at, "");

  // Plain messages go to the argument's project, not the request's.
  AgentChatAppendRequest request{.project_id = "other",
                                 .messages = {{.role = "user", .content = "old"}}};
  auto appended = service_->AppendAgentMessages(ctx_, "demo", request);
  PLUVO_ASSERT_OK(appended);
  EXPECT_THAT(Contents(appended), ElementsAre("user:old"));
  // The request gave no id, so the message gets one that is numbered from 1.
  EXPECT_EQ(appended->messages[0].id, "agent-message-1");
  EXPECT_NE(appended->updated_at, "");
  struct stat st {};
  ASSERT_EQ(::stat((project_dir_ + "/agent-history.jsonl").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/projects/other/agent-history.jsonl"));

  // A session of the project without events keeps the older history in view; once it has
  // events, its chat is what the scope shows, even right after a plain append.
  PLUVO_ASSERT_OK(sessions_->UpsertAgentSession(
      ctx_, {.session_id = "s1", .project_id = "demo", .updated_at = Time::FromUnix(100)}));
  // The session row exists but its journal has no events, so the scope still falls back to the
  // history file.
  EXPECT_THAT(Contents(service_->LoadAgentChat(ctx_, "demo", "")), ElementsAre("user:old"));
  Append(ViewEvent("s1", "agent.user.message", "new"));
  // The same request as before, but the returned chat is now the session's, so neither copy of
  // "old" is in it.
  EXPECT_THAT(Contents(service_->AppendAgentMessages(ctx_, "demo", request)),
              ElementsAre("user:new"));

  // A service without a session repository cannot look up the latest session, so a load without a
  // session id must report that instead of showing an empty chat.
  auto unwired = NewService(workspace_, nullptr, projects_, Error());
  auto failed = unwired->LoadAgentChat(ctx_, "demo", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "agent session repository is not initialized");
}

// Covers the three places a project's chat can be: session journals, the plain history file, and a
// session that belongs to an account. The first two are emptied, while the account's session
// carries on.
TEST_F(ChatViewTest, ClearingEmptiesTheScopeAndRestartsItsJournals) {
  Append(ViewEvent("s1", "agent.user.message", "one"));
  Append(ViewEvent("s1", "agent.user.message", "two"));
  // The row is inserted before the first event, so the session already has an owner when that
  // event is appended.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO agent_sessions (session_id, project_id, owner_account_id, "
                            "updated_at) VALUES ('acct', 'demo', 'acme', ?)",
                            Time::FromUnix(1))
                      .error());
  Append(ViewEvent("acct", "agent.user.message", "mine"));
  PLUVO_ASSERT_OK(service_->AppendAgentMessages(
      ctx_, "demo", {.messages = {{.role = "user", .content = "old"}}}));
  // Loads s1 so that a view of "one" and "two" is kept before the clear. Without this load the
  // check further down could not catch a stale view.
  PLUVO_ASSERT_OK(service_->LoadAgentChat(ctx_, "demo", "s1"));

  auto cleared = service_->ClearAgentChat(ctx_, "demo");
  PLUVO_ASSERT_OK(cleared);
  EXPECT_THAT(cleared->messages, IsEmpty());
  EXPECT_NE(cleared->updated_at, "");
  EXPECT_FALSE(std::filesystem::exists(project_dir_ + "/.quorvel-pluvo/agent-sessions"));
  // The history file is cut to zero length but stays in place, unlike the journal directory, which
  // is removed.
  EXPECT_EQ(std::filesystem::file_size(project_dir_ + "/agent-history.jsonl"), 0u);

  auto next = service_->AppendAgentEvent(ctx_, ViewEvent("s1", "agent.user.message", "three"));
  PLUVO_ASSERT_OK(next);
  // Numbering starts over with the new journal; had the old count survived, this would be 3.
  EXPECT_EQ(next->sequence, 1);
  // The view kept before the clear had reached sequence 2, so it must not be extended with the new
  // event, or "one" and "two" would come back.
  EXPECT_THAT(Contents(service_->LoadAgentChat(ctx_, "demo", "s1")), ElementsAre("user:three"));
  auto account = service_->AppendAgentEvent(ctx_, ViewEvent("acct", "agent.runtime", "x"));
  PLUVO_ASSERT_OK(account);
  // The account's session had one event before the clear, so a 2 here shows that its numbering was
  // not restarted.
  EXPECT_EQ(account->sequence, 2);
}

// Puts a link where the history file belongs and expects both operations that write it, the clear
// and the append, to fail.
TEST_F(ChatViewTest, TheOlderHistoryIsNeverWrittenThroughALink) {
  const std::string outside = dir_.path() + "/outside.txt";
  { std::ofstream(outside) << "keep"; }
  std::filesystem::create_symlink(outside, project_dir_ + "/agent-history.jsonl");

  EXPECT_FALSE(service_->ClearAgentChat(ctx_, "demo").ok());
  EXPECT_FALSE(service_->AppendAgentMessages(ctx_, "demo", {.messages = {{.content = "x"}}}).ok());
  std::ifstream in(outside);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Truncating through the link would have left this empty, and appending through it would have
  // added a line after "keep".
  EXPECT_EQ(text, "keep");
}

// The older history as the previous version could have stored it, the items of a stopped run
// "cancelled": they read complete with metadata status "cancelled", as a stopped tool call
// does, a tool keeping the rest of its metadata; an interrupted item stays interrupted, and the
// file is left as it was.
TEST_F(ChatViewTest, OlderHistoryItemsStoredCancelledReadAsAStoppedToolCall) {
  // Written straight to disk, because the stored form is the subject here. The three lines cover a
  // message without metadata, a tool with metadata of its own, and an interrupted message.
  const std::string history = project_dir_ + "/agent-history.jsonl";
  const std::string stored =
      R"({"id":"m1","role":"assistant","content":"正在写开场","kind":"message","status":"cancelled"})"
      "\n"
      R"({"id":"t1","role":"assistant","content":"search","kind":"tool","status":"cancelled",)"
      R"("metadata":{"durationMs":2500,"status":"cancelled"}})"
      "\n"
      R"({"id":"m2","role":"assistant","content":"灯笼亮起","kind":"message","status":"interrupted"})"
      "\n";
  { std::ofstream(history, std::ios::binary) << stored; }

  auto state = service_->LoadAgentChat(ctx_, "demo", "");
  PLUVO_ASSERT_OK(state);
  std::vector<std::string> shown;
  for (const AgentChatMessageRecord& m : state->messages) {
    std::string metadata;
    // text() is the raw JSON of a value, so strings keep their quotes and numbers have none. Every
    // pair is followed by a space, which explains the trailing spaces expected below.
    for (const auto& [key, value] : m.metadata) metadata += key + "=" + value.text() + " ";
    shown.push_back(m.id + "|" + m.status + "|" + metadata);
  }
  EXPECT_THAT(shown,
              ElementsAre("m1|complete|status=\"cancelled\" ",
                          "t1|complete|durationMs=2500 status=\"cancelled\" ", "m2|interrupted|"));
  std::ifstream in(history, std::ios::binary);
  // Compares the bytes on disk with what was written, so the status is translated in the loaded
  // view only and loading must not rewrite the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored);
}

// Each event of a run becomes one message of its conversation: the phase is its kind and
// the event's metadata its metadata.
class OneMessagePerEvent : public CountingProjection {
 public:
  // Replaces the counting override without calling it, so folded stays at zero for this
  // projection. The activity list is left alone as well.
  void ProjectAgentEvent(AgentConversations& c, std::vector<AgentChatActivityRecord>&,
                         const agentcontracts::AgentEvent& e) const override {
    AgentChatMessageRecord m{.id = e.id,
                             .role = "assistant",
                             .content = e.message,
                             .kind = e.phase,
                             .created_at = e.created_at};
    // An event without metadata leaves the map empty; present but unreadable metadata fails the
    // test through the non-fatal check.
    if (e.metadata) {
      PLUVO_EXPECT_OK(json::Unmarshal(e.metadata->text(), &m.metadata));
    }
    // The first event of a run creates its conversation through operator[]; later events find it
    // and set the same id again.
    c[e.run_id].run_id = e.run_id;
    c[e.run_id].messages.push_back(std::move(m));
  }
};

// Reuses the fixture but swaps in a service with the projection above, so a test decides the kind,
// time and metadata of each message. projection_ still belongs to the replaced service and counts
// nothing here.
class RunReadersTest : public ChatViewTest {
 protected:
  void SetUp() override {
    // Has to run first, since the new service is built from the workspace, sessions and projects
    // it sets up.
    ChatViewTest::SetUp();
    service_ = NewService(workspace_, sessions_, projects_, Error(),
                          std::make_shared<OneMessagePerEvent>());
  }
  // Appends one event to run "r1" of session "s1", which the projection turns into one message of
  // the given kind.
  void Message(std::string kind, std::string at, std::string metadata = "",
               std::string message = "m") {
    agentcontracts::AgentEvent e = ViewEvent("s1", "agent.runtime", std::move(message));
    e.phase = std::move(kind);
    e.created_at = std::move(at);
    // Empty text means no metadata at all; an empty Raw would reach the projection as a value to
    // parse.
    if (!metadata.empty()) e.metadata = json::Raw(std::move(metadata));
    Append(e);
  }
};

// Text that does not parse gives a default Time without failing, so a mistyped time only shows up
// in the values compared later.
Time At(const std::string& text) {
  Result<Time> t = ParseRFC3339(text);
  return t.ok() ? *t : Time();
}

// Each card opens a wait at its message's time. The wait closes at the resolution, else at the
// expiry, else at the end passed by the caller, here 10:05.
TEST_F(RunReadersTest, WaitsRunFromEachCardToItsResolutionExpiryOrTheRunsEnd) {
  // The placeholders are the version, the kind, the kind again as the name of the inner object,
  // the name of its id field, the id, and extra JSON that must bring its own leading comma.
  const std::string card = R"({"card":{"version":%d,"kind":"%s","%s":{"%s":"%s"}%s}})";
  auto permission = [&](const std::string& id, const std::string& extra = "", int version = 1) {
    return Sprintf(card, version, "permission", "permission", "requestId", id, extra);
  };
  Message("ui", "2024-05-01T10:00:00Z", permission("p1"));
  // Closes p1 after 30 seconds. The resolution names the card by its id, although the card calls
  // it requestId.
  Message(
      "ui", "2024-05-01T10:00:30Z",
      R"({"interactionResolution":{"interactionId":"p1","resolvedAt":"2024-05-01T10:00:30Z"}})");
  Message("ui", "2024-05-01T10:01:00Z", permission("p2", R"(,"expiresAt":"2024-05-01T10:02:00Z")"));
  // Uses the other kind of card, whose id field is "id". It has neither a resolution nor an
  // expiry, so its wait lasts until 10:05.
  Message("ui", "2024-05-01T10:03:00Z",
          Sprintf(card, 1, "interaction", "interaction", "id", "i1", ""));
  Message("ui", "2024-05-01T10:03:30Z", permission("p1"));  // a repeated id adds nothing
  // A card of version 2 opens no wait, and the check below shows that it does not make the reading
  // partial either.
  Message("ui", "2024-05-01T10:04:00Z", permission("p3", "", 2));

  auto waits =
      service_->ReadRunInteractionWaits(ctx_, "demo", "s1", "r1", At("2024-05-01T10:05:00Z"));
  PLUVO_ASSERT_OK(waits);
  EXPECT_FALSE(waits->partial);
  std::vector<std::pair<std::string, std::string>> got;
  for (const WaitInterval& w : waits->intervals) {
    got.emplace_back(FormatRFC3339(w.start), FormatRFC3339(w.end));
  }
  EXPECT_THAT(
      got,
      ElementsAre(
          std::pair<std::string, std::string>{"2024-05-01T10:00:00Z", "2024-05-01T10:00:30Z"},
          std::pair<std::string, std::string>{"2024-05-01T10:01:00Z", "2024-05-01T10:02:00Z"},
          std::pair<std::string, std::string>{"2024-05-01T10:03:00Z", "2024-05-01T10:05:00Z"}));

  // A card without an id, and a run without a conversation, are partial readings.
  Message("ui", "2024-05-01T10:04:30Z", permission(""));
  auto partial =
      service_->ReadRunInteractionWaits(ctx_, "demo", "s1", "r1", At("2024-05-01T10:05:00Z"));
  PLUVO_ASSERT_OK(partial);
  EXPECT_TRUE(partial->partial);
  // The card without an id adds no interval, and the three found before are still returned next to
  // the partial flag.
  EXPECT_EQ(partial->intervals.size(), 3u);
  auto missing =
      service_->ReadRunInteractionWaits(ctx_, "demo", "s1", "ghost", At("2024-05-01T10:05:00Z"));
  PLUVO_ASSERT_OK(missing);
  // The flag is what tells an unknown run from a known run that never waited; both have no
  // intervals.
  EXPECT_TRUE(missing->partial);
  EXPECT_THAT(missing->intervals, IsEmpty());
}

TEST_F(RunReadersTest, ToolAndDebugMessagesComeFromTheRunsConversation) {
  // Every fiftieth message is a tool, so the tools are numbers 0, 50, 100, 150 and 200 among 250
  // messages of one run.
  for (int i = 0; i < 250; ++i) {
    Message(i % 50 == 0 ? "tool" : "message", "2024-05-01T10:00:00Z", "", std::to_string(i));
  }
  auto tools = service_->ReadRunToolMessages(ctx_, "demo", "s1", "r1");
  PLUVO_ASSERT_OK(tools);
  std::vector<std::string> contents;
  for (const auto& m : *tools) contents.push_back(m.content);
  EXPECT_THAT(contents, ElementsAre("0", "50", "100", "150", "200"));

  auto debug = service_->ReadRunDebugMessages(ctx_, "demo", "s1", "r1");
  PLUVO_ASSERT_OK(debug);
  // The flag reports that messages were left out. Of 250 the last 200 are returned, so the list
  // starts at "50" and ends at "249", still in order.
  EXPECT_TRUE(debug->second);
  ASSERT_EQ(debug->first.size(), 200u);
  EXPECT_EQ(debug->first.front().content, "50");
  EXPECT_EQ(debug->first.back().content, "249");

  // Exactly 200 messages in a run of its own test the edge of the limit: everything fits, so the
  // flag must stay false.
  for (int i = 0; i < 200; ++i) {
    agentcontracts::AgentEvent e = ViewEvent("s1", "agent.runtime", "x", "r2");
    Append(e);
  }
  auto exact = service_->ReadRunDebugMessages(ctx_, "demo", "s1", "r2");
  PLUVO_ASSERT_OK(exact);
  EXPECT_FALSE(exact->second);
  EXPECT_EQ(exact->first.size(), 200u);
  auto none = service_->ReadRunToolMessages(ctx_, "demo", "s1", "ghost");
  PLUVO_ASSERT_OK(none);
  // For an unknown run this reader succeeds with an empty list; unlike the waits, its result has
  // no flag to mark the difference.
  EXPECT_THAT(*none, IsEmpty());
}

// Long answers, streamed in pieces and then completed as a whole, as runs write them.
class LongAnswerViewTest : public ChatViewTest {
 protected:
  // Repeats numbered lines until the text has at least the wanted size, so it can run over by part
  // of a line, which the extra 64 bytes reserved allow for. Equal arguments give equal text, so a
  // test can rebuild an answer to compare with, and the tag keeps answers of different runs or
  // sessions apart.
  static std::string Answer(const std::string& tag, size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    for (int line = 0; text.size() < bytes; ++line) {
      text += tag + " 第" + std::to_string(line) + "行：灯笼沿着河岸一盏盏亮起。\n";
    }
    return text;
  }
  // One run's turn: its prompt, the answer in 64 KiB pieces, the completed answer, the end.
  void Turn(const std::string& session, const std::string& run, const std::string& answer) {
    Append(ViewEvent(session, "agent.user.message", "继续写", run));
    constexpr size_t kPiece = 64 * 1024;
    // Pieces are cut by bytes, so one may end inside a three-byte character. The last one may be
    // shorter, as substr stops at the end of the text.
    for (size_t at = 0; at < answer.size(); at += kPiece) {
      agentcontracts::AgentEvent delta = ViewEvent(session, "agent.message.delta", "", run);
      // Deltas and completion share this id, which ties them to one message. It differs from run
      // to run, so the answers of a session stay separate.
      delta.item_id = "answer-" + run;
      delta.delta = answer.substr(at, kPiece);
      Append(delta);
    }
    agentcontracts::AgentEvent completed = ViewEvent(session, "agent.message.completed", "", run);
    completed.item_id = "answer-" + run;
    // Repeats the whole text the deltas already carried, so a replay can take the answer from this
    // event alone.
    completed.content = answer;
    Append(completed);
    Append(ViewEvent(session, "agent.run.completed", "", run));
  }
  // The chat's answers in order, each whole and complete.
  std::vector<std::string> Answers(const std::string& session) {
    std::vector<std::string> out;
    auto chat = service_->LoadAgentChat(ctx_, "demo", session);
    // ASSERT macros need a function returning void, so a failed load is recorded here and then
    // returned as an empty list.
    EXPECT_TRUE(chat.ok()) << chat.error().Message();
    if (!chat.ok()) return out;
    for (const AgentChatMessageRecord& m : chat->messages) {
      if (m.role != "assistant") continue;
      EXPECT_EQ(m.status, "complete");
      out.push_back(m.content);
    }
    return out;
  }
  // The completed answers a stream reconnecting after the sequence is replayed.
  std::vector<std::string> ReplayedAnswers(const std::string& session, int64_t after) {
    std::vector<std::string> out;
    // Reads batch after batch, each starting behind the last sequence seen, until one comes back
    // empty. Moving after forward inside the loop is what lets it end.
    for (;;) {
      auto batch = service_->LoadAgentEvents(ctx_, "demo", session, after, 0);
      EXPECT_TRUE(batch.ok()) << batch.error().Message();
      if (!batch.ok() || batch->empty()) return out;
      for (const agentcontracts::AgentEvent& e : *batch) {
        if (e.type == "agent.message.completed") out.push_back(e.content);
        after = e.sequence;
      }
    }
  }
};

TEST_F(LongAnswerViewTest, ASessionKeepsAtMostItsBoundWhileItsChatShowsEveryAnswerWhole) {
  // A quarter of 4 MiB, so each answer is about 1 MiB. By the fourth turn at the latest the
  // answers alone reach the bound for one view, and the remaining turns run with the view no
  // longer kept.
  const size_t bytes = kMaxCachedChatViewBytes / 4;
  std::vector<std::string> answers;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    answers.push_back(Answer("r" + std::to_string(i), bytes));
    Turn("s1", "r" + std::to_string(i), answers.back());
    EXPECT_EQ(Answers("s1"), answers);
    // Only one session exists here, so the bytes of the whole cache may be held against the bound
    // for a single view.
    EXPECT_LE(service_->CachedChatViewBytes(), kMaxCachedChatViewBytes);
  }
  // The readers of one run find it though the session's view is not kept.
  auto debug = service_->ReadRunDebugMessages(ctx_, "demo", "s1", "r5");
  PLUVO_ASSERT_OK(debug);
  // The run's prompt and its answer; the event that ends the run adds no message.
  ASSERT_EQ(debug->first.size(), 2u);
  EXPECT_EQ(debug->first[1].content, answers[5]);
  // A stream reconnecting at the start, and after the first answer's run.
  EXPECT_EQ(ReplayedAnswers("s1", 0), answers);
  // The division rounds up to 16 pieces, so this is 3 + 16 = 19. An answer of exactly 1 MiB would
  // be completed at sequence 18, after the prompt and 16 deltas; one running slightly over needs
  // 17 deltas and is completed at 19. Either way the first completion is not after 19 and is left
  // out of the replay.
  const int64_t after_first = 3 + static_cast<int64_t>((bytes + 64 * 1024 - 1) / (64 * 1024));
  EXPECT_EQ(ReplayedAnswers("s1", after_first),
            std::vector<std::string>(answers.begin() + 1, answers.end()));
}

TEST_F(LongAnswerViewTest, ManySessionsTogetherKeepAtMostTheCachesBound) {
  const size_t bytes = kMaxCachedChatViewBytes / 4;
  // Twice 16 MiB divided by 1 MiB gives 32 sessions, whose answers together are double what the
  // cache may hold, so views have to go along the way.
  const int sessions = static_cast<int>(2 * kChatViewCacheBytes / bytes);
  for (int i = 0; i < sessions; ++i) {
    const std::string session = "s" + std::to_string(i);
    Turn(session, "r1", Answer(session, bytes));
    EXPECT_THAT(Answers(session), ElementsAre(Answer(session, bytes))) << session;
    // Checked after every session, not just at the end, so a passing excess is caught too; the
    // fatal form stops at the first one.
    ASSERT_LE(service_->CachedChatViewBytes(), kChatViewCacheBytes) << session;
  }
  // The sessions read first went from memory; their chats read back from their journals,
  // and a session read again is kept again.
  EXPECT_THAT(Answers("s0"), ElementsAre(Answer("s0", bytes)));
  // Taken after the load that brought s0 back into the cache. The next load must leave the counter
  // as it is, which shows it came from the kept view and not from the journal.
  const int folded = projection_->folded;
  EXPECT_THAT(Answers("s0"), ElementsAre(Answer("s0", bytes)));
  EXPECT_EQ(projection_->folded, folded);
  EXPECT_GT(service_->CachedChatViewBytes(), 0u);
}

// Small views are bounded by their number too, the one read longest ago going first.
TEST(ChatViewCacheTest, KeepsAtMostItsNumberOfViewsDroppingTheOneReadLongestAgo) {
  ChatViewCache cache;
  // An empty view counts for little more than its own struct, so 256 of them stay far below the
  // byte total and only the limit on their number can force one out.
  auto view = [] { return std::make_shared<const CachedChatView>(); };
  // Fills the cache exactly, stamping s0 to s255 with 1 to 256. The read of s0 below moves it from
  // 1 to 257, which leaves s1 as the oldest.
  for (size_t i = 0; i < kMaxCachedChatViews; ++i) cache.Put("s" + std::to_string(i), view());
  ASSERT_EQ(cache.Size(), kMaxCachedChatViews);
  ASSERT_NE(cache.Find("s0"), nullptr);  // read again: now the most recent
  // Each of these eight needs a free slot and pushes out the lowest stamp, so s1 to s8 go in turn.
  for (size_t i = 0; i < 8; ++i) cache.Put("new" + std::to_string(i), view());
  EXPECT_EQ(cache.Size(), kMaxCachedChatViews);
  EXPECT_NE(cache.Find("s0"), nullptr);
  for (size_t i = 1; i <= 8; ++i) EXPECT_EQ(cache.Find("s" + std::to_string(i)), nullptr) << i;
  // The ninth oldest had no newcomer to make room for, so it marks where the eviction stopped.
  EXPECT_NE(cache.Find("s9"), nullptr);
  EXPECT_NE(cache.Find("new7"), nullptr);
}

}  // namespace
}  // namespace pluvo::service::chat
