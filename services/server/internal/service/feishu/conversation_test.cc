// Feishu conversations over a real SQLite workspace database: messages stored by the
// event callback, admitted by the worker pass into an agent double, chat commands, and
// deliveries sent to the fake open platform over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "packages/agent/errors.h"
#include "packages/base/base64.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/platform/feishu/fake_open_platform.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/feishu/service.h"
#include "services/server/internal/service/feishu/testing/test_store.h"

namespace pluvo::service::feishu {
namespace {

using platform::feishu::FeishuDelivery;
using platform::feishu::FeishuMessage;

// The agent application as the bridge sees it: sessions and runs in memory.
class AgentDouble : public Agent {
 public:
  // An id that was never submitted gives ErrNotFound. Admission depends on this answer to tell a
  // run that still has to be submitted from one that was already started.
  Result<AgentRunView> Run(const Context&, std::string_view, std::string_view run_id) override {
    std::lock_guard lock(mu);
    auto it = runs.find(std::string(run_id));
    if (it == runs.end()) return pluvo::agent::ErrNotFound();
    return AgentRunView{.id = it->first, .status = it->second};
  }
  // An empty active_run_id means that the session is idle. Erasing the id from the map makes the
  // session look deleted.
  Result<AgentSessionView> Session(const Context&, std::string_view, std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = sessions.find(std::string(id));
    if (it == sessions.end()) return pluvo::agent::ErrNotFound();
    return AgentSessionView{.id = it->first, .active_run_id = it->second};
  }
  // A new session starts idle. The title is stored behind the project id and a bar, so one string
  // shows both: a direct chat without a project gives "|飞书会话".
  Result<AgentSessionView> CreateSession(const Context&, std::string_view project_id,
                                         std::string_view id, std::string_view title) override {
    std::lock_guard lock(mu);
    sessions[std::string(id)] = "";
    titles[std::string(id)] = std::string(project_id) + "|" + std::string(title);
    return AgentSessionView{.id = std::string(id)};
  }
  Result<AgentRunView> SubmitMessageWithAdmission(
      const Context&, const agentcontracts::AgentMessageRequest& request,
      std::string_view run_id) override {
    std::lock_guard lock(mu);
    // The refusal comes before anything is recorded, so a refused message leaves neither a run nor
    // a busy session behind.
    if (refuse_submit) return Error("session cannot take a run");
    submitted.push_back(request);
    runs[std::string(run_id)] = "running";
    // From here on the session reports this run as active, and it stays busy until a test calls
    // Finish.
    sessions[request.session_id] = std::string(run_id);
    return AgentRunView{.id = std::string(run_id), .status = "running"};
  }
  // Only notes the request. The run stays "running" and the session busy, because asking for a
  // stop is not yet the end of a run.
  Error CancelRun(const Context&, std::string_view, std::string_view,
                  std::string_view run_id) override {
    std::lock_guard lock(mu);
    cancelled.push_back(std::string(run_id));
    return Error();
  }
  // Keeps each decision in order of arrival, so tests can check both its content and that it came
  // just once.
  Error ResolveInteraction(const Context&,
                           const agentcontracts::AgentInteractionDecisionRequest& d) override {
    std::lock_guard lock(mu);
    decisions.push_back(d);
    return Error();
  }
  // The run ended: the session takes new runs again.
  void Finish(const std::string& session_id, const std::string& run_id) {
    std::lock_guard lock(mu);
    // Callers pass sessions[id] itself as run_id, by reference. The run must therefore be updated
    // first, since the next line empties that very string.
    runs[run_id] = "succeeded";
    sessions[session_id] = "";
  }

  // Guards all the state below. The end-to-end test runs the service on its own thread and must
  // lock around its reads; the other tests make their calls on one thread. The mutex is not
  // recursive, so code that holds it must not call the methods above or a service pass that
  // reaches them.
  std::mutex mu;
  // An empty value marks an idle session, as opposed to a missing key, which marks an unknown one.
  std::map<std::string, std::string> sessions;  // id -> active run
  std::map<std::string, std::string> titles;
  std::map<std::string, std::string> runs;  // id -> status
  std::vector<agentcontracts::AgentMessageRequest> submitted;
  std::vector<std::string> cancelled;
  std::vector<agentcontracts::AgentInteractionDecisionRequest> decisions;
  // Makes submissions fail while the other calls go on working.
  bool refuse_submit = false;
};

// The session journal: events appended by the test, read above a sequence.
class JournalDouble : public Journal {
 public:
  // Returns the session's events strictly above the given sequence, oldest first and at most limit
  // of them. With after = 1 the first event returned has sequence 2 or higher.
  Result<std::vector<agentcontracts::AgentEvent>> LoadAgentEvents(const Context&, std::string_view,
                                                                  std::string_view session_id,
                                                                  int64_t after,
                                                                  int limit) override {
    std::lock_guard lock(mu);
    std::vector<agentcontracts::AgentEvent> out;
    for (const agentcontracts::AgentEvent& e : events) {
      if (e.session_id == session_id && e.sequence > after &&
          static_cast<int>(out.size()) < limit) {
        out.push_back(e);
      }
    }
    return out;
  }
  void Add(agentcontracts::AgentEvent e) {
    std::lock_guard lock(mu);
    // The number is counted over the whole journal, not per session, and replaces whatever the
    // caller set. The first event gets 1, which the tests use when they work out delivery ids and
    // the last sequence that was read.
    e.sequence = static_cast<int64_t>(events.size()) + 1;
    events.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<agentcontracts::AgentEvent> events;
};

// Wires a real service to the doubles, a database file of its own and the fake platform. No worker
// runs by itself: tests call Receive, Admit, ProjectEvents, ProcessActions and Deliver in turn and
// can look at the stored state between the steps. The end-to-end test alone starts Run.
class FeishuConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answers are registered before SaveConfig, so a request made while the configuration is
    // being saved already finds its reply.
    fake_.Answer("/open-apis/bot/v3/info",
                 R"({"code":0,"bot":{"open_id":"ou_bot","app_name":"Bot"}})");
    fake_.Answer("/open-apis/im/v1/messages", R"({"code":0,"data":{"message_id":"om_1"}})");
    // om_1 is the message id returned by the answer above, so a later update of a sent card goes
    // to this path.
    fake_.Answer("/open-apis/im/v1/messages/om_1", R"({"code":0})");
    auto store = testing::NewTestStore(dir_.path() + "/ws.db");
    ASSERT_TRUE(store.ok());
    store_ = *store;
    Dependencies d;
    d.store = store_;
    // Each read reports that the setting is absent, and the setter below accepts a value and drops
    // it.
    d.get_setting = [](std::string_view) -> Result<std::optional<std::string>> {
      return std::optional<std::string>();
    };
    d.set_setting = [](std::string_view, std::string_view) { return Error(); };
    // Reads back what set_credential stored, so the service can build its client from the secret
    // given to SaveConfig. The key is ignored, and there is room for one secret.
    d.get_credential = [this](std::string_view) -> Result<std::string> { return secret_; };
    d.set_credential = [this](std::string_view, std::string_view s) {
      secret_ = std::string(s);
      return Error();
    };
    d.clear_credential = [](std::string_view) { return Error(); };
    // Clients that the service builds itself also talk to the fake over loopback.
    d.factory = [this](const std::string& app, const std::string& secret) {
      return platform::feishu::New(app, secret, {.base_url = fake_.url()});
    };
    d.workspace_dir = dir_.path();
    d.connection_lock_dir = dir_.path() + "/locks";
    // p1 is the one active project, so bindings in these tests have to name it.
    d.project_active = [](const std::string& id) { return id == "p1"; };
    d.project_name = [](const std::string&) { return "Film"; };
    // The default reasoning offered here is what ends up in the submitted request, since the saved
    // runtime names a model but no reasoning.
    d.inspect = [](const Context&, const std::string&) -> Result<std::vector<ModelOption>> {
      return std::vector<ModelOption>{
          {.value = "gpt", .default_reasoning = "medium", .reasoning_options = {"low", "medium"}}};
    };
    d.agent = agent_;
    d.journal = journal_;
    auto svc = Service::New(std::move(d));
    ASSERT_TRUE(svc.ok());
    svc_ = *svc;
    // ou_a and ou_b are authorized for the workspace; any other sender in the tests is a stranger.
    auto saved = svc_->SaveConfig(ctx_, {.app_id = "cli_app",
                                         .app_secret = std::string("s3cret"),
                                         .enabled = true,
                                         .authorized_users = {"ou_a", "ou_b"},
                                         .runtime = {.model = "gpt"}});
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
    // The saved copy carries the account id and the revision. The passes need both, and a message
    // handed in with another revision is dropped.
    config_ = *saved;
    // Deliver takes the client as an argument, so tests that call it directly need one of their
    // own.
    client_ = platform::feishu::New("cli_app", "s3cret", {.base_url = fake_.url()});
  }

