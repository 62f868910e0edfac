// The agent on the online account's route through the real executable: signed in at a fake
// business service, which also stands in for the online gateway on the same address, a turn
// of the real pi reaches the gateway billed to the run with the source the account chose,
// and a run whose billing source cannot be pinned fails with the account's reason before pi
// is asked anything.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/cmd/pluvo-server/testing/online_sign_in.h"

namespace pluvo::cmd::billing_journeys {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::AgentJourneyTest;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::EventStream;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::OnlineSignIn;
using pluvo::commercialruntime::account::testing::Envelope;
using pluvo::commercialruntime::account::testing::FakeService;

constexpr char kBillingToken[] = "online-access-billing-3e9a";
constexpr char kAccountModel[] = "quorvel/text-1";

// One server-sent event of the gateway's Responses stream.
std::string ResponsesEvent(const json& data) {
  return "event: " + data.value("type", "") + "\ndata: " + data.dump() + "\n\n";
}

// A whole answer of one text message.
std::string ResponsesText(const std::string& text) {
  const json message_item = {{"type", "message"},
                             {"id", "msg_1"},
                             {"role", "assistant"},
                             {"status", "in_progress"},
                             {"content", json::array()}};
  json done_item = message_item;
  done_item["status"] = "completed";
  done_item["content"] = {
      {{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}};
  const json usage = {{"input_tokens", 12},
                      {"input_tokens_details", {{"cached_tokens", 0}}},
                      {"output_tokens", 5},
                      {"output_tokens_details", {{"reasoning_tokens", 0}}},
                      {"total_tokens", 17}};
  return ResponsesEvent({{"type", "response.created"},
                         {"response", {{"id", "resp_1"}, {"status", "in_progress"}}}}) +
         ResponsesEvent({{"type", "response.output_item.added"},
                         {"output_index", 0},
                         {"item", message_item}}) +
         ResponsesEvent({{"type", "response.content_part.added"},
                         {"item_id", "msg_1"},
                         {"output_index", 0},
                         {"content_index", 0},
                         {"part", {{"type", "output_text"}, {"text", ""}}}}) +
         ResponsesEvent({{"type", "response.output_text.delta"},
                         {"item_id", "msg_1"},
                         {"output_index", 0},
                         {"content_index", 0},
                         {"delta", text}}) +
         ResponsesEvent({{"type", "response.output_text.done"},
                         {"item_id", "msg_1"},
                         {"output_index", 0},
                         {"content_index", 0},
                         {"text", text}}) +
         ResponsesEvent(
             {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done_item}}) +
         ResponsesEvent({{"type", "response.completed"},
                         {"response",
                          {{"id", "resp_1"},
                           {"status", "completed"},
                           {"output", {done_item}},
                           {"usage", usage}}}});
}

class AccountAgentJourneys : public AgentJourneyTest {
 protected:
  struct ModelPost {
    std::string path, authorization, benefit_source, billing_operation;
  };

  void SetUp() override {
    AgentJourneyTest::SetUp();
    // The account's sources: both usable until the test withdraws them.
    fake_.server().Get("/api/v1/account/benefit-sources",
                       [this](const httplib::Request&, httplib::Response& res) {
                         bool usable;
                         {
                           std::lock_guard lock(mu_);
                           usable = sources_usable_;
                         }
                         json sources = json::array();
                         for (const char* key : {"personal", "team:a"}) {
                           sources.push_back({{"key", key},
                                              {"name", key},
                                              {"role", "owner"},
                                              {"available", usable},
                                              {"reason", nullptr}});
                         }
                         Envelope(res, sources);
                       });
    fake_.server().Get("/api/v1/account/benefit-snapshot",
                       [](const httplib::Request& req, httplib::Response& res) {
                         Envelope(res, {{"source", req.get_param_value("source")}});
                       });
    // The gateway: the account's agent models, and the model's answers.
    fake_.server().Get("/api/v1/models/user", [this](const httplib::Request&,
                                                     httplib::Response& res) {
      namespace q = ::pluvo::providers::quorvel::testing;
      const q::Json item = {{"id", "text-1"}, {"name", "Text one"}, {"generation", q::TextModel()}};
      res.set_content(q::Json{{"data", {item}}}.dump(), "application/json");
      // Armed: the sources go once the message's model has been resolved.
      std::lock_guard lock(mu_);
      if (withdraw_after_models_) {
        withdraw_after_models_ = false;
        sources_usable_ = false;
      }
    });
    fake_.server().Post(R"(/api/v1/(.*)responses)",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          {
                            std::lock_guard lock(mu_);
                            posts_.push_back({req.path, req.get_header_value("Authorization"),
                                              req.get_header_value("X-Quorvel-Benefit-Source"),
                                              req.get_header_value("X-Quorvel-Billing-Operation")});
                          }
                          res.set_content(ResponsesText("夜市的灯笼亮了。"), "text/event-stream");
                        });
    fake_.Start();
  }

