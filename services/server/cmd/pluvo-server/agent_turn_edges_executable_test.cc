// The edges of an agent turn as a user meets them through serve with the real pi: an answer
// of several megabytes arrives whole in the chat and on a stream read at the reader's own
// pace, a stream cut for a stalled reader is resumed from its last event, and the requests
// that come too late or name nothing answer what happened instead of an internal error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/sqldb/db.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/internal/http/agentroutes/agent_events.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentJourneyTest;
using testing::ChatMessages;
using testing::ChatServer;
using testing::Child;
using testing::EventStream;
using testing::ExitCodeAfterSignal;
using testing::MessagesWith;
using testing::NumberedText;
using namespace std::chrono_literals;

class AgentTurnEdges : public AgentJourneyTest {};

// The assistant message of the chat that holds the most text.
json LongestAnswer(const json& chat) {
  json longest;
  for (const json& m : ChatMessages(chat)) {
    if (m.value("role", "") != "assistant") continue;
    if (longest.is_null() ||
        m["content"].get<std::string>().size() > longest["content"].get<std::string>().size()) {
      longest = m;
    }
  }
  return longest;
}

// The message deltas of one stream up to sequence (all when 0), joined.
std::string StreamedText(EventStream& events, int64_t up_to = 0) {
  std::string out;
  for (const json& e : events.OfType("agent.message.delta")) {
    if (up_to > 0 && e.value("sequence", int64_t{0}) > up_to) break;
    out += e.value("delta", "");
  }
  return out;
}

// An 8 MB answer streamed at 4 MB/s completes whole: the turn completes, the chat holds every
// byte marked complete, both a reader that takes everything at once and one that reads at
// its own slower pace see the whole stream up to the run's end, and one that left in the
// middle gets the rest, the run's end included, when it comes back with its last event id.
TEST_F(AgentTurnEdges, AnEightMegabyteAnswerCompletesWholeForEveryReader) {
  const std::string text = NumberedText(8u << 20);
  ChatServer model({ChatServer::Streamed(text, 16 * 1024, 4u << 20)});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream fast(port_, s.events);
  EventStream slow(port_, s.events, {}, 2ms);
  ASSERT_TRUE(fast.WaitForType("agent.session.replay.completed", 10s));
  ASSERT_TRUE(slow.WaitForType("agent.session.replay.completed", 10s));

  auto [sent, sent_body] = Send(s, "写一段很长的开场");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  std::string before_leaving;
  int64_t last_seen = 0;
  {
    EventStream leaving(port_, s.events);
    const std::optional<json> first = leaving.WaitForType("agent.message.delta", 120s);
    ASSERT_TRUE(first) << leaving.Types() << Logs(*serve);
    last_seen = first->value("sequence", int64_t{0});
    ASSERT_GT(last_seen, 0) << first->dump();
    before_leaving = StreamedText(leaving, last_seen);
  }
  const json done = WaitForTurnEnd(s, 180s);
  ASSERT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);

  auto [read, chat] = Call("GET", s.base + "/chat");
  ASSERT_EQ(read, 200);
  const json answer = LongestAnswer(chat);
  ASSERT_TRUE(answer.is_object());
  const std::string kept = answer["content"].get<std::string>();
  EXPECT_EQ(kept.size(), text.size());
  EXPECT_TRUE(kept == text) << "the chat's answer differs from the model's";
  EXPECT_EQ(answer.value("status", ""), "complete");

  for (EventStream* events : {&fast, &slow}) {
    SCOPED_TRACE(events == &fast ? "fast reader" : "slow reader");
    ASSERT_TRUE(events->WaitForType("agent.run.completed", 120s)) << events->Types();
    EXPECT_FALSE(events->Ended()) << "the server closed a stream that was being read";
    EXPECT_EQ(StreamedText(*events).size(), text.size());
  }
  EventStream resumed(port_, s.events, {{"Last-Event-ID", std::to_string(last_seen)}});
  ASSERT_TRUE(resumed.WaitForType("agent.run.completed", 120s)) << resumed.Types();
  const std::string whole = before_leaving + StreamedText(resumed);
  EXPECT_EQ(whole.size(), text.size());
  EXPECT_TRUE(whole == text) << "the resumed stream lost or repeated a piece";
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// What a reader of a stream took so far: the pieces joined, the last event id and whether
// the run's end came. Every event's ids must follow the last one's without a gap; a delta that
// joins the pieces of several events says from which id on it carries them.
struct Followed {
  std::string joined;
  int64_t last = 0;
  bool completed = false;

  void Take(const std::vector<json>& events, const std::string& where) {
    for (const json& e : events) {
      const int64_t sequence = e.value("sequence", int64_t{0});
      if (sequence <= 0) continue;
      const int64_t from = e.contains("metadata") && e["metadata"].is_object()
                               ? e["metadata"].value("joinedFromSequence", sequence)
                               : sequence;
      ASSERT_EQ(from, last + 1) << "an event id missing in " << where << ": " << e.dump();
      ASSERT_GE(sequence, from) << e.dump();
      last = sequence;
      if (e.value("type", "") == "agent.message.delta") joined += e.value("delta", "");
      completed = completed || e.value("type", "") == "agent.run.completed";
    }
  }
};

