// Interaction answers, continuation files and the document scope of a run, over the real
// coordinator and state store (SQLite and the PostgreSQL test server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "packages/agent/errors.h"
#include "packages/base/filepath.h"
#include "packages/base/make_dirs.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/application_test_support.h"

namespace pluvo::service::agentapp {
namespace {

namespace ag = pluvo::agent;
using agentcontracts::AgentMessageRequest;
using pluvo::agent::agenttest::Gate;
using ::testing::HasSubstr;

// Runs are held at gate_ so a test can look at a session while its run is active. Each prompt is
// recorded before that wait, which lets a test check afterwards what the engine was given.
class AgentInteractionsTest : public testing::AgentApplicationTest {
 protected:
  // Every run waits for the gate and leaves the session bound to an engine session.
  void GatedEngine() {
    // The lock covers the push alone and is dropped before the gate wait. Held across the wait, it
    // would block LastHistorySegment and the script of a second session's run for as long as the
    // gate stays shut.
    engine_->SetScript([this](const Context& ctx, ag::RunRequest& request, ag::EventSink&) {
      {
        std::lock_guard lock(mu_);
        prompts_.push_back(request.prompt);
      }
      gate_.Wait(ctx);
      // The returned binding is what later makes the session continuable: a session whose run
      // never got this far is refused for having no engine state. The "pi" here comes back as
      // sourceEngineId in the continuation file.
      return Result<ag::RunResult>(ag::RunResult{
          .binding = ag::EngineBinding{
              .engine_id = "pi", .session_id = "pi-1", .instruction_digest = "digest-1"}});
    });
  }
  void StartWithSuffix() {
    // Both texts show up in later expectations: the suffix ends the title of a continued session,
    // and the prefix stands directly before the history JSON in its first prompt.
    Start([](AgentApplicationConfig& c) {
      c.backend.continuation.title_suffix = "（续）";
      c.backend.continuation.prompt_prefix = "【历史】";
    });
  }
  // Sends one message and lets its run finish, so the session gets its engine binding; the
  // message has no prompt, so it does not title the session.
  void RunOnce(const std::string& session) {
    // A selection alone counts as message content, so the send is accepted without a prompt.
    auto sent = app_->SendMessage(ctx_, {.session_id = session, .selection_text = "片段"});
    ASSERT_TRUE(sent.ok()) << sent.error().Message();
    // The gate opens after the send, and WaitRun then blocks until the run has ended. A test may
    // call this helper more than once, so opening an already open gate has to be harmless.
    gate_.Open();
    auto [done, err] = app_->WaitRun(ctx_, session, sent->run_id);
    PLUVO_ASSERT_OK(err);
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string ContinuationFile(const std::string& session) {
    auto dir = app_->SessionDirectory("", session);
    // A failed lookup is recorded as a test failure but does not stop the test, because a helper
    // that returns a value cannot use ASSERT.
    EXPECT_TRUE(dir.ok());
    return filepath::Join(dir.ok() ? *dir : "", "continuation.json");
  }
  // The history segment of the last run's prompt, if it had one.
  std::optional<ag::PromptSegment> LastHistorySegment() {
    std::lock_guard lock(mu_);
    if (prompts_.empty()) return std::nullopt;
    // Just the newest prompt is searched. A missing segment and an empty prompt list both give
    // nullopt, so a caller first asserts that there is a value.
    for (const ag::PromptSegment& s : prompts_.back().segments) {
      if (s.id.String() == "history-continuation") return s;
    }
    return std::nullopt;
  }
  Gate gate_;
  std::vector<ag::PromptPlan> prompts_;
};

TEST_P(AgentInteractionsTest, ContinueRefusesSourcesThatCannotContinue) {
  GatedEngine();
  StartWithSuffix();
  // This session has no run and so no engine binding, which is the first reason for refusal. The
  // reader would succeed, so it cannot be the cause.
  const std::string never_ran = NewSession();
  AgentApplication::ChatReader reader = [](std::string_view, std::string_view) {
    return Result<chat::AgentChatStateResponse>(chat::AgentChatStateResponse{});
  };
  Error err = app_->ContinueSession(ctx_, "", "session-new1", never_ran, reader);
  EXPECT_EQ(err.Message(), "此会话尚未创建引擎状态");

  // The closed gate keeps this run active, so the second refusal is about the active run and not
  // about a missing binding.
  const std::string running = NewSession();
  auto sent = app_->SendMessage(ctx_, {.session_id = running, .prompt = "开始"});
  PLUVO_ASSERT_OK(sent);
  err = app_->ContinueSession(ctx_, "", "session-new2", running, reader);
  EXPECT_TRUE(Is(err, ag::ErrActiveRun())) << err.Message();
  gate_.Open();
  PLUVO_ASSERT_OK(app_->WaitRun(ctx_, running, sent->run_id).second);

  // The run has ended and left its binding by now, so the null reader is the one obstacle left.
  err = app_->ContinueSession(ctx_, "", "session-new3", running, nullptr);
  EXPECT_EQ(err.Message(), "历史聊天读取不可用");
  // A refusal must come before the new session is created: none of the three target ids may exist
  // afterwards.
  for (const char* id : {"session-new1", "session-new2", "session-new3"}) {
    EXPECT_FALSE(app_->Session(ctx_, "", id).ok()) << id;
  }
}

TEST_P(AgentInteractionsTest, ContinuationKeepsTheNewestVisibleHistoryWithinBudget) {
  GatedEngine();
  StartWithSuffix();
  const std::string source = NewSession();
  RunOnce(source);
  // Messages 1, 3 and 6 each hold 40,001 bytes once trimmed. Two of them, 80,002 bytes, are
  // expected to fit the budget and all three, 120,003 bytes, are not, so the oldest one falls out.
  // The other three are left out for what they are: commentary, a failed send and blank text.
  const std::string big(40'000, 'x');
  chat::AgentChatStateResponse chat;
  chat.messages = {
      {.id = "1", .role = "user", .content = "A" + big},
      {.id = "2",
       .role = "assistant",
       .content = "thinking",
       .phase = "commentary",
       .status = "complete"},
      {.id = "3",
       .role = "assistant",
       .content = "B" + big,
       .phase = "final_answer",
       .status = "complete"},
      {.id = "4", .role = "user", .content = "failed send", .status = "failed"},
      {.id = "5", .role = "user", .content = "  ", .status = "complete"},
      {.id = "6", .role = "user", .content = "  C" + big + "\n", .status = "complete"},
  };
  std::string read_project, read_session;
  Error err = app_->ContinueSession(ctx_, "", "session-next", source,
                                    [&](std::string_view p, std::string_view s) {
                                      read_project = p;
                                      read_session = s;
                                      return Result<chat::AgentChatStateResponse>(chat);
                                    });
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(read_session, source);

  auto file = nlohmann::json::parse(ReadFile(ContinuationFile("session-next")));
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["sourceSessionId"], source);
  EXPECT_EQ(file["sourceEngineId"], "pi");
  // The flag reports that message 1 was dropped for size.
  EXPECT_EQ(file["truncated"], true);
  // Selection favours the newest messages, but the file lists them oldest first: message 3, then
  // message 6.
  ASSERT_EQ(file["messages"].size(), 2u);
  EXPECT_EQ(file["messages"][0]["role"], "assistant");
  EXPECT_EQ(file["messages"][0]["content"], "B" + big);
  // Message 6 was given with leading spaces and a trailing newline, and is stored trimmed.
  EXPECT_EQ(file["messages"][1]["content"], "C" + big);

  auto created = app_->Session(ctx_, "", "session-next");
  PLUVO_ASSERT_OK(created);
  // The source never got a title, since RunOnce sends no prompt, so the suffix is added to the
  // fallback title.
  EXPECT_EQ(created->title, "历史会话（续）");

  auto record = app_->ReadContinuation("", "session-next");
  PLUVO_ASSERT_OK(record);
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->source_session_id, source);
  // A session that continues nothing has no file, and that reads as a successful empty result, not
  // as an error.
  EXPECT_FALSE(app_->ReadContinuation("", source)->has_value());
  EXPECT_EQ(app_->SessionStatus(ctx_, "", "session-next").first.continued_from_session_id, source);

