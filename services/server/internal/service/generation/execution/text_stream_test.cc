/*
 * Runs streamed text generations through the coordinator and checks three things against each
 * other: the events sent, what the store holds at each event, and how the task ends. A test first
 * installs a script that plays the provider and pushes pieces through a consumer, then starts the
 * stream with an emit callback that records events and often reads the task back. Script and
 * callback share the test's locals, so what one sets the other can use in the same stream. Saves
 * are timed by a manual clock in the fake-provider tests, which lets a test place a piece inside
 * or after a save window. The last suites repeat the path with a lost lease and with a plug-in
 * package.
 */
#include "services/server/internal/service/generation/execution/text_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/execution_test_fixture.h"
#include "services/server/internal/service/generation/execution/fake_provider_runtime.h"
#include "services/server/internal/service/generation/tasks/task_status.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;
namespace gen = generationengine;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using testing::FakeProvider;
using testing::FakeProviderRuntime;
using Consumer = gen::runtime::TextStreamConsumer;

// The default id is the one Streams registers as a streaming route; another id would not reach the
// script.
gen::ModelRoute TextRoute(std::string id = "words") {
  gen::ModelRoute route;
  route.id = std::move(id);
  route.family_id = "family";
  route.kind = "text";
  route.provider = "provider";
  route.model = "words-1";
  return route;
}

// The conversation id equals that of Conversation(). A test that streams with another conversation
// has to change both, as Stream does.
dg::GenerationMessageRequest TextMessage(const std::string& route_id = "words") {
  dg::GenerationMessageRequest message;
  message.kind = "text";
  message.conversation_id = "conversation-text";
  message.route_id = route_id;
  message.prompt = "tell me a story";
  return message;
}

// The kind matches that of the message and the route, so nothing in the default request disagrees.
GenerationConversationRecord Conversation() {
  return {.id = "conversation-text", .scope_id = "studio", .kind = "text"};
}

// The events of one stream, and what the task held when each delta went out.
struct Recorded {
  std::vector<dg::GenerationTextStreamEvent> events;
  // One entry per delta, read from the store inside emit. An entry that already holds its own
  // delta proves that the save came before the event.
  std::vector<std::string> saved_at_delta;
  // Gives the event types in the order sent, so a test can compare a whole stream with one list.
  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.type);
    return types;
  }
};

// How long a streamed text may stay unsaved.
constexpr auto kSaveWindow = std::chrono::milliseconds(50);

// Fixture that joins a scripted provider with a clock that moves by hand. Each test runs once per
// database engine, since the saves are checked through the real tables.
class TextStreamTest : public testing::FakeProviderCoordinatorTest {
 protected:
  void SetUp() override {
    FakeProviderCoordinatorTest::SetUp();
    // The base set-up may skip the test or fail fatally, and the coordinator cannot be relied on
    // after either.
    if (IsSkipped() || HasFatalFailure()) return;
    // The coordinator is given a pointer to the clock, so a later Advance on clock_ is seen by a
    // stream already running.
    coordinator_->state().text_stream_time = &clock_;
  }
  // Installs the script that plays the provider for the route "words". A second call replaces the
  // script, which is how the looped cases each get their own.
  void Streams(FakeProviderRuntime::Stream stream) {
    // The runtime's fields are shared with the threads that run generations, so they change only
    // under its mutex.
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->stream_routes.insert("words");
    runtime_->stream = std::move(stream);
  }
  // Runs one whole stream and records it in out. The returned error is the coordinator's own; a
  // generation that fails is seen in the last event instead.
  Error Stream(Recorded& out, const GenerationConversationRecord& conversation = Conversation()) {
    dg::GenerationMessageRequest message = TextMessage();
    // The message follows the conversation passed in, so an empty record gives a request without a
    // conversation.
    message.conversation_id = conversation.id;
    return coordinator_->StreamPluginText(
        ctx_,
        [&](const dg::GenerationTextStreamEvent& event) {
          out.events.push_back(event);
          // The store is read before emit returns, so the entry shows the state at this very delta
          // and not a later one.
          if (event.type == "delta") out.saved_at_delta.push_back(Stored(event.task_id).text);
          return Error();
        },
        message, TextRoute(), {.kind = "text", .route_id = "words", .prompt = "story"},
        conversation);
  }

  template <typename... A>
  int64_t Count(std::string_view sql, A&&... args) {
    Result<int64_t> n = db_->Get<int64_t>(ctx_, sql, std::forward<A>(args)...);
    PLUVO_EXPECT_OK(n);
    // A failed query gives -1, which no COUNT can return, so a comparison with an expected count
    // fails as well.
    return n.ok() ? *n : -1;
  }

