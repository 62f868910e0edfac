// The stdio MCP commands started on the workspace of a studio that serves it right now, as an
// MCP client beside the desktop app starts them: a project run of the studio waits on a
// selection card while each command runs, and afterwards the run, its card and its session
// are as the studio left them, and the card's answer still ends the turn.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/cmd/pluvo-server/testing/mcp_sdk_client.h"

namespace pluvo::cmd::beside_studio {
namespace {

using nlohmann::json;
using testing::AgentJourneyTest;
using testing::ChatServer;
using testing::Child;
using testing::EventStream;
using testing::ExitCodeAfterSignal;
using testing::RunSDKClient;
using testing::ToolResults;
using namespace std::chrono_literals;

class MCPBesideStudioTest : public AgentJourneyTest {
 protected:
  std::vector<std::string> CommandTarget(const std::vector<std::string>& command,
                                         const std::vector<std::string>& env = {}) {
    std::vector<std::string> target = {"--command", PLUVO_SERVER_BINARY};
    for (const std::string& a : command) target.insert(target.end(), {"--arg", a});
    for (const std::string& e : Env(env)) target.insert(target.end(), {"--env", e});
    return target;
  }
};

TEST_F(MCPBesideStudioTest, TheCommandsLeaveTheStudiosWaitingRunAsItIs) {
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
  const std::string selection = (*card)["card"]["selection"].value("id", "");
  ASSERT_FALSE(selection.empty()) << card->dump();
  const std::string card_path = "/api/v1/projects/" + s.project + "/agent/selections/" + selection;

  const std::string config = dir_ + "/server.yaml";
  std::ofstream(config) << "workspace_dir: " << Workspace() << "\n";
  struct Command {
    std::string name;
    std::vector<std::string> target;
    json calls;
  };
  const std::vector<Command> commands = {
      {"external", CommandTarget({"mcp", "external", "--config", config}),
       json::array({{{"name", "list_projects"}, {"arguments", json::object()}}})},
      {"document", CommandTarget({"mcp", "document", "--config", config, "--project", s.project}),
       json::array({{{"name", "list_documents"}, {"arguments", json::object()}}})},
      {"generation",
       CommandTarget({"mcp", "generation", "--config", config, "--project", s.project},
                     {"QUORVEL_WORKSPACE_DIR=" + Workspace()}),
       json::array()},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE("mcp " + command.name);
    const json report = RunSDKClient(command.target, command.calls);
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_FALSE(report["tools"].empty()) << report.dump();
    if (command.name == "generation") {
      // Plug-in executions belong to the studio; the command says so once, at its start.
      EXPECT_NE(report.dump().find("the studio serving this workspace owns its plug-in "
                                   "executions"),
                std::string::npos)
          << report.dump();
    }

    auto [read, status] = Call("GET", s.base + "/status");
    ASSERT_EQ(read, 200) << status.dump();
    EXPECT_TRUE(status["data"].value("running", false)) << status.dump();
    EXPECT_EQ(status["data"].value("lastStatus", ""), "running") << status.dump();
    auto [shown, pending] = Call("GET", card_path);
    ASSERT_EQ(shown, 200) << pending.dump();
    EXPECT_EQ(pending["data"].value("status", ""), "pending") << pending.dump();
  }
  EXPECT_TRUE(events.OfType("agent.run.cancelled").empty()) << events.Types();

  // The studio's run goes on: the answer reaches the model and the turn completes.
  auto [decided, decision] = Call("POST", card_path + "/decision", {{"optionId", "neon"}});
  ASSERT_EQ(decided, 200) << decision.dump();
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(ToolResults(requests[1]).size(), 1u);
  EXPECT_NE(ToolResults(requests[1])[0].find("neon"), std::string::npos);
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::beside_studio
