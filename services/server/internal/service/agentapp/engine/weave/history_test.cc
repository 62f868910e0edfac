/*
 * Checks that conversation snapshots survive a write and read unchanged, that changed or foreign
 * ones are refused, and that an interrupted history can be repaired. The plain tests write a
 * sample into a temporary directory, take the returned digest, and use it to locate and read the
 * file again. The fixture tests put that digest into a run's checkpoint and let a preparer find
 * the snapshot through the session. Every step therefore depends on the same account, project,
 * session and engine session ids, and the sample must be written before its digest can be
 * checkpointed. Error texts are compared literally, so rewording a message means changing it here
 * too.
 */
#include "services/server/internal/service/agentapp/engine/weave/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "packages/agent/errors.h"
#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentapp::engine::weave {
namespace {

// Has the form SnapshotPath accepts: "weave-" followed by 32 characters, here hex digits. It is
// also the name of the directory that holds the session's snapshots.
const std::string kEngineSession = "weave-0123456789abcdef0123456789abcdef";

// The ids must agree with those passed to ReadHistory below and with the ones WeavePreparerTest
// puts into its session and context; otherwise reads fail on identity before reaching what a test
// is about.
HistorySnapshot Sample() {
  HistorySnapshot snapshot{.account_id = "acct-1",
                           .project_id = "p1",
                           .session_id = "s1",
                           .engine_session_id = kEngineSession};
  snapshot.messages.push_back(UserTextMessage("你好"));
  return snapshot;
}

// A file that cannot be opened yields an empty string rather than an error, so the callers compare
// the result with bytes they know to be non-empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes (call id, tool name) pairs and puts one call block per pair into a single assistant
// message, in the given order. Arguments are the JSON text "{}", a string and not an object.
Json ToolCallMessage(std::vector<std::pair<std::string, std::string>> calls) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content_blocks"] = Json::array();
  for (auto& [id, name] : calls) {
    message["content_blocks"].push_back(
        {{"type", "function_tool_call"},
         {"function_tool_call", {{"call_id", id}, {"name", name}, {"arguments", "{}"}}}});
  }
  return message;
}

// The file is named after its digest, so a second save of equal content finds the first file and
// reports created as false.
TEST(WeaveHistory, SavingTwiceWritesOneFileAndReadsBackTheSameMessages) {
  testsupport::TempDir dir;
  HistorySnapshot snapshot = Sample();
  // The nested "unknown" array and the streaming_meta entry are there to prove that the round trip
  // keeps fields whatever their meaning; the comparison of messages at the end would fail if one
  // were dropped.
  snapshot.messages.push_back(Json::parse(
      R"({"role":"assistant","content_blocks":[{"type":"reasoning","reasoning":{"text":"t","signature":"","openai_extension":{"id":"rs","unknown":[1,2]}},"streaming_meta":{"index":0}}],"response_meta":{"status":"completed"}})"));
  PLUVO_ASSERT_OK_AND_ASSIGN(WrittenHistory first, WriteHistory(dir.path(), snapshot));
  PLUVO_ASSERT_OK_AND_ASSIGN(WrittenHistory second, WriteHistory(dir.path(), snapshot));
  EXPECT_TRUE(first.created);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(first.digest, second.digest);
  const std::string session_dir = dir.path() + "/weave-v1/" + kEngineSession;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(session_dir)) {
    files.push_back(entry.path().filename().string());
  }
  // Comparing the whole listing also catches leftovers, such as a temporary file remaining beside
  // the snapshot.
  ASSERT_EQ(files, std::vector<std::string>{first.digest + ".json"});
  struct stat st {};
  ASSERT_EQ(::stat((session_dir + "/" + files[0]).c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. What remains must give access to the owner
  // alone: 0600 for the file, 0700 for its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(session_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string bytes = ReadFile(session_dir + "/" + files[0]);
  // rfind with position 0 can match only at the start, so this is a prefix test. It pins the key
  // order and the absence of whitespace in the stored bytes.
  EXPECT_EQ(
      bytes.rfind(R"({"version":1,"accountId":"acct-1","projectId":"p1","sessionId":"s1",)", 0),
      0u);
  EXPECT_NE(bytes.back(), '\n');

  PLUVO_ASSERT_OK_AND_ASSIGN(std::string path,
                             SnapshotPath(dir.path(), kEngineSession, first.digest));
  PLUVO_ASSERT_OK_AND_ASSIGN(HistorySnapshot read,
                             ReadHistory(path, first.digest, "acct-1", "p1", "s1", kEngineSession));
  EXPECT_EQ(read.messages, snapshot.messages);
}

// Covers both directions: reading a changed file fails, and so does writing over it. The file's
// bytes are compared after each attempt, because the user's data must stay on disk even when it is
// refused.
TEST(WeaveHistory, AHandEditedSnapshotFailsAndStaysUntouched) {
  testsupport::TempDir dir;
  PLUVO_ASSERT_OK_AND_ASSIGN(WrittenHistory written, WriteHistory(dir.path(), Sample()));
  PLUVO_ASSERT_OK_AND_ASSIGN(std::string path,
                             SnapshotPath(dir.path(), kEngineSession, written.digest));
  std::string edited = ReadFile(path);
  // Both words take six bytes in UTF-8, so the file keeps its length and stays valid JSON. Only
  // the digest can reveal the edit.
  edited.replace(edited.find("你好"), std::string("你好").size(), "再见");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ReadHistory opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << edited;

  Result<HistorySnapshot> read =
      ReadHistory(path, written.digest, "acct-1", "p1", "s1", kEngineSession);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "Weave 历史摘要不匹配，原始数据已保留");
  EXPECT_EQ(ReadFile(path), edited);
  // Saving the original again refuses to replace the changed file.
  Result<WrittenHistory> again = WriteHistory(dir.path(), Sample());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "Weave history snapshot changed");
  EXPECT_EQ(ReadFile(path), edited);
}