  // A trigger keeps every update of a task row in task_writes: (status, row text, the text
  // of its stream pieces in order) as the update saw them.
  void LogTaskWrites() {
    // In SQLite an INTEGER PRIMARY KEY numbers its rows itself, so the trigger can leave seq out
    // of its insert.
    Exec("CREATE TABLE task_writes (seq INTEGER PRIMARY KEY, status TEXT, text TEXT, pieces TEXT)");
    if (GetParam() == repository::projects::testing::TestEngine::kSQLite) {
      // The inner SELECT puts the pieces in order before group_concat joins them with no
      // separator. With no pieces group_concat gives NULL, which COALESCE turns into an empty
      // text.
      Exec(
          "CREATE TRIGGER task_writes_log AFTER UPDATE ON generation_tasks BEGIN "
          "INSERT INTO task_writes (status, text, pieces) VALUES (NEW.status, NEW.text, "
          "(SELECT COALESCE(group_concat(text, ''), '') FROM (SELECT text FROM "
          "generation_task_stream_pieces WHERE task_id = NEW.id ORDER BY seq))); END");
    } else {
      // PostgreSQL does not number an INTEGER PRIMARY KEY by itself; without the identity the
      // trigger's insert would fail on a null seq.
      Exec("ALTER TABLE task_writes ALTER COLUMN seq ADD GENERATED ALWAYS AS IDENTITY");
      // string_agg takes its order inside the call, and it too gives NULL over no rows, hence the
      // COALESCE.
      Exec(
          "CREATE FUNCTION task_writes_log() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "INSERT INTO task_writes (status, text, pieces) VALUES (NEW.status, NEW.text, "
          "COALESCE((SELECT string_agg(text, '' ORDER BY seq) FROM "
          "generation_task_stream_pieces WHERE task_id = NEW.id), '')); RETURN NEW; "
          "END $$");
      // FOR EACH ROW is needed for NEW to hold the updated task; a statement trigger has no such
      // row.
      Exec(
          "CREATE TRIGGER task_writes_log AFTER UPDATE ON generation_tasks FOR EACH ROW "
          "EXECUTE FUNCTION task_writes_log()");
    }
  }

  // What the text of the task's first update to status was: (row text, pieces).
  std::optional<std::pair<std::string, std::string>> FirstWriteWith(const std::string& status) {
    // Stays empty when no update had this status, so callers must check it before reading the
    // pair.
    std::optional<std::pair<std::string, std::string>> first;
    PLUVO_EXPECT_OK(db_->ForEach(ctx_, "SELECT status, text, pieces FROM task_writes ORDER BY seq",
                                 [&](const sqldb::Row& row) -> Error {
                                   std::string seen, text, pieces;
                                   PLUVO_TRY(row.Scan(&seen, &text, &pieces));
                                   // The rows come in the order written, and the test on first
                                   // keeps later updates with the same status from replacing the
                                   // earliest one.
                                   if (seen == status && !first) first.emplace(text, pieces);
                                   return Error();
                                 }));
    return first;
  }

  // Text streams time their saves by it; it moves only when a test moves it.
  testsupport::ManualClock clock_;
};

// Three calls to the consumer give only two deltas, because the middle one carries usage and no
// text.
TEST_P(TextStreamTest, PiecesAWindowApartAreEachSavedBeforeTheirDeltaAndTheTaskEndsCompleted) {
  Streams([this](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    // The first piece is saved at once, without waiting for a window to pass.
    PLUVO_TRY(consume(ctx, "Once ", std::nullopt, false));
    clock_.Advance(kSaveWindow);
    // An empty text adds no delta, but its usage must last until the end although the next piece
    // brings none.
    PLUVO_TRY(consume(ctx, "", gen::Usage{.input_tokens = 3, .output_tokens = 2}, false));
    clock_.Advance(kSaveWindow);
    return consume(ctx, "upon", std::nullopt, true);
  });
  Recorded got;
  PLUVO_ASSERT_OK(Stream(got));

  EXPECT_EQ(got.Types(), (std::vector<std::string>{"start", "delta", "delta", "done"}));
  // Each entry includes the delta just sent: "Once " at the first and "Once upon" at the second,
  // so both saves came before their events.
  EXPECT_EQ(got.saved_at_delta, (std::vector<std::string>{"Once ", "Once upon"}));
  const dg::GenerationTextStreamEvent& start = got.events.front();
  ASSERT_TRUE(start.message);
  EXPECT_EQ(start.message->status, "running");
  EXPECT_EQ(start.message->message, "文本生成中...");
  EXPECT_EQ(start.conversation_id, "conversation-text");
  const dg::GenerationTextStreamEvent& done = got.events.back();
  EXPECT_EQ(done.status, "completed");
  // Both optionals are checked first, since the lines below read through them.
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
  // rfind with position 0 can match only at the start, so 0 means that the execution id begins
  // with this prefix.
  EXPECT_EQ(tasks::ExecutionID(task).rfind(tasks::ExecutionPrefix(task.id) + "run-", 0), 0u);
  EXPECT_EQ(AttemptActionsWithStatus(task.id),
            (std::vector<std::string>{"create running", "stream completed"}));
  // A finished stream must leave no run registered and give its provider back exactly once.
  EXPECT_TRUE(coordinator_->state().sync_runs.empty());
  EXPECT_EQ(runtime_->releases.load(), 1);
}

// No script is installed here, so the provider gives one whole answer, and the coordinator has to
// turn it into the same events as a stream.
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
      // Both cases carry the same text, so the status alone decides: "running" fails the task and
      // sends no delta although text came with it.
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
    // Three types mean start, delta, done, so index 1 is the delta. The failing case has only two
    // events and its index 1 is the error.
    if (c.types.size() == 3) {
      EXPECT_EQ(got.events[1].delta, "whole story");
    }
  }
}

