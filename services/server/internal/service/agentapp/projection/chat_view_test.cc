/*
 * Folds small hand-made journals into chat conversations and an activity list, then checks the
 * messages, metadata and ids that come out. Fold holds the map and list that ProjectAgentEvent
 * works on, while Ev and Tool build events that share one session, run and turn, so they meet in
 * the conversation "r1". Events take effect in the order they are streamed in, which lets a test
 * place a tool call, a second answer or a run ending exactly where it matters. The last tests skip
 * the fold and call the display helpers, the time ordering and the normalisers directly.
 */
#include "services/server/internal/service/agentapp/projection/chat_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/agentapp/projection/chat_view_internal.h"

namespace pluvo::service::agentapp::projection {
namespace {

using agentcontracts::AgentEvent;
using agentcontracts::AgentRuntimeEvent;
using chat::AgentChatActivityRecord;
using chat::AgentChatMessageRecord;
using chat::AgentConversations;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the state between events, since the projection itself holds none. The members stay open so
// that tests can also check conversation fields such as streaming_message_id, prompt and status.
struct Fold {
  AgentConversations conversations;
  std::vector<AgentChatActivityRecord> activity;

  // Returns the fold itself, so a chain such as f << user << a << b projects left to right, one
  // event at a time.
  Fold& operator<<(const AgentEvent& event) {
    ProjectAgentEvent(conversations, activity, event);
    return *this;
  }
  // Gives a copied snapshot that later events do not change. A reference into
  // conversations.at("r1").messages, by contrast, must be taken after the last event that can add
  // a message, because a growing vector may move its elements.
  std::vector<AgentChatMessageRecord> Messages() const {
    return FlattenConversationMessages(conversations);
  }
};

// Returns the encoded JSON, so expected text carries its own quotes ("\"cancelled\"") and a number
// does not ("2500"). The "<absent>" marker keeps a key that was not set apart from one that holds
// an empty value.
std::string Meta(const AgentChatMessageRecord& m, const std::string& key) {
  auto it = m.metadata.find(key);
  return it == m.metadata.end() ? std::string("<absent>") : it->second.text();
}

// Events built without a time share one instant, so a test that needs a duration or an end time
// has to pass its own.
AgentEvent Ev(std::string id, std::string type, std::string at = "2026-12-28T10:00:00Z") {
  return {.id = std::move(id),
          .session_id = "s1",
          .type = std::move(type),
          .created_at = std::move(at),
          .run_id = "r1",
          .turn_id = "t1"};
}

// The kind argument overwrites whatever kind the runtime initializer holds, so callers leave that
// field out.
AgentEvent Tool(std::string id, std::string kind, AgentRuntimeEvent runtime, std::string at) {
  AgentEvent e = Ev(std::move(id), "agent.runtime", std::move(at));
  runtime.kind = std::move(kind);
  e.runtime = std::move(runtime);
  return e;
}

// The item id decides where a delta goes: e1 and e2 both name i1 and join into "第一段", while e3
// names i2, which closes the first text and opens another. With the user message at index 0, the
// two answers sit at 1 and 2.
TEST(ChatViewFoldTest, DeltasOfTwoItemsGiveTwoMessagesAndTheFirstCloses) {
  Fold f;
  AgentEvent user = Ev("e0", "agent.user.message");
  user.message = "写一个开场";
  AgentEvent a = Ev("e1", "agent.message.delta");
  a.item_id = "i1";
  a.delta = "第一";
  AgentEvent a2 = a;
  a2.id = "e2";
  a2.delta = "段";
  AgentEvent b = Ev("e3", "agent.message.delta");
  b.item_id = "i2";
  b.delta = "第二段";
  f << user << a << a2 << b;

  const auto messages = f.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].content, "第一段");
  EXPECT_EQ(messages[1].status, "complete");
  EXPECT_EQ(messages[2].content, "第二段");
  EXPECT_EQ(messages[2].status, "streaming");
  // A conversation has a single slot for its open text, and it must point at the second answer
  // once the first has closed.
  EXPECT_EQ(f.conversations.at("r1").streaming_message_id, messages[2].id);
  EXPECT_EQ(f.conversations.at("r1").prompt, "写一个开场");
}

