// The chat service with the agent chat projection, over real journal files: what a chat load
// answers after a cold read and after reads that fold only new lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentapp/projection/chat_view.h"
#include "services/server/internal/service/chat/service.h"

namespace pluvo::service::agentapp::projection {
namespace {

using agentcontracts::AgentEvent;
using ::testing::ElementsAre;
using ::testing::Pair;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The metadata status of a chat message as stored, empty without one.
std::string MetaStatus(const chat::AgentChatMessageRecord& m) {
  auto it = m.metadata.find("status");
  return it == m.metadata.end() ? "" : it->second.text();
}

class ChatServiceViewTest : public ::testing::Test {
 protected:
  std::shared_ptr<chat::Service> NewChat() {
    return chat::NewService(dir_.path() + "/workspace", nullptr, nullptr, Error(),
                            AgentChatProjection());
  }
  void Append(chat::Service& chat, AgentEvent event) {
    event.session_id = "s1";
    event.run_id = "r1";
    PLUVO_ASSERT_OK(chat.AppendAgentEvent(ctx_, std::move(event)));
  }
  void Activity(chat::Service& chat, int from, int to) {
    for (int i = from; i <= to; ++i) {
      Append(chat,
             {.type = "agent.activity", .message = "调用工具：第 " + std::to_string(i) + " 次"});
    }
    PLUVO_ASSERT_OK(chat.FlushAgentEvents());
  }

  Context ctx_;
  testsupport::TempDir dir_;
};

TEST_F(ChatServiceViewTest, ActivityAnswersTheNewest200AcrossIncrementalLoads) {
  auto chat = NewChat();
  Activity(*chat, 1, 150);
  auto first = chat->LoadAgentChat(ctx_, "", "s1");
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->activity.size(), 150u);

  Activity(*chat, 151, 250);
  auto warm = chat->LoadAgentChat(ctx_, "", "s1");
  PLUVO_ASSERT_OK(warm);
  ASSERT_EQ(warm->activity.size(), 200u);
  EXPECT_EQ(warm->activity.front().detail, "第 51 次");
  EXPECT_EQ(warm->activity.back().detail, "第 250 次");
  EXPECT_EQ(warm->last_event_id, "250");
  EXPECT_EQ(warm->messages.size(), 250u) << "the transcript keeps every activity message";

  PLUVO_ASSERT_OK(chat->Close());
  auto cold = NewChat()->LoadAgentChat(ctx_, "", "s1");
  PLUVO_ASSERT_OK(cold);
  ASSERT_EQ(cold->activity.size(), 200u);
  EXPECT_EQ(cold->activity.front().detail, "第 51 次");
}

TEST_F(ChatServiceViewTest, ToolCallsAndStoppedRunsShowInTheLoadedChat) {
  auto chat = NewChat();
  Append(*chat, {.type = "agent.user.message", .message = "停一下"});
  AgentEvent tool{.type = "agent.runtime"};
  tool.runtime = agentcontracts::AgentRuntimeEvent{
      .kind = "toolCall", .tool_call_id = "c1", .title = "search", .status = "in_progress"};
  Append(*chat, tool);
  Append(*chat,
         {.type = "agent.run.cancelled", .message = "用户停止了运行", .stop_reason = "user"});
  PLUVO_ASSERT_OK(chat->FlushAgentEvents());

  auto state = chat->LoadAgentChat(ctx_, "", "s1");
  PLUVO_ASSERT_OK(state);
  ASSERT_EQ(state->messages.size(), 3u);
  EXPECT_EQ(state->messages[0].metadata.at("turnOutcome").text(), "\"cancelled\"");
  EXPECT_EQ(state->messages[1].kind, "tool");
  EXPECT_EQ(state->messages[1].metadata.at("status").text(), "\"cancelled\"");
  EXPECT_EQ(state->messages[2].title, "已停止");
  EXPECT_EQ(state->messages[2].status, "complete");
  ASSERT_EQ(state->activity.size(), 1u);
  EXPECT_EQ(state->activity[0].label, "已停止");
}

// A journal as the previous version wrote it, of a run the user stopped and one a fault cut,
// its completed texts carrying the stop reasons "cancelled" and "interrupted": replayed, only
// the stopped run's end has a stop reason and each text says what cut it in its metadata; in
// the chat what the user stopped reads complete with metadata status "cancelled" and what the
// fault cut interrupted. The file is left as it was.
TEST_F(ChatServiceViewTest, AJournalThePreviousVersionWroteReadsWithTodaysValues) {
  const std::string journal = dir_.path() + "/workspace/.quorvel-pluvo/agent-sessions/s1.jsonl";
  std::filesystem::create_directories(std::filesystem::path(journal).parent_path());
  std::filesystem::copy_file(
      std::string(PLUVO_AGENT_PROJECTION_TESTDATA) + "/stopped_run_journal.jsonl", journal);
  const std::string stored = ReadFile(journal);
  auto chat = NewChat();

  auto events = chat->LoadAgentEvents(ctx_, "", "s1", 0, 0);
  PLUVO_ASSERT_OK(events);
  ASSERT_EQ(events->size(), 12u);
  std::map<std::string, std::string> stop_reasons, completed;  // by event id
  for (const AgentEvent& e : *events) {
    if (!e.stop_reason.empty()) stop_reasons[e.id] = e.stop_reason;
    if (e.type == "agent.message.completed") completed[e.id] = e.metadata ? e.metadata->text() : "";
  }
  EXPECT_THAT(stop_reasons, ElementsAre(Pair("agent-terminal-r1", "user")));
  EXPECT_THAT(completed, ElementsAre(Pair("event-5", R"({"status":"cancelled"})"),
                                     Pair("event-8", R"({"status":"interrupted"})")));

  auto state = chat->LoadAgentChat(ctx_, "", "s1");
  PLUVO_ASSERT_OK(state);
  std::vector<std::string> shown;
  for (const chat::AgentChatMessageRecord& m : state->messages) {
    shown.push_back(m.kind + "|" + (m.kind == "message" ? m.content : m.title) + "|" + m.status +
                    "|" + MetaStatus(m));
  }
  EXPECT_THAT(
      shown, ElementsAre(
                 "message|写一个开场|complete|", "tool|search|complete|\"cancelled\"",
                 "thought|思考|complete|\"cancelled\"", "message|正在写开场|complete|\"cancelled\"",
                 "runtime|已停止|complete|", "message|再写一段|complete|",
                 "message|灯笼亮起，人群|interrupted|\"interrupted\"", "runtime|运行失败|error|"));
  EXPECT_EQ(ReadFile(journal), stored) << "nothing stored is rewritten";
}

}  // namespace
}  // namespace pluvo::service::agentapp::projection
