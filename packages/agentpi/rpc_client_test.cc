#include "packages/agentpi/rpc_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agentpi {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<RPCClient> StartScripted(const std::string& mode,
                                         std::chrono::milliseconds close_timeout = 0ms) {
  auto client = RPCClient::Start(Context::Background(),
                                 {.executable = PLUVO_AGENTPI_TESTDATA "/scripted_pi.py",
                                  .arguments = {mode},
                                  .environment = {"PATH=/usr/bin:/bin"},
                                  .close_timeout = close_timeout});
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? *client : nullptr;
}

bool GroupGone(pid_t group) { return ::killpg(group, 0) != 0 && errno == ESRCH; }

TEST(RPCClientTest, CommandsAreNumberedAndRepliesMatchedByIdOnly) {
  auto client = StartScripted("echo");
  ASSERT_TRUE(client);
  // The child sends a reply for an id nobody registered before each real reply: it is
  // dropped without failing the client.
  // "id" and "type" of the parameters give way to the command's own; other members stay.
  for (const auto& [expected, params] : std::vector<std::pair<std::string, std::string>>{
           {"pluvo-1", R"({"id":"mine","x":1})"}, {"pluvo-2", R"( {"x":1} )"}}) {
    auto data = client->Call(Context::Background(), "get_state", params);
    PLUVO_ASSERT_OK(data);
    nlohmann::json line = nlohmann::json::parse(*data)["line"];
    EXPECT_EQ(line, nlohmann::json({{"id", expected}, {"type", "get_state"}, {"x", 1}}));
  }
  auto rejected = client->Call(Context::Background(), "reject");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().Message(),
            "Pi rejected the RPC command; check the managed runtime configuration");
  EXPECT_TRUE(client->Err().ok()) << "a refusal is not latched";

  // Parameters that are not an object fail before anything is written: the next command
  // still gets the next id in line after the failed one.
  EXPECT_FALSE(client->Call(Context::Background(), "prompt", "[1]").ok());
  EXPECT_EQ(client->QueuedEvents(), 0u);
  PLUVO_ASSERT_OK(client->Close());
  EXPECT_TRUE(Is(client->Err(), kErrEOF));
}

// A pi that is not there fails the start with the path it looked for; the half-made client
// it leaves behind stops nothing (above all not the caller's own process group).
TEST(RPCClientTest, AMissingExecutableFailsTheStart) {
  const std::string missing = std::string(PLUVO_AGENTPI_TESTDATA) + "/no-such-pi";
  auto client = RPCClient::Start(
      Context::Background(),
      {.executable = missing, .environment = {"PATH=/usr/bin:/bin"}, .close_timeout = 50ms});
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().Message().find(missing), std::string::npos) << client.error().Message();
}

TEST(RPCClientTest, MalformedOutputLatchesItsFailure) {
  struct Case {
    std::string mode;
    Error want;
  };
  for (const Case& c : {Case{"empty-line", kErrInvalidJSONL}, Case{"flood", kErrEventQueueFull}}) {
    SCOPED_TRACE(c.mode);
    auto client = StartScripted(c.mode, 200ms);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Done().WaitOrEnd(WithTimeout(Context::Background(), 10s).first));
    EXPECT_TRUE(Is(client->Err(), c.want)) << client->Err().Message();
    // A command after the failure answers the latched failure at once.
    auto after = client->Call(Context::Background(), "get_state");
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(Is(after.error(), c.want));
    PLUVO_ASSERT_OK(client->Close());
    EXPECT_TRUE(Is(client->Err(), c.want)) << "the first failure stays";
  }
}

TEST(RPCClientTest, TheFloodKillsTheWholeGroup) {
  auto client = StartScripted("flood");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Done().WaitOrEnd(WithTimeout(Context::Background(), 10s).first));
  ASSERT_TRUE(Is(client->Err(), kErrEventQueueFull));
  EXPECT_EQ(client->QueuedEvents(), kEventQueueCapacity);
  // The grandchild that shares the group goes too, without any close.
  PLUVO_EXPECT_EVENTUALLY(GroupGone(client->pid()));
  auto first = client->TryNextEvent();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(RecordString(*first, "type"), "tick");
  PLUVO_ASSERT_OK(client->Close());
}