TEST(ChatViewFoldTest, EmptyDeltaCreatesTheConversationButNoMessage) {
  Fold f;
  f << Ev("e1", "agent.message.delta");
  ASSERT_TRUE(f.conversations.contains("r1"));
  EXPECT_THAT(f.conversations.at("r1").messages, IsEmpty());
}

// The final text takes the place of the streamed one when the answer directly follows the user
// message. With a tool call shown between the two, the streamed "流式" stays although the completed
// event carries "最终文本". In both cases the message ends complete and the streaming slot is cleared.
TEST(ChatViewFoldTest, CompletionReplacesStreamedTextOnlyWithNothingShownBetween) {
  struct Case {
    std::string name;
    bool tool_between;
    std::string want;
  } cases[] = {{"nothing between", false, "最终文本"}, {"tool between", true, "流式"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fold f;
    AgentEvent user = Ev("e0", "agent.user.message");
    user.message = "hi";
    f << user;
    // The tool call is folded after the user message and before the first delta, which gives the
    // order user, tool, answer.
    if (c.tool_between) {
      f << Tool("e1", "toolCall",
                {.tool_call_id = "c1", .title = "read_file", .status = "completed"},
                "2026-12-28T10:00:01Z");
    }
    AgentEvent d = Ev("e2", "agent.message.delta");
    d.item_id = "i1";
    d.delta = "流式";
    AgentEvent done = Ev("e3", "agent.message.completed");
    done.item_id = "i1";
    done.content = "最终文本";
    f << d << done;
    const auto messages = f.Messages();
    EXPECT_EQ(messages.back().content, c.want);
    EXPECT_EQ(messages.back().status, "complete");
    EXPECT_TRUE(f.conversations.at("r1").streaming_message_id.empty());
  }
}

// The ending is written onto the user message that began the turn. turnLifecycle reads "completed"
// for failed and cancelled runs too, because it says that the turn is over; turnOutcome says how
// it went.
TEST(ChatViewFoldTest, RunEndingsMarkTheFirstUserMessage) {
  struct Case {
    std::string name;
    std::string type;
    std::string stop_reason;
    std::string trace_title;  // empty: no trace
    std::string trace_status;
    std::string outcome;
  } cases[] = {
      {"completed", "agent.run.completed", "", "", "", "succeeded"},
      {"stopped by user", "agent.run.cancelled", "user", "已停止", "complete", "cancelled"},
      {"interrupted", "agent.run.cancelled", "timeout", "运行已中断", "error", "cancelled"},
      {"failed", "agent.run.failed", "", "运行失败", "error", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fold f;
    AgentEvent user = Ev("e0", "agent.user.message", "2026-12-28T10:00:00Z");
    user.message = "go";
    AgentEvent end = Ev("e1", c.type, "2026-12-28T10:00:05Z");
    end.stop_reason = c.stop_reason;
    end.message = "结束说明";
    f << user << end;
    const auto messages = f.Messages();
    // The conversation status is the last part of the event type: "agent.run.cancelled" gives
    // "cancelled".
    EXPECT_EQ(f.conversations.at("r1").status,
              c.type == "agent.run.completed" ? "completed"
                                              : c.type.substr(std::string("agent.run.").size()));
    EXPECT_EQ(Meta(messages[0], "turnOutcome"), "\"" + c.outcome + "\"");
    EXPECT_EQ(Meta(messages[0], "turnLifecycle"), "\"completed\"");
    EXPECT_EQ(Meta(messages[0], "turnCompletedAt"), "\"2026-12-28T10:00:05Z\"");
    // A run that succeeds adds neither a trace nor an activity record, even though its event
    // carries a message here. The other endings add one of both under the same title, with the
    // event's message as the trace text.
    if (c.trace_title.empty()) {
      EXPECT_EQ(messages.size(), 1u);
      EXPECT_THAT(f.activity, IsEmpty());
    } else {
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[1].title, c.trace_title);
      EXPECT_EQ(messages[1].status, c.trace_status);
      EXPECT_EQ(messages[1].content, "结束说明");
      ASSERT_EQ(f.activity.size(), 1u);
      EXPECT_EQ(f.activity[0].label, c.trace_title);
    }
  }
}

// The kept text of an answer that stopped short reads as what stopped it, whether it had
// streamed before it completed or came whole: a stopped one complete with metadata status
// "cancelled", a cut one interrupted, never a finished answer. An event as an earlier version
// journaled it, with the stop reason on the message, reads the same.
TEST(ChatViewFoldTest, ACompletedMessageThatStoppedShortReadsAsWhatStoppedIt) {
  // Two sources can say that a text stopped short: the status in the event's metadata, or its
  // stop_reason. Of the metadata statuses tried here, "cancelled" and "interrupted" have an
  // effect; "pending" leaves an ordinary finished message with no status key.
  struct Case {
    std::string name;
    std::string metadata;     // of the completed event
    std::string stop_reason;  // of the completed event
    std::string status, meta_status;
  } cases[] = {
      {"ran to its end", "", "", "complete", "<absent>"},
      {"stopped", R"({"status":"cancelled"})", "", "complete", "\"cancelled\""},
      {"cut", R"({"status":"interrupted"})", "", "interrupted", "\"interrupted\""},
      {"stopped, journaled earlier", "", "cancelled", "complete", "\"cancelled\""},
      {"cut, journaled earlier", "", "interrupted", "interrupted", "\"interrupted\""},
      {"another status", R"({"status":"pending"})", "", "complete", "<absent>"},
  };
  for (const Case& c : cases) {
    // The streamed pass opens i1 with "灯笼" and lets the completion overwrite it; the whole pass
    // has the completion create the message. Both must end as one message with the same text and
    // marks.
    for (bool streamed : {true, false}) {
      SCOPED_TRACE(c.name + (streamed ? ", streamed" : ", whole"));
      Fold f;
      if (streamed) {
        AgentEvent delta = Ev("e1", "agent.message.delta");
        delta.item_id = "i1";
        delta.delta = "灯笼";
        f << delta;
      }
      AgentEvent done = Ev("e2", "agent.message.completed");
      done.item_id = "i1";
      done.content = "灯笼亮起";
      done.stop_reason = c.stop_reason;
      if (!c.metadata.empty()) done.metadata = json::Raw(c.metadata);
      f << done;
      const auto messages = f.Messages();
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].content, "灯笼亮起");
      EXPECT_EQ(messages[0].status, c.status);
      EXPECT_EQ(Meta(messages[0], "status"), c.meta_status);
      EXPECT_TRUE(f.conversations.at("r1").streaming_message_id.empty());
    }
  }
}

