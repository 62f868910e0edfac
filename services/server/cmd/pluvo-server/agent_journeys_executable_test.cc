// The studio's agent as a user meets it: the real executable, the real pi, a scripted model on
// loopback configured through the settings routes, and nothing read but REST answers and the
// session's event stream. Each test walks one journey of a turn from the message to what the
// user sees afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"

namespace pluvo::cmd {
namespace {

using nlohmann::json;
using testing::AgentJourneyTest;
using testing::ChatMessages;
using testing::ChatServer;
using testing::Child;
using testing::Clock;
using testing::EventStream;
using testing::ExitCodeAfterSignal;
using testing::MessagesWith;
using testing::Offers;
using testing::ToolResults;
using namespace std::chrono_literals;

class AgentJourneys : public AgentJourneyTest {};

// The project agent creates a document with create_document, then edits it with
// apply_document_changes: the REST document route shows each version's content, the stream
// shows each saved document as a proposal, and the edit lands once.
TEST_F(AgentJourneys, TheProjectAgentCreatesThenEditsADocument) {
  const std::string doc = "doc-night-market";
  ChatServer model({
      ChatServer::ToolCall("call-1", "quorvel_pluvo_create_document",
                           {{"documentId", doc},
                            {"title", "夜市分镜"},
                            {"category", "storyboard"},
                            {"content", "## 开场\n\n灯笼亮起。"}}),
      ChatServer::ToolCall(
          "call-2", "quorvel_pluvo_apply_document_changes",
          {{"documentId", doc},
           {"expectedVersion", 1},
           {"changes",
            {{{"type", "replace_document"}, {"markdown", "## 开场\n\n灯笼亮起，人群涌入。"}}}}}),
      ChatServer::Text("分镜已写好。"),
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  ASSERT_TRUE(events.WaitForType("agent.session.connected", 10s));

  auto [sent, sent_body] = Send(s, "写一个夜市分镜");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);

  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 3u) << Logs(*serve);
  EXPECT_TRUE(Offers(requests[0], "quorvel_pluvo_create_document"));
  ASSERT_EQ(ToolResults(requests[1]).size(), 1u);
  const std::string created = ToolResults(requests[1])[0];
  EXPECT_NE(created.find("\"status\":\"created\""), std::string::npos) << created;
  const std::string saved = ToolResults(requests[2]).back();
  EXPECT_NE(saved.find("\"status\":\"saved\""), std::string::npos) << saved;

  auto [read, document] =
      Call("GET", "/api/v1/projects/" + s.project + "/workspace/documents/" + doc);
  ASSERT_EQ(read, 200) << document.dump();
  EXPECT_EQ(document["data"].value("version", 0), 2) << document.dump();
  EXPECT_NE(document.dump().find("人群涌入"), std::string::npos) << document.dump();

  // One proposal per saved version, on the session's own stream.
  ASSERT_TRUE(events.WaitFor(
      [&](const json& e) {
        return e.value("type", "") == "agent.patch.proposed" &&
               e.dump().find("人群涌入") != std::string::npos;
      },
      10s))
      << events.Types();
  EXPECT_EQ(events.OfType("agent.patch.proposed").size(), 2u) << events.Types();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// Three turns of one session, the later ones in the pi the first left: each turn's document
// tools act for that turn (its proposal on the stream, its version stored), a card of the
// third is answered, and the model sees the whole conversation every time.
TEST_F(AgentJourneys, TheSessionsLaterTurnsGoOnInItsPiWithTheirOwnToolsAndCards) {
  const std::string doc = "doc-harbour";
  ChatServer model({
      ChatServer::ToolCall("call-1", "quorvel_pluvo_create_document",
                           {{"documentId", doc},
                            {"title", "港口分镜"},
                            {"category", "storyboard"},
                            {"content", "## 开场\n\n雾起。"}}),
      ChatServer::Text("第一稿好了。"),
      ChatServer::ToolCall(
          "call-2", "quorvel_pluvo_apply_document_changes",
          {{"documentId", doc},
           {"expectedVersion", 1},
           {"changes",
            {{{"type", "replace_document"}, {"markdown", "## 开场\n\n雾起，汽笛长鸣。"}}}}}),
      ChatServer::Text("第二稿好了。"),
      AskForStyle(),
      ChatServer::Text("就用水墨。"),
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  ASSERT_TRUE(events.WaitForType("agent.session.connected", 10s));

  const std::vector<std::string> prompts = {"写港口分镜", "加上汽笛", "选个风格"};
  for (size_t turn = 0; turn < prompts.size(); ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn + 1));
    const size_t seen = model.Requests().size();
    auto [sent, sent_body] = Send(s, prompts[turn]);
    ASSERT_EQ(sent, 200) << sent_body.dump();
    if (turn == 2) {
      std::optional<json> card = WaitForSelectionCard(events);
      ASSERT_TRUE(card) << events.Types() << Logs(*serve);
      const std::string selection = (*card)["card"]["selection"].value("id", "");
      auto [decided, decision] = Call(
          "POST", "/api/v1/projects/" + s.project + "/agent/selections/" + selection + "/decision",
          {{"optionId", "ink"}});
      ASSERT_EQ(decided, 200) << decision.dump();
    }
    const json done = WaitForTurnEnd(s);
    EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
    const std::vector<json> requests = model.Requests();
    ASSERT_EQ(requests.size(), seen + 2) << Logs(*serve);
    // The conversation so far reaches the model, whichever pi answers.
    for (size_t earlier = 0; earlier < turn; ++earlier) {
      EXPECT_NE(requests[seen].dump().find(prompts[earlier]), std::string::npos)
          << requests[seen].dump();
    }
    const std::string result = ToolResults(requests[seen + 1]).back();
    if (turn == 0) {
      EXPECT_NE(result.find("\"status\":\"created\""), std::string::npos) << result;
    }
    if (turn == 1) {
      EXPECT_NE(result.find("\"status\":\"saved\""), std::string::npos) << result;
    }
    if (turn == 2) {
      EXPECT_NE(result.find("\"optionId\":\"ink\""), std::string::npos) << result;
    }
  }

  auto [read, document] =
      Call("GET", "/api/v1/projects/" + s.project + "/workspace/documents/" + doc);
  ASSERT_EQ(read, 200) << document.dump();
  EXPECT_EQ(document["data"].value("version", 0), 2) << document.dump();
  EXPECT_NE(document.dump().find("汽笛长鸣"), std::string::npos) << document.dump();
  EXPECT_EQ(events.OfType("agent.patch.proposed").size(), 2u) << events.Types();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// ask_user_selection raises a card that reaches the stream as an agent.ui event; the answer
// given through the decision route reaches the model as the tool's result.
TEST_F(AgentJourneys, ASelectionCardIsAnsweredAndTheAnswerReachesTheModel) {
  ChatServer model({AskForStyle(), ChatServer::Text("就用霓虹。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  auto [sent, sent_body] = Send(s, "帮我选个风格");
  ASSERT_EQ(sent, 200) << sent_body.dump();

  std::optional<json> card = WaitForSelectionCard(events);
  ASSERT_TRUE(card) << events.Types() << Logs(*serve);
  EXPECT_EQ((*card)["card"]["selection"].value("sessionId", ""), s.id);
  const std::string selection = (*card)["card"]["selection"].value("id", "");
  ASSERT_FALSE(selection.empty()) << card->dump();

  auto [decided, decision] =
      Call("POST", "/api/v1/projects/" + s.project + "/agent/selections/" + selection + "/decision",
           {{"optionId", "neon"}});
  ASSERT_EQ(decided, 200) << decision.dump();
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump();

  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(ToolResults(requests[1]).size(), 1u);
  const json result = json::parse(ToolResults(requests[1])[0], nullptr, false);
  EXPECT_EQ(result.value("status", ""), "selected") << result.dump();
  EXPECT_EQ(result.value("optionId", ""), "neon") << result.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// serve killed with SIGKILL while the model streams its answer: after a restart the session is
// still listed with its history, the cut answer shows once as interrupted, nothing is
// duplicated, and the next message is answered.
TEST_F(AgentJourneys, ATurnCutByAKillReadsAsInterruptedAndTheSessionGoesOn) {
  ChatServer model({ChatServer::Hang("灯笼正在"), ChatServer::Text("继续写完了。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  {
    EventStream events(port_, s.events);
    auto [sent, sent_body] = Send(s, "写一段开场");
    ASSERT_EQ(sent, 200) << sent_body.dump();
    ASSERT_TRUE(events.WaitFor(
        [](const json& e) { return e.dump().find("灯笼正在") != std::string::npos; }, 60s))
        << events.Types() << Logs(*serve);
  }
  // Killed once the history holds the partial answer, as a reader of the chat saw it.
  json live;
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] {
    live = Call("GET", s.base + "/chat").second;
    return !MessagesWith(live, "灯笼正在").empty();
  })) << live.dump();
  serve->Signal(SIGKILL);
  ASSERT_TRUE(serve->Wait(10s).has_value());

  serve = Start();
  ASSERT_GT(port_, 0);
  auto [listed, sessions] = Call("GET", "/api/v1/projects/" + s.project + "/agent/sessions");
  ASSERT_EQ(listed, 200) << sessions.dump();
  EXPECT_NE(sessions.dump().find(s.id), std::string::npos) << sessions.dump();
  const json ended = WaitForStatus(s, [](const json& st) { return !st.value("running", true); });
  EXPECT_EQ(ended.value("lastStatus", ""), "cancelled") << ended.dump();

  // The start ends the cut run on its own after it serves; the chat shows that end.
  int read = 0;
  json chat;
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] {
    std::tie(read, chat) = Call("GET", s.base + "/chat");
    return read == 200 && !MessagesWith(chat, "Agent 运行已中断。").empty();
  })) << chat.dump();
  ASSERT_EQ(MessagesWith(chat, "写一段开场").size(), 1u) << chat.dump();
  const std::vector<json> cut = MessagesWith(chat, "灯笼正在");
  ASSERT_EQ(cut.size(), 1u) << chat.dump();
  EXPECT_EQ(cut[0].value("status", ""), "interrupted") << cut[0].dump();

  // Until the cut run has finished closing, a message is refused with 409 and asked again.
  int again = 0;
  json again_body;
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] {
    std::tie(again, again_body) = Send(s, "继续");
    return again != 409;
  })) << again_body.dump();
  ASSERT_EQ(again, 200) << again_body.dump() << Logs(*serve);
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  std::tie(read, chat) = Call("GET", s.base + "/chat");
  ASSERT_EQ(read, 200) << chat.dump();
  const std::vector<json> answer = MessagesWith(chat, "继续写完了。");
  ASSERT_EQ(answer.size(), 1u) << chat.dump();
  EXPECT_EQ(answer[0].value("status", ""), "complete") << answer[0].dump();
  EXPECT_EQ(MessagesWith(chat, "写一段开场").size(), 1u) << chat.dump();
  EXPECT_EQ(MessagesWith(chat, "灯笼正在").size(), 1u) << chat.dump();
  EXPECT_EQ(model.Requests().size(), 2u);
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// A tool that fails shows failed while the turn the model then answered completes; a model
// that answers 500, a page instead of the protocol, or nothing at all fails the turn within a
// bounded time with a message that says what came back. Each turn points the profile at a
// model of its own, as the settings page would.
TEST_F(AgentJourneys, FailuresEndTheTurnAsFailuresWithinBoundedTime) {
  std::unique_ptr<Child> serve = Start({"QUORVEL_AGENT_MODEL_IDLE_TIMEOUT_SECONDS=1"});
  ASSERT_GT(port_, 0);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  // The turn's status once it ended, and how long it took from the message.
  auto turn = [&](ChatServer& model, const std::string& prompt) {
    ConnectModel(model);
    const auto began = Clock::now();
    auto [sent, sent_body] = Send(s, prompt);
    EXPECT_EQ(sent, 200) << sent_body.dump();
    json done = WaitForTurnEnd(s);
    return std::make_pair(done, Clock::now() - began);
  };

  {
    SCOPED_TRACE("a failing tool");
    ChatServer model({ChatServer::ToolCall("call-1", "quorvel_pluvo_get_document",
                                           {{"documentId", "no-such-document"}}),
                      ChatServer::Text("没有这个文档。")});
    auto [done, took] = turn(model, "读一下那个文档");
    EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
    std::optional<json> failed = events.WaitFor(
        [](const json& e) {
          return e.value("type", "") == "agent.runtime" && e.contains("runtime") &&
                 e["runtime"].value("toolCallId", "") == "call-1" &&
                 e["runtime"].value("status", "") == "failed";
        },
        10s);
    EXPECT_TRUE(failed) << events.Types();
    auto [read, chat] = Call("GET", s.base + "/chat");
    ASSERT_EQ(read, 200);
    bool shown_failed = false;
    for (const json& m : ChatMessages(chat)) {
      if (m.contains("metadata") && m["metadata"].value("toolCallId", "") == "call-1") {
        shown_failed = m.value("status", "") == "error";
      }
    }
    EXPECT_TRUE(shown_failed) << chat.dump();
    ASSERT_EQ(model.Requests().size(), 2u);
    ASSERT_EQ(ToolResults(model.Requests()[1]).size(), 1u);
    EXPECT_NE(ToolResults(model.Requests()[1])[0].find("document_not_found"), std::string::npos)
        << ToolResults(model.Requests()[1])[0];
  }
  {
    SCOPED_TRACE("a model answering 500");
    ChatServer model({ChatServer::Status(500, "upstream exploded")});
    auto [done, took] = turn(model, "再试一次");
    EXPECT_EQ(done.value("lastStatus", ""), "failed") << done.dump();
    EXPECT_LT(took, 30s) << "pi's start and the announced backoff, no more";
    EXPECT_EQ(model.Requests().size(), 4u) << "one request and the three retries announced";
    const std::string message = done.value("lastMessage", "");
    EXPECT_NE(message.find("500"), std::string::npos) << message;
    EXPECT_NE(message.find("upstream exploded"), std::string::npos) << message;
  }
  {
    SCOPED_TRACE("a page instead of the protocol");
    ChatServer model({ChatServer::Raw("text/html; charset=utf-8",
                                      "<!DOCTYPE html><html><body>Sign in</body></html>")});
    auto [done, took] = turn(model, "再试一次");
    EXPECT_EQ(done.value("lastStatus", ""), "failed") << done.dump();
    EXPECT_LT(took, 30s) << "pi's start and one request";
    const std::string message = done.value("lastMessage", "");
    EXPECT_NE(message.find("text/html"), std::string::npos) << message;
    EXPECT_NE(message.find("<!DOCTYPE html>"), std::string::npos) << message;
  }
  // Keep-alive comments hold the connection open but say nothing: silent all the same.
  const std::vector<std::pair<std::string, ChatServer::Answer>> silent = {
      {"a model that goes silent", ChatServer::Silent()},
      {"a model that sends only keep-alive comments", ChatServer::KeepAlive({}, 200ms)}};
  for (const auto& [name, answer] : silent) {
    SCOPED_TRACE(name);
    ChatServer model({answer});
    auto [done, took] = turn(model, "再试一次");
    EXPECT_EQ(done.value("lastStatus", ""), "failed") << done.dump();
    EXPECT_LT(took, 60s);
    EXPECT_NE(done.value("lastMessage", "").find("sent nothing for 1 second"), std::string::npos)
        << done.dump();
  }
  {
    SCOPED_TRACE("a stream cut before its end");
    ChatServer model({ChatServer::Cut("灯笼亮起，人群")});
    auto [done, took] = turn(model, "写一段开场");
    EXPECT_EQ(done.value("lastStatus", ""), "failed") << done.dump();
    EXPECT_NE(done.value("lastMessage", "").find("[DONE] never came"), std::string::npos)
        << done.dump();
    EXPECT_EQ(model.Requests().size(), 1u) << "a cut answer is not asked again";
    auto [read, chat] = Call("GET", s.base + "/chat");
    ASSERT_EQ(read, 200);
    // What was streamed stays, in a turn that reads as failed.
    EXPECT_EQ(MessagesWith(chat, "灯笼亮起，人群").size(), 1u) << chat.dump();
    const std::vector<json> asked = MessagesWith(chat, "写一段开场");
    ASSERT_EQ(asked.size(), 1u) << chat.dump();
    EXPECT_EQ(asked[0]["metadata"].value("turnOutcome", ""), "failed") << asked[0].dump();
  }
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// A model that refuses with an HTTP status: each failed request the stream reports carries
// that status and the category it stands for, not an unknown failure.
TEST_F(AgentJourneys, AModelsRefusalIsRecordedWithItsStatusAndCategory) {
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  struct Case {
    int status;
    std::string category;
  };
  for (const Case& c : std::vector<Case>{{500, "upstream"}, {401, "auth"}, {429, "rate_limit"}}) {
    SCOPED_TRACE(c.status);
    ChatServer model({ChatServer::Status(c.status, "refused here")});
    ConnectModel(model);
    const size_t from = events.Events().size();
    auto [sent, sent_body] = Send(s, "再试一次");
    ASSERT_EQ(sent, 200) << sent_body.dump();
    const json done = WaitForTurnEnd(s);
    EXPECT_EQ(done.value("lastStatus", ""), "failed") << done.dump();
    // The failed records of the turn's requests, once the stream holds one for each.
    const size_t requests = model.Requests().size();
    auto failed_records = [&] {
      std::vector<json> out;
      const std::vector<json> seen = events.Events();
      for (size_t i = from; i < seen.size(); ++i) {
        const json& e = seen[i];
        if (e.value("type", "") != "agent.runtime" || !e.contains("runtime") ||
            e["runtime"].value("kind", "") != "modelActivity") {
          continue;
        }
        const json& activity = e["runtime"]["modelActivity"];
        if (activity.value("phase", "") == "failed") out.push_back(activity);
      }
      return out;
    };
    std::vector<json> failed;
    EXPECT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          failed = failed_records();
          return failed.size() >= requests;
        },
        30s))
        << requests << " requests; " << events.Types();
    for (const json& activity : failed) {
      EXPECT_EQ(activity.value("failureCategory", ""), c.category) << activity.dump();
      EXPECT_EQ(activity.value("observedHttpStatus", 0), c.status) << activity.dump();
    }
  }
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// A session runs on the line of the model its first turn chose: a message that picks a model
// of another connection is refused with the reason the chat acts on (open a new session),
// and nothing of it reaches a model; the session's own model still answers.
TEST_F(AgentJourneys, AModelOfAnotherConnectionNeedsANewSession) {
  ChatServer model({ChatServer::Text("第一轮好了。"), ChatServer::Text("第二轮好了。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  auto [listed, settings] = Call("GET", "/api/v1/settings/model-connections");
  ASSERT_EQ(listed, 200) << settings.dump();
  json profiles = json::array();
  for (const char* name : {"Loop", "Other"}) {
    profiles.push_back({{"name", name},
                        {"baseURL", model.BaseURL()},
                        {"model", "m1"},
                        {"protocol", "chatCompletions"},
                        {"enabled", true}});
  }
  auto [saved, saved_body] =
      Call("PUT", "/api/v1/settings/model-connections",
           {{"revision", settings["data"]["revision"]}, {"profiles", profiles}});
  ASSERT_EQ(saved, 200) << saved_body.dump();
  for (const char* id : {"loop", "other"}) {
    auto [keyed, key_body] =
        Call("PUT", std::string("/api/v1/settings/model-connections/profiles/") + id + "/api-key",
             {{"apiKey", "sk-loop"}});
    ASSERT_EQ(keyed, 200) << key_body.dump();
  }
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  auto [sent, sent_body] = Send(s, "写个开场");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  EXPECT_EQ(WaitForTurnEnd(s).value("lastStatus", ""), "completed") << Logs(*serve);
  ASSERT_EQ(model.Requests().size(), 1u) << Logs(*serve);

  auto [refused, refusal] =
      Call("POST", s.base + "/messages",
           {{"prompt", "换个模型继续"}, {"model", {{"value", "custom-other/m1"}}}});
  EXPECT_EQ(refused, 409) << refusal.dump();
  EXPECT_EQ(refusal.value("reason", ""), "agent_runtime_route_change_requires_new_session")
      << refusal.dump();
  EXPECT_EQ(refusal.value("message", ""),
            "当前会话使用的是另一条模型线路，请新建会话后再切换模型 / This session uses another "
            "model connection; start a new session to switch models")
      << refusal.dump();
  EXPECT_EQ(model.Requests().size(), 1u) << "the refused message reached a model";

  auto [again, again_body] = Send(s, "继续");
  ASSERT_EQ(again, 200) << again_body.dump();
  EXPECT_EQ(WaitForTurnEnd(s).value("lastStatus", ""), "completed") << Logs(*serve);
  EXPECT_EQ(model.Requests().size(), 2u) << Logs(*serve);
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// A project trashed while its agent's turn still runs cannot be deleted for good until the
// turn ends: the delete says why, in both languages, and goes through once the turn stopped.
TEST_F(AgentJourneys, APermanentDeleteDuringATurnIsRefusedUntilTheTurnEnds) {
  ChatServer model({ChatServer::Silent()});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  auto [sent, sent_body] = Send(s, "写一个很长的故事");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return !model.Requests().empty(); }, 60s))
      << Logs(*serve);

  const std::string project = "/api/v1/projects/" + s.project;
  auto [trashed, trashed_body] = Call("DELETE", project);
  ASSERT_EQ(trashed, 200) << trashed_body.dump();
  auto [refused, refused_body] = Call("DELETE", project + "/permanent");
  EXPECT_EQ(refused, 409) << refused_body.dump() << Logs(*serve);
  const std::string why = refused_body.value("message", "");
  EXPECT_NE(why.find("Agent 对话"), std::string::npos) << why;
  EXPECT_NE(why.find("agent turn"), std::string::npos) << why;

  auto [cancelled, cancel_body] = Call("POST", s.base + "/cancel");
  ASSERT_EQ(cancelled, 200) << cancel_body.dump();
  WaitForTurnEnd(s);
  // The run's last write may still be on its way after the status says it ended.
  json removed;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        auto [status, body] = Call("DELETE", project + "/permanent");
        removed = body;
        return status == 200;
      },
      30s))
      << removed.dump() << Logs(*serve);
  auto [listed, list] = Call("GET", "/api/v1/projects?status=all");
  ASSERT_EQ(listed, 200);
  EXPECT_EQ(list["data"]["projects"].size(), 0u) << list.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// A message naming what is not there (an attachment of another session, one never made) or