// The bound is inclusive: 8388608 bytes complete, 8388609 fail.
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
    // The text comes in two pieces, so it is their sum that meets the bound. The first has 4194304
    // bytes, the second as many plus extra, and neither passes the bound alone.
    const size_t half = kTextStreamMaxBytes / 2;
    Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
      PLUVO_TRY(consume(ctx, std::string(half, 'a'), std::nullopt, false));
      return consume(ctx, std::string(kTextStreamMaxBytes - half + c.extra, 'b'), std::nullopt,
                     true);
    });
    Recorded got;
    // Passing the bound is a failed generation, reported in the last event, so the call itself
    // still succeeds.
    PLUVO_ASSERT_OK(Stream(got));
    EXPECT_EQ(got.events.back().type, c.last);
    GenerationTaskRecord task = Stored(got.events.front().task_id);
    EXPECT_EQ(task.status, c.status);
    if (c.extra == 0) {
      // The number is written out, so a change of the constant fails here instead of moving the
      // expectation along with it.
      EXPECT_EQ(task.text.size(), size_t{8388608});
    } else {
      // The first half was saved as the first piece. The piece that passes the bound is dropped
      // whole, not cut to fit.
      EXPECT_EQ(task.text.size(), half) << "the text saved so far is kept";
      EXPECT_EQ(task.error, "文本结果超过大小限制");
    }
  }
}

TEST_P(TextStreamTest, ACancelMidStreamEndsDoneWithTheCancelledStatus) {
  // Atomic, so the flag can be set from whichever thread runs the script.
  std::atomic<bool> cancelled_seen = false;
  Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    PLUVO_TRY(consume(ctx, "first ", std::nullopt, false));
    ctx.Wait();  // the cancel below ends the stream's context
    cancelled_seen = true;
    // A provider may still push a piece after the cancel. It must reach neither the subscriber nor
    // the task.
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
          // The cancel gets a thread of its own, so emit can return and the stream can go on to
          // its end meanwhile. The id is copied, because the event is only a reference passed to
          // this call.
          canceller = std::thread([&, id = event.task_id] {
            ClientTaskAnswer answer = coordinator_->CancelGenerationTask(id);
            PLUVO_EXPECT_OK(answer.err);
          });
        }
        return Error();
      },
      TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
  // Without a delta no thread was started, and joining it would throw. Destroying a joinable
  // thread would end the process, so the join comes before any assertion that can return.
  if (canceller.joinable()) canceller.join();
  PLUVO_ASSERT_OK(err);
  EXPECT_TRUE(cancelled_seen);
  EXPECT_EQ(got.Types(), (std::vector<std::string>{"start", "delta", "done"}));
  GenerationTaskRecord task = Stored(task_id);
  // The check asks the shared rule for cancelled states rather than naming one, and the event must
  // then carry the very status stored.
  EXPECT_TRUE(tasks::IsCancelledGenerationTaskStatus(task.status)) << task.status;
  EXPECT_EQ(got.events.back().status, task.status);
  EXPECT_EQ(task.text, "first ");
}