TEST(ChatViewFoldTest, CancelClosesPendingToolCallsWithADuration) {
  Fold f;
  f << Tool("e1", "toolCall", {.tool_call_id = "c1", .title = "search", .status = "in_progress"},
            "2026-12-28T10:00:00Z");
  AgentEvent cancel = Ev("e2", "agent.run.cancelled", "2026-12-28T10:00:02.5Z");
  cancel.stop_reason = "user";
  f << cancel;
  // Taken after the cancel is folded, as that event appends a trace message and could move the
  // vector's elements under an earlier reference.
  const AgentChatMessageRecord& tool = f.conversations.at("r1").messages[0];
  EXPECT_EQ(tool.status, "complete");
  EXPECT_EQ(Meta(tool, "status"), "\"cancelled\"");
  EXPECT_EQ(Meta(tool, "durationMs"), "2500");
}

// A run that ends while its answer, a thought and a tool call are still open, after an
// answer it already finished: a run that failed or was cut short by something other than the
// user leaves what was open interrupted; in one the user stopped it reads complete with
// metadata status "cancelled", as the tool call does; nothing is added or repeated, and the
// answer that had finished is left as it was.
TEST(ChatViewFoldTest, ARunCutShortLeavesWhatWasOpenInterrupted) {
  // The text and thought columns depend on how the run ended, but the tool column changes just for
  // the cancelled type: completed and failed runs leave the call streaming with "in_progress". A
  // cut tool call is interrupted as a message and "cancelled" in its metadata, while a cut text or
  // thought gets no metadata status from the run's ending.
  struct Case {
    std::string name;
    std::string type;
    std::string stop_reason;
    std::string text, thought, tool;  // message statuses after the end
    std::string tool_status;          // the tool's metadata status
    std::string open_status;          // the open text's and thought's metadata status
  } cases[] = {
      {"cut short", "agent.run.cancelled", "", "interrupted", "interrupted", "interrupted",
       "\"cancelled\"", "<absent>"},
      {"stopped by user", "agent.run.cancelled", "user", "complete", "complete", "complete",
       "\"cancelled\"", "\"cancelled\""},
      {"completed", "agent.run.completed", "", "complete", "complete", "streaming",
       "\"in_progress\"", "<absent>"},
      {"failed", "agent.run.failed", "", "interrupted", "interrupted", "streaming",
       "\"in_progress\"", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fold f;
    AgentEvent user = Ev("e0", "agent.user.message", "2026-12-28T10:00:00Z");
    user.message = "写两段";
    AgentEvent first = Ev("e1", "agent.message.delta");
    first.item_id = "i1";
    first.delta = "第一段";
    AgentEvent first_done = Ev("e2", "agent.message.completed");
    first_done.item_id = "i1";
    first_done.content = "第一段";
    AgentEvent open = Ev("e3", "agent.message.delta");
    open.item_id = "i2";
    open.delta = "第二";
    AgentEvent more = open;
    more.id = "e4";
    more.delta = "段写到";
    // The messages come out as user, first answer, tool, second answer, thought. The order is that
    // of arrival, not of time: the second answer is stamped 10:00:00 and still follows the tool
    // call of 10:00:01. The thought leaves the open answer open; had it closed it, the answer
    // would already read complete and could not turn interrupted.
    f << user << first << first_done
      << Tool("e5", "toolCall", {.tool_call_id = "c1", .title = "search", .status = "in_progress"},
              "2026-12-28T10:00:01Z")
      << open << more
      << Tool("e6", "thought", {.status = "in_progress", .thought = "还在想"},
              "2026-12-28T10:00:02Z");
    AgentEvent end = Ev("e7", c.type, "2026-12-28T10:00:04Z");
    end.stop_reason = c.stop_reason;
    end.message = "Agent 运行已中断。";
    f << end;

    const auto messages = f.Messages();
    std::vector<std::string> kinds;
    // Joining kind and status into one string lets a single comparison check the number of
    // messages, their order and their statuses, so an added or repeated message fails as well.
    for (const AgentChatMessageRecord& m : messages) kinds.push_back(m.kind + ":" + m.status);
    const std::string trace = c.type == "agent.run.completed" ? "" : "runtime:";
    std::vector<std::string> want{"message:complete", "message:complete", "tool:" + c.tool,
                                  "message:" + c.text, "thought:" + c.thought};
    // Endings other than completion add one trace at the end: "runtime:complete" for a stop by the
    // user, "runtime:error" for a cut or failed run.
    if (!trace.empty()) {
      want.push_back(trace + (c.name == "stopped by user" ? "complete" : "error"));
    }
    EXPECT_EQ(kinds, want);
    EXPECT_EQ(messages[3].content, "第二段写到") << "the partial text stays as it was streamed";
    EXPECT_EQ(Meta(messages[2], "status"), c.tool_status);
    EXPECT_EQ(Meta(messages[3], "status"), c.open_status);
    EXPECT_EQ(Meta(messages[4], "status"), c.open_status);
    EXPECT_EQ(Meta(messages[1], "status"), "<absent>") << "the finished answer stays as it was";
    EXPECT_TRUE(f.conversations.at("r1").streaming_message_id.empty());
  }
}

// The text before a colon, ASCII or full-width, becomes the label when it is short, and the rest
// is trimmed into the detail. Four characters (12 bytes in UTF-8) pass, while seven (21 bytes) are
// too long; then, as with a colon at the very start, the label falls back to "Agent 动作" and the
// detail keeps the whole message. The two kinds are chosen separately: reading a file is "tool" in
// the activity list and "file" in the transcript.
TEST(ChatViewFoldTest, ActivitySplitsShortLabelsAndKeepsTheRecord) {
  struct Case {
    std::string message;
    std::string label, detail, activity_kind, message_kind;
  } cases[] = {
      {"读取文件：outline.md", "读取文件", "outline.md", "tool", "file"},
      {"MCP: 已连接", "MCP", "已连接", "runtime", "runtime"},
      {":开头", "Agent 动作", ":开头", "tool", "tool"},
      {"一二三四五六七：太长的标签", "Agent 动作", "一二三四五六七：太长的标签", "tool", "tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fold f;
    AgentEvent e = Ev("e1", "agent.activity");
    e.message = c.message;
    f << e;
    ASSERT_EQ(f.activity.size(), 1u);
    EXPECT_EQ(f.activity[0].label, c.label);
    EXPECT_EQ(f.activity[0].detail, c.detail);
    EXPECT_EQ(f.activity[0].kind, c.activity_kind);
    const auto messages = f.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, c.message_kind);
    EXPECT_EQ(messages[0].title, c.label);
  }
  // No conversation key: the record still lands, the transcript stays empty.
  Fold f;
  // With neither run nor session id there is no key to file a message under, so the activity list
  // is the one place this event shows.
  AgentEvent e{.type = "agent.activity", .message = "MCP: down"};
  f << e;
  EXPECT_EQ(f.activity.size(), 1u);
  EXPECT_THAT(f.conversations, IsEmpty());
}

// The card is recognised by its item id, so e3 replaces the message of e1 in place and brings its
// own id, "ui-e3". The new card arrives without an outcome and gets it back from what e2 left in
// the conversation, matched by the interaction id "ix1".
TEST(ChatViewFoldTest, UICardReemittedReplacesAndTakesRecordedOutcome) {
  const std::string card =
      R"({"version":1,"kind":"interaction","interaction":{"version":1,"id":"ix1","sessionId":"s1","runId":"r1","title":"确认","actions":[]}})";
  Fold f;
  AgentEvent ui = Ev("e1", "agent.ui");
  ui.item_id = "card-1";
  ui.card = json::Raw(card);
  f << ui;
  AgentEvent closed =
      Tool("e2", "interactionClosed", {.interaction_id = "ix1"}, "2026-12-28T10:00:03Z");
  f << closed;
  AgentEvent again = ui;
  again.id = "e3";
  f << again;

  const auto& messages = f.conversations.at("r1").messages;
  ASSERT_EQ(messages.size(), 2u) << "card replaced in place, one resolution message";
  EXPECT_EQ(messages[0].id, "ui-e3");
  EXPECT_EQ(messages[1].id, "interaction-resolution-ix1");
  EXPECT_EQ(messages[1].kind, "runtime");
  // The resolution message carries the run id as its turn id, not the "t1" that the event holds.
  EXPECT_EQ(messages[1].turn_id, "r1");
  const std::string want =
      R"({"interactionId":"ix1","status":"closed","resolvedAt":"2026-12-28T10:00:03Z"})";
  EXPECT_EQ(Meta(messages[0], "interactionResolution"), want);
  EXPECT_EQ(Meta(messages[1], "interactionResolution"), want);
}

// A form is wrapped into a version-1 card of kind "form", with its JSON kept as it came, the null
// fields included. The second event has neither card nor form and adds no message.
TEST(ChatViewFoldTest, CardsWithoutRunGoToTheSystemConversation) {
  Fold f;
  AgentEvent form{.id = "e1",
                  .type = "agent.ui",
                  .created_at = "2026-12-28T10:00:00Z",
                  .form = json::Raw(R"({"selectionId":"sel","title":"选","fields":null})")};
  AgentEvent plain{.id = "e2", .type = "agent.ui"};
  f << form << plain;
  ASSERT_TRUE(f.conversations.contains("project-ui"));
  const auto& c = f.conversations.at("project-ui");
  EXPECT_EQ(c.name, "系统确认");
  EXPECT_EQ(c.status, "completed");
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].content, "Agent 已生成交互界面。");
  EXPECT_EQ(
      Meta(c.messages[0], "card"),
      R"({"version":1,"kind":"form","form":{"selectionId":"sel","title":"选","fields":null}})");
}

