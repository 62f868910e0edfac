/*
 * Drives the preparer against a temporary directory, with dependency callbacks that answer from
 * the fixture's own fields. Because those callbacks read the fields at call time, a test can
 * change the stored session, the checkpoint or the chat after building a preparer and see the
 * change in the next call. Most tests follow the product's order: Prepare first, then the returned
 * prepare_run, then a look at the files on disk and the error texts. Publishing a file and
 * bounding a history are also tested directly, without a prepared session.
 */
#include "services/server/internal/service/agentapp/engine/pi/session_preparer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "packages/agent/errors.h"
#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/base/utf8.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentapp::engine::pi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binary mode keeps the bytes exactly as written, which the digest comparison needs. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The starting point is an idle, active session bound to another engine, with a chat of two turns.
// Tests alter copies or the fields themselves to reach the other states.
class PiSessionPreparerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.id = pluvo::agent::SessionID("s1");
    // This project id comes out as an empty projectId in the snapshot, and the directory callback
    // turns the empty id into "_global", hence the paths under _global/s1.
    session_.project_id = pluvo::agent::ProjectID("global");
    session_.status = "active";
    // The revision feeds the preparation id and returns as source_revision; a stored session with
    // another revision is a conflict.
    session_.revision = 3;
    session_.last_run_id = pluvo::agent::RunID("r0");
    session_.engine_binding = pluvo::agent::EngineBinding{
        .engine_id = "weave", .session_id = "w-1", .instruction_digest = "d1"};
    chat_.session_id = "s1";
    chat_.last_event_id = "e9";
    // Only m1 and m3 are fit to carry over: m2 is commentary and m4 belongs to a failed turn. The
    // ids of all four are still recorded.
    chat_.messages = {
        {.id = "m1", .turn_id = "t1", .role = "user", .content = "one"},
        {.id = "m2",
         .turn_id = "t1",
         .role = "assistant",
         .content = "draft",
         .phase = "commentary",
         .status = "complete"},
        {.id = "m3",
         .turn_id = "t1",
         .role = "assistant",
         .content = "answer <1>",
         .phase = "final_answer",
         .status = "complete"},
        {.id = "m4", .turn_id = "t2", .role = "user", .content = "two", .status = "failed"},
    };
  }
  // The callbacks hold this, so a preparer must not outlive the fixture; the directory root is
  // copied instead.
  std::shared_ptr<SessionPreparer> Preparer() {
    SessionPreparationDependencies deps;
    std::string root = dir_.path();
    deps.session_directory = [root](std::string_view project,
                                    std::string_view id) -> Result<std::string> {
      return root + "/" + (project.empty() ? "_global" : std::string(project)) + "/" +
             std::string(id);
    };
    deps.load_chat = [this](std::string_view,
                            std::string_view) -> Result<chat::AgentChatStateResponse> {
      return chat_;
    };
    deps.load_session = [this](const Context&, std::string_view,
                               std::string_view) -> Result<pluvo::agent::Session> {
      // Without an explicit stored_ the store agrees with session_, so a revision conflict needs
      // stored_ to be set.
      return stored_ ? *stored_ : session_;
    };
    deps.read_session_checkpoint = [this](const Context&,
                                          std::string_view) -> Result<pluvo::agent::Run> {
      // ErrNotFound is how the preparer learns that no run of the session has a checkpoint.
      if (!checkpointed_) return pluvo::agent::ErrNotFound();
      return *checkpointed_;
    };
    return NewPiSessionPreparer(deps);
  }
  // The name is computed from session_ as it is now. Since id, revision and binding all enter it,
  // changing any of them makes this point to another file.
  std::string SnapshotPath() const {
    return dir_.Join("_global/s1/pi-migrations/" + PiPreparationID(session_) + ".json");
  }

  testsupport::TempDir dir_{"pi-prepare"};
  pluvo::agent::Session session_;
  std::optional<pluvo::agent::Session> stored_;
  std::optional<pluvo::agent::Run> checkpointed_;
  chat::AgentChatStateResponse chat_;
};