// Another writer changes the task between two saves. The next piece's save lands again
// on a change that leaves the task's output alone (its update time) and ends the stream
// on one that changes it (its message): either way the change is seen, never overwritten.
TEST_P(TextStreamTest, AnotherWritersChangeBetweenPiecesIsSeen) {
  struct Case {
    // A std::string, because the callback below compares the name by value.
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
  // One script serves both cases; only the SQL run between its two pieces differs.
  Streams([this](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    PLUVO_TRY(consume(ctx, "first ", std::nullopt, false));
    // Without this step the second piece would go out unsaved, and its delta would be sent before
    // any save could notice the change.
    clock_.Advance(kSaveWindow);  // the second piece is a save of its own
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
          // Two events are the start and the first delta, so the change is made exactly once,
          // after the first save and before the second.
          if (event.type != "delta" || got.events.size() != 2) return Error();
          // The values follow the placeholders of the case's SQL: the message case has three, the
          // other only the time and the id.
          Error changed =
              c.name == "message"
                  ? db_->Exec(ctx_, c.sql, "edited elsewhere",
                              repository::generationstore::testing::At(5), task_id)
                        .error()
                  : db_->Exec(ctx_, c.sql, repository::generationstore::testing::At(5), task_id)
                        .error();
          PLUVO_EXPECT_OK(changed);
          return Error();
        },
        TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
    PLUVO_ASSERT_OK(err);
    EXPECT_EQ(got.Types(), c.types);
    // In the message case "second" is neither sent nor stored, while "first " stays from the save
    // before the change.
    EXPECT_EQ(Stored(task_id).text, c.text);
  }
}

// The pieces of one window go out at once and are saved together: when the window ends
// (without a new piece), or as soon as 64 KiB are unsaved.
TEST_P(TextStreamTest, PiecesWithinTheWindowAreSavedTogether) {
  // 65536 bytes. The script sends one byte less, so that the "d" before it makes up the full 64
  // KiB.
  const std::string big(size_t{64} << 10, 'x');
  // Written by emit and read by the script. The start event sets it before the first piece, so the
  // reads below have an id.
  std::string task_id;
  std::vector<std::string> stored_in_stream;
  Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    // "a" is saved at once and opens the window; "b" and "c" fall inside it, so the store still
    // holds "a" after them.
    PLUVO_TRY(consume(ctx, "a", std::nullopt, false));
    PLUVO_TRY(consume(ctx, "b", std::nullopt, false));
    PLUVO_TRY(consume(ctx, "c", std::nullopt, false));
    stored_in_stream.push_back(Stored(task_id).text);
    // At 49 ms the window is still open, so the read that follows must find "a" alone.
    clock_.Advance(kSaveWindow - std::chrono::milliseconds(1));
    stored_in_stream.push_back(Stored(task_id).text);
    clock_.Advance(std::chrono::milliseconds(1));
    // No piece arrives at the window's end, so the save happens apart from this thread and has to
    // be waited for.
    EXPECT_TRUE(testsupport::Eventually([&] { return Stored(task_id).text == "abc"; }))
        << "the window's end saves what is unsaved";
    // The save of "abc" opened a new window, so "d" goes out unsaved and the store still reads
    // "abc".
    PLUVO_TRY(consume(ctx, "d", std::nullopt, false));
    stored_in_stream.push_back(Stored(task_id).text);
    // "d" and these 65535 bytes make 65536 unsaved bytes, so both are saved now although the clock
    // has not moved.
    PLUVO_TRY(consume(ctx, big.substr(1), std::nullopt, false));
    stored_in_stream.push_back(Stored(task_id).text);
    return consume(ctx, "e", std::nullopt, true);
  });
  Recorded got;
  Error err = coordinator_->StreamPluginText(
      ctx_,
      [&](const dg::GenerationTextStreamEvent& event) {
        got.events.push_back(event);
        task_id = event.task_id;
        if (event.type == "delta") got.saved_at_delta.push_back(Stored(event.task_id).text);
        return Error();
      },
      TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
  PLUVO_ASSERT_OK(err);

  EXPECT_EQ(got.Types(), (std::vector<std::string>{"start", "delta", "delta", "delta", "delta",
                                                   "delta", "delta", "done"}));
  const std::string abc_big = "abcd" + big.substr(1);
  // The entries belong to the deltas a, b, c, d, the big piece and e. The fifth already holds its
  // own delta, because the size limit forces the save before the event.
  EXPECT_EQ(got.saved_at_delta, (std::vector<std::string>{"a", "a", "a", "abc", abc_big, abc_big}))
      << "the first piece is saved at once, the rest of its window goes out unsaved";
  EXPECT_EQ(stored_in_stream, (std::vector<std::string>{"a", "a", "abc", abc_big}))
      << "nothing is saved before the window ends, 64 KiB unsaved are saved at once";
  // "e" was unsaved at its delta, so only the write at the stream's end can have stored it.
  EXPECT_EQ(Stored(task_id).text, abc_big + "e");
}

