#include "services/server/internal/service/generation/execution/text_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generation/errors.h"
#include "services/server/internal/domain/generation/record_rules.h"
#include "services/server/internal/service/generation/execution/execution_test_fixture.h"
#include "services/server/internal/service/generation/execution/fake_provider_runtime.h"
#include "services/server/internal/service/generation/tasks/task_status.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generation;
namespace gen = pluvo::generation;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using testing::FakeProvider;
using testing::FakeProviderRuntime;
using Consumer = gen::runtime::TextStreamConsumer;

gen::ModelRoute TextRoute(std::string id = "words") {
  gen::ModelRoute route;
  route.id = std::move(id);
  route.family_id = "family";
  route.kind = "text";
  route.provider = "provider";
  route.model = "words-1";
  return route;
}

dg::GenerationMessageRequest TextMessage(const std::string& route_id = "words") {
  dg::GenerationMessageRequest message;
  message.kind = "text";
  message.conversation_id = "conversation-text";
  message.route_id = route_id;
  message.prompt = "tell me a story";
  return message;
}

GenerationConversationRecord Conversation() {
  return {.session_id = "conversation-text", .scope_id = "studio", .kind = "text"};
}

// The events of one stream, and what the task held when each delta went out.
struct Recorded {
  std::vector<dg::GenerationTextStreamEvent> events;
  std::vector<std::string> saved_at_delta;
  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.type);
    return types;
  }
};

class TextStreamTest : public testing::FakeProviderCoordinatorTest {
 protected:
  void Streams(FakeProviderRuntime::Stream stream) {
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->stream_routes.insert("words");
    runtime_->stream = std::move(stream);
  }
  Error Stream(Recorded& out, const GenerationConversationRecord& conversation = Conversation()) {
    dg::GenerationMessageRequest message = TextMessage();
    message.conversation_id = conversation.session_id;
    return coordinator_->StreamPluginText(
        ctx_,
        [&](const dg::GenerationTextStreamEvent& event) {
          out.events.push_back(event);
          if (event.type == "delta") out.saved_at_delta.push_back(Stored(event.task_id).text);
          return Error();
        },
        message, TextRoute(), {.kind = "text", .route_id = "words", .prompt = "story"},
        conversation);
  }
};

TEST_P(TextStreamTest, EveryPieceIsSavedBeforeItsDeltaAndTheTaskEndsCompleted) {
  Streams([](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    PLUVO_TRY(consume(ctx, "Once ", std::nullopt, false));
    PLUVO_TRY(consume(ctx, "", gen::Usage{.input_tokens = 3, .output_tokens = 2}, false));
    return consume(ctx, "upon", std::nullopt, true);
  });
  Recorded got;
  PLUVO_ASSERT_OK(Stream(got));

  EXPECT_EQ(got.Types(), (std::vector<std::string>{"start", "delta", "delta", "done"}));
  EXPECT_EQ(got.saved_at_delta, (std::vector<std::string>{"Once ", "Once upon"}));
  const dg::GenerationTextStreamEvent& start = got.events.front();
  ASSERT_TRUE(start.message);
  EXPECT_EQ(start.message->status, "running");
  EXPECT_EQ(start.message->message, "文本生成中...");
  EXPECT_EQ(start.conversation_id, "conversation-text");
  const dg::GenerationTextStreamEvent& done = got.events.back();
  EXPECT_EQ(done.status, "completed");
  ASSERT_TRUE(done.message && done.usage);
  EXPECT_EQ(done.message->message, "文本生成已完成。");
  EXPECT_EQ(done.message->text, "Once upon");
  EXPECT_EQ(done.usage->output_tokens, 2) << "a usage-only piece is kept";

  GenerationTaskRecord task = Stored(start.task_id);
  EXPECT_EQ(task.status, "completed");
  EXPECT_EQ(task.text, "Once upon");
  EXPECT_EQ(task.usage.input_tokens, 3);
  EXPECT_EQ(task.params.at(std::string(dg::kParamPluginTextStream)).get(), true);
  EXPECT_EQ(task.params.at(std::string(dg::kParamPluginAsync)).get(), false);
  EXPECT_EQ(tasks::ExecutionID(task).rfind(tasks::ExecutionPrefix(task.id) + "run-", 0), 0u);
  EXPECT_EQ(AttemptActionsWithStatus(task.id),
            (std::vector<std::string>{"create running", "stream completed"}));
  EXPECT_TRUE(coordinator_->state().sync_runs.empty());
  EXPECT_EQ(runtime_->releases.load(), 1);
}