// The events of a raw stream's body, frame by frame.
std::vector<json> FramesOf(const std::string& body) {
  std::vector<json> out;
  for (size_t at = 0, end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const size_t data = body.find("data: ", at);
    if (data == std::string::npos || data > end) continue;
    json event =
        json::parse(body.substr(data + 6, body.find('\n', data) - data - 6), nullptr, false);
    if (event.is_object()) out.push_back(std::move(event));
  }
  return out;
}

// Whether a raw stream's body holds the run's end, or the server ended it for being behind.
bool StreamDone(const std::string& body) {
  const size_t end = body.find("event: agent.run.completed\n");
  return (end != std::string::npos && body.find("\n\n", end) != std::string::npos) ||
         body.find(std::string(pluvo::http::agentroutes::kAgentEventBehindComment)) !=
             std::string::npos;
}

// A reader that reads nothing while the answer comes in 8-character pieces and one that reads
// 100 KB a second both get every piece: what each was sent runs without a gap in its ids, a
// delta joining several pieces says from which id on it carries them, and a stream that was
// ended for being too far behind is resumed from its last id with the journal's rest.
TEST_F(AgentTurnEdges, AReaderFarBehindGetsEveryPieceWhenItComesBack) {
  const std::string text = NumberedText(32 * 1024);  // 4,096 pieces: many times a queue
  ChatServer model({ChatServer::Streamed(text, 8, 1u << 20)});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  // HTTP/1.0: the stream is the body up to the connection's end, frame after frame. Small
  // receive buffers, so that what the readers leave unread backs up to the server at once.
  using pluvo::httpserver::testing::RawClient;
  RawClient stalled(port_, 16 * 1024);
  RawClient paced(port_, 16 * 1024);
  for (RawClient* reader : {&stalled, &paced}) {
    ASSERT_TRUE(reader->connected());
    ASSERT_TRUE(reader->Send("GET " + s.events + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_NE(reader->ReadUntil("agent.session.replay.completed", 10s).find("replay.completed"),
              std::string::npos);
  }
  std::string paced_body;
  std::thread pacing([&] {
    constexpr double kBytesPerSecond = 100 * 1024;
    const auto began = std::chrono::steady_clock::now();
    for (auto deadline = began + 120s; std::chrono::steady_clock::now() < deadline;) {
      const std::string piece = paced.ReadArrival(1s);
      paced_body += piece;
      if (StreamDone(paced_body)) return;
      std::this_thread::sleep_until(
          began + std::chrono::microseconds(static_cast<int64_t>(
                      static_cast<double>(paced_body.size()) * 1e6 / kBytesPerSecond)));
    }
  });
  auto [sent, sent_body] = Send(s, "写一段很长的开场");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  const json done = WaitForTurnEnd(s, 180s);
  pacing.join();
  ASSERT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);

  // Up to the run's end, or to the stream's end when it was cut before.
  std::string stalled_body = stalled.ReadUntil("event: agent.run.completed\n", 60s);
  stalled_body += stalled.ReadUntil("\n\n", 10s);
  for (auto [body, name] : {std::pair{&stalled_body, "the stalled stream"},
                            std::pair{&paced_body, "the paced stream"}}) {
    SCOPED_TRACE(name);
    Followed reader;
    ASSERT_NO_FATAL_FAILURE(reader.Take(FramesOf(*body), name));
    if (!reader.completed) {
      EXPECT_NE(body->find(std::string(pluvo::http::agentroutes::kAgentEventBehindComment)),
                std::string::npos)
          << "a stream ended before the run's end without saying why";
      EventStream resumed(port_, s.events, {{"Last-Event-ID", std::to_string(reader.last)}});
      ASSERT_TRUE(resumed.WaitForType("agent.run.completed", 120s)) << resumed.Types();
      ASSERT_NO_FATAL_FAILURE(reader.Take(resumed.Events(), "the resumed stream"));
    }
    EXPECT_TRUE(reader.completed);
    EXPECT_EQ(reader.joined.size(), text.size());
    EXPECT_TRUE(reader.joined == text)
        << "the pieces the reader got differ from the model's answer";
  }
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// Tool calls the model sent broken are not run, and the user and the model learn why: a call
// whose arguments stop mid-string (then "tool_calls" and the stream's end), one with no id and
// one with no tool name. No document is made, the model gets each refusal as the tool's
// result and goes on, and the chat shows each call failed with the reason in both languages.
TEST_F(AgentTurnEdges, BrokenToolCallsAreNotRunAndTheChatSaysWhy) {
  ChatServer model({
      // A whole call beside the cut one in the same answer still runs.
      ChatServer::ToolCalls(
          {{"call-0", "quorvel_pluvo_create_document",
            R"({"documentId":"doc-whole","title":"夜市","category":"storyboard","content":"## 开场"})"},
           {"call-1", "quorvel_pluvo_create_document",
            R"({"documentId":"doc-cut","title":"夜市","category":"storyboard","content":"## 开场\n\n灯笼亮)"}}),
      ChatServer::ToolCall("", "quorvel_pluvo_create_document",
                           {{"documentId", "doc-no-id"},
                            {"title", "夜市"},
                            {"category", "storyboard"},
                            {"content", "## 开场"}}),
      ChatServer::ToolCall("call-3", "", json::object()),
      ChatServer::Text("工具调用有误，请再试一次。"),
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  auto [sent, sent_body] = Send(s, "写一个夜市分镜");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);

  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 4u) << Logs(*serve);
  const std::vector<std::string> told = ToolResults(requests[3]);
  ASSERT_EQ(told.size(), 4u) << requests[3].dump();
  EXPECT_NE(told[0].find("\"status\":\"created\""), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("stopped halfway"), std::string::npos) << told[1];
  EXPECT_NE(told[2].find("broken tool call"), std::string::npos) << told[2];
  auto [whole, whole_doc] =
      Call("GET", "/api/v1/projects/" + s.project + "/workspace/documents/doc-whole");
  EXPECT_EQ(whole, 200) << whole_doc.dump();
  for (const std::string doc : {"doc-cut", "doc-no-id"}) {
    auto [read, document] =
        Call("GET", "/api/v1/projects/" + s.project + "/workspace/documents/" + doc);
    EXPECT_EQ(read, 404) << doc << ": " << document.dump();
  }
  auto [read, chat] = Call("GET", s.base + "/chat");
  ASSERT_EQ(read, 200);
  const std::string shown = chat.dump();
  for (const char* reason :
       {"模型发送的工具参数不完整", "The model's tool arguments stopped halfway",
        "模型发送的工具调用不完整", "The model sent a broken tool call"}) {
    EXPECT_NE(shown.find(reason), std::string::npos) << reason << " not in " << shown;
  }
  EXPECT_EQ(shown.find("invalid agent event"), std::string::npos) << shown;
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// The chunks of a streamed chat answer, as the model's own text (escapes and all), then its end.
std::string StreamOfPieces(const std::vector<std::string>& escaped_pieces) {
  std::string body;
  for (const std::string& piece : escaped_pieces) {
    body +=
        R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":")" +
        piece + R"("},"finish_reason":null}]})" + "\n\n";
  }
  body +=
      R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\n";
  return body + "data: [DONE]\n\n";
}

// A piece with a lone surrogate escape keeps the rest of its text: the bad unit reads as
// U+FFFD in the stream, the final answer and the chat, and every other piece is whole.
TEST_F(AgentTurnEdges, ALoneSurrogateInAPieceIsReplacedAndTheRestKept) {
  ChatServer model({ChatServer::Raw("text/event-stream",
                                    StreamOfPieces({"灯笼", "亮起\\ud800了", "，人群涌入。"}))});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  ASSERT_TRUE(events.WaitForType("agent.session.replay.completed", 10s));
  auto [sent, sent_body] = Send(s, "写一句开场");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  const std::string want = "灯笼亮起\uFFFD了，人群涌入。";
  ASSERT_TRUE(events.WaitForType("agent.run.completed", 30s)) << events.Types();
  EXPECT_EQ(StreamedText(events), want);
  const std::optional<json> completed = events.WaitForType("agent.message.completed", 1s);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->value("content", completed->value("message", "")), want)
      << completed->dump();
  auto [read, chat] = Call("GET", s.base + "/chat");
  ASSERT_EQ(read, 200);
  EXPECT_EQ(LongestAnswer(chat).value("content", ""), want) << chat.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// The events of a stream or a journal with a stop reason other than the one a stopped run's
// end carries, "user"; each dumped.
std::vector<std::string> StrayStopReasons(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) {
    if (!e.is_object() || !e.contains("stopReason")) continue;
    if (e.value("type", "") == "agent.run.cancelled" && e["stopReason"] == "user") continue;
    out.push_back(e.dump());
  }
  return out;
}