TEST(WeaveHistory, ReadRefusesOtherIdentitiesAndMissingFiles) {
  testsupport::TempDir dir;
  PLUVO_ASSERT_OK_AND_ASSIGN(WrittenHistory written, WriteHistory(dir.path(), Sample()));
  PLUVO_ASSERT_OK_AND_ASSIGN(std::string path,
                             SnapshotPath(dir.path(), kEngineSession, written.digest));
  struct Case {
    std::string account, project, session;
  };
  // Each case alters a single id while path, digest and the other ids stay right, so a check
  // missing for one field would show up.
  for (const Case& c :
       {Case{"acct-2", "p1", "s1"}, Case{"acct-1", "p2", "s1"}, Case{"acct-1", "p1", "s2"}}) {
    Result<HistorySnapshot> read =
        ReadHistory(path, written.digest, c.account, c.project, c.session, kEngineSession);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message(), "Weave 历史与当前账号和会话不匹配");
  }
  Result<HistorySnapshot> missing =
      ReadHistory(path + ".gone", written.digest, "acct-1", "p1", "s1", kEngineSession);
  ASSERT_FALSE(missing.ok());
  // Only the beginning of the message is pinned; the text after the colon gives the cause.
  EXPECT_EQ(missing.error().Message().rfind("读取 Weave 历史失败，原始数据已保留: ", 0), 0u);
}

TEST(WeaveHistory, SnapshotPathChecksTheIdentityForm) {
  const std::string digest(64, 'a');
  struct Case {
    std::string engine_session, digest;
    bool ok;
  };
  // The bad values miss the form narrowly: 31 or 33 characters instead of 32, another engine's
  // prefix, a 63-character digest. The last one is 3 + 61 = 64 characters long, so a length check
  // alone would let it through and a path step would end up in the file name.
  for (const Case& c :
       {Case{kEngineSession, digest, true}, Case{"weave-" + std::string(31, 'a'), digest, false},
        Case{"weave-" + std::string(33, 'a'), digest, false},
        Case{"pi-" + std::string(32, 'a'), digest, false},
        Case{kEngineSession, std::string(63, 'a'), false},
        Case{kEngineSession, "../" + std::string(61, 'a'), false}}) {
    Result<std::string> path = SnapshotPath("/s", c.engine_session, c.digest);
    EXPECT_EQ(path.ok(), c.ok) << c.engine_session << " " << c.digest;
    // Both branches test the actual outcome as well, so a wrong result is reported by the
    // expectation above and neither error() nor the value is read in the wrong state.
    if (!c.ok && !path.ok()) {
      EXPECT_EQ(path.error().Message(), "invalid Weave history identity");
    }
    if (c.ok && path.ok()) {
      EXPECT_EQ(*path, "/s/weave-v1/" + kEngineSession + "/" + digest + ".json");
    }
  }
}