TEST_P(TextStreamTest, AProviderWithoutStreamingAnswersInOnePiece) {
  struct Case {
    const char* name;
    std::string status;
    std::vector<std::string> types;
    std::string task_status, task_error, message;
  } cases[] = {
      {"completed", "completed", {"start", "delta", "done"}, "completed", "", "文本生成已完成。"},
      {"another status",
       "running",
       {"start", "error"},
       "failed",
       "同步文本没有返回完整结果",
       "生成请求失败。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer([&](const Context&, const gen::Request&) -> Result<gen::Response> {
      return gen::Response{.status = c.status, .model = "words-1", .text = "whole story"};
    });
    Recorded got;
    PLUVO_ASSERT_OK(Stream(got)) << "a failed generation is in the final event, not an error";
    EXPECT_EQ(got.Types(), c.types);
    GenerationTaskRecord task = Stored(got.events.front().task_id);
    EXPECT_EQ(task.status, c.task_status);
    EXPECT_EQ(task.error, c.task_error);
    EXPECT_EQ(task.message, c.message);
    EXPECT_EQ(got.events.back().status, c.task_status);
    if (c.types.size() == 3) EXPECT_EQ(got.events[1].delta, "whole story");
  }
}

TEST_P(TextStreamTest, TheTextIsBoundAtEightMebibytes) {
  struct Case {
    const char* name;
    size_t extra;
    std::string last, status;
  } cases[] = {
      {"exactly the bound", 0, "done", "completed"},
      {"one byte more", 1, "error", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t half = kTextStreamMaxBytes / 2;
    Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
      PLUVO_TRY(consume(ctx, std::string(half, 'a'), std::nullopt, false));
      return consume(ctx, std::string(kTextStreamMaxBytes - half + c.extra, 'b'), std::nullopt,
                     true);
    });
    Recorded got;
    PLUVO_ASSERT_OK(Stream(got));
    EXPECT_EQ(got.events.back().type, c.last);
    GenerationTaskRecord task = Stored(got.events.front().task_id);
    EXPECT_EQ(task.status, c.status);
    if (c.extra == 0) {
      EXPECT_EQ(task.text.size(), size_t{8388608});
    } else {
      EXPECT_EQ(task.text.size(), half) << "the text saved so far is kept";
      EXPECT_EQ(task.error, "文本结果超过大小限制");
    }
  }
}

TEST_P(TextStreamTest, ACancelMidStreamEndsDoneWithTheCancelledStatus) {
  std::atomic<bool> cancelled_seen = false;
  Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    PLUVO_TRY(consume(ctx, "first ", std::nullopt, false));
    ctx.Wait();  // the cancel below ends the stream's context
    cancelled_seen = true;
    return consume(ctx, "never saved", std::nullopt, true);
  });
  Recorded got;
  std::string task_id;
  std::thread canceller;
  Error err = coordinator_->StreamPluginText(
      ctx_,
      [&](const dg::GenerationTextStreamEvent& event) {
        got.events.push_back(event);
        if (event.type == "delta") {
          task_id = event.task_id;
          canceller = std::thread([&, id = event.task_id] {
            ClientTaskAnswer answer = coordinator_->CancelGenerationTask(id);
            PLUVO_EXPECT_OK(answer.err);
          });
        }
        return Error();
      },
      TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
  if (canceller.joinable()) canceller.join();
  PLUVO_ASSERT_OK(err);
  EXPECT_TRUE(cancelled_seen);
  EXPECT_EQ(got.Types(), (std::vector<std::string>{"start", "delta", "done"}));
  GenerationTaskRecord task = Stored(task_id);
  EXPECT_TRUE(tasks::IsCancelledGenerationTaskStatus(task.status)) << task.status;
  EXPECT_EQ(got.events.back().status, task.status);
  EXPECT_EQ(task.text, "first ");
}