  // Signs in, then chooses the team's source.
  void SignIn() {
    ASSERT_NO_FATAL_FAILURE(
        online_.SignIn([this](const std::string& method, const std::string& path,
                              const json& body) { return Call(method, path, body); },
                       "code-b1"));
    auto [chosen_status, chosen] =
        Call("POST", "/api/v1/account/benefit-source", {{"source", "team:a"}});
    ASSERT_EQ(chosen_status, 200) << chosen.dump();
  }

  std::pair<int, json> SendToAccount(const Session& s, const std::string& prompt) {
    return Call("POST", s.base + "/messages",
                {{"prompt", prompt}, {"model", {{"value", kAccountModel}}}});
  }

  std::vector<ModelPost> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

  FakeService fake_;
  OnlineSignIn online_{fake_, kBillingToken, "refresh-token-5c"};
  std::mutex mu_;
  bool sources_usable_ = true;
  bool withdraw_after_models_ = false;
  std::vector<ModelPost> posts_;
};

// The turn reaches the gateway as the run, billed to the team's source, and completes with
// the gateway's answer on the stream.
TEST_F(AccountAgentJourneys, AnAccountTurnIsBilledToTheRunWithTheChosenSource) {
  std::unique_ptr<Child> serve = Start(online_.Env());
  ASSERT_GT(port_, 0);
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);

  auto [sent, sent_body] = SendToAccount(s, "写一段夜市开场");
  ASSERT_EQ(sent, 200) << sent_body.dump() << Logs(*serve);
  const std::string run_id = sent_body["data"].value("runId", "");
  ASSERT_FALSE(run_id.empty()) << sent_body.dump();
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  EXPECT_TRUE(events.WaitFor(
      [](const json& e) { return e.dump().find("夜市的灯笼亮了。") != std::string::npos; }, 10s))
      << events.Types();

  const std::vector<ModelPost> posts = Posts();
  ASSERT_FALSE(posts.empty()) << Logs(*serve);
  for (const ModelPost& post : posts) {
    SCOPED_TRACE(post.path);
    EXPECT_EQ(post.billing_operation, "agent:" + run_id);
    EXPECT_EQ(post.benefit_source, "team:a");
    EXPECT_EQ(post.authorization, std::string("Bearer ") + kBillingToken);
  }
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// The account's sources are withdrawn right after the message's model was resolved: the run
// cannot pin a source at its start, so it fails with the account's reason, on the stream and
// in the session's status, and no model request is sent.
TEST_F(AccountAgentJourneys, ARunThatCannotPinASourceFailsWithTheAccountsReason) {
  std::unique_ptr<Child> serve = Start(online_.Env());
  ASSERT_GT(port_, 0);
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  // Following the session starts its pi ahead, which reads the account's models too: the
  // sources go only after the message's own read.
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return StartAheadSettled(*serve); }, 60s))
      << Logs(*serve);
  {
    std::lock_guard lock(mu_);
    withdraw_after_models_ = true;
  }

  auto [sent, sent_body] = SendToAccount(s, "写一段夜市开场");
  ASSERT_EQ(sent, 200) << sent_body.dump() << Logs(*serve);
  const std::string run_id = sent_body["data"].value("runId", "");
  const std::string reason = "请先在账户页选择有效的权益来源";
  std::optional<json> failed = events.WaitFor(
      [&](const json& e) {
        return e.value("type", "") == "agent.run.failed" && e.value("runId", "") == run_id;
      },
      60s);
  ASSERT_TRUE(failed) << events.Types() << Logs(*serve);
  EXPECT_EQ(failed->value("message", ""), reason) << failed->dump();
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "failed") << done.dump();
  EXPECT_EQ(done.value("lastMessage", ""), reason) << done.dump();
  EXPECT_TRUE(events.OfType("agent.run.succeeded").empty()) << events.Types();
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::billing_journeys