// Three separate starting points: a tool call without a result, a model call that was pending, and
// a history with nothing open.
TEST(WeaveHistory, RepairClosesOpenToolCallsAndMarksTheInterruption) {
  {
    HistorySnapshot snapshot = Sample();
    snapshot.messages.push_back(ToolCallMessage({{"c1", "mcp__a__x"}, {"c2", "mcp__a__y"}}));
    snapshot.messages.push_back(ToolResultMessage("c1", "mcp__a__x", "done"));
    RepairInterruptedHistory(snapshot);
    // One user message, one message with two calls and one result make three. Repair adds a result
    // for c2, which was never answered, and then the notice: five. The result must come before the
    // notice so that the call is closed first.
    ASSERT_EQ(snapshot.messages.size(), 5u);
    const Json& synthetic = snapshot.messages[3]["content_blocks"][0]["function_tool_result"];
    EXPECT_EQ(synthetic["call_id"], "c2");
    EXPECT_EQ(synthetic["name"], "mcp__a__y");
    EXPECT_EQ(synthetic["content"][0]["text"]["text"], std::string(kInterruptedToolResult));
    EXPECT_EQ(snapshot.messages[4]["content_blocks"][0]["user_input_text"]["text"],
              std::string(kInterruptedNotice));
  }
  {
    HistorySnapshot snapshot = Sample();
    snapshot.pending_model = true;
    RepairInterruptedHistory(snapshot);
    // With no open call there is nothing to close, so only the notice joins the user message. The
    // flag is cleared as well, so the history no longer counts as interrupted.
    ASSERT_EQ(snapshot.messages.size(), 2u);
    EXPECT_EQ(snapshot.messages[1]["content_blocks"][0]["user_input_text"]["text"],
              std::string(kInterruptedNotice));
    EXPECT_FALSE(snapshot.pending_model);
  }
  {
    HistorySnapshot snapshot = Sample();
    RepairInterruptedHistory(snapshot);
    // An uninterrupted history must stay as it is, without a notice.
    EXPECT_EQ(snapshot.messages.size(), 1u);
  }
}

// The preparer over one session with the checkpoint a fake store answers.
class WeavePreparerTest : public ::testing::Test {
 protected:
  // Runs after the member initializers, so binding is already filled when it is copied into the
  // session. The run carries the same session and project ids as the session it belongs to.
  void SetUp() override {
    session.id = pluvo::agent::SessionID("s1");
    session.project_id = pluvo::agent::ProjectID("p1");
    session.status = "active";
    session.engine_binding = binding;
    run.id = pluvo::agent::RunID("run-1");
    run.session_id = session.id;
    run.project_id = session.project_id;
  }

  // The callbacks capture the fixture and read run when they are called, not when the preparer is
  // built. A test may therefore change run at any time before Prepare.
  std::shared_ptr<SessionPreparer> Preparer() {
    SessionPreparationDependencies deps;
    deps.session_directory = [this](std::string_view, std::string_view) -> Result<std::string> {
      return dir.path();
    };
    deps.read_session_checkpoint =
        [this](const Context&, std::string_view) -> Result<pluvo::agent::Run> { return run; };
    return NewSessionPreparer(deps);
  }

  // The checkpoint carries the same binding as the session, since a differing one is refused. The
  // digest has to come from an earlier WriteHistory for the snapshot to be found.
  void Checkpoint(const std::string& digest) {
    CheckpointMetadata metadata{.provider = "official", .model = "m1", .digest = digest};
    run.execution =
        pluvo::agent::EngineCheckpoint{.binding = binding,
                                       .turn_id = "run-1",
                                       .metadata = json::Raw(EncodeCheckpointMetadata(metadata))};
  }

  testsupport::TempDir dir;
  pluvo::agent::EngineBinding binding{.configuration_id = std::string(kConfigurationID),
                                      .engine_id = "weave",
                                      .session_id = kEngineSession,
                                      .instruction_digest = "sha256:x",
                                      .runtime_route = "quorvel"};
  pluvo::agent::Session session;
  pluvo::agent::Run run;
  Context ctx = domain::WithAccount(Context::Background(), "acct-1");
};