  // The chat id is derived from the sender, so ou_a and ou_b have separate conversations:
  // "oc_dm_ou_a" and "oc_dm_ou_b". The creation time is now, which keeps the message clear of the
  // age check unless a test changes it.
  FeishuMessage Direct(const std::string& id, const std::string& text,
                       const std::string& sender = "ou_a") {
    return {.id = id,
            .app_id = "cli_app",
            .tenant_key = "t1",
            .chat_id = "oc_dm_" + sender,
            .chat_type = "p2p",
            .sender_open_id = sender,
            .text = text,
            .supported = true,
            .created_at = Time::Now()};
  }
  // The chat is the same whoever sends, so all senders meet in one conversation. The mention is
  // set because a group message without it is not stored.
  FeishuMessage Group(const std::string& id, const std::string& text,
                      const std::string& sender = "ou_a") {
    FeishuMessage m = Direct(id, text, sender);
    m.chat_id = "oc_group";
    m.chat_type = "group";
    m.mentioned = true;
    return m;
  }
  // Writes the binding straight to the store, without going through the service. Account, chat and
  // tenant have to equal those of Group's messages for the binding to apply. The allowed list is a
  // second gate: ou_b is authorized in the workspace but still shut out when missing from it.
  void Bind(std::vector<std::string> allowed) {
    platform::feishu::FeishuBinding b{.project_id = "p1",
                                      .account_id = config_.account_id,
                                      .chat_id = "oc_group",
                                      .chat_name = "Team",
                                      .tenant_key = "t1",
                                      .status = "active",
                                      .allowed_users = std::move(allowed),
                                      .updated_at = Time::Now()};
    PLUVO_ASSERT_OK(store_->SaveBinding(ctx_, b, 0, {}));
  }

  // "state|kind|body" of every delivery, in queue order.
  std::vector<std::string> Deliveries() {
    auto rows = store_->db()->Select<std::string>(
        ctx_,
        "SELECT state || '|' || kind || '|' || body FROM feishu_deliveries ORDER BY queue_order");
    // ASSERT macros need a function that returns void. A failed query is therefore recorded here
    // and the caller gets an empty list.
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<std::string>{};
  }
  std::vector<std::string> InboxStates() {
    // The id settles the order of entries that were created at the same time.
    auto rows = store_->db()->Select<std::string>(
        ctx_, "SELECT state FROM feishu_inbox ORDER BY created_at, id");
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<std::string>{};
  }
  // Texts the fake open platform received as new messages, in order.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (const platform::feishu::testing::Seen& s : fake_.Requests()) {
      // The rfind at position 0 is a prefix test, so a query string behind the path is accepted.
      // Updates of sent cards use PATCH and are left out.
      if (s.method != "POST" || s.target.rfind("/open-apis/im/v1/messages", 0) != 0) continue;
      auto body = json::Parse(s.body);
      if (!body.ok()) continue;
      // The content field is a string that holds JSON itself, hence the second parse. For
      // {"text":"hi"} the result is hi; a card has no text key at its top level and is returned as
      // its whole JSON.
      const std::string content = body->get().at("content").get<std::string>();
      auto inner = json::Parse(content);
      out.push_back(inner.ok() && inner->get().contains("text")
                        ? inner->get().at("text").get<std::string>()
                        : content);
    }
    return out;
  }

  Context ctx_;
  // Members are destroyed in reverse order, so the directory outlives the store and the service,
  // which use paths inside it.
  sqldb::testing::TempDir dir_;
  platform::feishu::testing::FakeOpenPlatform fake_;
  std::shared_ptr<repository::feishu::Store> store_;
  std::shared_ptr<AgentDouble> agent_ = std::make_shared<AgentDouble>();
  std::shared_ptr<JournalDouble> journal_ = std::make_shared<JournalDouble>();
  std::shared_ptr<Service> svc_;
  std::shared_ptr<platform::feishu::Client> client_;
  platform::feishu::FeishuConfig config_;
  // Empty until SaveConfig hands the secret to set_credential.
  std::string secret_;
};

TEST(FeishuControlTest, CommandWords) {
  // The bind words may be followed by arguments after a space or a tab, while the others must be
  // the whole text once the outer blanks are gone. So "/status please" is an ordinary message for
  // the agent, and "/binder" is not a bind command. An empty word means no command.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/bind", "settings"},
      {"/bind p2 now", "settings"},
      {" /unbind\tx", "settings"},
      {"/binder", ""},
      {" /status ", "status"},
      {"状态", "status"},
      {"/stop", "stop"},
      {"停止", "stop"},
      {"/new", "new"},
      {"新建会话", "new"},
      {"/help", "help"},
      {"帮助", "help"},
      {"/status please", ""},
      {"help", ""},
      {"", ""},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(Control(text), word) << text;
}