TEST_F(PiSessionPreparerTest, TheSnapshotHoldsTheCompletedTurnsAndEveryIdAndItsDigest) {
  auto preparer = Preparer();
  // Nothing has been published yet, so no engine is reported; the same call after Prepare answers
  // "pi".
  EXPECT_EQ(preparer->PreparedEngine(session_), "");
  PI_ASSERT_OK_AND_ASSIGN(SessionPreparation prepared, preparer->Prepare(Context(), session_));
  EXPECT_EQ(prepared.source_revision, 3u);
  PI_ASSERT_OK_AND_ASSIGN(RunHistory history, prepared.prepare_run(Context()));
  EXPECT_EQ(history.path, SnapshotPath());
  const std::string bytes = ReadAll(history.path);
  EXPECT_EQ(history.digest, crypto::Sha256Hex(bytes));
  nlohmann::json snapshot = nlohmann::json::parse(bytes);
  EXPECT_EQ(snapshot["projectId"], "");
  EXPECT_EQ(snapshot["sourceEventId"], "e9");
  // r0 comes from last_run_id and the others from the messages' turns. t1 is listed once although
  // three messages carry it.
  EXPECT_EQ(snapshot["sourceRunIds"], nlohmann::json({"r0", "t1", "t2"}));
  EXPECT_EQ(snapshot["sourceMessageIds"], nlohmann::json({"m1", "m2", "m3", "m4"}));
  EXPECT_EQ(snapshot["messages"],
            nlohmann::json::parse(R"([{"role":"user","content":"one"},)"
                                  R"({"role":"assistant","content":"answer <1>"}])"));
  EXPECT_THAT(bytes, HasSubstr(R"(answer \u003c1\u003e)"));
  EXPECT_EQ(preparer->PreparedEngine(session_), "pi");
  // The directory holds chat history, so its mode must be exactly 0700, with nothing for group or
  // others.
  EXPECT_EQ(fs::status(fs::path(history.path).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  // After the rebinding the same snapshot serves the pi session, which may start without its
  // own session file until a run checkpointed pi's history.
  pluvo::agent::Session rebound = session_;
  // Only the binding changes here, yet the binding is part of PiPreparationID. The equal digest
  // below shows that the earlier snapshot is found again and no second one is made from the new
  // binding.
  rebound.engine_binding = prepared.rebind->next;
  PI_ASSERT_OK_AND_ASSIGN(SessionPreparation again, preparer->Prepare(Context(), rebound));
  EXPECT_FALSE(again.rebind.has_value());
  PI_ASSERT_OK_AND_ASSIGN(RunHistory rebound_history, again.prepare_run(Context()));
  EXPECT_EQ(rebound_history.digest, history.digest);
  EXPECT_TRUE(rebound_history.allow_missing);
  pluvo::agent::Run run;
  run.execution = pluvo::agent::EngineCheckpoint{.binding = *rebound.engine_binding,
                                                 .metadata = json::Raw(R"({"historyReady":true})")};
  // The existing prepare_run is called again without a new Prepare, which shows that it reads the
  // checkpoint on each call: historyReady true now forbids a missing session file.
  checkpointed_ = run;
  PI_ASSERT_OK_AND_ASSIGN(RunHistory ready, again.prepare_run(Context()));
  EXPECT_FALSE(ready.allow_missing);
  checkpointed_->execution->metadata =
      json::Raw(R"({"historyReady":false,"promptAttempted":false})");
  PI_ASSERT_OK_AND_ASSIGN(RunHistory not_prompted, again.prepare_run(Context()));
  EXPECT_TRUE(not_prompted.allow_missing);

  // Only the moved messages are marked read-only in the chat.
  chat::AgentChatStateResponse later = chat_;
  // m5 is not among the snapshot's sourceMessageIds, so it stays unmarked while m1 to m4 become
  // read-only.
  later.messages.push_back({.id = "m5", .turn_id = "t3", .role = "user", .content = "new"});
  PI_ASSERT_OK_AND_ASSIGN(chat::AgentChatStateResponse decorated,
                          preparer->DecorateHistory(Context(), rebound, later));
  ASSERT_EQ(decorated.messages.size(), 5u);
  EXPECT_EQ(decorated.messages[0].metadata.count("historyReadOnly"), 1u);
  EXPECT_EQ(decorated.messages[4].metadata.count("historyReadOnly"), 0u);
  EXPECT_TRUE(later.messages[0].metadata.empty()) << "the caller's chat is not changed";
  // session_ still has its old binding. Seen from there the whole chat is marked, m5 included.
  PI_ASSERT_OK_AND_ASSIGN(chat::AgentChatStateResponse all,
                          preparer->DecorateHistory(Context(), session_, later));
  for (const auto& m : all.messages) EXPECT_EQ(m.metadata.count("historyReadOnly"), 1u) << m.id;
}

// A session bound to its own pi session writes no snapshot; its next run may start pi afresh
// only when pi never confirmed any history of it: a first turn cut before pi wrote the
// session, whether or not its prompt had gone.
TEST_F(PiSessionPreparerTest, ANativeSessionPiNeverWroteMayStartAfresh) {
  // The id lacks the "pi-m-" prefix of a migrated session, which is what makes it native.
  const pluvo::agent::EngineBinding native{.engine_id = "pi", .session_id = "pi-0123456789abcdef"};
  session_.engine_binding = native;
  struct Case {
    const char* name;
    const char* metadata;  // of the latest checkpoint; null: no checkpointed run
    const char* last_status;
    bool other_binding;
    bool allow;
  };
  // A fresh start needs all of these: a checkpoint, its binding equal to the session's,
  // historyReady false and a last run that did not succeed. Each refused row breaks one of them;
  // promptAttempted makes no difference, as the first and third rows show.
  const Case cases[] = {
      {"cut after the prompt", R"({"historyReady":false,"promptAttempted":true})", "cancelled",
       false, true},
      {"history confirmed", R"({"historyReady":true,"promptAttempted":true})", "cancelled", false,
       false},
      {"prompt never sent", R"({"historyReady":false,"promptAttempted":false})", "failed", false,
       true},
      {"a run succeeded", R"({"historyReady":false,"promptAttempted":true})", "succeeded", false,
       false},
      {"checkpoint of another binding", R"({"historyReady":false,"promptAttempted":true})",
       "cancelled", true, false},
      {"no checkpointed run", nullptr, "cancelled", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.last_run_status = std::string(c.last_status);
    checkpointed_.reset();
    if (c.metadata) {
      pluvo::agent::Run run;
      run.execution =
          pluvo::agent::EngineCheckpoint{.binding = native, .metadata = json::Raw(c.metadata)};
      // Same engine but another session id: such a checkpoint says nothing about this session, so
      // allow_missing stays false.
      if (c.other_binding) run.execution->binding.session_id = "pi-fedcba9876543210";
      checkpointed_ = run;
    }
    PI_ASSERT_OK_AND_ASSIGN(SessionPreparation prepared, Preparer()->Prepare(Context(), session_));
    EXPECT_FALSE(prepared.rebind.has_value());
    ASSERT_TRUE(prepared.prepare_run);
    PI_ASSERT_OK_AND_ASSIGN(RunHistory history, prepared.prepare_run(Context()));
    EXPECT_EQ(history.allow_missing, c.allow);
    EXPECT_TRUE(history.bootstrap.empty());
    EXPECT_TRUE(history.path.empty());
    // Checked after prepare_run as well as Prepare, so neither step may create the directory for a
    // native session.
    EXPECT_FALSE(fs::exists(dir_.Join("_global/s1/pi-migrations")));
  }
}

TEST_F(PiSessionPreparerTest, ASecondWriterKeepsTheFirstSnapshot) {
  // The directory x does not exist before this call, so publishing has to create the parent as
  // well.
  ASSERT_TRUE(PublishPiPreparation(dir_.Join("x/a.json"), "first").ok());
  Error err = PublishPiPreparation(dir_.Join("x/a.json"), "second");
  EXPECT_TRUE(IsExist(err)) << err.Message();
  EXPECT_EQ(ReadAll(dir_.Join("x/a.json")), "first");
  std::vector<std::string> left;
  // Lists everything in the directory, since a temporary file left by the failed second call would
  // have an unpredictable name.
  for (const auto& e : fs::directory_iterator(dir_.Join("x"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"a.json"}) << "no temporary file stays";
}

TEST_F(PiSessionPreparerTest, RefusedSessionsAndDamagedSnapshots) {
  auto preparer = Preparer();
  pluvo::agent::Session running = session_;
  running.active_run_id = pluvo::agent::RunID("r9");
  EXPECT_TRUE(Is(preparer->Prepare(Context(), running).error(), pluvo::agent::ErrActiveRun()));
  pluvo::agent::Session archived = session_;
  archived.status = "archived";
  EXPECT_EQ(preparer->Prepare(Context(), archived).error().Message(), "请先恢复已归档会话");
  // The caller still holds revision 3 while the store has 4: a stale caller must not migrate a
  // session that has moved on.
  stored_ = session_;
  stored_->revision = 4;
  EXPECT_TRUE(
      Is(preparer->Prepare(Context(), session_).error(), pluvo::agent::ErrRevisionConflict()));
  // Back to a store that agrees with session_; otherwise every later call would stop at the
  // revision conflict and never reach the snapshot checks.
  stored_.reset();

  PI_ASSERT_OK_AND_ASSIGN(SessionPreparation prepared, preparer->Prepare(Context(), session_));
  const std::string path = SnapshotPath();
  nlohmann::json snapshot = nlohmann::json::parse(ReadAll(path));
  snapshot["sourceRevision"] = 2;
  // Gives the owner write access so the streams below can overwrite the file whatever mode it was
  // published with.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  // The unnamed stream is flushed and closed at the end of the statement, so the next Prepare
  // reads the complete file.
  std::ofstream(path) << snapshot.dump();
  EXPECT_EQ(preparer->Prepare(Context(), session_).error().Message(), "Pi 续接快照身份无效");
  // The wrong revision is still in place, so the snapshot now has two faults. The mismatch message
  // wins, which fixes the order in which they are reported.
  snapshot["sessionId"] = "s2";
  std::ofstream(path) << snapshot.dump();
  EXPECT_EQ(preparer->Prepare(Context(), session_).error().Message(),
            "Pi 续接快照与当前会话不匹配");
  // Broken JSON is matched by prefix only, because the rest of the message is the underlying read
  // error.
  std::ofstream(path) << "{";
  EXPECT_THAT(preparer->Prepare(Context(), session_).error().Message(),
              HasSubstr("读取 Pi 续接快照: "));

  pluvo::agent::Session bad = session_;
  // "pi-m-" claims a migrated session, but "xyz" is not 32 hex digits, so the binding is refused
  // rather than taken for a native one.
  bad.engine_binding = pluvo::agent::EngineBinding{
      .engine_id = "pi", .session_id = "pi-m-xyz", .instruction_digest = "d"};
  EXPECT_EQ(preparer->Prepare(Context(), bad).error().Message(),
            "invalid Pi continuation identity");
  pluvo::agent::Session native = bad;
  // Without the "m-" part the same binding is native and valid. No checkpoint is set in this test,
  // so its run may not start with the session file missing.
  native.engine_binding->session_id = "pi-abc";
  PI_ASSERT_OK_AND_ASSIGN(SessionPreparation none, preparer->Prepare(Context(), native));
  EXPECT_FALSE(none.rebind.has_value());
  ASSERT_TRUE(none.prepare_run);
  PI_ASSERT_OK_AND_ASSIGN(RunHistory no_history, none.prepare_run(Context()));
  EXPECT_TRUE(no_history.bootstrap.empty());
  EXPECT_FALSE(no_history.allow_missing);
  PI_ASSERT_OK_AND_ASSIGN(chat::AgentChatStateResponse untouched,
                          preparer->DecorateHistory(Context(), native, chat_));
  for (const auto& m : untouched.messages) EXPECT_TRUE(m.metadata.empty());
}

// The bound works from the newest message backwards and returns the kept ones oldest first; the
// flag reports both dropped and cut messages.
TEST(PiHistoryBoundTest, KeepsTheNewestThatFitAndCutsAnOversizedLastMessage) {
  std::vector<HistoryMessage> none;
  PI_ASSERT_OK_AND_ASSIGN(auto empty, BoundedPiHistory(none));
  EXPECT_TRUE(empty.first.empty());
  EXPECT_FALSE(empty.second);

  // Each message costs its JSON length plus one: 30,000 bytes of content fit twice.
  std::vector<HistoryMessage> three = {{"user", std::string(30000, 'a')},
                                       {"assistant", std::string(30000, 'b')},
                                       {"user", std::string(30000, 'c')}};
  // Each message costs a little over 30,000, so two take about 60,060 of the 65,534 and a third
  // would need about 90,090. The oldest one is dropped whole, not cut.
  PI_ASSERT_OK_AND_ASSIGN(auto two, BoundedPiHistory(three));
  ASSERT_EQ(two.first.size(), 2u);
  EXPECT_EQ(two.first[0].content[0], 'b');
  EXPECT_TRUE(two.second);

  std::string huge;
  // 70,000 runes alternating between one and three bytes make 140,000 bytes, far over the budget.
  // The mixed widths expose a cut that counts bytes or splits a character.
  for (int i = 0; i < 70000; ++i) huge += (i % 2 ? "字" : "x");
  // "old" would fit easily, but the newest message has priority: it is cut and kept alone.
  PI_ASSERT_OK_AND_ASSIGN(auto cut, BoundedPiHistory({{"user", "old"}, {"user", huge}}));
  ASSERT_EQ(cut.first.size(), 1u);
  EXPECT_TRUE(cut.second);
  const std::string& content = cut.first[0].content;
  ASSERT_EQ(content.rfind(std::string(kPiHistoryCutMarker), 0), 0u);
  std::string tail = content.substr(kPiHistoryCutMarker.size());
  // The limit counts runes and leaves out the marker: 4,000 of each character, or 16,000 bytes.
  EXPECT_EQ(utf8::CountRunes(tail), 8000u);
  // The end of the message survives, and the marker stands in for the removed front.
  EXPECT_TRUE(huge.ends_with(tail));
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::pi