// Whatever way the stream ends, the text still unsaved is on the task in its final state.
TEST_P(TextStreamTest, TheEndSavesTheUnsavedTextBeforeTheFinalState) {
  struct Case {
    const char* name;
    Error end;
    std::string status, last;
  } cases[] = {
      {"completed", Error(), "completed", "done"},
      {"failed", Errorf("provider went away"), "failed", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
      // The clock stands still here: "Once " is saved at once, and the other two pieces are still
      // unsaved when the script returns.
      PLUVO_TRY(consume(ctx, "Once ", std::nullopt, false));
      PLUVO_TRY(consume(ctx, "upon ", std::nullopt, false));
      PLUVO_TRY(consume(ctx, "a time", gen::Usage{.output_tokens = 7}, false));
      return c.end;
    });
    Recorded got;
    PLUVO_ASSERT_OK(Stream(got));
    // All three deltas saw only "Once " stored, which proves that the rest was left to the final
    // write.
    EXPECT_EQ(got.saved_at_delta, (std::vector<std::string>{"Once ", "Once ", "Once "}));
    EXPECT_EQ(got.events.back().type, c.last);
    ASSERT_TRUE(got.events.back().message && got.events.back().usage);
    EXPECT_EQ(got.events.back().message->text, "Once upon a time");
    EXPECT_EQ(got.events.back().usage->output_tokens, 7);
    GenerationTaskRecord task = Stored(got.events.front().task_id);
    EXPECT_EQ(task.status, c.status);
    EXPECT_EQ(task.text, "Once upon a time");
    EXPECT_EQ(task.usage.output_tokens, 7);
  }
}

// Saves append to the task's stream pieces and leave its row alone, and the write of the
// final state adds the text after the last save as one more piece before it updates the row,
// in one commit: a trigger keeps every update of the task row with the pieces it saw.
TEST_P(TextStreamTest, TheFinalTextCommitsWithTheFinalStateAndTheRowTextIsNotWritten) {
  // The trigger has to exist before the first stream, or that stream's updates would not be
  // logged.
  LogTaskWrites();
  struct Case {
    const char* name;
    Error end;
    std::string status;
  } cases[] = {
      {"completed", Error(), "completed"},
      {"failed", Errorf("provider went away"), "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied for each case, so that updates of the previous task are not taken for
    // this one's.
    Exec("DELETE FROM task_writes");
    Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
      PLUVO_TRY(consume(ctx, "Once ", std::nullopt, false));
      PLUVO_TRY(consume(ctx, "upon ", std::nullopt, false));
      PLUVO_TRY(consume(ctx, "a time", std::nullopt, false));
      return c.end;
    });
    Recorded got;
    PLUVO_ASSERT_OK(Stream(got));
    std::vector<std::pair<std::string, std::string>> ended;  // (row text, pieces)
    PLUVO_ASSERT_OK(db_->ForEach(ctx_, "SELECT status, text, pieces FROM task_writes ORDER BY seq",
                                 [&](const sqldb::Row& row) -> Error {
                                   std::string status, text, pieces;
                                   PLUVO_TRY(row.Scan(&status, &text, &pieces));
                                   // Holds for every logged update, whatever its status: the text
                                   // is kept in the pieces and the row's own column stays empty.
                                   EXPECT_EQ(text, "") << status;
                                   if (status == c.status) ended.emplace_back(text, pieces);
                                   return Error();
                                 }));
    ASSERT_FALSE(ended.empty());
    // Only the first write with the final status proves the order; later ones would see the whole
    // text even if it had been added afterwards.
    EXPECT_EQ(ended.front().second, "Once upon a time")
        << "the first write of the final state sees the whole text";
  }
}