// Another writer changes the task between two pieces. The next piece's save lands again
// on a change that leaves the task's output alone (its update time) and ends the stream
// on one that changes it (its message): either way the change is seen, never overwritten.
TEST_P(TextStreamTest, AnotherWritersChangeBetweenPiecesIsSeen) {
  struct Case {
    std::string name;
    std::string sql;
    std::vector<std::string> types;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"update time",
       "UPDATE generation_tasks SET updated_at = ? WHERE id = ?",
       {"start", "delta", "delta", "done"},
       "first second"},
      {"message",
       "UPDATE generation_tasks SET message = ?, updated_at = ? WHERE id = ?",
       {"start", "delta", "error"},
       "first "},
  };
  Streams([](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    PLUVO_TRY(consume(ctx, "first ", std::nullopt, false));
    return consume(ctx, "second", std::nullopt, false);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded got;
    std::string task_id;
    Error err = coordinator_->StreamPluginText(
        ctx_,
        [&](const dg::GenerationTextStreamEvent& event) {
          got.events.push_back(event);
          task_id = event.task_id;
          if (event.type != "delta" || got.events.size() != 2) return Error();
          Error changed =
              c.name == "message"
                  ? db_->Exec(ctx_, c.sql, "edited elsewhere",
                              repository::generation::testing::At(5), task_id)
                        .error()
                  : db_->Exec(ctx_, c.sql, repository::generation::testing::At(5), task_id).error();
          PLUVO_EXPECT_OK(changed);
          return Error();
        },
        TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
    PLUVO_ASSERT_OK(err);
    EXPECT_EQ(got.Types(), c.types);
    EXPECT_EQ(Stored(task_id).text, c.text);
  }
}

TEST_P(TextStreamTest, RefusalsBeforeTheTaskExistsSendNoEvent) {
  auto list_empty = [&] {
    auto listed = store_->List();
    PLUVO_EXPECT_OK(listed);
    return listed.ok() && listed->empty();
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message, kind;
    GenerationConversationRecord conversation = Conversation();
  } cases[] = {
      {"refused admission",
       [&] {
         std::lock_guard<std::mutex> lock(runtime_->mu);
         runtime_->admit_err = Errorf("generation route unavailable");
       },
       "generation route unavailable", "unavailable"},
      {"refused preflight",
       [&] {
         std::lock_guard<std::mutex> lock(runtime_->mu);
         runtime_->admit_err = Error();
         runtime_->preflight_err = Errorf("prompt is required");
       },
       "prompt is required", "invalid_input"},
      {"closing coordinator",
       [&] {
         {
           std::lock_guard<std::mutex> lock(runtime_->mu);
           runtime_->preflight_err = Error();
         }
         PLUVO_EXPECT_OK(coordinator_->Close(ctx_));
       },
       "生成服务正在关闭或请求已取消", "unavailable", GenerationConversationRecord{}},
      {"a conversation while closing", [] {}, "生成会话正在删除或已经改变", "conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Recorded got;
    Error err = Stream(got, c.conversation);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find(c.message) != std::string::npos, true) << err.Message();
    EXPECT_EQ(dg::ErrorKindOf(err), c.kind);
    EXPECT_TRUE(got.events.empty());
    EXPECT_TRUE(list_empty());
  }
}

TEST_P(TextStreamTest, AnEmitErrorEndsTheStreamAndTheTaskFails) {
  Streams([](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    PLUVO_TRY(consume(ctx, "one ", std::nullopt, false));
    return consume(ctx, "two", std::nullopt, true);
  });
  std::string task_id;
  Error err = coordinator_->StreamPluginText(
      ctx_,
      [&](const dg::GenerationTextStreamEvent& event) -> Error {
        task_id = event.task_id;
        if (event.type == "delta") return Errorf("client went away");
        return Error();
      },
      TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
  PLUVO_ASSERT_OK(err) << "only the final event's emit error is returned";
  GenerationTaskRecord task = Stored(task_id);
  EXPECT_EQ(task.status, "failed");
  EXPECT_EQ(task.text, "one ");
}

INSTANTIATE_TEST_SUITE_P(Engines, TextStreamTest, kEngines, EngineName);

// The stream route of the fake plug-in, run as a child process through the real runtime.
class TextStreamPluginTest : public testing::FakeStudioCoordinatorTest {};

TEST_P(TextStreamPluginTest, ThePluginsWordsArriveAsSavedDeltas) {
  std::optional<gen::ModelRoute> route =
      facade_->FindRoute(generationplugins::testing::kFakeTextStream);
  ASSERT_TRUE(route);
  std::vector<std::string> deltas;
  std::string task_id, last;
  Error err = coordinator_->StreamPluginText(
      ctx_,
      [&](const dg::GenerationTextStreamEvent& event) {
        task_id = event.task_id;
        last = event.type;
        if (event.type == "delta") deltas.push_back(event.delta);
        return Error();
      },
      TextMessage(route->id), *route,
      {.kind = "text", .route_id = route->id, .prompt = "three small words"}, Conversation());
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(deltas, (std::vector<std::string>{"three ", "small ", "words "}));
  EXPECT_EQ(last, "done");
  EXPECT_EQ(Stored(task_id).text, "three small words ");
  EXPECT_EQ(Stored(task_id).status, "completed");
}

INSTANTIATE_TEST_SUITE_P(Engines, TextStreamPluginTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