// The update finds its message by the call id and rewrites it, so the id stays "tool-e1". What the
// update does not bring, here the input and the start time, is kept from the first event.
TEST(ChatViewRuntimeTest, ToolCallUpdateRewritesInPlaceWithSizeAndDuration) {
  // 1,500 bytes in 3 lines: two lines of 749 bytes and an empty third line after "\n".
  const std::string output = std::string(749, 'a') + "\n" + std::string(749, 'b') + "\n";
  ASSERT_EQ(output.size(), 1500u);
  const std::string blocks = json::Marshal(
      std::vector<agentcontracts::AgentContentBlock>{{.type = "text", .text = output}});
  Fold f;
  f << Tool("e1", "toolCall",
            {.tool_call_id = "c1",
             .title = "mcp__docs__list_comments",
             .status = "pending",
             .raw_input = json::Raw(R"({"q":1})")},
            "2026-12-28T10:00:00Z");
  f << Tool(
      "e2", "toolCallUpdate",
      {.tool_call_id = "c1", .title = "c1", .status = "completed", .content = json::Raw(blocks)},
      "2026-12-28T10:00:01.25Z");
  const auto& messages = f.conversations.at("r1").messages;
  ASSERT_EQ(messages.size(), 1u);
  const AgentChatMessageRecord& m = messages[0];
  EXPECT_EQ(m.id, "tool-e1");
  EXPECT_EQ(m.status, "complete");
  EXPECT_EQ(m.title, "mcp__docs__list_comments") << "a title equal to the call id keeps the name";
  // 1500 / 1024 is 1.46, shown with one decimal as 1.5 KB.
  EXPECT_EQ(m.content, "状态：completed · 3 lines · 1.5 KB");
  EXPECT_EQ(Meta(m, "bytes"), "1500");
  EXPECT_EQ(Meta(m, "lines"), "3");
  // From the start kept from e1 to the time of e2: 1.25 s.
  EXPECT_EQ(Meta(m, "durationMs"), "1250");
  EXPECT_EQ(Meta(m, "startedAt"), "\"2026-12-28T10:00:00Z\"");
  EXPECT_EQ(Meta(m, "inputJson"), R"({"q":1})");
  EXPECT_EQ(Meta(m, "toolKind"), "\"read\"");
}