// However the stream ends, the pieces sent within the save window before its end are on the
// task with the ones saved before, each once and in order, and they are there when the
// terminal state is first written: a client reading the task back after the end gets every
// piece it was sent. A cancel right after a piece writes its state only after that piece.
TEST_P(TextStreamTest, EveryPieceSentIsStoredBeforeTheTerminalState) {
  LogTaskWrites();
  // The first two endings come from the provider itself; the other two come from outside while the
  // script waits.
  enum class End { kCompleted, kFailed, kClientGone, kCancelled };
  struct Case {
    const char* name;
    End end;
    std::string last;
  } cases[] = {
      {"completed", End::kCompleted, "done"},
      {"failed", End::kFailed, "error"},
      {"client gone", End::kClientGone, "error"},
      {"cancelled", End::kCancelled, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM task_writes");
    // The request gets a context of its own, so cancelling it plays the client leaving while ctx_
    // stays usable for the reads below.
    auto [request_ctx, cancel_request] = WithCancel(ctx_);
    std::string task_id;
    std::thread canceller;
    ClientTaskAnswer cancel_answer;
    // The init captures give the script copies of the ending and of the cancel function, so it
    // does not refer to the structured binding itself.
    Streams([&, end = c.end, cancel_request = cancel_request](
                const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
      PLUVO_TRY(consume(ctx, "Once ", std::nullopt, false));
      // The window passes after "Once ", so "upon " is saved at once. "a " and "time" then fall
      // inside the new window and are still unsaved when the stream ends.
      clock_.Advance(kSaveWindow);
      PLUVO_TRY(consume(ctx, "upon ", std::nullopt, false));
      // Both within the window after the last save: sent, not yet saved.
      PLUVO_TRY(consume(ctx, "a ", std::nullopt, false));
      PLUVO_TRY(consume(ctx, "time", gen::Usage{.output_tokens = 7}, false));
      switch (end) {
        case End::kCompleted:
          return Error();
        case End::kFailed:
          return Errorf("provider went away");
        case End::kClientGone:
          cancel_request();
          break;
        case End::kCancelled:
          // The cancel runs beside the script, which must go on to wait for its context to end.
          // The id is copied for the new thread.
          canceller = std::thread(
              [&, id = task_id] { cancel_answer = coordinator_->CancelGenerationTask(id); });
          break;
      }
      // Only the two endings from outside get here; the others have returned. Either one ends this
      // context, and its error becomes the script's result.
      ctx.Wait();
      return ctx.Err();
    });
    std::vector<dg::GenerationTextStreamEvent> events;
    std::string sent;
    Error err = coordinator_->StreamPluginText(
        request_ctx,
        [&](const dg::GenerationTextStreamEvent& event) {
          events.push_back(event);
          task_id = event.task_id;
          // Adding each event's delta is enough: start and the final event must carry none, or the
          // comparison with the full text would fail.
          sent += event.delta;
          return Error();
        },
        TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
    if (canceller.joinable()) canceller.join();
    // A client that has gone is no error of the call either: the final event still goes to emit,
    // and emit accepts it.
    PLUVO_ASSERT_OK(err);
    ASSERT_EQ(sent, "Once upon a time");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, c.last);
    ASSERT_TRUE(events.back().message);
    EXPECT_EQ(events.back().message->text, sent);

    // Read through the coordinator and not the store, as a client would do after the end.
    ClientTaskAnswer read = coordinator_->GetGenerationTask(task_id);
    PLUVO_ASSERT_OK(read.err);
    ASSERT_TRUE(read.found);
    EXPECT_EQ(read.task.text, sent);
    EXPECT_EQ(read.task.usage.output_tokens, 7);
    EXPECT_EQ(events.back().status, read.task.status);
    if (c.end == End::kCancelled) {
      EXPECT_TRUE(tasks::IsCancelledGenerationTaskStatus(read.task.status)) << read.task.status;
      PLUVO_EXPECT_OK(cancel_answer.err);
      EXPECT_EQ(cancel_answer.task.text, sent) << "the cancel answers with the whole text";
    } else {
      EXPECT_EQ(read.task.status, c.end == End::kCompleted ? "completed" : "failed");
    }
    std::optional<std::pair<std::string, std::string>> ended = FirstWriteWith(read.task.status);
    ASSERT_TRUE(ended);
    // Row text and pieces are joined as a reader would see them. The saves before the end hold
    // "Once upon ", so "a time" must have been added by this write or before it.
    EXPECT_EQ(ended->first + ended->second, sent)
        << "the terminal state is written with the whole text already on the task";
  }
}

// Each save appends one piece beside the row; a read of the task mid-stream is its row text
// followed by its pieces in order, and the final write keeps them and leaves the row alone.
TEST_P(TextStreamTest, AReadMidStreamIsTheRowTextAndItsPiecesInOrder) {
  const std::vector<std::string> pieces = {"Once ", "upon ", "a ", "time"};
  Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    // Each Advance ends the window that the piece's own save opened, so the next piece is again
    // saved before its delta.
    for (const std::string& piece : pieces) {
      PLUVO_TRY(consume(ctx, piece, std::nullopt, false));
      clock_.Advance(kSaveWindow);  // each piece a save of its own
    }
    return Error();
  });
  // What one delta found in the store: the text as read through the store, the row's raw column
  // and the number of pieces.
  struct Seen {
    std::string read, row;
    int64_t pieces = 0;
  };
  std::vector<Seen> seen;
  std::string sent, task_id;
  std::vector<std::string> concatenations;
  Error err = coordinator_->StreamPluginText(
      ctx_,
      [&](const dg::GenerationTextStreamEvent& event) {
        task_id = event.task_id;
        if (event.type != "delta") return Error();
        sent += event.delta;
        concatenations.push_back(sent);
        // Plain SQL shows the column itself, whereas Stored gives the text with the pieces joined
        // on.
        auto row =
            db_->Get<std::string>(ctx_, "SELECT text FROM generation_tasks WHERE id = ?", task_id);
        PLUVO_EXPECT_OK(row);
        seen.push_back({Stored(task_id).text, row.ok() ? *row : "",
                        Count("SELECT COUNT(*) FROM generation_task_stream_pieces WHERE "
                              "task_id = ?",
                              task_id)});
        return Error();
      },
      TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
  PLUVO_ASSERT_OK(err);
  // The counts must agree before the loop indexes concatenations by the same position.
  ASSERT_EQ(seen.size(), pieces.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].read, concatenations[i]);
    EXPECT_EQ(seen[i].row, "");
    // Each save adds exactly one piece before its delta. At the second delta the read is "Once
    // upon ", the row is empty and two pieces exist.
    EXPECT_EQ(seen[i].pieces, static_cast<int64_t>(i + 1));
  }
  auto row = db_->Get<std::string>(ctx_, "SELECT text FROM generation_tasks WHERE id = ?", task_id);
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(*row, "");
  // No task is named, because this test ran a single stream. Four pieces also show that the final
  // write added none when nothing was unsaved.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM generation_task_stream_pieces"),
            static_cast<int64_t>(pieces.size()));
  EXPECT_EQ(Stored(task_id).text, "Once upon a time");
  EXPECT_EQ(Stored(task_id).status, "completed");
}

