// A message acknowledged, then serve stops (killed, or its own orderly stop) before the turn
// took the message in, whether it was added to a running turn or started the turn itself:
// after the restart the chat shows the message as not delivered, and the same request sent
// again starts a turn whose model gets it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"

namespace pluvo::cmd {
namespace {

using nlohmann::json;
using testing::AgentJourneyTest;
using testing::ChatServer;
using testing::Child;
using testing::EventStream;
using testing::ExitCodeAfterSignal;
using testing::MessagesWith;
using namespace std::chrono_literals;

class AgentSteeringStopTest : public AgentJourneyTest, public ::testing::WithParamInterface<int> {
 protected:
  // Killed, or its own orderly stop.
  static void Stop(Child& serve, int signo) {
    if (signo == SIGKILL) {
      serve.Signal(SIGKILL);
      ASSERT_TRUE(serve.Wait(10s).has_value());
    } else {
      ASSERT_EQ(ExitCodeAfterSignal(serve, signo, 20s), 0) << serve.Stderr();
    }
  }
  // Once the chat shows the stopped run as interrupted, the message is in it once, as not
  // delivered.
  void ExpectShownNotDelivered(const Session& s, const std::string& text) {
    int read = 0;
    json chat;
    ASSERT_TRUE(pluvo::testsupport::Eventually([&] {
      std::tie(read, chat) = Call("GET", s.base + "/chat");
      return read == 200 && !MessagesWith(chat, "Agent 运行已中断。").empty();
    })) << chat.dump();
    const std::vector<json> shown = MessagesWith(chat, text);
    ASSERT_EQ(shown.size(), 1u) << chat.dump();
    EXPECT_NE(shown[0].dump().find("notDelivered"), std::string::npos) << shown[0].dump();
  }
  // The same request sent again, past the stopped run's settling, is admitted as a turn of its
  // own, which completes; its answer's data.
  json SendAgainAndComplete(const Session& s, const json& message, Child& serve) {
    int again = 0;
    json resent;
    EXPECT_TRUE(pluvo::testsupport::Eventually([&] {
      std::tie(again, resent) = Call("POST", s.base + "/messages", message);
      return again != 409;
    })) << resent.dump();
    EXPECT_EQ(again, 200) << resent.dump() << Logs(serve);
    EXPECT_EQ(resent["data"].value("state", ""), "admitted") << resent.dump();
    const json done = WaitForTurnEnd(s);
    EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(serve);
    return resent.is_object() ? resent["data"] : json();
  }
};

// Every process below pid, as /proc lists their children.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> next = {pid};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) {
        out.push_back(child);
        next.push_back(child);
      }
    }
  }
  return out;
}

