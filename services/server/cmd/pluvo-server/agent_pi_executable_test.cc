// The agent of the real executable running the real pi against a loopback OpenAI-compatible
// endpoint: a message to a project's session becomes a run whose answer the status and the
// chat history show; a run cut off by SIGKILL reads as cancelled after the next start, and
// the selection cards it left pending are cancelled. Over the loopback Feishu open platform a
// chat message reaches the same agent, pi's answer goes back to the chat, and a card press
// answers the permission request of a command pi wants to run. An imported plug-in's agent
// tool is offered to a pi run through the server's bridge and runs when pi calls it. A
// session's first turn goes on in the pi started when the session was opened.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/agentpi/testing/chat_server.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/internal/platform/feishu/fake_open_platform.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/service.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"
#include "services/server/internal/service/pluginstore/tool_sessions.h"

namespace {

namespace mp = pluvo::service::pluginstore;
using nlohmann::json;
using pluvo::cmd::testing::AgentJourneyTest;
using pluvo::cmd::testing::ChatServer;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::Clock;
using pluvo::cmd::testing::EventStream;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::Offers;
using namespace std::chrono_literals;

class AgentPiServeTest : public AgentJourneyTest {
 protected:
  // What the server logs of the pi processes it keeps and starts.
  static constexpr char kStartedAhead[] = "a pi started ahead waits for its session's first run";
  static constexpr char kWentOnInKept[] = "a run goes on in its session's kept pi";

  struct ProcessStat {
    std::string name;
    std::string state;
    pid_t parent = 0;
    uint64_t started = 0;  // clock ticks after boot: with the pid, names one process for good
  };
  static std::optional<ProcessStat> StatOf(const std::filesystem::path& proc_dir) {
    std::ifstream stat(proc_dir / "stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // "pid (comm) state ppid ...": the command may hold spaces, its ")" is the last one.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcessStat out{.name = line.substr(open + 1, close - open - 1)};
    std::istringstream rest(line.substr(close + 1));
    rest >> out.state >> out.parent;
    // The start time is the 22nd field; the parent was the 4th.
    std::string skipped;
    for (int field = 5; field < 22; ++field) rest >> skipped;
    rest >> out.started;
    if (!rest) return std::nullopt;
    return out;
  }

  // The pi processes serve has started and not yet reaped: its children named pi. A pi is
  // named so by its launcher, then node while node loads it, then pi again: the count is
  // right only while none is starting.
  static int PiChildren(pid_t serve) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::optional<ProcessStat> stat = StatOf(entry.path());
      if (stat && stat->parent == serve && stat->state != "Z" && stat->name == "pi") ++found;
    }
    return found;
  }

  // When the process started, while it is a live child of serve; none once it has gone.
  static std::optional<uint64_t> ChildSince(pid_t serve, pid_t pid) {
    std::optional<ProcessStat> stat = StatOf("/proc/" + std::to_string(pid));
    if (!stat || stat->parent != serve || stat->state == "Z") return std::nullopt;
    return stat->started;
  }

  // Their pids; with a flag, of those whose flag is true.
  static std::vector<pid_t> LoggedPids(Child& child, std::string_view message,
                                       const char* flag = nullptr) {
    std::vector<pid_t> out;
    for (const json& record : Logged(child, message)) {
      if (flag == nullptr || record.value(flag, false)) out.push_back(record.value("pid", -1));
    }
    return out;
  }

  // Whether serve closes the pi for idling too long, and it goes, within half a minute.
  static bool EndsIdle(Child& child, pid_t pi) {
    const std::optional<uint64_t> since = ChildSince(child.pid(), pi);
    return pluvo::testsupport::Eventually(
        [&] {
          const std::optional<uint64_t> now = ChildSince(child.pid(), pi);
          if (now && now == since) return false;
          const std::vector<json> closed = Logged(child, "a kept pi is closed");
          return std::any_of(closed.begin(), closed.end(), [&](const json& r) {
            return r.value("pid", -1) == pi && r.value("why", "") == "idle too long";
          });
        },
        30s);
  }

  // serve with the agent settings of a configuration file.
  std::unique_ptr<Child> StartWithAgentConfig(const std::string& agent_yaml) {
    const std::string config = dir_ + "/server.yaml";
    std::ofstream(config) << "agent:\n" << agent_yaml;
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"--workspace", Workspace(), "--config", config},
        Env({"QUORVEL_AGENT_BIN_DIR=" + dir_ + "/tools"}));
    port_ = BannerPort(*child);
    return child;
  }
};