// what a project's agent does not take (prompt pack entries) is refused with a 4xx that names
// it, and the session takes the next message.
TEST_F(AgentJourneys, AMessageNamingWhatIsNotThereIsRefusedByName) {
  ChatServer model({ChatServer::Text("收到。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session first = NewProjectSession();
  ASSERT_FALSE(first.id.empty());
  httplib::Result uploaded = Client().Post(first.base + "/attachments",
                                           {{"file", "第一场：夜市。", "scene.txt", "text/plain"}});
  ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "no answer");
  const std::string foreign = json::parse(uploaded->body)["data"].value("id", "");
  ASSERT_FALSE(foreign.empty()) << uploaded->body;
  // The other session is another project's: a project's agent keeps one session.
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  ASSERT_NE(s.id, first.id);

  struct Case {
    std::string what;
    json extra;
    std::string named;  // a text the refusal holds
  };
  const std::vector<Case> cases = {
      {"another session's attachment", {{"attachments", {{{"id", foreign}}}}}, foreign},
      {"an attachment never made",
       {{"attachments", {{{"id", "attachment-never-made"}}}}},
       "attachment-never-made"},
      {"prompt pack entries in a project's agent",
       {{"promptPackEntries",
         {{{"entryId", "e1"},
           {"kind", "prompt"},
           {"packId", "p"},
           {"slug", "s"},
           {"title", "t"}}}}},
       "selected Prompt Pack entries are only supported by the global Agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json body = {{"prompt", "看看这个"}, {"model", {{"value", kModel}}}};
    body.update(c.extra);
    auto [status, answer] = Call("POST", s.base + "/messages", body);
    EXPECT_GE(status, 400) << answer.dump();
    EXPECT_LT(status, 500) << answer.dump() << Logs(*serve);
    EXPECT_NE(answer.value("message", "").find(c.named), std::string::npos) << answer.dump();
  }
  EXPECT_TRUE(model.Requests().empty());
  auto [sent, sent_body] = Send(s, "你好");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  EXPECT_EQ(WaitForTurnEnd(s).value("lastStatus", ""), "completed");
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

}  // namespace
}  // namespace pluvo::cmd