// A long stream with the clock moving now and then: each piece reaches the subscriber as it
// came, what the task holds at any delta is a prefix of the text sent, never more than a
// window or 64 KiB behind, and at the end the task holds all of it.
TEST_P(TextStreamTest, TwoThousandPiecesReachTheSubscriberOneByOneAndAllAreStored) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 2000; ++i) {
    // The number in front makes each piece distinct, so a lost, doubled or swapped one shows.
    // Piece 100 is "100www ", since 100 % 97 is 3.
    pieces.push_back(std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'w') + " ");
  }
  Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    for (size_t i = 0; i < pieces.size(); ++i) {
      // True at i = 249, 499 and so on to 1999, eight times in all. A piece has at most 101 bytes,
      // so 250 of them stay under 25.3 KB and the 64 KiB limit does not force a save.
      if (i % 250 == 249) clock_.Advance(kSaveWindow);
      PLUVO_TRY(consume(ctx, pieces[i], std::nullopt, false));
    }
    return Error();
  });
  std::vector<std::string> deltas;
  std::string sent, task_id;
  size_t behind_most = 0;
  size_t saves_seen = 0;
  std::string last_seen;
  Error err = coordinator_->StreamPluginText(
      ctx_,
      [&](const dg::GenerationTextStreamEvent& event) {
        task_id = event.task_id;
        if (event.type != "delta") return Error();
        deltas.push_back(event.delta);
        sent += event.delta;
        const std::string stored = Stored(event.task_id).text;
        // The stored text must be a prefix of what was sent, this delta included; a piece saved
        // out of order or twice would break it.
        EXPECT_EQ(sent.compare(0, stored.size(), stored), 0) << "at delta " << deltas.size();
        // The subtraction cannot wrap while the prefix check holds, since the stored text is then
        // no longer than the sent one.
        behind_most = std::max(behind_most, sent.size() - stored.size());
        // Counts changes of the stored text and not the saves themselves, so two saves between two
        // deltas count as one.
        if (stored != last_seen) ++saves_seen;
        last_seen = stored;
        return Error();
      },
      TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
  PLUVO_ASSERT_OK(err);
  // Comparing the lists and not the joined text shows that no pieces were merged or split on the
  // way.
  EXPECT_EQ(deltas, pieces);
  EXPECT_LT(behind_most, size_t{64} << 10);
  // The first piece's save and the eight moves of the clock make nine, so more than eight are
  // expected.
  EXPECT_GT(saves_seen, size_t{8}) << "saved on the way, not only at the end";
  GenerationTaskRecord task = Stored(task_id);
  EXPECT_EQ(task.status, "completed");
  EXPECT_EQ(task.text, sent);
}

// The cases run in order on one coordinator and build on each other: each clears the error set
// before it, and the last relies on the close made by the third.
TEST_P(TextStreamTest, RefusalsBeforeTheTaskExistsSendNoEvent) {
  // A failed listing gives false, so it cannot pass for an empty store.
  auto list_empty = [&] {
    auto listed = store_->List();
    PLUVO_EXPECT_OK(listed);
    return listed.ok() && listed->empty();
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message, kind;
    // Cases that do not give a conversation use the default one; the closing case passes an empty
    // record.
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
         // The admission error goes first; otherwise the request would be refused there and never
         // reach the preflight.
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
         // The close holds for the rest of the test, so this case has to come after those that
         // need an open coordinator.
         PLUVO_EXPECT_OK(coordinator_->Close(ctx_));
       },
       "生成服务正在关闭或请求已取消", "unavailable", GenerationConversationRecord{}},
      {"a conversation while closing", [] {}, "生成会话正在删除或已经改变", "conflict"},
  };
  // The fourth case arranges nothing. With the coordinator closed, a request with a conversation
  // is a "conflict", while the one without was "unavailable".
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