// A session's pi is kept for its next turn; deleting the session ends it at once, and
// clearing a project's chat ends the pi of every session of the project, which go too.
TEST_F(AgentPiServeTest, ADeletedSessionsKeptPiEndsAtOnce) {
  ChatServer server([](const json&) { return ChatServer::Text("好的。"); });
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(server);
  const std::string project = NewProject();
  ASSERT_FALSE(project.empty());
  const std::string global_sessions = "/api/v1/agent/sessions";
  const std::string sessions = "/api/v1/projects/" + project + "/agent/sessions";
  auto turn = [&](const std::string& base) {
    auto [sent, sent_body] =
        Call("POST", base + "/messages", {{"prompt", "你好"}, {"model", {{"value", kModel}}}});
    EXPECT_EQ(sent, 200) << sent_body.dump() << child->Stderr();
    json done = WaitForStatus(base, [](const json& s) {
      return !s.value("lastStatus", "").empty() && s.value("lastStatus", "") != "running" &&
             !s.value("running", false);
    });
    EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*child);
  };
  auto new_session = [&](const std::string& under) {
    auto [created, body] = Call("POST", under, {{"newSession", true}});
    EXPECT_EQ(created, 200) << body.dump();
    return under + "/" + body["data"].value("sessionId", "");
  };
  auto pi_count = [&](int want) {
    return pluvo::testsupport::Eventually([&] { return PiChildren(child->pid()) == want; }, 20s);
  };

  const std::string first = new_session(global_sessions);
  turn(first);
  ASSERT_TRUE(pi_count(1)) << PiChildren(child->pid());
  auto [deleted, deleted_body] = Call("DELETE", first);
  ASSERT_EQ(deleted, 204) << deleted_body.dump();
  EXPECT_TRUE(pluvo::testsupport::Eventually([&] { return PiChildren(child->pid()) == 0; }, 5s))
      << PiChildren(child->pid());

  // Two sessions of the project, each with its kept pi; the project's chat is cleared.
  const std::string second = new_session(sessions);
  const std::string third = new_session(sessions);
  turn(second);
  turn(third);
  ASSERT_TRUE(pi_count(2)) << PiChildren(child->pid());
  auto [cleared, cleared_body] = Call("DELETE", "/api/v1/projects/" + project + "/agent/chat");
  ASSERT_EQ(cleared, 200) << cleared_body.dump() << Logs(*child);
  EXPECT_TRUE(pluvo::testsupport::Eventually([&] { return PiChildren(child->pid()) == 0; }, 5s))
      << PiChildren(child->pid());
  auto [listed, list_body] = Call("GET", sessions);
  ASSERT_EQ(listed, 200) << list_body.dump();
  EXPECT_TRUE(list_body["data"]["sessions"].empty()) << list_body.dump();
  // The project's next turn starts from nothing the model saw before.
  const size_t asked = server.Requests().size();
  turn(new_session(sessions));
  ASSERT_GT(server.Requests().size(), asked);
  EXPECT_EQ(server.Requests().back().dump().find("好的。"), std::string::npos)
      << server.Requests().back().dump();
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