TEST_F(FeishuConversationTest, FirstMessageRunsAndASecondOneIsBusyUntilStop) {
  // Receive only stores the message. The agent hears of it in the Admit pass that follows.
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m1", "写一个开场")));
  svc_->Admit(ctx_, config_);
  ASSERT_EQ(agent_->submitted.size(), 1u);
  // The reference points into the vector and would dangle if another submission made it grow, so
  // it is used only before the next messages come in.
  const agentcontracts::AgentMessageRequest& req = agent_->submitted[0];
  EXPECT_EQ(req.session_id.rfind("fs-", 0), 0u);
  // The prefix has 3 characters and the rest 32, so the id is 35 long.
  EXPECT_EQ(req.session_id.size(), 3u + 32u);
  // Nothing stands before the bar, as a direct chat has no project.
  EXPECT_EQ(agent_->titles[req.session_id], "|飞书会话");
  EXPECT_EQ(req.prompt, "写一个开场");
  EXPECT_EQ(req.display_prompt, "写一个开场");
  EXPECT_EQ(req.model.value, "gpt");
  // Taken from the default of the inspected model, as the configuration left the reasoning open.
  EXPECT_EQ(req.reasoning.value, "medium");
  EXPECT_EQ(req.permission.value, "ask");
  ASSERT_TRUE(req.display_metadata.has_value());
  EXPECT_EQ(json::MarshalChecked(*req.display_metadata).value_or(""),
            R"({"senderOpenId":"ou_a","source":"feishu"})");
  // The double keeps the active run under the session id, which gives the id that /stop has to
  // cancel further down.
  const std::string run_id = agent_->sessions[req.session_id];
  EXPECT_EQ(run_id.rfind("fs-run-", 0), 0u);
  EXPECT_EQ(InboxStates(), (std::vector<std::string>{"admitted"}));

  // The same event again changes nothing.
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m1", "写一个开场")));
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m2", "再写一个")));
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m3", "/stop")));
  // The second message is turned down by Receive itself, because the conversation has an admitted
  // run. The command is accepted despite the busy session and waits for the pass; otherwise a run
  // could not be stopped from the chat.
  EXPECT_EQ(InboxStates(), (std::vector<std::string>{"admitted", "rejected", "pending"}));
  svc_->Admit(ctx_, config_);
  EXPECT_EQ(agent_->submitted.size(), 1u);
  // The command finds the run through the conversation: its text names none.
  EXPECT_EQ(agent_->cancelled, (std::vector<std::string>{run_id}));
  // Each message got one notice, and the repeated m1 added none. The refusal of m2 was queued by
  // Receive, ahead of the answer to /stop.
  EXPECT_EQ(Deliveries(),
            (std::vector<std::string>{
                "pending|text|已收到，正在处理。",
                "pending|text|当前会话正在处理上一条任务，请等待完成，或发送 /stop 停止。",
                "pending|text|已请求停止。"}));

  // Sent in queue order to the chat.
  svc_->Deliver(ctx_, *client_, config_);
  EXPECT_EQ(SentTexts(),
            (std::vector<std::string>{"已收到，正在处理。",
                                      "当前会话正在处理上一条任务，请等待完成，或发送 /stop 停止。",
                                      "已请求停止。"}));
  // The state must have moved on for each row, or the next pass would send the same text again.
  for (const std::string& d : Deliveries()) EXPECT_EQ(d.rfind("sent|", 0), 0u) << d;
}

TEST_F(FeishuConversationTest, StrangersAndLateMessages) {
  // A stranger's direct message: one guidance per chat and minute.
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("s1", "hi", "ou_stranger")));
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("s2", "hello?", "ou_stranger")));
  // In a bound group strangers get nothing, and an unmentioned message is not stored.
  Bind({"ou_a"});
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Group("g1", "hi", "ou_stranger")));
  // ou_b may use the bot in a direct chat, yet is a stranger to this group, whose binding allows
  // ou_a alone.
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Group("g2", "hi", "ou_b")));
  FeishuMessage quiet = Group("g3", "hi");
  quiet.mentioned = false;
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, quiet));
  // Another app's event and a message of another configuration revision are dropped.
  FeishuMessage other = Direct("o1", "hi");
  other.app_id = "cli_other";
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, other));
  platform::feishu::FeishuConfig stale = config_;
  // Simulates an event that was read under a configuration that has since been replaced.
  stale.revision = config_.revision - 1;
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, stale, Direct("o2", "hi")));
  // None of the seven messages may leave an inbox entry, or a later Admit could run it.
  EXPECT_TRUE(InboxStates().empty());
  // The two direct messages of the stranger share one guidance, and the dropped messages queued
  // nothing.
  EXPECT_EQ(Deliveries(),
            (std::vector<std::string>{
                "pending|guidance|尚未授权。你的 Open ID：ou_stranger。请工作区所有者在 Pluvo 设置 "
                "→ 飞书中添加此 ID；项目群还需在项目设置中授权。"}));

  // A message delivered six minutes late never runs.
  FeishuMessage late = Direct("l1", "do it");
  late.created_at = Time::Now().Add(-std::chrono::seconds(360));
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, late));
  svc_->Admit(ctx_, config_);
  EXPECT_TRUE(agent_->submitted.empty());
  // The late message is kept as rejected and its sender is told, unlike the strangers' messages,
  // which are not stored at all.
  EXPECT_EQ(InboxStates(), (std::vector<std::string>{"rejected"}));
  EXPECT_EQ(Deliveries().back(), "pending|text|这条消息已过期，未执行。请重新发送。");

  // A stranger's old direct message gets no guidance either.
  FeishuMessage old_stranger = Direct("s3", "hi", "ou_other");
  // 301 seconds is one second past five minutes and already too old for a guidance.
  old_stranger.created_at = Time::Now().Add(-std::chrono::seconds(301));
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, old_stranger));
  // Still the one guidance and the one expiry notice from above.
  EXPECT_EQ(Deliveries().size(), 2u);
}

TEST_F(FeishuConversationTest, GroupMessageRunsInTheBoundProject) {
  Bind({"ou_a", "ou_b"});
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Group("g1", "剪一版预告")));
  svc_->Admit(ctx_, config_);
  ASSERT_EQ(agent_->submitted.size(), 1u);
  EXPECT_EQ(agent_->submitted[0].project_id, "p1");
  // The project of the binding is handed on when the session is created, so it stands before the
  // bar here.
  EXPECT_EQ(agent_->titles[agent_->submitted[0].session_id], "p1|飞书会话");
  // The whole group shares the conversation: another allowed member's message is busy too.
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Group("g2", "再来", "ou_b")));
  // In direct chats ou_a and ou_b would not block each other; here they share one session, and the
  // run of ou_a makes it busy for both.
  EXPECT_EQ(InboxStates(), (std::vector<std::string>{"admitted", "rejected"}));
}