// pi writes a long answer in pieces far faster than the engine takes them: once enough events
// wait, a text or thinking delta joins the one queued before it when both are of the same kind
// and part, so the queue stays small and the engine still reads every piece, in order. Any
// other event, and a delta of another part, is queued on its own.
TEST(RPCClientTest, DeltasThatComeWhileTheEngineIsBehindJoinInOrder) {
  auto client = StartScripted("delta-flood");
  ASSERT_TRUE(client);
  PLUVO_ASSERT_EVENTUALLY(client->QueuedEventOfType("done") || client->Done().Fired());
  PLUVO_ASSERT_OK(client->Err());
  EXPECT_LT(client->QueuedEvents(), 2 * kJoinDeltasFrom);

  std::vector<std::string> order;  // each event's type, or the update's kind and part
  std::map<std::string, std::string> texts;
  std::vector<std::string> first_pieces;
  while (auto event = client->TryNextEvent()) {
    std::string what = RecordString(*event, "type");
    if (what == "message_update") {
      nlohmann::json update = nlohmann::json::parse(event->at("assistantMessageEvent").text());
      what = update["type"].get<std::string>() + "/" + update["contentIndex"].dump();
      texts[what] += update["delta"].get<std::string>();
      if (first_pieces.size() < kJoinDeltasFrom - 2) first_pieces.push_back(update["delta"]);
    }
    if (order.empty() || order.back() != what) order.push_back(what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"message_start", "text_delta/0", "thinking_delta/1",
                                             "tool_execution_update", "text_delta/0",
                                             "text_delta/2", "done"}));
  std::string want;
  for (int n = 0; n < 5002; ++n) want += "t" + std::to_string(n) + ";";
  EXPECT_EQ(texts["text_delta/0"], want);
  EXPECT_EQ(texts["thinking_delta/1"], "h0;h1;h2;");
  EXPECT_EQ(texts["text_delta/2"], "another part");
  // What came before the engine fell behind is as pi sent it.
  ASSERT_EQ(first_pieces.size(), kJoinDeltasFrom - 2);
  for (size_t n = 0; n < first_pieces.size(); ++n) {
    EXPECT_EQ(first_pieces[n], "t" + std::to_string(n) + ";");
  }
  client->KillGroup();
  PLUVO_ASSERT_OK(client->Close());
}

TEST(RPCClientTest, ACleanEndOfOutputAnswersEOFToAWaitingCall) {
  auto client = StartScripted("exit-after-command");
  ASSERT_TRUE(client);
  auto data = client->Call(Context::Background(), "get_state");
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().Message(), "EOF");
  EXPECT_EQ(client->Err().Message(), "EOF");
}

TEST(RPCClientTest, TheEndOfOutputStaysTheFailureOverAnUnsuccessfulExit) {
  auto client = StartScripted("fail");
  ASSERT_TRUE(client);
  // The reader sees the clean end first; the exit status does not replace it.
  ASSERT_TRUE(client->Done().WaitOrEnd(WithTimeout(Context::Background(), 10s).first));
  PLUVO_ASSERT_OK(client->Close());
  EXPECT_EQ(client->Err().Message(), "EOF");
}

TEST(RPCClientTest, CloseKillsAChildThatIgnoresTheEndOfItsInput) {
  constexpr auto kCloseTimeout = 1s;
  auto client = StartScripted("ignore-eof", kCloseTimeout);
  ASSERT_TRUE(client);
  const auto started = std::chrono::steady_clock::now();
  PLUVO_ASSERT_OK(client->Close());
  EXPECT_GE(std::chrono::steady_clock::now() - started, kCloseTimeout);
  // Close returned after the reap: the group is gone and a second Close is immediate. It
  // touches neither the process nor a pipe, so even a starved machine runs it well within
  // the close timeout it would sit out if it waited again.
  EXPECT_TRUE(GroupGone(client->pid()));
  const auto again = std::chrono::steady_clock::now();
  PLUVO_ASSERT_OK(client->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - again, kCloseTimeout);
}

TEST(RPCClientTest, RecordMembersReadAsTextAndBooleanOrEmpty) {
  Record record;
  PLUVO_ASSERT_OK(json::Unmarshal(R"({"s":"x","b":true,"n":1,"bs":"true"})", &record));
  EXPECT_EQ(RecordString(record, "s"), "x");
  EXPECT_EQ(RecordString(record, "n"), "");
  EXPECT_EQ(RecordString(record, "missing"), "");
  EXPECT_TRUE(RecordBool(record, "b"));
  EXPECT_FALSE(RecordBool(record, "bs"));
  EXPECT_FALSE(RecordBool(record, "missing"));
}

}  // namespace
}  // namespace pluvo::agentpi