// Opening a new session's chat makes its first turn likely: its pi is started then, on the
// model of the project's last turn, and the turn goes on in that very process with the run's
// own tools; opening it again starts no other.
TEST_F(AgentPiServeTest, AnOpenedSessionsFirstTurnGoesOnInThePiStartedAhead) {
  ChatServer server([](const json&) { return ChatServer::Text("好的。"); });
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(server);
  const Session first = NewProjectSession();
  ASSERT_FALSE(first.id.empty());
  ASSERT_EQ(Send(first, "你好").first, 200);
  EXPECT_EQ(WaitForTurnEnd(first).value("lastStatus", ""), "completed") << Logs(*child);

  const std::string sessions = "/api/v1/projects/" + first.project + "/agent/sessions";
  auto [created, created_body] = Call("POST", sessions, {{"newSession", true}});
  ASSERT_EQ(created, 200) << created_body.dump();
  const std::string next = sessions + "/" + created_body["data"].value("sessionId", "");
  auto [opened, chat] = Call("GET", next + "/chat");
  ASSERT_EQ(opened, 200) << chat.dump();
  // The server names the started pi once it waits for the turn: by its pid, not by a count
  // of serve's children, which a pi still loading is not among.
  std::vector<pid_t> ahead;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] { return !(ahead = LoggedPids(*child, kStartedAhead)).empty(); }, 60s))
      << Logs(*child);
  ASSERT_EQ(ahead.size(), 1u) << Logs(*child);
  const std::optional<uint64_t> since = ChildSince(child->pid(), ahead[0]);
  ASSERT_TRUE(since) << "pi " << ahead[0] << " is no child of serve\n" << Logs(*child);
  const size_t asked = server.Requests().size();
  auto [again, again_body] = Call("GET", next + "/chat");
  ASSERT_EQ(again, 200) << again_body.dump();

  auto [sent, sent_body] =
      Call("POST", next + "/messages", {{"prompt", "再来"}, {"model", {{"value", kModel}}}});
  ASSERT_EQ(sent, 200) << sent_body.dump();
  const json done = WaitForStatus(next, [](const json& st) {
    const std::string last = st.value("lastStatus", "");
    return !last.empty() && last != "running" && !st.value("running", false);
  });
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*child);
  std::vector<pid_t> took;
  EXPECT_TRUE(pluvo::testsupport::Eventually(
      [&] { return !(took = LoggedPids(*child, kWentOnInKept, "started_ahead")).empty(); }, 30s))
      << Logs(*child);
  EXPECT_EQ(took, ahead) << "the turn went on in the pi started ahead\n" << Logs(*child);
  EXPECT_EQ(ChildSince(child->pid(), ahead[0]), since) << "and kept it for the next turn";
  EXPECT_EQ(LoggedPids(*child, kStartedAhead), ahead) << "opening the chat again started none";
  const std::vector<json> requests = server.Requests();
  ASSERT_EQ(requests.size(), asked + 1) << Logs(*child);
  EXPECT_TRUE(Offers(requests.back(), "quorvel_pluvo_create_document"))
      << "the run's servers became the pi's tools";
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

// A new workspace's first session has no turn to take a model from: its pi is started, when
// its chat opens, on the model its picker offers first. A message sent as soon as the chat
// opened finds that pi still starting, waits for it and goes on in it: the session gets one
// pi, and the run starts none of its own.
TEST_F(AgentPiServeTest, AFirstSessionWithNoTurnBeforeItGoesOnInThePiStartedAhead) {
  ChatServer server([](const json&) { return ChatServer::Text("好的。"); });
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(server);
  const Session first = NewProjectSession();
  ASSERT_FALSE(first.id.empty());
  auto [opened, chat] = Call("GET", first.base + "/chat");
  ASSERT_EQ(opened, 200) << chat.dump();
  auto [sent, sent_body] = Send(first, "你好");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  EXPECT_EQ(WaitForTurnEnd(first).value("lastStatus", ""), "completed") << Logs(*child);
  std::vector<pid_t> took;
  EXPECT_TRUE(pluvo::testsupport::Eventually(
      [&] { return !(took = LoggedPids(*child, kWentOnInKept, "started_ahead")).empty(); }, 30s))
      << Logs(*child);
  EXPECT_EQ(took, LoggedPids(*child, kStartedAhead)) << Logs(*child);
  EXPECT_TRUE(LoggedPids(*child, "a run started its pi").empty())
      << "the run started no pi of its own\n"
      << Logs(*child);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

// A pi started ahead for a new session prepared for pi, which no turn takes, ends after the
// idle time.
// However many sessions are opened, the pi kept for a next turn and those started ahead of a
// first one stay within the bound together (four by default): a newly opened session
// displaces the one idle longest, and its pi starts once that one has gone.
TEST_F(AgentPiServeTest, OpenedSessionsHoldNoMorePiThanTheBound) {
  ChatServer server([](const json&) { return ChatServer::Text("好的。"); });
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(server);
  const std::string project = NewProject();
  ASSERT_FALSE(project.empty());
  const std::string sessions = "/api/v1/projects/" + project + "/agent/sessions";
  auto new_session = [&] {
    auto [created, body] = Call("POST", sessions, {{"newSession", true}});
    EXPECT_EQ(created, 200) << body.dump();
    return sessions + "/" + body["data"].value("sessionId", "");
  };
  // A first turn gives the project the model its next sessions start their pi on.
  const std::string first = new_session();
  auto [sent, sent_body] =
      Call("POST", first + "/messages", {{"prompt", "你好"}, {"model", {{"value", kModel}}}});
  ASSERT_EQ(sent, 200) << sent_body.dump();
  ASSERT_EQ(WaitForStatus(first,
                          [](const json& st) {
                            return !st.value("running", true) &&
                                   st.value("lastStatus", "") != "running";
                          })
                .value("lastStatus", ""),
            "completed");

  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), PiChildren(child->pid()));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::unique_ptr<EventStream>> followed;
  for (int i = 0; i < 10; ++i) {
    followed.push_back(std::make_unique<EventStream>(port_, new_session() + "/events"));
    EXPECT_TRUE(followed.back()->WaitForType("agent.session.replay.completed", 10s));
  }
  // The starts asked for have settled once four pi wait for their sessions' first turns.
  EXPECT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        const std::vector<json> waiting =
            Logged(*child, "a pi started ahead waits for its session's first run");
        return waiting.size() >= 4 && PiChildren(child->pid()) == 4;
      },
      60s))
      << PiChildren(child->pid()) << Logs(*child);
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), 4) << "more pi lived at once than the bound";
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