// Holds every process serve starts (its pis) stopped from the moment it appears, so a turn can
// be admitted that its pi never takes in; at its end they are killed.
class Freezer {
 public:
  explicit Freezer(pid_t serve)
      : thread_([this, serve] {
          while (!done_) {
            for (pid_t pid : Descendants(serve)) {
              if (frozen_.insert(pid).second) ::kill(pid, SIGSTOP);
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~Freezer() {
    done_ = true;
    thread_.join();
    for (pid_t pid : frozen_) ::kill(pid, SIGKILL);
  }

 private:
  std::atomic<bool> done_ = false;
  std::set<pid_t> frozen_;
  std::thread thread_;
};

TEST_P(AgentSteeringStopTest, AnAcknowledgedMessageTheTurnNeverTookIsShownAndCanBeSentAgain) {
  const int signo = GetParam();
  ChatServer model({ChatServer::Hang("灯笼正在"), ChatServer::Text("收到补充。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  const json steer = {{"clientRequestId", "ACKED-1"},
                      {"prompt", "ACKED-1 keep me"},
                      {"model", {{"value", kModel}}}};
  {
    EventStream events(port_, s.events);
    auto [sent, sent_body] = Send(s, "写一段开场");
    ASSERT_EQ(sent, 200) << sent_body.dump();
    ASSERT_TRUE(events.WaitFor(
        [](const json& e) { return e.dump().find("灯笼正在") != std::string::npos; }, 60s))
        << events.Types() << Logs(*serve);
    auto [acked, ack] = Call("POST", s.base + "/messages", steer);
    ASSERT_EQ(acked, 200) << ack.dump() << Logs(*serve);
    ASSERT_EQ(ack["data"].value("accepted", false), true) << ack.dump();
    ASSERT_EQ(ack["data"].value("state", ""), "submitted") << ack.dump();
  }
  ASSERT_NO_FATAL_FAILURE(Stop(*serve, signo));

  serve = Start();
  ASSERT_GT(port_, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectShownNotDelivered(s, "ACKED-1 keep me"));
  // The same request again is a turn of its own, and its model gets the message.
  SendAgainAndComplete(s, steer, *serve);
  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].dump().find("ACKED-1 keep me"), std::string::npos);
  auto [read, chat] = Call("GET", s.base + "/chat");
  // The chat keeps what happened: the message not delivered, then the turn it started.
  const std::vector<json> both = MessagesWith(chat, "ACKED-1 keep me");
  ASSERT_EQ(both.size(), 2u) << json(both).dump();
  EXPECT_NE(both[0].dump().find("notDelivered"), std::string::npos) << json(both).dump();
  EXPECT_EQ(both[1].dump().find("notDelivered"), std::string::npos) << json(both).dump();
  EXPECT_NE(both[0].value("id", ""), both[1].value("id", "")) << json(both).dump();
  EXPECT_EQ(MessagesWith(chat, "收到补充。").size(), 1u) << chat.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

TEST_P(AgentSteeringStopTest, AMessageWhoseOwnTurnNeverTookItIsShownAndCanBeSentAgain) {
  const int signo = GetParam();
  ChatServer model({ChatServer::Text("收到开场。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  const json own = {
      {"clientRequestId", "OWN-1"}, {"prompt", "OWN-1 写开场"}, {"model", {{"value", kModel}}}};
  std::string first_run;
  {
    Freezer freezer(serve->pid());
    auto [sent, body] = Call("POST", s.base + "/messages", own);
    ASSERT_EQ(sent, 200) << body.dump() << Logs(*serve);
    ASSERT_EQ(body["data"].value("state", ""), "admitted") << body.dump();
    first_run = body["data"].value("runId", "");
    ASSERT_NO_FATAL_FAILURE(Stop(*serve, signo));
  }
  ASSERT_TRUE(model.Requests().empty()) << "the turn's pi took the message before the stop";

  serve = Start();
  ASSERT_GT(port_, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectShownNotDelivered(s, "OWN-1 写开场"));
  const json resent = SendAgainAndComplete(s, own, *serve);
  EXPECT_NE(resent.value("runId", ""), first_run) << resent.dump();
  const std::vector<json> requests = model.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().dump().find("OWN-1 写开场"), std::string::npos);
  auto [read, chat] = Call("GET", s.base + "/chat");
  const std::vector<json> both = MessagesWith(chat, "OWN-1 写开场");
  ASSERT_EQ(both.size(), 2u) << json(both).dump();
  EXPECT_NE(both[0].dump().find("notDelivered"), std::string::npos) << json(both).dump();
  EXPECT_EQ(both[1].dump().find("notDelivered"), std::string::npos) << json(both).dump();
  EXPECT_NE(both[0].value("id", ""), both[1].value("id", "")) << json(both).dump();
  EXPECT_EQ(MessagesWith(chat, "收到开场。").size(), 1u) << chat.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Stops, AgentSteeringStopTest, ::testing::Values(SIGKILL, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGKILL ? "Kill" : "Interrupt");
                         });

}  // namespace
}  // namespace pluvo::cmd