// A tool event that arrives after the run was marked completed sets the conversation back to
// running, even when the call itself failed. A call without a title gets the generic "工具调用".
TEST(ChatViewRuntimeTest, ToolAfterCompletedRunShowsRunningAndFailedToolIsError) {
  Fold f;
  f << Ev("e0", "agent.run.completed");
  f << Tool("e1", "toolCall", {.tool_call_id = "c1", .status = "failed"}, "2026-12-28T10:00:01Z");
  EXPECT_EQ(f.conversations.at("r1").status, "running");
  const AgentChatMessageRecord& m = f.conversations.at("r1").messages.back();
  EXPECT_EQ(m.status, "error");
  EXPECT_EQ(m.title, "工具调用");
}

TEST(ChatViewRuntimeTest, DisplayRules) {
  using internal::FormatProjectedByteCount;
  EXPECT_EQ(FormatProjectedByteCount(1023), "1023 B");
  EXPECT_EQ(FormatProjectedByteCount(1536), "1.5 KB");
  // The decimal is dropped from 10240 bytes on, judged by the byte count and not by the rounded
  // figure: 10239 bytes is 9.999 KB and prints as "10.0 KB", one byte more prints as "10 KB".
  EXPECT_EQ(FormatProjectedByteCount(10239), "10.0 KB");
  EXPECT_EQ(FormatProjectedByteCount(10240), "10 KB");
  // Parts without a value are left out together with their separator, so a blank status with zero
  // lines and bytes gives no summary at all.
  EXPECT_EQ(internal::ProjectedToolSummary("", 0, 0), "");
  EXPECT_EQ(internal::ProjectedToolSummary("", 1, 10240), "1 lines · 10 KB");

  struct Size {
    std::string text;
    // A line count is the number of breaks plus one, and "\r\n" counts as one break. In
    // "a\r\nb\rc\n" there are three breaks in 7 bytes, hence 4 lines, the last of them empty.
    int64_t bytes, lines;
  } sizes[] = {{"", 0, 0}, {"a", 1, 1}, {"a\r\nb\rc\n", 7, 4}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.text);
    const std::optional<json::Raw> none;
    // The empty case passes no block at all, so it checks that a call without output measures 0
    // lines and not 1.
    const internal::OutputSize got = internal::MeasureProjectedOutput(
        s.text.empty()
            ? std::vector<agentcontracts::AgentContentBlock>{}
            : std::vector<agentcontracts::AgentContentBlock>{{.type = "text", .text = s.text}},
        none);
    EXPECT_EQ(got.bytes, s.bytes);
    EXPECT_EQ(got.lines, s.lines);
  }
  const std::optional<json::Raw> old = json::Raw("7");
  // An end before the start is clamped to 0 and does not fall back to the old value. The old value
  // is kept when a time does not parse or the status is not terminal, as the next two checks show.
  EXPECT_EQ(internal::ProjectedDurationMs("2026-12-28T10:00:00Z", "2026-12-28T09:00:00Z",
                                          "completed", old)
                ->text(),
            "0");
  EXPECT_EQ(internal::ProjectedDurationMs("bad", "2026-12-28T10:00:00Z", "failed", old)->text(),
            "7");
  EXPECT_EQ(internal::ProjectedDurationMs("2026-12-28T10:00:00Z", "2026-12-28T10:00:01Z",
                                          "in_progress", old)
                ->text(),
            "7");
  // Outer spaces, the "Tool:" prefix, the server path, the mcp__ prefix and upper case must not
  // hide the update in the name.
  EXPECT_EQ(internal::InferProjectedToolKind(" Tool: server/mcp__x__UPDATE_PROJECT_CONFIG "),
            "edit");
  // "other" counts as a weak answer: a more specific candidate later in the list beats it, and it
  // is returned when nothing better follows. Candidates are trimmed before they are compared.
  EXPECT_EQ(internal::ProjectedToolKind({" other ", "", " read "}), "read");
  EXPECT_EQ(internal::ProjectedToolKind({"other"}), "other");
}