TEST_F(AgentPiServeTest, APiStartedAheadThatNoTurnTakesEndsAfterTheIdleTime) {
  ChatServer server([](const json&) { return ChatServer::Text("好的。"); });
  std::unique_ptr<Child> child = StartWithAgentConfig("  warm_idle_seconds: 1\n");
  ASSERT_GT(port_, 0);
  ConnectModel(server);
  const Session first = NewProjectSession();
  ASSERT_FALSE(first.id.empty());
  ASSERT_EQ(Send(first, "你好").first, 200);
  EXPECT_EQ(WaitForTurnEnd(first).value("lastStatus", ""), "completed") << Logs(*child);
  std::vector<pid_t> own;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] { return !(own = LoggedPids(*child, "a run started its pi")).empty(); }, 30s))
      << Logs(*child);
  ASSERT_EQ(own.size(), 1u) << Logs(*child);
  ASSERT_TRUE(EndsIdle(*child, own[0])) << "the turn's kept pi ends after the idle time\n"
                                        << Logs(*child);

  const std::string sessions = "/api/v1/projects/" + first.project + "/agent/sessions";
  auto [created, created_body] = Call("POST", sessions, {{"newSession", true}});
  ASSERT_EQ(created, 200) << created_body.dump();
  const std::string next = sessions + "/" + created_body["data"].value("sessionId", "");
  const size_t asked = server.Requests().size();
  auto [prepared, prepared_body] = Call("POST", next + "/prepare-pi");
  ASSERT_EQ(prepared, 200) << prepared_body.dump();
  std::vector<pid_t> ahead;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] { return !(ahead = LoggedPids(*child, kStartedAhead)).empty(); }, 60s))
      << Logs(*child);
  ASSERT_EQ(ahead.size(), 1u) << Logs(*child);
  EXPECT_TRUE(EndsIdle(*child, ahead[0])) << Logs(*child);
  EXPECT_EQ(server.Requests().size(), asked) << "nothing asked the model";
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