// The lines of a session's journal as they are on disk, wherever below the workspace it is.
std::vector<json> JournalLines(const std::string& workspace, const std::string& session) {
  std::vector<json> out;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(workspace, fs::directory_options::skip_permission_denied)) {
    if (entry.path().filename() != session + ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
    }
  }
  return out;
}

std::string MetadataStatus(const json& m) {
  return m.contains("metadata") && m["metadata"].is_object() ? m["metadata"].value("status", "")
                                                             : "";
}

// What was kept of an answer that stopped short reads as what stopped it, never as a
// finished answer: one whose stream the model cut reads interrupted; one the user stopped
// while it streamed reads complete with metadata status "cancelled", as a stopped tool call
// does; the chat holds the text either way. No message event has a stop reason, live, in the
// replay or in the journal on disk: only the stopped run's end does, "user". A journal the
// previous version wrote of a stopped run, with "cancelled" as the stop reason of its text,
// reads with the same values.
TEST_F(AgentTurnEdges, AnAnswerStoppedShortReadsAsWhatStoppedIt) {
  ChatServer model([](const json& request) {
    return request.dump().find("被切断") != std::string::npos ? ChatServer::Cut("灯笼亮起，人群")
                                                              : ChatServer::Hang("正在写开场");
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  struct Case {
    std::string prompt;
    std::string kept;
    std::string turn, end;  // the run's status and its last event
    std::string status, metadata_status;
    // Whether the text's own completion must come: the one of a stopped run may be left
    // behind by the stop, when the run's end closes the text instead.
    bool completes;
  };
  for (const Case& c : {Case{"一段会被切断的开场", "灯笼亮起，人群", "failed", "agent.run.failed",
                             "interrupted", "interrupted", true},
                        Case{"一段会被停下的开场", "正在写开场", "cancelled", "agent.run.cancelled",
                             "complete", "cancelled", false}}) {
    SCOPED_TRACE(c.prompt);
    const Session s = NewProjectSession();
    ASSERT_FALSE(s.id.empty());
    EventStream events(port_, s.events);
    ASSERT_TRUE(events.WaitForType("agent.session.replay.completed", 10s));
    auto [sent, sent_body] = Send(s, c.prompt);
    ASSERT_EQ(sent, 200) << sent_body.dump();
    if (c.turn == "cancelled") {
      ASSERT_TRUE(events.WaitForType("agent.message.delta", 60s)) << events.Types();
      auto [cancelled, cancel_body] = Call("POST", s.base + "/cancel");
      ASSERT_EQ(cancelled, 200) << cancel_body.dump();
    }
    const json ended = WaitForTurnEnd(s, 60s);
    EXPECT_EQ(ended.value("lastStatus", ""), c.turn) << ended.dump() << Logs(*serve);
    const std::optional<json> end = events.WaitForType(c.end, 30s);
    ASSERT_TRUE(end) << events.Types();
    EXPECT_EQ(end->value("stopReason", ""), c.turn == "cancelled" ? "user" : "") << end->dump();

    // The text's own completion, when it comes, says what cut it in its metadata.
    std::vector<json> completed;
    for (const json& e : events.OfType("agent.message.completed")) {
      if (e.value("content", "").find(c.kept) != std::string::npos) completed.push_back(e);
    }
    EXPECT_LE(completed.size(), 1u) << events.Types();
    if (c.completes) EXPECT_EQ(completed.size(), 1u) << events.Types();
    for (const json& e : completed) {
      EXPECT_EQ(MetadataStatus(e), c.metadata_status) << e.dump();
    }
    EXPECT_EQ(StrayStopReasons(events.Events()), std::vector<std::string>{});
    const std::vector<json> journal = JournalLines(Workspace(), s.id);
    ASSERT_FALSE(journal.empty()) << "no journal of " << s.id;
    EXPECT_EQ(StrayStopReasons(journal), std::vector<std::string>{});
    EventStream replay(port_, s.events);
    ASSERT_TRUE(replay.WaitForType("agent.session.replay.completed", 10s));
    EXPECT_TRUE(replay.WaitForType(c.end, 1s)) << replay.Types();
    EXPECT_EQ(StrayStopReasons(replay.Events()), std::vector<std::string>{});

    auto [read, chat] = Call("GET", s.base + "/chat");
    ASSERT_EQ(read, 200);
    const std::vector<json> kept = MessagesWith(chat, c.kept);
    ASSERT_FALSE(kept.empty()) << chat.dump();
    for (const json& m : kept) {
      if (m.value("role", "") != "assistant") continue;
      EXPECT_EQ(m.value("status", ""), c.status) << m.dump();
      EXPECT_EQ(MetadataStatus(m), c.metadata_status) << m.dump();
    }
  }

  // The previous version's journal of a session: a run the user stopped while a tool call, a
  // thought and its text were open, then a run a fault cut.
  const Session earlier = NewGlobalSession();
  ASSERT_FALSE(earlier.id.empty());
  {
    const fs::path dir = fs::path(Workspace()) / ".quorvel-pluvo" / "agent-sessions";
    fs::create_directories(dir);
    ASSERT_FALSE(fs::exists(dir / (earlier.id + ".jsonl")));
    std::ifstream in(std::string(PLUVO_AGENT_PROJECTION_TESTDATA) + "/stopped_run_journal.jsonl");
    std::ofstream out(dir / (earlier.id + ".jsonl"), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      nlohmann::ordered_json event = nlohmann::ordered_json::parse(line);
      event["sessionId"] = earlier.id;
      out << event.dump() << "\n";
    }
  }
  EventStream replay(port_, earlier.events);
  ASSERT_TRUE(replay.WaitForType("agent.session.replay.completed", 10s));
  std::map<std::string, std::string> replayed;  // by content: the metadata status
  for (const json& e : replay.OfType("agent.message.completed")) {
    replayed[e.value("content", "")] = MetadataStatus(e);
  }
  EXPECT_EQ(replayed, (std::map<std::string, std::string>{{"正在写开场", "cancelled"},
                                                          {"灯笼亮起，人群", "interrupted"}}))
      << replay.Types();
  EXPECT_EQ(StrayStopReasons(replay.Events()), std::vector<std::string>{});
  const std::optional<json> stopped = replay.WaitForType("agent.run.cancelled", 1s);
  ASSERT_TRUE(stopped) << replay.Types();
  EXPECT_EQ(stopped->value("stopReason", ""), "user");
  auto [read, chat] = Call("GET", earlier.base + "/chat");
  ASSERT_EQ(read, 200) << chat.dump();
  std::map<std::string, std::string> shown;  // by content: status and metadata status
  for (const json& m : ChatMessages(chat)) {
    if (m.value("role", "") != "assistant" || m.value("kind", "") == "runtime") continue;
    shown[m.value("content", "")] = m.value("status", "") + "|" + MetadataStatus(m);
  }
  EXPECT_EQ(shown["正在写开场"], "complete|cancelled") << chat.dump();
  EXPECT_EQ(shown["先想人物"], "complete|cancelled") << chat.dump();
  EXPECT_EQ(shown["灯笼亮起，人群"], "interrupted|interrupted") << chat.dump();
  bool tool_shown = false;
  for (const json& m : ChatMessages(chat)) {
    if (m.value("kind", "") != "tool") continue;
    tool_shown = true;
    EXPECT_EQ(m.value("status", "") + "|" + MetadataStatus(m), "complete|cancelled") << m.dump();
  }
  EXPECT_TRUE(tool_shown) << chat.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// A rate-limited model is asked again no sooner than its "Retry-After" says, and a refusal
// names the rate limit instead of sending the user to check a connection that works: a wait of
// 2 s is kept before the answer that follows; one of 120 s, beyond the 60 s the agent waits,
// ends the turn at once without asking again; one that goes on refusing ends after the retries.
TEST_F(AgentTurnEdges, ARateLimitedModelIsAskedAgainWhenItSaysAndTheRefusalNamesTheLimit) {
  std::mutex mu;
  std::map<std::string, std::vector<Clock::time_point>> asked;  // by prompt
  ChatServer model([&](const json& request) {
    const std::string text = request.dump();
    const std::string prompt = text.find("等两秒") != std::string::npos     ? "2"
                               : text.find("等两分钟") != std::string::npos ? "120"
                                                                            : "always";
    std::lock_guard lock(mu);
    asked[prompt].push_back(Clock::now());
    if (prompt == "2") {
      return asked[prompt].size() == 1 ? ChatServer::RateLimited("2") : ChatServer::Text("好的");
    }
    return ChatServer::RateLimited(prompt == "120" ? "120" : "1");
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  struct Case {
    std::string prompt, key, status;
    size_t requests;
  };
  for (const Case& c :
       {Case{"等两秒再答", "2", "completed", 2}, Case{"等两分钟再答", "120", "failed", 1},
        Case{"一直被限流", "always", "failed", 4}}) {
    SCOPED_TRACE(c.prompt);
    const Session s = NewProjectSession();
    ASSERT_FALSE(s.id.empty());
    auto [sent, sent_body] = Send(s, c.prompt);
    ASSERT_EQ(sent, 200) << sent_body.dump();
    const json ended = WaitForTurnEnd(s, 60s);
    EXPECT_EQ(ended.value("lastStatus", ""), c.status) << ended.dump() << Logs(*serve);
    std::vector<Clock::time_point> times;
    {
      std::lock_guard lock(mu);
      times = asked[c.key];
    }
    ASSERT_EQ(times.size(), c.requests);
    if (c.key == "2") {
      EXPECT_GE(times[1] - times[0], 2s) << "asked again before its Retry-After";
    }
    if (c.status != "failed") continue;
    auto [read, chat] = Call("GET", s.base + "/chat");
    ASSERT_EQ(read, 200);
    const std::string shown = chat.dump();
    EXPECT_NE(shown.find("模型服务限流"), std::string::npos) << shown;
    EXPECT_NE(shown.find("rate-limiting requests"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("check the selected connection"), std::string::npos) << shown;
  }
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// Decisions that come too late or name what is not there answer what happened: a wrong run
// 409 naming the run, an interaction that is not waiting 404, a decision after the run ended
// 409 saying so; the command that never ran shows as cancelled. The chat of a session that is
// not there answers 404 as its status does.
TEST_F(AgentTurnEdges, LateOrWrongDecisionsAndMissingSessionsAnswerWhatHappened) {
  ChatServer model({ChatServer::ToolCall("call-1", "bash", {{"command", "echo never"}}),
                    ChatServer::Text("命令已运行")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  ASSERT_TRUE(events.WaitForType("agent.session.replay.completed", 10s));
  auto [sent, sent_body] = Send(s, "运行一个命令");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  const std::string run_id = sent_body["data"].value("runId", "");
  ASSERT_TRUE(events.WaitFor(
      [](const json& e) {
        return e.value("type", "") == "agent.ui" && e.dump().find("approve") != std::string::npos;
      },
      60s))
      << events.Types() << Logs(*serve);
  const json waiting = WaitForStatus(s, [](const json& st) {
    return st.value("pendingInteractionIds", json::array()).size() == 1;
  });
  ASSERT_EQ(waiting.value("pendingInteractionIds", json::array()).size(), 1u);
  const std::string interaction = waiting["pendingInteractionIds"][0];
  auto decide = [&](const std::string& id, const std::string& run) {
    return Call(
        "POST", s.base + "/interactions/" + id + "/decision",
        {{"sessionId", s.id}, {"runId", run}, {"interactionId", id}, {"actionId", "approve"}});
  };

  auto [wrong_run, wrong_run_body] = decide(interaction, "run-elsewhere");
  EXPECT_EQ(wrong_run, 409) << wrong_run_body.dump();
  EXPECT_NE(wrong_run_body.dump().find("run"), std::string::npos) << wrong_run_body.dump();
  auto [unknown, unknown_body] = decide("interaction-nope", run_id);
  EXPECT_EQ(unknown, 404) << unknown_body.dump();
  // A decision that names no action is the client's to mend, and the card stays open.
  auto [no_action, no_action_body] = Call(
      "POST", s.base + "/interactions/" + interaction + "/decision",
      {{"sessionId", s.id}, {"runId", run_id}, {"interactionId", interaction}, {"actionId", ""}});
  EXPECT_EQ(no_action, 400) << no_action_body.dump() << Logs(*serve);
  EXPECT_NE(no_action_body.value("message", "").find("action is empty"), std::string::npos)
      << no_action_body.dump();
  EXPECT_EQ(WaitForStatus(s,
                          [](const json& st) {
                            return st.value("pendingInteractionIds", json::array()).size() == 1;
                          })
                .value("pendingInteractionIds", json::array())
                .size(),
            1u);

  auto [cancelled, cancel_body] = Call("POST", s.base + "/cancel");
  ASSERT_EQ(cancelled, 200) << cancel_body.dump();
  const json ended = WaitForTurnEnd(s);
  EXPECT_EQ(ended.value("lastStatus", ""), "cancelled") << ended.dump();
  // The run's end reaches the chat with its terminal event, which follows the status.
  ASSERT_TRUE(events.WaitForType("agent.run.cancelled", 30s)) << events.Types();
  auto [late, late_body] = decide(interaction, run_id);
  EXPECT_EQ(late, 409) << late_body.dump() << Logs(*serve);
  EXPECT_NE(late_body.dump().find("运行已结束"), std::string::npos) << late_body.dump();
  EXPECT_NE(late_body.dump().find("has ended"), std::string::npos) << late_body.dump();
  EXPECT_EQ(model.Requests().size(), 1u) << "the command's result went back to the model";

  auto [read, chat] = Call("GET", s.base + "/chat");
  ASSERT_EQ(read, 200) << chat.dump();
  bool tool_shown = false;
  for (const json& m : ChatMessages(chat)) {
    if (m.value("kind", "") != "tool") continue;
    tool_shown = true;
    const std::string status = m.contains("metadata") ? m["metadata"].value("status", "") : "";
    EXPECT_EQ(status, "cancelled") << m.dump();
    EXPECT_EQ(m.value("status", ""), "complete") << m.dump();
  }
  EXPECT_TRUE(tool_shown) << chat.dump();

  // A session that is not there, or no longer is: 404, like its status.
  const std::string project_sessions = "/api/v1/projects/" + s.project + "/agent/sessions/";
  for (const std::string& path : {std::string("/api/v1/agent/sessions/session-nope/chat"),
                                  project_sessions + "session-nope/chat"}) {
    auto [status, body] = Call("GET", path);
    EXPECT_EQ(status, 404) << path << " " << body.dump();
    EXPECT_NE(body.dump().find("agent session not found"), std::string::npos) << body.dump();
  }
  const Session global = NewGlobalSession();
  ASSERT_FALSE(global.id.empty());
  auto [deleted, deleted_body] = Call("DELETE", global.base);
  ASSERT_EQ(deleted, 204) << deleted_body.dump();
  auto [gone, gone_body] = Call("GET", global.base + "/chat");
  EXPECT_EQ(gone, 404) << gone_body.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// A turn that finds the model's context full is refused in both languages with advice the
// user can follow here: a new session of the project, which then answers.
TEST_F(AgentTurnEdges, AFullContextIsRefusedWithAWayOnThatWorks) {
  ChatServer model(
      {ChatServer::Text(std::string(40 * 1024, 'a')), ChatServer::Text("新会话接着写。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  auto [listed, settings] = Call("GET", "/api/v1/settings/model-connections");
  ASSERT_EQ(listed, 200) << settings.dump();
  // The profile with a small context window, and the output limit given when asked.
  auto save = [&](std::optional<int> max_tokens) {
    json profile = {{"name", "Loop"},        {"baseURL", model.BaseURL()},
                    {"model", "m1"},         {"protocol", "chatCompletions"},
                    {"contextWindow", 4000}, {"enabled", true}};
    if (max_tokens) profile["maxTokens"] = *max_tokens;
    return Call("PUT", "/api/v1/settings/model-connections",
                {{"revision", settings["data"]["revision"]}, {"profiles", {profile}}});
  };
  // Limits the connector refuses (its default output limit above the window) are the user's
  // to correct.
  auto [refused, refused_body] = save(std::nullopt);
  ASSERT_EQ(refused, 400) << refused_body.dump();
  auto [saved, saved_body] = save(1000);
  ASSERT_EQ(saved, 200) << saved_body.dump();
  auto [keyed, key_body] = Call("PUT", "/api/v1/settings/model-connections/profiles/loop/api-key",
                                {{"apiKey", "sk-loop"}});
  ASSERT_EQ(keyed, 200) << key_body.dump();

  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  ASSERT_EQ(Send(s, "写一大段").first, 200);
  EXPECT_EQ(WaitForTurnEnd(s).value("lastStatus", ""), "completed") << Logs(*serve);
  ASSERT_EQ(Send(s, "继续").first, 200);
  const json full = WaitForTurnEnd(s);
  EXPECT_EQ(full.value("lastStatus", ""), "failed") << full.dump();
  const std::string said = full.value("lastMessage", "");
  EXPECT_NE(said.find("新建会话"), std::string::npos) << said;
  EXPECT_NE(said.find("start a new session"), std::string::npos) << said;
  const std::string first_answer(40 * 1024, 'a');
  for (const json& request : model.Requests()) {
    EXPECT_EQ(request.dump().find(first_answer), std::string::npos)
        << "the full context reached the model";
  }

  const std::string sessions = "/api/v1/projects/" + s.project + "/agent/sessions";
  auto [created, created_body] = Call("POST", sessions, {{"newSession", true}});
  ASSERT_EQ(created, 200) << created_body.dump();
  Session next = s;
  next.id = created_body["data"].value("sessionId", "");
  ASSERT_NE(next.id, s.id);
  next.base = sessions + "/" + next.id;
  ASSERT_EQ(Send(next, "接着写").first, 200);
  const json went_on = WaitForTurnEnd(next);
  EXPECT_EQ(went_on.value("lastStatus", ""), "completed") << went_on.dump() << Logs(*serve);
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// Installed packs, each with one skill whose name is "writer-" and its number, written into
// the workspace's settings database as installed packs sit there.
void InstallSkilledPacks(const std::string& workspace, int count) {
  Result<std::shared_ptr<sqldb::DB>> db =
      repository::OpenSQLite(Context::Background(), workspace + "/.quorvel-pluvo/db/settings.db");
  PLUVO_ASSERT_OK(db);
  const std::string now = "2026-12-01 08:00:00.000000000+00:00";
  PLUVO_ASSERT_OK((*db)->Transaction(Context::Background(), [&](sqldb::Handle& tx) -> Error {
    char pack[32];
    char skill[32];
    for (int i = 0; i < count; ++i) {
      std::snprintf(pack, sizeof pack, "pack-%05d", i);
      std::snprintf(skill, sizeof skill, "writer-%05d", i);
      const std::string description =
          "写第" + std::to_string(i) + "场戏的对白与节奏，" + std::string(80, 'd');
      PLUVO_TRY(tx.Exec(Context::Background(),
                        "INSERT INTO packs (id, name, version, source, enabled, created_at, "
                        "updated_at) VALUES (?, ?, '1.0.0', 'local', 1, ?, ?)",
                        std::string(pack), std::string(pack), now, now)
                    .error());
      PLUVO_TRY(tx.Exec(Context::Background(),
                        "INSERT INTO pack_entries (id, pack_id, kind, slug, name, description, "
                        "body, metadata, source, created_at, updated_at) VALUES (?, ?, 'skill', "
                        "?, ?, ?, ?, '{}', 'pack', ?, ?)",
                        std::string(pack) + "/skill/" + skill, std::string(pack),
                        std::string(skill), std::string(skill), description,
                        "---\nname: " + std::string(skill) + "\ndescription: " + description +
                            "\n---\n" + skill + " 的正文：先写冲突，再写转折。\n",
                        now, now)
                    .error());
    }
    return Error();
  }));
}

// The runtime context a model request carries, decoded from its JSON; null when none.
json RuntimeContextOf(const json& request) {
  const std::string heading = "# 当前运行上下文\n\n";
  json found;
  std::function<void(const json&)> walk = [&](const json& node) {
    if (!found.is_null()) return;
    if (node.is_string()) {
      const std::string& text = node.get_ref<const std::string&>();
      const size_t at = text.find(heading);
      if (at == std::string::npos) return;
      // The segment's JSON object ends at the first line that closes it.
      const size_t start = at + heading.size();
      const size_t end = text.find("\n}", start);
      if (end != std::string::npos) {
        found = json::parse(text.substr(start, end + 2 - start), nullptr, false);
      }
    } else if (node.is_structured()) {
      for (const json& child : node) walk(child);
    }
  };
  walk(request);
  return found;
}

// With thousands of skills installed a message still goes: the index lists what fits its
// share of the prompt, in name order, says how many it left out and how to reach them, and
// an unlisted skill loads by its exact name. A message too long for the prompt's budget is
// refused in both languages with the fix, and the session goes on.
TEST_F(AgentTurnEdges, ThousandsOfSkillsLeaveTheIndexWithinItsShareAndTheMessageGoes) {
  constexpr int kSkills = 5000;
  ChatServer model(
      {ChatServer::ToolCall("call-1", "quorvel_pluvo_load_skill", {{"name", "writer-04999"}}),
       ChatServer::Text("已装载。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  InstallSkilledPacks(Workspace(), kSkills);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());

  auto [sent, sent_body] = Send(s, "用最后一个写作技能");
  ASSERT_EQ(sent, 200) << sent_body.dump() << Logs(*serve);
  EXPECT_EQ(WaitForTurnEnd(s).value("lastStatus", ""), "completed") << Logs(*serve);
  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const json runtime = RuntimeContextOf(requests[0]);
  ASSERT_TRUE(runtime.is_object()) << "no runtime context in the model's request";
  const json& skills = runtime["skills"];
  ASSERT_TRUE(skills.is_array());
  EXPECT_GT(skills.size(), 100u);
  EXPECT_LT(skills.size(), static_cast<size_t>(kSkills));
  EXPECT_LE(skills.dump().size(), size_t{65536});
  EXPECT_EQ(skills[0].value("name", ""), "writer-00000");
  for (size_t i = 1; i < skills.size(); ++i) {
    ASSERT_LT(skills[i - 1].value("name", ""), skills[i].value("name", "")) << i;
  }
  EXPECT_EQ(runtime.value("skillsNotListed", 0), kSkills - static_cast<int>(skills.size()));
  EXPECT_NE(runtime.value("skillsNote", "").find("load_skill"), std::string::npos)
      << runtime.value("skillsNote", "");
  std::string loaded;
  for (const std::string& result : testing::ToolResults(requests[1])) loaded += result;
  EXPECT_NE(loaded.find("writer-04999 的正文"), std::string::npos) << loaded.substr(0, 600);

  // Over the prompt's budget whatever is installed: the message itself.
  std::string long_prompt;
  while (long_prompt.size() < 300 * 1024) long_prompt += "灯笼沿着河岸一盏盏亮起。";
  auto [refused, refused_body] = Send(s, long_prompt);
  EXPECT_EQ(refused, 400) << refused_body.dump().substr(0, 600);
  const std::string said = refused_body.dump();
  EXPECT_NE(said.find("缩小项目的技能包范围"), std::string::npos) << said.substr(0, 600);
  EXPECT_NE(said.find("narrow the project's pack scope"), std::string::npos) << said.substr(0, 600);
  auto [again, again_body] = Send(s, "再写一句");
  EXPECT_EQ(again, 200) << again_body.dump() << Logs(*serve);
  EXPECT_EQ(WaitForTurnEnd(s).value("lastStatus", ""), "completed") << Logs(*serve);
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// A message sent while the turn waits for a selection card says, in its answer and on the
// stream, that it reaches the model once the card is answered; answering it lets it through.
TEST_F(AgentTurnEdges, AMessageSentWhileACardWaitsSaysItWaitsForTheCard) {
  ChatServer model({AskForStyle(), ChatServer::Text("就用霓虹。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  ASSERT_EQ(Send(s, "帮我选个风格").first, 200);
  std::optional<json> card = WaitForSelectionCard(events);
  ASSERT_TRUE(card) << events.Types() << Logs(*serve);
  const std::string selection = (*card)["card"]["selection"].value("id", "");

  auto [sent, sent_body] = Send(s, "顺便把色调调暗");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  EXPECT_EQ(sent_body["data"].value("waitingFor", ""), "card") << sent_body.dump();
  const std::string notice = sent_body["data"].value("notice", "");
  EXPECT_NE(notice.find("卡片"), std::string::npos) << notice;
  EXPECT_NE(notice.find("once the waiting card is answered"), std::string::npos) << notice;
  EXPECT_TRUE(events.WaitFor(
      [](const json& e) {
        return e.value("type", "") == "agent.activity" &&
               e.value("message", "").find("等待卡片") != std::string::npos;
      },
      10s))
      << events.Types();

  auto [decided, decision] =
      Call("POST", "/api/v1/projects/" + s.project + "/agent/selections/" + selection + "/decision",
           {{"optionId", "neon"}});
  ASSERT_EQ(decided, 200) << decision.dump();
  EXPECT_EQ(WaitForTurnEnd(s).value("lastStatus", ""), "completed") << Logs(*serve);
  bool reached = false;
  for (const json& request : model.Requests()) {
    reached = reached || request.dump().find("顺便把色调调暗") != std::string::npos;
  }
  EXPECT_TRUE(reached) << "the waiting message never reached the model";
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

}  // namespace
}  // namespace pluvo::cmd