// The five messages at the end are plan, thought, user, plan and log. The second plan overwrites
// the first under the id "plan-p1", since no user message lies between them.
TEST(ChatViewRuntimeTest, PlansThoughtsAndLogs) {
  Fold f;
  const std::string plan1 =
      R"([{"content":" 读大纲 ","status":"pending"},{"content":" ","status":"pending"}])";
  const std::string plan2 = R"([{"content":"写第一集","status":"in_progress"}])";
  f << Tool("p1", "plan", {.plan = json::Raw(plan1)}, "2026-12-28T10:00:00Z");
  f << Tool("p2", "plan", {.plan = json::Raw(plan2)}, "2026-12-28T10:00:01Z");
  AgentEvent t1 =
      Tool("h1", "thought", {.status = "in_progress", .thought = "先"}, "2026-12-28T10:00:02Z");
  // The shared item id makes h1, h2 and h3 one thought. While it is in progress the texts are
  // joined ("先" and "想" give "先想"); the completed event replaces them with its full text.
  t1.item_id = "th";
  AgentEvent t2 = t1;
  t2.id = "h2";
  t2.runtime->thought = "想";
  AgentEvent t3 = t1;
  t3.id = "h3";
  t3.runtime->status = "completed";
  t3.runtime->thought = "完整的想法";
  f << t1 << t2;
  ASSERT_EQ(f.conversations.at("r1").messages.size(), 2u);
  EXPECT_EQ(f.conversations.at("r1").messages[1].content, "先想");
  EXPECT_EQ(f.conversations.at("r1").messages[1].status, "streaming");
  f << t3;
  AgentEvent user = Ev("u1", "agent.user.message");
  user.message = "继续";
  f << user << Tool("p3", "plan", {.plan = json::Raw(plan2)}, "2026-12-28T10:00:03Z");
  // This tool call reports a skill loading failure on stderr, wrapped in terminal colour codes. It
  // is shown as a runtime log, and the count of five proves that no tool message is added beside
  // it.
  f << Tool("l1", "toolCall",
            {.tool_call_id = "c9",
             .raw_output = json::Raw(R"({"stderr":"\u001b[31mFailed to load skill\u001b[0m x"})")},
            "2026-12-28T10:00:04Z");

  const auto& m = f.conversations.at("r1").messages;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].kind, "plan");
  EXPECT_EQ(m[0].id, "plan-p1");
  EXPECT_EQ(m[0].content, "写第一集");
  EXPECT_EQ(Meta(m[0], "planEntries"), plan2);
  EXPECT_EQ(m[1].content, "完整的想法");
  EXPECT_EQ(m[1].status, "complete");
  EXPECT_EQ(m[3].id, "plan-p3") << "a plan after a new user message is a new message";
  EXPECT_EQ(m[4].kind, "runtime");
  EXPECT_EQ(m[4].title, "运行日志");
  EXPECT_EQ(Meta(m[4], "runtimeLog"), "true");
}