TEST_F(AgentPiServeTest, AMessageRunsOnPiAndACutOffRunIsCancelledAfterARestart) {
  // The first run is answered; the second hangs inside its model request until serve dies.
  ChatServer server({ChatServer::Text("Hello from pi"), ChatServer::Hang("still thinking")});
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(server);
  const std::string project = NewProject();
  ASSERT_FALSE(project.empty());
  const std::string sessions = "/api/v1/projects/" + project + "/agent/sessions";
  auto [created, session_body] = Call("POST", sessions);
  ASSERT_EQ(created, 200) << session_body.dump();
  const std::string session = session_body["data"].value("sessionId", "");
  const std::string base = sessions + "/" + session;

  auto [sent, sent_body] =
      Call("POST", base + "/messages", {{"prompt", "Say hello"}, {"model", {{"value", kModel}}}});
  ASSERT_EQ(sent, 200) << sent_body.dump() << child->Stderr();
  json done = WaitForStatus(base, [](const json& s) {
    return s.value("lastStatus", "") == "completed" && !s.value("running", false);
  });
  ASSERT_EQ(done.value("lastStatus", ""), "completed")
      << "model requests: " << server.Requests().size() << "\n"
      << child->Stdout() << Logs(*child);
  auto [chat_status, chat] = Call("GET", base + "/chat");
  ASSERT_EQ(chat_status, 200) << chat.dump();
  EXPECT_NE(chat.dump().find("Hello from pi"), std::string::npos) << chat.dump();
  EXPECT_NE(chat.dump().find("Say hello"), std::string::npos) << chat.dump();
  ASSERT_EQ(server.Requests().size(), 1u);

  // A second run, killed while pi waits for the model.
  auto [again, again_body] = Call("POST", base + "/messages",
                                  {{"prompt", "Think longer"}, {"model", {{"value", kModel}}}});
  ASSERT_EQ(again, 200) << again_body.dump();
  json running = WaitForStatus(base, [](const json& s) { return s.value("running", false); });
  const std::string run = running.value("runId", "");
  ASSERT_FALSE(run.empty()) << running.dump();
  for (auto deadline = Clock::now() + 60s;
       server.Requests().size() < 2 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(server.Requests().size(), 2u) << child->Stderr();
  child->Signal(SIGKILL);
  ASSERT_TRUE(child->Wait(10s).has_value());

  // A card the cut-off run was waiting on.
  {
    const pluvo::Context ctx = pluvo::Context::Background();
    auto db = pluvo::repository::OpenSQLite(ctx, Workspace() + "/.quorvel-pluvo/db/app.db");
    PLUVO_ASSERT_OK(db);
    PLUVO_ASSERT_OK(
        (*db)
            ->Exec(ctx,
                   "INSERT INTO agent_selections (project_id, id, session_id, run_id, title, "
                   "prompt, options_json, status, created_at, expires_at) VALUES (?, 'sel-1', ?, "
                   "?, 'Pick', 'Which one?', '[{\"id\":\"a\",\"label\":\"A\"}]', 'pending', ?, ?)",
                   project, session, run, pluvo::Time::Now(),
                   pluvo::Time::Now().Add(std::chrono::seconds(600)))
            .error());
  }

  child = Start();
  ASSERT_GT(port_, 0);
  auto [paused_status, paused] = Call("GET", base + "/status");
  ASSERT_EQ(paused_status, 200) << paused.dump();
  // The start first marks the session index's running rows paused, then the coordinator
  // finishes the cut-off run as cancelled, and that end reaches the index too.
  EXPECT_EQ(paused["data"].value("lastStatus", ""), "cancelled") << paused.dump();
  EXPECT_EQ(paused["data"].value("lastMessage", ""), "Agent interrupted by server restart")
      << paused.dump();
  EXPECT_FALSE(paused["data"].value("running", true)) << paused.dump();
  auto [card_status, card] = Call("GET", "/api/v1/projects/" + project + "/agent/selections/sel-1");
  ASSERT_EQ(card_status, 200) << card.dump();
  EXPECT_EQ(card["data"].value("status", ""), "cancelled") << card.dump();
  // The run's end reaches the session index after the coordinator answers, so the row is
  // waited for (bounded) while the server still runs.
  const pluvo::Context ctx = pluvo::Context::Background();
  auto db = pluvo::repository::OpenSQLite(ctx, Workspace() + "/.quorvel-pluvo/db/app.db");
  PLUVO_ASSERT_OK(db);
  std::string row;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    auto rows = (*db)->Select<std::string>(
        ctx, "SELECT last_status || '|' || last_message FROM agent_sessions WHERE session_id = ?",
        session);
    PLUVO_ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    row = rows->front();
    if (row == "cancelled|Agent 运行已中断。") break;
  }
  EXPECT_EQ(row, "cancelled|Agent 运行已中断。");
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

// A command pi's bash tool runs outlives a serve killed while it runs (pi starts it in a
// session of its own); the next start ends it before it marks the cut-off run ended.
TEST_F(AgentPiServeTest, ACommandAKilledServeLeftRunningIsEndedByTheNextStart) {
  const std::string pid_file = dir_ + "/command.pid";
  ChatServer server(
      {ChatServer::ToolCall("call-1", "bash",
                            {{"command", "echo $$ > " + pid_file + "; exec sleep 120"}}),
       ChatServer::Text("done")});
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(server);
  const Session session = NewProjectSession();
  ASSERT_FALSE(session.id.empty());
  auto [sent, sent_body] = Call("POST", session.base + "/messages",
                                {{"prompt", "Run it"},
                                 {"model", {{"value", kModel}}},
                                 {"permission", {{"value", "full-access"}}}});
  ASSERT_EQ(sent, 200) << sent_body.dump();
  pid_t command = 0;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> command) && command > 0;
      },
      60s))
      << child->Stderr();
  auto running = [](pid_t pid) {
    std::optional<ProcessStat> stat = StatOf("/proc/" + std::to_string(pid));
    return stat && stat->state != "Z";
  };
  child->Signal(SIGKILL);
  ASSERT_TRUE(child->Wait(10s).has_value());
  // Nothing ends it but the next start.
  ASSERT_TRUE(running(command));

  child = Start();
  ASSERT_GT(port_, 0);
  EXPECT_TRUE(pluvo::testsupport::Eventually([&] { return !running(command); }, 30s))
      << "the command left running is still running";
  if (running(command)) ::kill(command, SIGKILL);
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