  // Its first run carries the history behind the policy's prefix.
  RunOnce("session-next");
  std::optional<ag::PromptSegment> history = LastHistorySegment();
  ASSERT_TRUE(history.has_value());
  // The JSON follows the prefix with nothing in between, and its version key comes first.
  EXPECT_THAT(history->content, ::testing::StartsWith("【历史】{\"version\":1,"));
  EXPECT_TRUE(history->truncated);

  // Continuing the continued session inherits its messages and its truncated flag.
  chat.messages = {{.id = "7", .role = "user", .content = "short", .status = "complete"}};
  PLUVO_ASSERT_OK(app_->ContinueSession(ctx_, "", "session-third", "session-next",
                                        [&](std::string_view, std::string_view) {
                                          return Result<chat::AgentChatStateResponse>(chat);
                                        }));
  auto third = nlohmann::json::parse(ReadFile(ContinuationFile("session-third")));
  EXPECT_EQ(third["truncated"], true);
  // Two messages are inherited from session-next and one comes from the reader, and the inherited
  // ones stand first. The new text is a few bytes long, so the earlier pair still fits the budget.
  ASSERT_EQ(third["messages"].size(), 3u);
  EXPECT_EQ(third["messages"][0]["content"], "B" + big);
  EXPECT_EQ(third["messages"][2]["content"], "short");
}

TEST_P(AgentInteractionsTest, ContinuationIntoAnOccupiedDirectoryCreatesNoSession) {
  GatedEngine();
  StartWithSuffix();
  // The source has a title of its own here, so the last check sees the suffix on that title and
  // not on the fallback.
  const std::string source = NewSession("", nullptr, "第一集");
  RunOnce(source);
  const std::string path = ContinuationFile("session-taken");
  // The target directory and its continuation file are put in place before the session exists,
  // which makes the id occupied on disk but free in the store.
  PLUVO_ASSERT_OK(MkdirAll(filepath::Dir(path), 0700));
  { std::ofstream(path) << "keep"; }
  auto reader = [](std::string_view, std::string_view) {
    return Result<chat::AgentChatStateResponse>(chat::AgentChatStateResponse{});
  };
  // An Error converts to true when it holds a failure, so this expects the call to fail.
  EXPECT_TRUE(app_->ContinueSession(ctx_, "", "session-taken", source, reader));
  EXPECT_FALSE(app_->Session(ctx_, "", "session-taken").ok());
  // The file already there must keep its content: a failed continuation may neither overwrite nor
  // remove it.
  EXPECT_EQ(ReadFile(path), "keep");

  // The same source continues into a free id, which shows that the failed attempt left the source
  // usable.
  PLUVO_ASSERT_OK(app_->ContinueSession(ctx_, "", "session-free", source, reader));
  EXPECT_EQ(app_->Session(ctx_, "", "session-free")->title, "第一集（续）");
}

TEST_P(AgentInteractionsTest, ContinuationFileThatCannotBeReadFailsWithThePolicyTexts) {
  Start([](AgentApplicationConfig& c) {
    c.backend.continuation.read_error_prefix = "读取失败";
    c.backend.continuation.invalid_format_message = "格式无效";
  });
  // Text that is not JSON gives the prefix followed by a detail of the failure, so only its start
  // is compared. JSON that parses but has the wrong version or a blank source id gives the fixed
  // message, compared whole.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"not json", "读取失败: "},
      {R"({"version":2,"sourceSessionId":"s0"})", "格式无效"},
      {R"({"version":1,"sourceSessionId":" "})", "格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The cases share one path, and opening it for writing truncates it, so each body replaces the
    // last. No session is created for this id: the read depends on the directory alone.
    const std::string path = ContinuationFile("session-bad");
    PLUVO_ASSERT_OK(MkdirAll(filepath::Dir(path), 0700));
    { std::ofstream(path) << c.body; }
    auto got = app_->ReadContinuation("", "session-bad");
    ASSERT_FALSE(got.ok());
    if (c.want == "格式无效") {
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want));
    }
  }
}