// The reason "missing_project_id" is dropped when the event has no project id and shown as an
// error when it has one. Blank titles and messages take default texts, and a runtime kind the view
// does not know still leaves a message that names it.
TEST(ChatViewRuntimeTest, AlertsAndUnknownKinds) {
  Fold f;
  AgentEvent global = Tool(
      "a1", "mcpUnavailable",
      {.runtime_alert = json::Raw(R"({"title":"","message":"","reason":"missing_project_id"})")},
      "2026-12-28T10:00:00Z");
  f << global;
  EXPECT_THAT(f.conversations, IsEmpty())
      << "a global session misses the document server by design";
  AgentEvent project = global;
  project.project_id = "demo";
  f << project << Tool("a2", "somethingNew", {}, "2026-12-28T10:00:01Z");
  const auto& m = f.conversations.at("r1").messages;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].title, "运行时警告");
  EXPECT_EQ(m[0].content, "Agent 运行时出现异常。");
  EXPECT_EQ(m[0].status, "error");
  EXPECT_EQ(m[1].content, "Agent 更新：somethingNew");
  ASSERT_EQ(f.activity.size(), 1u);
}

// The offset time 11:00:00.2+01:00 is 10:00:00.2Z and falls between early (.0) and late (.5). The
// conversation without a creation time comes first because its time does not parse. Ordering by
// run id would give early, late, none, offset instead.
TEST(ChatViewOrderTest, ConversationsOrderByInstantNotText) {
  AgentConversations conversations;
  // As text "…:00Z" sorts after "…:00.5Z"; as instants it comes first.
  conversations["late"] = {
      .run_id = "late", .messages = {{.id = "m-late"}}, .created_at = "2026-12-28T10:00:00.5Z"};
  conversations["early"] = {
      .run_id = "early", .messages = {{.id = "m-early"}}, .created_at = "2026-12-28T10:00:00Z"};
  conversations["offset"] = {.run_id = "offset",
                             .messages = {{.id = "m-offset"}},
                             .created_at = "2026-12-28T11:00:00.2+01:00"};
  conversations["none"] = {.run_id = "none", .messages = {{.id = "m-none"}}};
  std::vector<std::string> ids;
  for (const auto& m : FlattenConversationMessages(conversations)) ids.push_back(m.id);
  EXPECT_THAT(ids, ElementsAre("m-none", "m-early", "m-offset", "m-late"));
  EXPECT_LT(CompareEventTimes("2026-12-28T10:00:00Z", "2026-12-28T10:00:00.5Z"), 0);
  EXPECT_EQ(CompareEventTimes("2026-12-28T10:00:00Z", "2026-12-28T10:00:00Z"), 0);
}