TEST_F(FeishuConversationTest, CommandReplies) {
  struct Case {
    std::string text;
    bool active;
    std::string reply;
  };
  // The active flag says whether the session has a run when the command is handled. The same word
  // then gets another answer, as the two status cases show.
  const std::vector<Case> cases = {
      {"/help", false,
       "直接发送文字即可开始任务。\n/status 或 状态：查看任务状态\n/stop 或 "
       "停止：停止当前任务\n/new "
       "或 新建会话：开始新对话，保留项目绑定\n群内请 @机器人；群绑定在 Pluvo 的项目设置中管理。"},
      {"状态", false, "当前没有正在执行的任务。"},
      {"/status", true, "正在执行任务，可发送 /stop 停止。"},
      {"/stop", false, "当前没有正在执行的任务。"},
      {"/new", true, "请先发送 /stop，等待当前任务结束后再新建会话。"},
      {"/bind p9", false, "群绑定只能在 Pluvo 的项目设置中调整；群内命令不会修改绑定。"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The senders take turns, so the cases are spread over two direct chats and thus two
    // conversations.
    const std::string sender = n % 2 == 0 ? "ou_a" : "ou_b";
    const std::string id = "c" + std::to_string(n++);
    PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct(id, c.text, sender)));
    auto pending = store_->PendingInbox(ctx_, config_.account_id);
    ASSERT_TRUE(pending.ok());
    // Exactly one entry is open, because the command of the round before has already been
    // completed.
    ASSERT_EQ(pending->size(), 1u) << c.text;
    // A command is stored without a run id. An ordinary message gets its run id when it is stored.
    EXPECT_TRUE(pending->front().run_id.empty()) << c.text;
    {
      // The block ends the lock before Admit is called. Admit reaches the double's methods, which
      // take the same mutex, so holding it longer would deadlock.
      std::lock_guard lock(agent_->mu);
      // Also makes the session known to the double, since no message has created it. "fs-run-x"
      // need not exist as a run for the session to count as busy.
      agent_->sessions[pending->front().session_id] = c.active ? "fs-run-x" : "";
    }
    svc_->Admit(ctx_, config_);
    EXPECT_EQ(Deliveries().back(), "pending|text|" + c.reply) << c.text;
    auto entry = store_->Inbox(ctx_, pending->front().id);
    ASSERT_TRUE(entry.ok());
    // Commands end as done at once. They never become admitted, so they do not keep the
    // conversation busy.
    EXPECT_EQ(entry->state, "done") << c.text;
  }
  EXPECT_TRUE(agent_->submitted.empty());
  EXPECT_TRUE(agent_->cancelled.empty());
}

TEST_F(FeishuConversationTest, NewStartsAnotherSessionAfterTheRunEnded) {
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m1", "first")));
  svc_->Admit(ctx_, config_);
  ASSERT_EQ(agent_->submitted.size(), 1u);
  const std::string first = agent_->submitted[0].session_id;
  // Ends the run in the agent only; the inbox entry is still admitted at this point.
  agent_->Finish(first, agent_->sessions[first]);
  // The projection marks the entry done once it sees the run's end.
  auto entry = store_->InboxForRun(ctx_, agent_->runs.begin()->first);
  ASSERT_TRUE(entry.ok());
  // ProjectEvents is not called in this test, so the entry is closed by hand. While it stays open
  // the conversation would count as busy.
  PLUVO_ASSERT_OK(store_->SetInboxState(ctx_, entry->id, "done"));

  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m2", "/new")));
  svc_->Admit(ctx_, config_);
  EXPECT_EQ(Deliveries().back(),
            "pending|text|已新建会话，下条消息将开始新对话，项目绑定保持不变。");
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m3", "second")));
  svc_->Admit(ctx_, config_);
  ASSERT_EQ(agent_->submitted.size(), 2u);
  // The chat is the same as before, so only /new can have changed the session.
  EXPECT_NE(agent_->submitted[1].session_id, first);

  // A session deleted in the studio after Feishu runs is not created again.
  const std::string second = agent_->submitted[1].session_id;
  agent_->Finish(second, agent_->sessions[second]);
  // The map is sorted by run id, not by time, so the newest run cannot be picked by position. The
  // loop closes the entries of both runs; setting the first one to done again changes nothing.
  for (const auto& [run, status] : agent_->runs) {
    auto e = store_->InboxForRun(ctx_, run);
    if (e.ok()) {
      PLUVO_ASSERT_OK(store_->SetInboxState(ctx_, e->id, "done"));
    }
  }
  // The double now answers ErrNotFound for this session, although the conversation still refers to
  // it.
  agent_->sessions.erase(second);
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m4", "third")));
  svc_->Admit(ctx_, config_);
  // No third submission: the user has to ask for a new session, and the message is answered with a
  // notice instead.
  EXPECT_EQ(agent_->submitted.size(), 2u);
  EXPECT_EQ(Deliveries().back(), "pending|text|会话已删除。发送 /new 新建飞书会话。");
}

TEST_F(FeishuConversationTest, RunAlreadyStartedIsNotSubmittedAgain) {
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m1", "go")));
  auto pending = store_->PendingInbox(ctx_, config_.account_id);
  ASSERT_TRUE(pending.ok() && pending->size() == 1u);
  // Acts as if an earlier pass had handed over the run and then stopped before it could mark the
  // entry. The run id was fixed when the message was stored, so the next pass can look up the same
  // run.
  agent_->runs[pending->front().run_id] = "running";
  svc_->Admit(ctx_, config_);
  EXPECT_TRUE(agent_->submitted.empty());
  // The entry catches up with the run that exists. No notice is queued, as nothing was submitted
  // by this pass.
  EXPECT_EQ(InboxStates(), (std::vector<std::string>{"admitted"}));
  EXPECT_TRUE(Deliveries().empty());

  // An unsupported message, and a refused submission.
  FeishuMessage image = Direct("m2", "");
  image.supported = false;
  // ou_a's conversation is busy with the run above, so the image comes from another user. Direct
  // already derived the chat id from ou_a, which is why it has to be changed as well.
  image.sender_open_id = "ou_b";
  image.chat_id = "oc_dm_ou_b";
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, image));
  svc_->Admit(ctx_, config_);
  EXPECT_EQ(Deliveries().back(),
            "pending|text|目前支持文字消息和纯文字富文本；图片、文件请在 Pluvo 中发送。");
}

TEST_F(FeishuConversationTest, RefusedSubmissionIsRejected) {
  agent_->refuse_submit = true;
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m1", "go")));
  svc_->Admit(ctx_, config_);
  // The refusal is final for this message: the entry is rejected rather than left pending, and the
  // user is asked to try again.
  EXPECT_EQ(InboxStates(), (std::vector<std::string>{"rejected"}));
  EXPECT_EQ(Deliveries().back(),
            "pending|text|任务未能启动，请在 Pluvo 检查 Agent 运行状态后重试。");
}