// "one " is stored although its delta was refused, because the first piece is saved before its
// event goes out. "two" must not be stored.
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
        // Only deltas are refused. The final event is accepted, which is why the call returns no
        // error.
        if (event.type == "delta") return Errorf("client went away");
        return Error();
      },
      TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
  PLUVO_ASSERT_OK(err) << "only the final event's emit error is returned";
  GenerationTaskRecord task = Stored(task_id);
  EXPECT_EQ(task.status, "failed");
  EXPECT_EQ(task.text, "one ");
}

// Runs each TEST_P of this suite once per entry of kEngines, named by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, TextStreamTest, kEngines, EngineName);

// The stream route of the fake plug-in, run as a child process through the real runtime.
class SharedTextStreamTest : public TextStreamTest {
 protected:
  // Hands the coordinator the same lease object the test keeps, so that a lease lost through
  // leases_ is one the running stream holds.
  CoordinatorDependencies Collaborators() override { return {.sync_run_leases = leases_}; }
  std::shared_ptr<testing::FakeSyncRunLeases> leases_ =
      std::make_shared<testing::FakeSyncRunLeases>();
};

// A stream whose lease this instance lost stops, keeps what it saved and writes nothing more:
// neither the text it got after the loss nor an end state, which the instance that finds
// the lease free writes.
TEST_P(SharedTextStreamTest, AStreamWhoseLeaseIsLostStopsAndKeepsWhatItSaved) {
  // Set after the wait, so it proves that losing the lease ended the script's context.
  std::atomic<bool> resumed = false;
  std::string execution;
  Streams([&](const Context& ctx, const Consumer& consume, const gen::Request&) -> Error {
    PLUVO_TRY(consume(ctx, "first ", std::nullopt, false));
    ctx.Wait();  // the loss below ends the stream's context
    resumed = true;
    return consume(ctx, "never saved", std::nullopt, true);
  });
  Recorded got;
  std::string task_id;
  Error err = coordinator_->StreamPluginText(
      ctx_,
      [&](const dg::GenerationTextStreamEvent& event) {
        got.events.push_back(event);
        if (event.type == "delta") {
          task_id = event.task_id;
          // The lease's name is the prefix and the execution id of this task. The id is read from
          // the stored task, which has it by the first delta.
          leases_->Lose(std::string(kSyncRunLeasePrefix) + tasks::ExecutionID(Stored(task_id)));
        }
        return Error();
      },
      TextMessage(), TextRoute(), {.kind = "text", .route_id = "words"}, Conversation());
  // Unlike a failed generation, a lost lease comes back as the call's error, and no final event is
  // sent.
  EXPECT_TRUE(Is(err, ErrSyncRunLeaseLost())) << err.Message();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(got.Types(), (std::vector<std::string>{"start", "delta"}));
  GenerationTaskRecord task = Stored(task_id);
  // The task stays "running" with its first piece; an end state written here could clash with one
  // from the instance that takes over.
  EXPECT_EQ(task.status, "running");
  EXPECT_EQ(task.text, "first ");
}

// Not derived from TextStreamTest, so no manual clock is installed and the saves run on real time.
// Its test therefore checks the deltas and the end, not what was stored at each delta.
class TextStreamPluginTest : public testing::FakeStudioCoordinatorTest {};

// The words come from a plug-in package and not a script, so this covers the way from the route
// lookup to the stored text.
TEST_P(TextStreamPluginTest, ThePluginsWordsArriveAsSavedDeltas) {
  std::optional<gen::ModelRoute> route =
      facade_->FindRoute(generationplugins::testing::kFakeTextStream);
  // Ends the test when the package offers no such route, since the lines below read through the
  // optional.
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
  // Each word comes with a space after it, the last one too, so the 17 characters of the prompt
  // are stored as 18.
  EXPECT_EQ(deltas, (std::vector<std::string>{"three ", "small ", "words "}));
  EXPECT_EQ(last, "done");
  EXPECT_EQ(Stored(task_id).text, "three small words ");
  EXPECT_EQ(Stored(task_id).status, "completed");
}

// A derived suite needs its own instantiation. It runs only the tests declared for it, not those
// of TextStreamTest again.
INSTANTIATE_TEST_SUITE_P(Engines, SharedTextStreamTest, kEngines, EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, TextStreamPluginTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