constexpr char kToolPlugin[] = "acme.lookup";

// A local package whose one agent tool, "lookup", is the session tests' tool executable.
std::string LookupToolArchive() {
  const auto echo = mp::testing::LocalEchoManifest();
  pluvo::generationengine::pluginrpc::Manifest manifest =
      mp::testing::ToolPluginRecord(kToolPlugin, {mp::testing::FixtureTool("lookup")}).manifest;
  manifest.name = echo.name;
  manifest.description = echo.description;
  manifest.author = echo.author;
  manifest.capabilities = {"agent"};
  manifest.ui->schema_version = 1;
  manifest.ui->group = echo.ui->group;
  manifest.ui->actions = std::vector<std::string>{"configure"};
  manifest.ui->panels = std::vector<std::string>{};
  manifest.ui->auth.kind = "none";
  manifest.requires_ =
      pluvo::generationengine::pluginrpc::RequirementsFor(nullptr, &*manifest.contributions, {});
  using Entry = mp::testing::ZipEntry;
  return mp::testing::WriteZip({
      {.name = "manifest.json", .data = pluvo::json::MarshalChecked(manifest).value_or("{}")},
      {.name = "bin/", .type = Entry::Type::kDirectory, .mode = 0755},
      {.name = "bin/tool",
       .data = mp::testing::ReadText(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/agent_tool.py"),
       .mode = 0755},
  });
}

// pi sees the bridge's plug-in tool under the server's name, calls it once, and the tool's
// answer goes back to the model and into the run's chat.
TEST_F(AgentPiServeTest, APiRunCallsAnImportedPluginToolThroughTheBridgeOnce) {
  const std::string tool =
      std::string("quorvel_plugin_tools_") + mp::ToolName(kToolPlugin, "lookup");
  ChatServer server({ChatServer::ToolCall("call-1", tool, {{"query", "night-market-lanterns"}}),
                     ChatServer::Text("查到了")});
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(server);
  httplib::Client client = Client();
  httplib::Result queued =
      client.Post("/api/v1/settings/model-plugins/import", {{"X-Model-Plugin-Trust", "local-code"}},
                  LookupToolArchive(), "application/zip");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 200) << queued->body;
  json plugins;
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] {
    plugins = Call("GET", "/api/v1/settings/model-plugins").second;
    for (const json& p : plugins["data"]["plugins"]) {
      if (p["manifest"]["id"] == kToolPlugin && p["state"] == "ready") return true;
    }
    return false;
  })) << plugins.dump().substr(0, 4000);

  const std::string project = NewProject();
  ASSERT_FALSE(project.empty());
  const std::string sessions = "/api/v1/projects/" + project + "/agent/sessions";
  auto [created, session_body] = Call("POST", sessions);
  ASSERT_EQ(created, 200) << session_body.dump();
  const std::string base = sessions + "/" + session_body["data"].value("sessionId", "");
  auto [sent, sent_body] =
      Call("POST", base + "/messages",
           {{"prompt", "Look up the lanterns"}, {"model", {{"value", kModel}}}});
  ASSERT_EQ(sent, 200) << sent_body.dump();
  json done = WaitForStatus(base, [](const json& s) {
    const std::string status = s.value("lastStatus", "");
    return !status.empty() && status != "running" && !s.value("running", false);
  });
  ASSERT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*child);

  const std::vector<json> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].dump().find(tool), std::string::npos) << requests[0].dump();
  // The tool executable echoes the call it was given.
  const std::string answer = requests[1].dump();
  EXPECT_NE(answer.find("night-market-lanterns"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\\\"method\\\": \\\"tools.call\\\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\\\"id\\\": \\\"lookup\\\""), std::string::npos) << answer;
  auto [chat_status, chat] = Call("GET", base + "/chat");
  ASSERT_EQ(chat_status, 200) << chat.dump();
  EXPECT_NE(chat.dump().find("night-market-lanterns"), std::string::npos) << chat.dump();
  EXPECT_NE(chat.dump().find("查到了"), std::string::npos) << chat.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