TEST_P(AgentInteractionsTest, AnswersAreCheckedBeforeTheCoordinatorIsAsked) {
  GatedEngine();
  Start();
  const std::string s = NewSession();
  // Two spaces count as a missing id, so ids are judged after trimming. The run id is made up too,
  // yet the error is about the ids, which shows that this check comes first.
  Error err =
      app_->ResolveInteraction(ctx_, {.session_id = s, .run_id = "run-1", .interaction_id = "  "});
  EXPECT_EQ(err.Message(),
            "resolving Agent interaction: session, run, and interaction ids are required");
  err = app_->ResolvePermission(ctx_, {.session_id = s, .request_id = "nope"});
  EXPECT_THAT(err.Message(), HasSubstr("permission request not found"));

  // Starting again without the event projector changes the reason for failure: the same permission
  // request now stops before any lookup.
  Start([](AgentApplicationConfig& c) { c.events = nullptr; });
  err = app_->ResolvePermission(ctx_, {.session_id = s, .request_id = "nope"});
  EXPECT_EQ(err.Message(), "resolving Agent permission: event projector is unavailable");
}

TEST_P(AgentInteractionsTest, DocumentToolScopeAnswersOnlyForTheActiveRun) {
  GatedEngine();
  Start();
  const std::string s = NewSession("p1");
  AgentMessageRequest message{.session_id = s, .project_id = "p1", .prompt = "改写第二节"};
  message.document = agentcontracts::AgentDocumentContext{.id = "doc-1", .title = "剧本"};
  message.target = agentcontracts::AgentDocumentTarget{
      .write_mode = "edit_source", .document_id = "doc-1", .section_id = "s2", .version = 3};
  message.selection_text = "他推开门";
  auto sent = app_->SendMessage(ctx_, message);
  PLUVO_ASSERT_OK(sent);

  // The run is still held at the gate, so it is active. The padded project id must resolve to the
  // same project as "p1".
  auto scope = app_->DocumentToolScope(ctx_, " p1 ", s, sent->run_id);
  PLUVO_ASSERT_OK(scope);
  ASSERT_TRUE(scope->target.has_value());
  EXPECT_EQ(scope->target->section_id, "s2");
  EXPECT_EQ(scope->target->version, 3);
  EXPECT_EQ(scope->document_id, "doc-1");
  EXPECT_EQ(scope->selection_text, "他推开门");

  // The session and project are right but the run is not the active one, so the session alone does
  // not grant the scope.
  EXPECT_EQ(app_->DocumentToolScope(ctx_, "p1", s, "run-other").error().Message(),
            "active Agent run required");
  // Here the run is right and the project is not: an empty id means the account-wide scope, while
  // the session belongs to p1.
  EXPECT_FALSE(app_->DocumentToolScope(ctx_, "", s, sent->run_id).ok());

  // A message without target, document or selection gives an empty scope.
  const std::string other = NewSession("p1");
  auto plain = app_->SendMessage(ctx_, {.session_id = other, .project_id = "p1", .prompt = "继续"});
  PLUVO_ASSERT_OK(plain);
  // This run waits at the same gate as the first, so two sessions have active runs at once and
  // each scope must come from its own message.
  auto empty = app_->DocumentToolScope(ctx_, "p1", other, plain->run_id);
  PLUVO_ASSERT_OK(empty);
  EXPECT_FALSE(empty->target.has_value());
  EXPECT_EQ(empty->document_id, "");
  EXPECT_EQ(empty->selection_text, "");

  gate_.Open();
  PLUVO_ASSERT_OK(app_->WaitRun(ctx_, s, sent->run_id).second);
  PLUVO_ASSERT_OK(app_->WaitRun(ctx_, other, plain->run_id).second);
  // The ids that worked above are refused once the run has ended, so a scope does not outlive its
  // run.
  EXPECT_EQ(app_->DocumentToolScope(ctx_, "p1", s, sent->run_id).error().Message(),
            "active Agent run required");
}

// The suite runs once for each engine in kEngines, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, AgentInteractionsTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::agentapp