TEST_F(FeishuConversationTest, RateLimitRetriesThenFails) {
  const Time now = Time::Now();
  // Puts rows into the queue without a message behind them. The kind is guidance because it needs
  // no conversation, and the body equals the id. The assertion inside leaves just the lambda when
  // it fails.
  auto queue = [&](const std::string& id, const std::string& chat, int64_t attempts) {
    PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, {.id = id,
                                               .account_id = config_.account_id,
                                               .chat_id = chat,
                                               .kind = "guidance",
                                               .body = id,
                                               .state = "pending",
                                               .attempts = attempts,
                                               .retry_at = now,
                                               .created_at = now}));
  };
  queue("00000000000000000000000000000001", "oc_1", 0);
  queue("00000000000000000000000000000002", "oc_1", 0);
  // Here the limit is reported by the code in the body under HTTP status 200. Further down the
  // status 429 reports it while the body code is 0, so both ways have to be recognized.
  fake_.Answer("/open-apis/im/v1/messages", R"({"code":99991400,"msg":"too many"})", 200);
  // The two clock readings enclose the pass. If they were 1000 and 1030, the retry time would have
  // to lie between 3000 and 3030.
  const int64_t before_ms = Time::Now().UnixMilli();
  svc_->Deliver(ctx_, *client_, config_);
  const int64_t after_ms = Time::Now().UnixMilli();
  auto first = store_->Delivery(ctx_, "00000000000000000000000000000001");
  ASSERT_TRUE(first.ok());
  // A rate limit leaves the delivery in the queue and counts the attempt.
  EXPECT_EQ(first->state, "pending");
  EXPECT_EQ(first->attempts, 1);
  // Two seconds from the moment the pass met the refusal, which lies within the pass,
  // however long a loaded machine takes over it.
  const int64_t retry_ms = first->retry_at.UnixMilli();
  EXPECT_GE(retry_ms, before_ms + 2000);
  EXPECT_LE(retry_ms, after_ms + 2000);
  // The pass stopped after the refusal, and the chat's later message waits behind it.
  EXPECT_EQ(SentTexts().size(), 1u);
  // The first row is not due yet, and the second must not overtake it in the same chat, so this
  // pass sends nothing.
  svc_->Deliver(ctx_, *client_, config_);
  EXPECT_EQ(SentTexts().size(), 1u);

  // The fifth rate-limited attempt fails; another error fails at once.
  queue("00000000000000000000000000000003", "oc_2", 4);
  fake_.Answer("/open-apis/im/v1/messages", R"({"code":0})", 429);
  svc_->Deliver(ctx_, *client_, config_);
  EXPECT_EQ(store_->Delivery(ctx_, "00000000000000000000000000000003")->state, "failed");
  // A fresh row with no attempts fails in one pass, because this answer is not a rate limit and
  // would not go away by waiting.
  queue("00000000000000000000000000000004", "oc_3", 0);
  fake_.Answer("/open-apis/im/v1/messages", R"({"code":230002,"msg":"bot not in chat"})", 400);
  svc_->Deliver(ctx_, *client_, config_);
  EXPECT_EQ(store_->Delivery(ctx_, "00000000000000000000000000000004")->state, "failed");
}

TEST_F(FeishuConversationTest, InvalidAndInterruptedDeliveriesAreNotSent) {
  const Time now = Time::Now();
  // A guidance that carries a session id is cancelled, a notice of a conversation that
  // does not exist too.
  PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, {.id = "0000000000000000000000000000000a",
                                             .account_id = config_.account_id,
                                             .session_id = "fs-x",
                                             .chat_id = "oc_1",
                                             .kind = "guidance",
                                             .body = "g",
                                             .state = "pending",
                                             .retry_at = now,
                                             .created_at = now}));
  // Unlike a guidance, a text belongs to a conversation, and fs-gone has none in the store.
  PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, {.id = "0000000000000000000000000000000b",
                                             .account_id = config_.account_id,
                                             .session_id = "fs-gone",
                                             .chat_id = "oc_1",
                                             .kind = "text",
                                             .body = "t",
                                             .state = "pending",
                                             .retry_at = now,
                                             .created_at = now}));
  // One that a crash left "sending".
  PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, {.id = "0000000000000000000000000000000c",
                                             .account_id = config_.account_id,
                                             .chat_id = "oc_2",
                                             .kind = "guidance",
                                             .body = "c",
                                             .state = "pending",
                                             .retry_at = now,
                                             .created_at = now}));
  // Claiming takes the row out of the pending state just as Deliver would before sending.
  auto claimed = store_->ClaimDelivery(ctx_, "0000000000000000000000000000000c");
  ASSERT_TRUE(claimed.ok() && *claimed);
  // After a crash it is unknown whether the message went out. The claimed row becomes failed
  // instead of pending, so the chat cannot receive it twice.
  PLUVO_ASSERT_OK(store_->Recover(ctx_));
  svc_->Deliver(ctx_, *client_, config_);
  EXPECT_TRUE(SentTexts().empty());
  // The rows keep their queue order, and each shows its own outcome: two are cancelled before
  // sending and one fails through recovery.
  EXPECT_EQ(Deliveries(), (std::vector<std::string>{"cancelled|guidance|g", "cancelled|text|t",
                                                    "failed|guidance|c"}));
}

// A started run of ou_a's direct chat, for the projection and card tests.
class FeishuProjectionTest : public FeishuConversationTest {
 protected:
  void SetUp() override {
    FeishuConversationTest::SetUp();
    PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m1", "go")));
    svc_->Admit(ctx_, config_);
    ASSERT_EQ(agent_->submitted.size(), 1u);
    session_ = agent_->submitted[0].session_id;
    run_ = agent_->sessions[session_];
    // The "received" notice is not what these tests look at.
    PLUVO_ASSERT_OK(store_->db()->Exec(ctx_, "DELETE FROM feishu_deliveries").error());
  }
  // Belongs to the run started in SetUp. The sequence is left out, as the journal assigns it.
  agentcontracts::AgentEvent Event(const std::string& type) {
    return {.session_id = session_, .type = type, .run_id = run_};
  }
  // Wraps the interaction into a card event as the agent would journal it. Session and run are
  // overwritten with those of the fixture, so callers leave them empty. The argument is a copy,
  // which lets a test change its own one and add it again.
  void AddInteraction(agentcontracts::AgentInteractionPayload in) {
    in.session_id = session_;
    in.run_id = run_;
    agentcontracts::AgentCardPayload card{.version = 1, .kind = "interaction"};
    card.interaction = std::move(in);
    agentcontracts::AgentEvent e = Event("agent.ui.card");
    auto raw = json::MarshalChecked(card);
    // A failure here leaves only this helper; the test that called it goes on without the event.
    ASSERT_TRUE(raw.ok());
    e.card = json::Raw(*raw);
    journal_->Add(std::move(e));
  }
  // The tokens of the card's buttons, in order.
  static std::vector<std::string> Tokens(const nlohmann::ordered_json& node) {
    std::vector<std::string> out;
    if (node.is_object()) {
      if (node.contains("value") && node["value"].is_object() && node["value"].contains("token")) {
        out.push_back(node["value"]["token"].get<std::string>());
      }
      for (const auto& [k, v] : node.items()) {
        for (std::string& t : Tokens(v)) out.push_back(std::move(t));
      }
    } else if (node.is_array()) {
      for (const auto& v : node) {
        for (std::string& t : Tokens(v)) out.push_back(std::move(t));
      }
    }
    return out;
  }
  std::vector<std::string> CardTokens() {
    // Reads a single row, so a test that looks at a second card has to delete the first delivery
    // beforehand.
    auto body = store_->db()->Get<std::string>(
        ctx_, "SELECT body FROM feishu_deliveries WHERE kind = 'interactive'");
    EXPECT_TRUE(body.ok());
    if (!body.ok()) return {};
    return Tokens(nlohmann::ordered_json::parse(*body));
  }
  // The chat is fixed to that of ou_a. Another sender therefore stands for someone else pressing
  // the button in the same chat, not for a press in a chat of their own. The form values start
  // empty.
  platform::feishu::FeishuCardAction Press(const std::string& token,
                                           const std::string& sender = "ou_a") {
    return {.app_id = "cli_app",
            .tenant_key = "t1",
            .chat_id = "oc_dm_ou_a",
            .sender_open_id = sender,
            .token = token};
  }
  std::vector<std::string> ActionStates() {
    // Sorted by action id, so the state of "no" comes before that of "yes" in the expected lists.
    auto rows = store_->db()->Select<std::string>(
        ctx_, "SELECT state FROM feishu_actions ORDER BY action_id");
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<std::string>{};
  }