// A message's workspace references reach the resolver over the library, the documents and
// the older file catalogs once its model is known: a section without its id is refused by the
// resolver itself, before any run starts.
TEST_F(AgentPiServeTest, AMessagesReferencesAreResolvedBeforeItsRun) {
  ChatServer server({ChatServer::Text("unused")});
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(server);
  const std::string project = NewProject();
  ASSERT_FALSE(project.empty());
  const std::string sessions = "/api/v1/projects/" + project + "/agent/sessions";
  auto [created, session_body] = Call("POST", sessions);
  ASSERT_EQ(created, 200) << session_body.dump();
  const std::string base = sessions + "/" + session_body["data"].value("sessionId", "");
  auto [sent, sent_body] =
      Call("POST", base + "/messages",
           {{"prompt", "Read this section"},
            {"model", {{"value", kModel}}},
            {"references", {{{"kind", "section"}, {"documentId", "doc-1"}, {"title", "One"}}}}});
  // A reference the server cannot resolve is the client's mistake: it is refused as bad
  // input, with the resolver's reason, before any model is called.
  EXPECT_EQ(sent, 400) << sent_body.dump();
  EXPECT_NE(sent_body.dump().find("section ID is required"), std::string::npos) << sent_body.dump();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

std::vector<std::string> FeishuTexts(pluvo::platform::feishu::testing::FakeOpenPlatform& fake) {
  std::vector<std::string> out;
  for (const pluvo::platform::feishu::testing::Seen& s : fake.Requests()) {
    if (s.method != "POST" || s.target.rfind("/open-apis/im/v1/messages", 0) != 0) continue;
    const json body = json::parse(s.body, nullptr, false);
    // Looked up with contains first: a const json's [] on a missing key reads past its map.
    if (!body.is_object() || !body.contains("content") || !body["content"].is_string()) continue;
    const json inner = json::parse(body["content"].get<std::string>(), nullptr, false);
    const bool text = inner.is_object() && inner.contains("text") && inner["text"].is_string();
    out.push_back(text ? inner["text"].get<std::string>() : body["content"].dump());
  }
  return out;
}

// Every answer token of the interactive cards sent so far, in order.
std::vector<std::string> CardTokens(pluvo::platform::feishu::testing::FakeOpenPlatform& fake) {
  std::vector<std::string> out;
  std::function<void(const json&)> walk = [&](const json& node) {
    if (node.is_object()) {
      if (node.contains("value") && node["value"].is_object() && node["value"].contains("token")) {
        out.push_back(node["value"]["token"].get<std::string>());
      }
      for (const auto& [key, value] : node.items()) walk(value);
    } else if (node.is_array()) {
      for (const json& value : node) walk(value);
    }
  };
  for (const pluvo::platform::feishu::testing::Seen& s : fake.Requests()) {
    if (s.target.rfind("/open-apis/im/v1/messages", 0) != 0) continue;
    const json body = json::parse(s.body, nullptr, false);
    if (!body.is_object() || body.value("msg_type", "") != "interactive") continue;
    walk(json::parse(body.value("content", ""), nullptr, false));
  }
  return out;
}

class FeishuPiServeTest : public AgentPiServeTest {
 protected:
  void SetUp() override {
    AgentPiServeTest::SetUp();
    fake_.Answer("/open-apis/bot/v3/info",
                 R"({"code":0,"bot":{"open_id":"ou_bot","app_name":"Pluvo"}})");
    fake_.Answer("/open-apis/im/v1/messages", R"({"code":0,"data":{"message_id":"om_1"}})");
  }

  // Serve with the bridge switched on through the settings route, which asks the agent
  // runtime whether the chosen model exists, and connected to the fake.
  std::unique_ptr<Child> StartConnected(const ChatServer& server) {
    std::unique_ptr<Child> child = Start({"QUORVEL_FEISHU_OPEN_BASE_URL=" + fake_.url()});
    EXPECT_GT(port_, 0);
    ConnectModel(server);
    auto [read, current] = Call("GET", "/api/v1/settings/feishu");
    EXPECT_EQ(read, 200) << current.dump();
    const json input = {{"appId", "cli_app"},
                        {"appSecret", "s3cret"},
                        {"enabled", true},
                        {"expectedRevision", current["data"]["revision"]},
                        {"authorizedUsers", {"ou_b"}},
                        {"runtime", {{"model", kModel}}}};
    auto [saved, saved_body] = Call("PUT", "/api/v1/settings/feishu", input);
    EXPECT_EQ(saved, 200) << saved_body.dump() << child->Stderr();
    for (auto deadline = Clock::now() + 20s; fake_.Connections() < 1 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_GE(fake_.Connections(), 1) << child->Stderr();
    return child;
  }

  void Say(const std::string& text, const std::string& id) {
    const json message = {
        {"schema", "2.0"},
        {"header",
         {{"event_type", "im.message.receive_v1"}, {"app_id", "cli_app"}, {"tenant_key", "t1"}}},
        {"event",
         {{"sender",
           {{"sender_id", {{"open_id", "ou_b"}}}, {"sender_type", "user"}, {"tenant_key", "t1"}}},
          {"message",
           {{"message_id", "om_" + id},
            {"chat_id", "oc_dm_ou_b"},
            {"chat_type", "p2p"},
            {"message_type", "text"},
            {"content", json{{"text", text}}.dump()},
            {"create_time", std::to_string(pluvo::Time::Now().UnixMilli())}}}}}};
    fake_.Push(pluvo::platform::feishu::testing::DataFrame("event", message.dump(), "msg-" + id));
  }
  void Press(const std::string& token, const std::string& id) {
    const json press = {
        {"header",
         {{"event_type", "card.action.trigger"}, {"app_id", "cli_app"}, {"tenant_key", "t1"}}},
        {"event",
         {{"operator", {{"tenant_key", "t1"}, {"open_id", "ou_b"}}},
          {"action", {{"value", {{"token", token}}}}},
          {"context", {{"open_chat_id", "oc_dm_ou_b"}}}}}};
    fake_.Push(pluvo::platform::feishu::testing::DataFrame("event", press.dump(), id));
  }
  bool Sent(const std::string& text, std::chrono::seconds within) {
    for (auto deadline = Clock::now() + within; Clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      const std::vector<std::string> sent = FeishuTexts(fake_);
      if (std::find(sent.begin(), sent.end(), text) != sent.end()) return true;
    }
    return false;
  }

  pluvo::platform::feishu::testing::FakeOpenPlatform fake_;
};

// A direct message runs on pi and its answer is sent back to the chat.
TEST_F(FeishuPiServeTest, AChatMessageIsAnsweredByPi) {
  ChatServer server({ChatServer::Text("飞书里的回答")});
  std::unique_ptr<Child> child = StartConnected(server);
  ASSERT_GE(fake_.Connections(), 1);
  Say("写一段旁白", "pi");
  EXPECT_TRUE(Sent("飞书里的回答", 90s)) << ::testing::PrintToString(FeishuTexts(fake_));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].dump().find("写一段旁白"), std::string::npos);
  // The session the bot opened is listed with the chat it came from.
  auto [listed, sessions] = Call("GET", "/api/v1/agent/sessions");
  EXPECT_EQ(listed, 200) << sessions.dump();
  bool from_chat = false;
  std::function<void(const json&)> walk = [&](const json& v) {
    if (v.is_object() && v.contains("source") && v["source"].is_object()) {
      from_chat |= v["source"].value("platform", "") == "feishu" &&
                   v["source"].value("chatType", "") == "p2p";
    }
    if (v.is_structured()) {
      for (const json& item : v) walk(item);
    }
  };
  walk(sessions);
  EXPECT_TRUE(from_chat) << sessions.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

// A command pi wants to run is asked in the chat as a card; the press reaches pi, which runs
// it and answers.
TEST_F(FeishuPiServeTest, ACardPressAnswersPisPermissionRequest) {
  ChatServer server({ChatServer::ToolCall("call-1", "bash", {{"command", "echo pressed"}}),
                     ChatServer::Text("命令已运行")});
  std::unique_ptr<Child> child = StartConnected(server);
  ASSERT_GE(fake_.Connections(), 1);
  Say("运行一个命令", "ask");
  std::vector<std::string> tokens;
  for (auto deadline = Clock::now() + 90s; tokens.empty() && Clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    tokens = CardTokens(fake_);
  }
  ASSERT_FALSE(tokens.empty()) << ::testing::PrintToString(FeishuTexts(fake_));
  Press(tokens[0], "press-1");
  EXPECT_TRUE(Sent("命令已运行", 90s)) << ::testing::PrintToString(FeishuTexts(fake_));
  ASSERT_EQ(server.Requests().size(), 2u);
  // The command ran: its output went back to the model with the tool result.
  EXPECT_NE(server.Requests()[1].dump().find("pressed\\n"), std::string::npos)
      << server.Requests()[1].dump();
  EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
}

}  // namespace
