// The studio's agent as a user meets it: the real executable, the real pi, a scripted model on
// loopback configured through the settings routes, and nothing read but REST answers and the
// session's event stream. Each test walks one journey of a turn from the message to what the
// user sees afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/agent_journey.h"

namespace pluvo::cmd {
namespace {

using nlohmann::json;
using testing::AgentJourneyTest;
using testing::ChatServer;
using testing::Child;
using testing::EventStream;
using testing::ExitCodeAfterSignal;
using namespace std::chrono_literals;

// The texts of the tool results a model request carries, in order.
std::vector<std::string> ToolResults(const json& request) {
  std::vector<std::string> out;
  if (!request.contains("messages")) return out;
  for (const json& m : request["messages"]) {
    if (m.value("role", "") != "tool") continue;
    if (m["content"].is_string()) {
      out.push_back(m["content"].get<std::string>());
    } else {
      std::string text;
      for (const json& part : m["content"]) text += part.value("text", "");
      out.push_back(text);
    }
  }
  return out;
}

// Whether a model request offered the named tool.
bool Offers(const json& request, const std::string& tool) {
  if (!request.contains("tools")) return false;
  for (const json& t : request["tools"]) {
    if (t["function"].value("name", "") == tool) return true;
  }
  return false;
}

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

// ask_user_selection raises a card that reaches the stream as an agent.ui event; the answer
// given through the decision route reaches the model as the tool's result.
TEST_F(AgentJourneys, ASelectionCardIsAnsweredAndTheAnswerReachesTheModel) {
  ChatServer model({
      ChatServer::ToolCall(
          "call-1", "quorvel_pluvo_ask_user_selection",
          {{"title", "选择风格"},
           {"options", {{{"id", "ink"}, {"label", "水墨"}}, {{"id", "neon"}, {"label", "霓虹"}}}}}),
      ChatServer::Text("就用霓虹。"),
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  auto [sent, sent_body] = Send(s, "帮我选个风格");
  ASSERT_EQ(sent, 200) << sent_body.dump();

  std::optional<json> card = events.WaitFor(
      [](const json& e) {
        return e.value("type", "") == "agent.ui" && e.contains("card") &&
               e["card"].value("kind", "") == "selection";
      },
      60s);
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

}  // namespace
}  // namespace pluvo::cmd