  std::string session_;
  std::string run_;
};

TEST_F(FeishuProjectionTest, LongFinalAnswerIsSentInChunksOnce) {
  agentcontracts::AgentEvent answer = Event("agent.message.completed");
  answer.phase = "final_answer";
  std::string content;
  // 3000 Chinese characters, 3000 times b and 1000 times c. The first part takes 9000 bytes in
  // UTF-8, so a split that counted bytes would cut elsewhere than the expected chunks.
  for (int i = 0; i < 7000; ++i) content += i < 3000 ? "字" : (i < 6000 ? "b" : "c");
  answer.content = content;
  journal_->Add(answer);
  svc_->ProjectEvents(ctx_, config_);
  // The second pass starts above the stored sequence and must not queue the answer again.
  svc_->ProjectEvents(ctx_, config_);
  auto rows = store_->db()->Select<std::string>(
      ctx_, "SELECT id FROM feishu_deliveries ORDER BY queue_order");
  ASSERT_TRUE(rows.ok());
  // The delivery ids follow from the session and the event's sequence, here 1, and then from the
  // chunk number. The same event always leads to the same ids, so a repeated projection cannot
  // create a second set of rows under new ones.
  const std::string base = Digest(session_ + "/1").substr(0, 32);
  EXPECT_EQ(*rows, (std::vector<std::string>{Digest(base + "/0").substr(0, 32),
                                             Digest(base + "/1").substr(0, 32),
                                             Digest(base + "/2").substr(0, 32)}));
  std::string zi;
  for (int i = 0; i < 3000; ++i) zi += "字";
  // The chunks hold 3000, 3000 and 1000 characters, and nothing is lost or added between them.
  EXPECT_EQ(Deliveries(), (std::vector<std::string>{"pending|text|" + zi,
                                                    "pending|text|" + std::string(3000, 'b'),
                                                    "pending|text|" + std::string(1000, 'c')}));
  svc_->Deliver(ctx_, *client_, config_);
  const std::vector<std::string> sent = SentTexts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], zi);
  EXPECT_EQ(sent[2], std::string(1000, 'c'));

  // The run's end: a status line, and the message's entry is done.
  journal_->Add(Event("agent.run.completed"));
  svc_->ProjectEvents(ctx_, config_);
  EXPECT_EQ(Deliveries().back(), "pending|text|任务已完成。");
  EXPECT_EQ(InboxStates(), (std::vector<std::string>{"done"}));
  auto conversation = store_->Conversation(ctx_, session_);
  ASSERT_TRUE(conversation.ok());
  // The conversation remembers how far the journal was read, and the next pass continues above 2.
  EXPECT_EQ(conversation->last_event_sequence, 2);
}

TEST_F(FeishuProjectionTest, InteractionsThatCannotBeCards) {
  agentcontracts::AgentInteractionPayload many{.id = "i1", .title = "选择", .prompt = "哪一个"};
  // Six buttons are more than a card is given here, so a notice that points to the app takes its
  // place.
  for (int i = 0; i < 6; ++i) {
    many.actions.push_back({.id = "a" + std::to_string(i), .label = "选项" + std::to_string(i)});
  }
  AddInteraction(many);
  agentcontracts::AgentInteractionPayload linked{.id = "i2", .title = "登录", .prompt = "打开链接"};
  linked.actions.push_back({.id = "ok", .label = "好"});
  // A link cannot be completed by a button press, so the text is sent without a card even though
  // the single action would fit.
  linked.url = "https://example.invalid/x";
  AddInteraction(linked);
  agentcontracts::AgentInteractionPayload secret{.id = "i3", .title = "密钥", .prompt = "输入"};
  secret.actions.push_back({.id = "ok", .label = "提交", .requires_values = true});
  // One text field would make a valid form, as in the form tests below. It is the redact flag that
  // keeps the value from being typed into the chat.
  secret.input_schema = json::Raw(R"({"type":"object","properties":{"key":{"type":"string"}}})");
  secret.redact_values = true;
  AddInteraction(secret);
  svc_->ProjectEvents(ctx_, config_);
  EXPECT_EQ(Deliveries(), (std::vector<std::string>{
                              "pending|text|需要确认的内容较长，请在 Pluvo 中查看完整内容并处理。",
                              "pending|text|登录\n打开链接\n此操作需要在 Pluvo 中完成。",
                              "pending|text|密钥\n输入\n此操作需要在 Pluvo 中完成。"}));
  // Without a card no action rows are created either, so there is nothing a press could match.
  EXPECT_TRUE(ActionStates().empty());
}

