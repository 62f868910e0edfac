// An agent turn on a workspace whose disk fills up, through the real executable and pi: the
// turn that ends while its end cannot be written ends all the same, a message is kept before
// it is acknowledged or else refused as the disk being full, and once space is freed the
// session takes the next message; after a restart the chat keeps every acknowledged message.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/cmd/pluvo-server/testing/small_disk.h"

namespace pluvo::cmd {
namespace {

using nlohmann::json;
using testing::AgentJourneyTest;
using testing::ChatServer;
using testing::Child;
using testing::ExitCodeAfterSignal;
using testing::MessagesWith;
using testing::SmallDisk;
using namespace std::chrono_literals;

constexpr char kDiskFull[] =
    "服务器磁盘已满，请释放空间后重试 / The server's disk is full; free some space and try again";

class AgentDiskFullTest : public AgentJourneyTest {
 protected:
  void SetUp() override {
    AgentJourneyTest::SetUp();
    disk_ = std::make_unique<SmallDisk>(Workspace(), "64m");
    if (!disk_->Mounted()) GTEST_SKIP() << disk_->Why();
  }

  // The same message, sent until the session has settled what came before it.
  std::pair<int, json> SendUntilTaken(const Session& s, const json& message) {
    int status = 0;
    json body;
    EXPECT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          std::tie(status, body) = Call("POST", s.base + "/messages", message);
          return status != 409;
        },
        60s))
        << body.dump();
    return {status, body};
  }

  // Its status: 200 for a message that was kept (its turn is waited for), or 507 with the
  // disk-full text.
  int SendOnFullDisk(const Session& s, const json& message) {
    auto [status, body] = Call("POST", s.base + "/messages", message);
    EXPECT_TRUE(status == 200 || status == 507) << status << " " << body.dump();
    if (status == 507) EXPECT_EQ(body.value("message", ""), kDiskFull) << body.dump();
    if (status == 200) WaitForTurnEnd(s);
    return status;
  }

  std::unique_ptr<SmallDisk> disk_;
};

TEST_F(AgentDiskFullTest, ATurnEndsOnAFullDiskAndTheSessionTakesTheNextMessageOnceSpaceIsFreed) {
  std::promise<void> filled;
  std::shared_future<void> disk_filled = filled.get_future().share();
  // The first turn's model answers only once the disk is full, so its end meets the full disk.
  ChatServer model([disk_filled](const json& request) {
    const std::string text = request.dump();
    if (text.find("满盘时") != std::string::npos) return ChatServer::Text("满盘后答完");
    if (text.find("第二轮") != std::string::npos) return ChatServer::Text("二轮答完");
    disk_filled.wait_for(60s);
    return ChatServer::Text("一轮答完");
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  auto [sent, sent_body] = Send(s, "第一轮 写开场");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return !model.Requests().empty(); }, 60s))
      << Logs(*serve);
  ASSERT_NO_FATAL_FAILURE(disk_->Fill());
  filled.set_value();

  // The turn ends whatever could be written of it, and says so everywhere.
  const json ended = WaitForTurnEnd(s);
  EXPECT_FALSE(ended.value("running", true)) << ended.dump();
  // While the disk is full a message is kept, or refused as the disk being full: never
  // acknowledged and lost, never a turn that is said to be running.
  const int after_turn = SendOnFullDisk(
      s,
      {{"clientRequestId", "FULL-1"}, {"prompt", "满盘时的消息"}, {"model", {{"value", kModel}}}});
  disk_->Free();
  auto [next, next_body] = SendUntilTaken(
      s,
      {{"clientRequestId", "NEXT-1"}, {"prompt", "第二轮 继续"}, {"model", {{"value", kModel}}}});
  ASSERT_EQ(next, 200) << next_body.dump() << Logs(*serve);
  EXPECT_EQ(next_body["data"].value("state", ""), "admitted") << next_body.dump();
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  bool asked = false;
  for (const json& r : model.Requests()) asked |= r.dump().find("第二轮 继续") != std::string::npos;
  EXPECT_TRUE(asked);
  // The disk fills while the session waits, all but a little room that a message's receipt
  // may take and its turn's journal not: the message that would start a turn.
  ASSERT_NO_FATAL_FAILURE(disk_->Fill(64 << 10));
  const json idle = {
      {"clientRequestId", "FULL-2"}, {"prompt", "满盘时的第二轮"}, {"model", {{"value", kModel}}}};
  const int on_full = SendOnFullDisk(s, idle);
  disk_->Free();
  if (on_full == 507) {
    // Refused, so it can be sent again as it was.
    auto [again, again_body] = SendUntilTaken(s, idle);
    ASSERT_EQ(again, 200) << again_body.dump() << Logs(*serve);
    WaitForTurnEnd(s);
  }

  ASSERT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
  serve = Start();
  ASSERT_GT(port_, 0);
  auto [read, chat] = Call("GET", s.base + "/chat");
  ASSERT_EQ(read, 200) << chat.dump();
  EXPECT_EQ(MessagesWith(chat, "第一轮 写开场").size(), 1u) << chat.dump();
  EXPECT_EQ(MessagesWith(chat, "第二轮 继续").size(), 1u) << chat.dump();
  EXPECT_EQ(MessagesWith(chat, "二轮答完").size(), 1u) << chat.dump();
  if (after_turn == 200) EXPECT_FALSE(MessagesWith(chat, "满盘时的消息").empty()) << chat.dump();
  EXPECT_FALSE(MessagesWith(chat, "满盘时的第二轮").empty()) << chat.dump();
  EXPECT_FALSE(MessagesWith(chat, "满盘后答完").empty()) << chat.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

}  // namespace
}  // namespace pluvo::cmd