// Of 250 records the oldest 50 go, so the list starts at a51 and stays oldest first. Kind, label
// and creation time are filled in where they were left empty.
TEST(ChatViewNormalizeTest, ActivityKeepsTheNewest200) {
  std::vector<AgentChatActivityRecord> records;
  for (int i = 1; i <= 250; ++i) {
    records.push_back({.id = "a" + std::to_string(i), .detail = "d"});
  }
  const auto kept = NormalizeAgentChatActivity(records);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().id, "a51");
  EXPECT_EQ(kept.back().id, "a250");
  EXPECT_EQ(kept.back().kind, "runtime");
  EXPECT_EQ(kept.back().label, "Agent 日志");
  EXPECT_FALSE(kept.back().created_at.empty());
}

// A blank id is replaced by one built from the message's position, counted from 1, and other ids
// are trimmed. The role "system" becomes "assistant", while "user" is kept. A message that still
// reads streaming is returned as complete.
TEST(ChatViewNormalizeTest, MessagesGetDefaults) {
  const auto got = NormalizeAgentChatMessages(
      {{.id = " ", .role = "system", .status = "streaming"},
       {.id = " m2 ", .role = "user", .kind = "tool", .created_at = "x"}});
  EXPECT_EQ(got[0].id, "agent-message-1");
  EXPECT_EQ(got[0].role, "assistant");
  EXPECT_EQ(got[0].kind, "message");
  EXPECT_EQ(got[0].status, "complete");
  EXPECT_FALSE(got[0].created_at.empty());
  EXPECT_EQ(got[1].id, "m2");
  EXPECT_EQ(got[1].role, "user");
  EXPECT_EQ(got[1].kind, "tool");
}

}  // namespace
}  // namespace pluvo::service::agentapp::projection