TEST_F(FeishuProjectionTest, TwoPressesOnOneCardReachTheAgentOnce) {
  agentcontracts::AgentInteractionPayload in{.id = "i1", .title = "确认", .prompt = "继续吗"};
  // The order of the actions is the order of the buttons, so tokens[0] means "no" and tokens[1]
  // means "yes".
  in.actions = {{.id = "no", .label = "否"}, {.id = "yes", .label = "是"}};
  in.details = {{.label = "文件", .value = "ep1.md"}};
  AddInteraction(in);
  svc_->ProjectEvents(ctx_, config_);
  svc_->Deliver(ctx_, *client_, config_);
  const std::vector<std::string> tokens = CardTokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].size(), 64u);
  ASSERT_EQ(SentTexts().size(), 1u);
  // The raw string has a backslash followed by n, not a line break, because SentTexts returns a
  // card as JSON text in which line breaks are escaped.
  EXPECT_NE(SentTexts()[0].find(R"(确认\n继续吗\n文件: ep1.md)"), std::string::npos)
      << SentTexts()[0];
  // Only hashes are stored.
  auto stored = store_->db()->Select<std::string>(ctx_, "SELECT token_hash FROM feishu_actions");
  ASSERT_TRUE(stored.ok());
  for (const std::string& h : *stored) EXPECT_NE(h, tokens[0]);

  // Another user, a forged token and another chat change nothing.
  EXPECT_TRUE(svc_->Resolve(ctx_, config_, Press(tokens[1], "ou_b")));
  EXPECT_TRUE(svc_->Resolve(ctx_, config_, Press(std::string(64, 'a'))));
  platform::feishu::FeishuCardAction elsewhere = Press(tokens[1]);
  elsewhere.chat_id = "oc_other";
  EXPECT_TRUE(svc_->Resolve(ctx_, config_, elsewhere));
  // Refused presses must not use up the buttons, or a stranger could close the question for its
  // owner.
  EXPECT_EQ(ActionStates(), (std::vector<std::string>{"pending", "pending"}));

  PLUVO_EXPECT_OK(svc_->Resolve(ctx_, config_, Press(tokens[1])));
  // The other button of the same card must be refused now that one was accepted; either error will
  // do. The press is repeated when the first answer is not a conflict, which changes nothing, as
  // it is refused again.
  EXPECT_TRUE(
      Is(svc_->Resolve(ctx_, config_, Press(tokens[0])), platform::feishu::ErrFeishuConflict) ||
      Is(svc_->Resolve(ctx_, config_, Press(tokens[0])), platform::feishu::ErrFeishuForbidden));
  EXPECT_TRUE(agent_->decisions.empty());  // applied by the pass, not the callback
  svc_->ProcessActions(ctx_, config_);
  ASSERT_EQ(agent_->decisions.size(), 1u);
  EXPECT_EQ(agent_->decisions[0].interaction_id, "i1");
  EXPECT_EQ(agent_->decisions[0].action_id, "yes");
  EXPECT_EQ(agent_->decisions[0].session_id, session_);
  EXPECT_EQ(agent_->decisions[0].run_id, run_);
  // The pressed action is resolved and its sibling expired, so neither can be used later.
  EXPECT_EQ(ActionStates(), (std::vector<std::string>{"expired", "resolved"}));
  // A further pass finds nothing left to apply, and the agent is not told twice.
  svc_->ProcessActions(ctx_, config_);
  EXPECT_EQ(agent_->decisions.size(), 1u);

  // The sent card is replaced by the closed card.
  svc_->Deliver(ctx_, *client_, config_);
  bool patched = false;
  for (const platform::feishu::testing::Seen& s : fake_.Requests()) {
    // Each PATCH overwrites the result, so the last update is the one that has to carry the
    // closing text.
    if (s.method == "PATCH") patched = s.body.find("该确认已结束") != std::string::npos;
  }
  EXPECT_TRUE(patched);
}

TEST_F(FeishuProjectionTest, FormNeedsItsRequiredFieldAndCrashedClaimsExpire) {
  agentcontracts::AgentInteractionPayload in{.id = "i1", .title = "命名", .prompt = "起个名字"};
  in.actions = {{.id = "save", .label = "保存", .requires_values = true}};
  in.input_schema = json::Raw(
      R"({"type":"object","required":["name"],"properties":{"name":{"type":"string","title":"名称"},"note":{"type":"string"}}})");
  AddInteraction(in);
  svc_->ProjectEvents(ctx_, config_);
  auto body = store_->db()->Get<std::string>(
      ctx_, "SELECT body FROM feishu_deliveries WHERE kind = 'interactive'");
  ASSERT_TRUE(body.ok());
  // The inputs are numbered by action and by field in name order: name becomes field_0_0 and note
  // field_0_1. The form of the first action is answer_a.
  EXPECT_NE(body->find(R"("name":"field_0_0")"), std::string::npos) << *body;
  EXPECT_NE(body->find(R"("name":"answer_a")"), std::string::npos) << *body;
  const std::vector<std::string> tokens = CardTokens();
  ASSERT_EQ(tokens.size(), 1u);

  platform::feishu::FeishuCardAction missing = Press(tokens[0]);
  // Only the optional note is filled in, so the required name is missing.
  missing.values["field_0_1"] = json::Value(nlohmann::ordered_json("备注"));
  EXPECT_TRUE(Is(svc_->Resolve(ctx_, config_, missing), platform::feishu::ErrFeishuInvalid));
  // An incomplete form does not consume the token, and the same button works for the corrected
  // answer below.
  EXPECT_EQ(ActionStates(), (std::vector<std::string>{"pending"}));

  platform::feishu::FeishuCardAction filled = Press(tokens[0]);
  filled.values["field_0_0"] = json::Value(nlohmann::ordered_json("片名"));
  PLUVO_ASSERT_OK(svc_->Resolve(ctx_, config_, filled));
  // A crash before the pass applied it: the claim expires and is never applied.
  PLUVO_ASSERT_OK(store_->Recover(ctx_));
  // The claimed action was expired by Recover, so this pass has nothing to apply. It is not known
  // how far the claim had got before the crash, and the user's answer is dropped rather than
  // risked twice.
  svc_->ProcessActions(ctx_, config_);
  EXPECT_TRUE(agent_->decisions.empty());
  EXPECT_EQ(ActionStates(), (std::vector<std::string>{"expired"}));
}

TEST_F(FeishuProjectionTest, FormAnswerReachesTheAgentAndFinishedRunsRefusePresses) {
  agentcontracts::AgentInteractionPayload in{.id = "i1", .title = "命名", .prompt = "起个名字"};
  in.actions = {{.id = "save", .label = "保存", .requires_values = true}};
  in.input_schema =
      json::Raw(R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"}}})");
  AddInteraction(in);
  svc_->ProjectEvents(ctx_, config_);
  std::vector<std::string> tokens = CardTokens();
  ASSERT_EQ(tokens.size(), 1u);
  platform::feishu::FeishuCardAction filled = Press(tokens[0]);
  filled.values["field_0_0"] = json::Value(nlohmann::ordered_json("片名"));
  PLUVO_ASSERT_OK(svc_->Resolve(ctx_, config_, filled));
  svc_->ProcessActions(ctx_, config_);
  ASSERT_EQ(agent_->decisions.size(), 1u);
  // The input name field_0_0 has been turned back into the property name of the schema before the
  // agent sees the answer.
  EXPECT_EQ(agent_->decisions[0].values.text(), R"({"name":"片名"})");

  // A second question, then the run ends: its press gets the error toast.
  PLUVO_ASSERT_OK(store_->db()->Exec(ctx_, "DELETE FROM feishu_deliveries").error());
  // Only the id changes; the helper took a copy, so the payload can be used again.
  in.id = "i2";
  AddInteraction(in);
  svc_->ProjectEvents(ctx_, config_);
  tokens = CardTokens();
  ASSERT_EQ(tokens.size(), 1u);
  // The journal gets no event for this end. The refusal below must come from asking the agent
  // about the run, not from the projection.
  agent_->Finish(session_, run_);
  // The form values are still the valid ones from the first question, so the refusal cannot be
  // blamed on them.
  filled.token = tokens[0];
  EXPECT_TRUE(Is(svc_->Resolve(ctx_, config_, filled), platform::feishu::ErrFeishuConflict));
}