TEST_F(WeavePreparerTest, HandsTheCheckpointedSnapshotToTheRun) {
  PLUVO_ASSERT_OK_AND_ASSIGN(WrittenHistory written, WriteHistory(dir.path(), Sample()));
  Checkpoint(written.digest);
  PLUVO_ASSERT_OK_AND_ASSIGN(SessionPreparation prepared, Preparer()->Prepare(ctx, session));
  // Asserted rather than expected, because prepare_run is called a few lines below.
  ASSERT_TRUE(prepared.prepare_run);
  EXPECT_FALSE(prepared.rebind);
  PLUVO_ASSERT_OK_AND_ASSIGN(RunHistory history, prepared.prepare_run(ctx));
  EXPECT_EQ(history.digest, written.digest);
  EXPECT_EQ(history.path,
            dir.path() + "/weave-v1/" + kEngineSession + "/" + written.digest + ".json");
  EXPECT_FALSE(history.allow_missing);

  // A session without an engine binding has no history to continue: Prepare succeeds but leaves
  // prepare_run empty.
  pluvo::agent::Session unbound = session;
  unbound.engine_binding.reset();
  PLUVO_ASSERT_OK_AND_ASSIGN(SessionPreparation nothing, Preparer()->Prepare(ctx, unbound));
  EXPECT_FALSE(nothing.prepare_run);
}

TEST_F(WeavePreparerTest, RefusesSessionsItCannotContinue) {
  PLUVO_ASSERT_OK_AND_ASSIGN(WrittenHistory written, WriteHistory(dir.path(), Sample()));
  Checkpoint(written.digest);
  struct Case {
    std::string name;
    std::function<void(pluvo::agent::Session&, pluvo::agent::Run&)> change;
    std::string message;
  };
  // Each entry breaks one condition of an otherwise valid pair of session and run, and names the
  // message expected for it.
  std::vector<Case> cases = {
      {"active run", [](auto& s, auto&) { s.active_run_id = pluvo::agent::RunID("run-9"); },
       "agent session already has an active run"},
      {"archived", [](auto& s, auto&) { s.status = "archived"; }, "请先恢复已归档会话"},
      {"other engine", [](auto& s, auto&) { s.engine_binding->engine_id = "pi"; },
       "此会话须使用原引擎；请新建 Weave 会话"},
      {"other configuration",
       [](auto& s, auto&) { s.engine_binding->configuration_id = "weave-responses-v2"; },
       "Weave 历史版本不受支持，原始数据已保留"},
      {"checkpoint of another binding",
       [](auto&, auto& r) { r.execution->binding.instruction_digest = "sha256:y"; },
       "Weave 历史 checkpoint 与会话不匹配"},
      {"no checkpoint", [](auto&, auto& r) { r.execution.reset(); },
       "Weave 历史 checkpoint 与会话不匹配"},
      {"pi metadata",
       [](auto&, auto& r) { r.execution->metadata = json::Raw(R"({"runtime":"pi","version":1})"); },
       "Weave 历史元数据无效，原始数据已保留"},
  };
  for (const Case& c : cases) {
    pluvo::agent::Session s = session;
    pluvo::agent::Run saved = run;
    // The session is a copy, but the run changed here is the fixture's own, since that is what the
    // fake store returns. It is put back right after Prepare so the next case starts from a valid
    // checkpoint.
    c.change(s, run);
    Result<SessionPreparation> prepared = Preparer()->Prepare(ctx, s);
    run = saved;
    ASSERT_FALSE(prepared.ok()) << c.name;
    EXPECT_EQ(prepared.error().Message(), c.message) << c.name;
  }
  // Another account's context does not read this account's snapshot.
  Result<SessionPreparation> other =
      Preparer()->Prepare(domain::WithAccount(Context::Background(), "acct-2"), session);
  ASSERT_FALSE(other.ok());
  // The checkpoint and file are valid here, so the refusal comes from the account in the context.
  // It arrives from Prepare itself, before any prepare_run is called.
  EXPECT_EQ(other.error().Message(), "Weave 历史与当前账号和会话不匹配");
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::weave