TEST_F(FeishuProjectionTest, IdleCheckSettlesRunsThatLeftNoEvents) {
  svc_->ProjectEvents(ctx_, config_);  // still running: nothing
  EXPECT_TRUE(Deliveries().empty());
  // The run ends without a journal event, so only a look at the agent's state can reveal it.
  agent_->Finish(session_, run_);
  svc_->ProjectEvents(ctx_, config_);
  // The first pass closed the entry, and the second must not queue the notice again.
  svc_->ProjectEvents(ctx_, config_);
  EXPECT_EQ(Deliveries(),
            (std::vector<std::string>{"pending|text|任务已结束，完整记录可在 Pluvo 中查看。"}));
  EXPECT_EQ(InboxStates(), (std::vector<std::string>{"done"}));

  // A run the agent no longer knows is not retried.
  PLUVO_ASSERT_OK(svc_->Receive(ctx_, config_, Direct("m2", "again")));
  svc_->Admit(ctx_, config_);
  // The message went to the same session as before, which is why its new run is found under
  // session_ below.
  ASSERT_EQ(agent_->submitted.size(), 2u);
  {
    std::lock_guard lock(agent_->mu);
    // The session still names the run, but asking for the run itself now gives ErrNotFound. The
    // lock ends with the block, as ProjectEvents needs the mutex.
    agent_->runs.erase(agent_->sessions[session_]);
  }
  svc_->ProjectEvents(ctx_, config_);
  // The entry already had its one notice ("received"), so the rejection adds none.
  EXPECT_EQ(Deliveries().back(), "pending|text|已收到，正在处理。");
  EXPECT_EQ(InboxStates(), (std::vector<std::string>{"done", "rejected"}));
}

// Polls every 20 milliseconds for up to 8 seconds. The last call after the loop counts a condition
// that became true during the final sleep. The predicate runs on the test's thread while the
// service works on another, so it has to lock the data it reads.
bool Eventually(const std::function<bool()>& ok) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// The toast appears in a response frame as base64, so the encoded form is what the test searches
// for in the payloads.
std::string ToastData(bool accepted) {
  return EncodeBase64(platform::feishu::events::CardToast(accepted));
}

// A message in over the long connection, the answer and a card out, and two presses back.
TEST_F(FeishuProjectionTest, EndToEndOverTheLongConnection) {
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread loop([&, ctx = ctx] { svc_->Run(ctx); });
  // Cancels and joins when the test leaves, also when an ASSERT returns early. It is declared
  // after the thread and so destroyed before it; destroying a thread that is still joinable would
  // end the process.
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] {
    cancel();
    loop.join();
  }};
  // An event can be pushed only once the service has opened its connection.
  ASSERT_TRUE(Eventually([&] { return fake_.Connections() == 1; }));

  // The event carries its time as a string of milliseconds. It has to be current, or the message
  // would be rejected as late.
  const std::string created = std::to_string(Time::Now().UnixMilli());
  // The sender is ou_b because the conversation of ou_a is busy with the run from SetUp.
  const nlohmann::ordered_json message = {
      {"schema", "2.0"},
      {"header",
       {{"event_type", "im.message.receive_v1"}, {"app_id", "cli_app"}, {"tenant_key", "t1"}}},
      {"event",
       {{"sender",
         {{"sender_id", {{"open_id", "ou_b"}}}, {"sender_type", "user"}, {"tenant_key", "t1"}}},
        {"message",
         {{"message_id", "om_e2e"},
          {"chat_id", "oc_dm_ou_b"},
          {"chat_type", "p2p"},
          {"message_type", "text"},
          {"content", R"({"text":"写一段旁白"})"},
          {"create_time", created}}}}}};
  fake_.Push(platform::feishu::testing::DataFrame("event", message.dump(), "msg-e1"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(agent_->mu);
    // The submission from SetUp counts as the first, so the new message is the second.
    return agent_->submitted.size() == 2;
  }));
  std::string session, run;
  {
    // The values are copied out under the lock, since the service thread may change the maps as
    // soon as it is released.
    std::lock_guard lock(agent_->mu);
    session = agent_->submitted[1].session_id;
    run = agent_->sessions[session];
  }
  // The phase is "final" here and "final_answer" in the chunk test; both are sent as the answer.
  agentcontracts::AgentEvent answer{.session_id = session,
                                    .type = "agent.message.completed",
                                    .run_id = run,
                                    .phase = "final",
                                    .content = "旁白写好了"};
  journal_->Add(answer);
  // AddInteraction would stamp the session and run of ou_a, so the card event for ou_b's run is
  // built by hand.
  agentcontracts::AgentInteractionPayload in{
      .id = "i9", .session_id = session, .run_id = run, .title = "保存", .prompt = "写入文档？"};
  in.actions = {{.id = "no", .label = "否"}, {.id = "yes", .label = "是"}};
  agentcontracts::AgentCardPayload card{.version = 1, .kind = "interaction"};
  card.interaction = in;
  agentcontracts::AgentEvent ask{.session_id = session, .type = "agent.ui.card", .run_id = run};
  ask.card = json::Raw(*json::MarshalChecked(card));
  journal_->Add(ask);

  std::string card_body;
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& t : SentTexts()) {
      // A card shows up as its whole JSON, so the prompt is enough to find it, and the tokens can
      // be read from the same string.
      if (t.find("写入文档？") != std::string::npos) card_body = t;
    }
    return !card_body.empty();
  }));
  const std::vector<std::string> sent = SentTexts();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "旁白写好了"), sent.end());
  const std::vector<std::string> tokens = Tokens(nlohmann::ordered_json::parse(card_body));
  ASSERT_EQ(tokens.size(), 2u);

  // Operator, tenant and chat have to match the conversation the card was sent to, or the press
  // would be refused.
  auto press = [&](const std::string& token, const std::string& id) {
    const std::string body =
        R"({"header":{"event_type":"card.action.trigger","app_id":"cli_app","tenant_key":"t1"},"event":{"operator":{"tenant_key":"t1","open_id":"ou_b"},"action":{"value":{"token":")" +
        token + R"("}},"context":{"open_chat_id":"oc_dm_ou_b"}}})";
    fake_.Push(platform::feishu::testing::DataFrame("event", body, id));
  };
  // "yes" is pressed first and "no" right after it. The first settles the card, so the second has
  // to get the refusal.
  press(tokens[1], "msg-p1");
  press(tokens[0], "msg-p2");
  // The press is only recorded by the callback, and the decision follows in a later pass, hence
  // the wait.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(agent_->mu);
    return !agent_->decisions.empty();
  }));
  {
    std::lock_guard lock(agent_->mu);
    ASSERT_EQ(agent_->decisions.size(), 1u);
    EXPECT_EQ(agent_->decisions[0].interaction_id, "i9");
    EXPECT_EQ(agent_->decisions[0].action_id, "yes");
  }
  std::vector<std::string> toasts;
  // The frames are read in the order they arrived, so the list also shows which press was
  // accepted. Frames without a toast are passed over.
  for (const auto& f : fake_.Received()) {
    if (f.payload.find(ToastData(true)) != std::string::npos) toasts.push_back("accepted");
    if (f.payload.find(ToastData(false)) != std::string::npos) toasts.push_back("refused");
  }
  EXPECT_EQ(toasts, (std::vector<std::string>{"accepted", "refused"}));
}

}  // namespace
}  // namespace pluvo::service::feishu
