// The agent application's messages, receipts, steering, run start and lifecycle over the
// real coordinator and state store (SQLite and the PostgreSQL test server).
#include "services/server/internal/service/agentapp/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/agent/errors.h"
#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/testing/eventually.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/repository/documents/approval_repository.h"
#include "services/server/internal/service/agentapp/application_internal.h"
#include "services/server/internal/service/agentapp/application_test_support.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"
#include "services/server/internal/service/agentapp/terminal_event_dispatcher.h"
#include "services/server/internal/service/approvals/service.h"

namespace pluvo::service::agentapp {
namespace {

namespace ag = pluvo::agent;
using agentcontracts::AgentMessageRequest;
using pluvo::agent::agenttest::Gate;
using ::testing::HasSubstr;

// Adds scripted engines to the shared fixture. A script counts its runs in runs_ and holds them at
// gate_, so a test can act while a turn is live and end it with EndRun.
class AgentApplicationMessagesTest : public testing::AgentApplicationTest {
 protected:
  // Every run waits for the gate (or its end) and is counted.
  void GatedEngine() {
    // Waiting with the run's context lets a cancelled run leave the script although nobody opened
    // the gate.
    engine_->SetScript([this](const Context& ctx, ag::RunRequest&, ag::EventSink&) {
      ++runs_;
      gate_.Wait(ctx);
      return Result<ag::RunResult>(ag::RunResult{});
    });
  }
  // Takes one steering input, echoes it as the user's message before confirming it, then
  // waits for the gate.
  void SteeringEngine() {
    engine_->SetScript([this](const Context& ctx, ag::RunRequest& request,
                              ag::EventSink& sink) -> Result<ag::RunResult> {
      // Counted once per run, not per input, so a count of 1 after steering shows that the message
      // joined the turn and did not start another.
      ++runs_;
      PLUVO_ASSIGN_OR_RETURN(auto delivery, request.inputs->Receive(ctx));
      steered_text_ = delivery->input.text;
      // The input is echoed and confirmed only if Begin grants the delivery; otherwise the script
      // goes straight to the gate.
      if (delivery->Begin()) {
        // The echo carries the input's id as its item id, which is how it is matched to the
        // message's receipt. Publishing before Confirm means the receipt is consumed before the
        // sender gets its answer.
        Error err = sink.Publish(
            ctx, ag::Event{.kind = ag::kEventMessageCompleted,
                           .message = ag::MessageEvent{.item_id = delivery->input.id,
                                                       .role = "user",
                                                       .phase = "commentary",
                                                       .content = delivery->input.text}});
        if (err) echo_error_ = err.Message();
        // A failed echo is passed on as a failed confirmation, and its text is kept so that the
        // test can show why the message was not taken.
        delivery->Confirm(!err, err);
      }
      gate_.Wait(ctx);
      return ag::RunResult{};
    });
  }

  // The client id is what a repeat is recognised by. Tests that neither repeat a message nor look
  // up its receipt by that id leave it empty.
  AgentMessageRequest Message(const std::string& session, std::string prompt,
                              std::string client_id = "") {
    return {.client_request_id = std::move(client_id),
            .session_id = session,
            .prompt = std::move(prompt)};
  }

  // Opens the gate before waiting; the other order would block on a run that is itself waiting for
  // the gate. A session owned by an account needs that account's context passed in.
  void EndRun(const std::string& session, const std::string& run, const Context* ctx = nullptr) {
    gate_.Open();
    auto [done, err] = app_->WaitRun(ctx ? *ctx : ctx_, session, run);
    PLUVO_ASSERT_OK(err);
  }

  // Atomic because scripts run on the run's thread while tests poll the count.
  std::atomic<int> runs_{0};
  std::string steered_text_;
  std::string echo_error_;
  Gate gate_;
};

// The client id names the request and the payload must match it. The same id with the same text
// returns the first message and run; the same id with other text is a revision conflict, not a new
// message.
TEST_P(AgentApplicationMessagesTest, RepeatedRequestIsAnsweredFromItsReceipt) {
  GatedEngine();
  Start();
  const std::string s = NewSession();
  auto first = app_->SendMessage(ctx_, Message(s, "写一个开场", "c1"));
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(first->accepted);
  EXPECT_EQ(first->state, "admitted");
  EXPECT_THAT(first->message_id, ::testing::StartsWith("message-"));
  EXPECT_THAT(first->run_id, ::testing::StartsWith("run-"));

  auto again = app_->SendMessage(ctx_, Message(s, "写一个开场", "c1"));
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->message_id, first->message_id);
  EXPECT_EQ(again->state, "admitted");
  EXPECT_EQ(again->run_id, first->run_id);

  auto changed = app_->SendMessage(ctx_, Message(s, "写一个结尾", "c1"));
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(Is(changed.error(), ag::ErrRevisionConflict()));
  EXPECT_EQ(changed.error().Message(), "agent state revision conflict");

  EndRun(s, first->run_id);
  // Three sends under one id led to a single run, and the receipt keeps its state after the run
  // has ended.
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(Receipt(s, first->message_id).state, "admitted");
}

TEST_P(AgentApplicationMessagesTest, MessageChecksRefuseBeforeAnyReceipt) {
  GatedEngine();
  Start();
  // A payload of exactly `bytes` bytes: the first document's content makes up the rest.
  auto sized = [](const std::string& session, size_t bytes) {
    AgentMessageRequest r{
        .client_request_id = "sized", .session_id = session, .prompt = "看这份文档"};
    r.documents.push_back({.id = "d1", .title = "t"});
    // The base is the encoded size with no content yet. An 'x' needs no escape in JSON and takes
    // one byte, so adding bytes - base of them lands on the exact size.
    const size_t base = agentapp::internal::EncodeMessagePayload(r)->size();
    r.documents[0].content.assign(bytes - base, 'x');
    return r;
  };
  struct Case {
    std::string name;
    // A function, because the request needs the id of a session that is created inside the loop.
    std::function<AgentMessageRequest(const std::string&)> request;
    std::string error;  // "" when admitted
  } cases[] = {
      {"blank prompt", [&](auto& s) { return Message(s, " \n\t "); },
       "invalid agent argument: 缺少消息内容"},
      {"documents alone",
       [&](auto& s) {
         // Documents do not stand in for a prompt, although the 正文 here is not empty.
         AgentMessageRequest r = Message(s, "");
         r.documents.push_back({.id = "d1", .title = "t", .content = "正文"});
         return r;
       },
       "invalid agent argument: 缺少消息内容"},
      {"201-byte request id", [&](auto& s) { return Message(s, "hi", std::string(201, 'a')); },
       "invalid agent argument"},
      {"blank in request id", [&](auto& s) { return Message(s, "hi", "a b"); },
       "invalid agent argument"},
      {"200-byte request id", [&](auto& s) { return Message(s, "hi", std::string(200, 'a')); }, ""},
      {"4 MiB payload", [&](auto& s) { return sized(s, kMaxAgentMessagePayloadBytes); }, ""},
      {"4 MiB and one byte", [&](auto& s) { return sized(s, kMaxAgentMessagePayloadBytes + 1); },
       "invalid agent argument: 消息上下文过大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own session: the gate holds the admitted runs, so a later message in the
    // same session would be treated as steering input and not as a new turn.
    const std::string s = NewSession();
    AgentMessageRequest request = c.request(s);
    auto sent = app_->SendMessage(ctx_, request);
    if (c.error.empty()) {
      PLUVO_EXPECT_OK(sent);
      if (sent.ok()) {
        EXPECT_EQ(sent->state, "admitted");
      }
      continue;
    }
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().Message(), c.error);
    EXPECT_TRUE(Is(sent.error(), ag::ErrInvalidArgument()));
    // Only a request with an id can be looked up, so the cases without one check the error alone.
    if (!request.client_request_id.empty()) {
      EXPECT_FALSE(store_->MessageByRequest(ctx_, s, request.client_request_id).ok());
    }
  }
  // Lets the runs of the admitted cases finish.
  gate_.Open();
}

// A run that reads as ended may still be delivering its end; a message sent then waits for
// the delivery and starts the next run, and only an end that is never delivered within the
// bound refuses it.
TEST_P(AgentApplicationMessagesTest, MessageWhileTheLastTerminalEventIsPendingWaitsForIt) {
  // Serves as the sign that the second message has reached its preparation; the test compares it
  // with a count taken just before sending.
  std::atomic<int> prepared{0};  // each preparation of a message checks the project first
  Start([&](AgentApplicationConfig& config) {
    config.require_project_write = [&](std::string_view) {
      ++prepared;
      return Error();
    };
  });  // no dispatcher yet: the terminal event of the first run stays pending
  const Context ctx = ctx_;
  const std::string s = NewSession();
  auto first = app_->SendMessage(ctx, Message(s, "第一轮"));
  PLUVO_ASSERT_OK(first);
  auto [done, err] = app_->WaitRun(ctx, s, first->run_id);
  PLUVO_ASSERT_OK(err);
  // The run itself is over, yet the session does not take a new one while the terminal event is
  // undelivered. Without this check the test could pass with nothing to wait for.
  ASSERT_FALSE(*store_->RunAdmissionReady(ctx_, s));

  // The end's delivery is under way and held: its row stays leased until the gate opens.
  Gate delivering;
  std::atomic<bool> held{false};
  auto dispatcher = TerminalEventDispatcher::Create(
      {.store = store_,
       .append_once =
           [this](agentcontracts::AgentEvent e) { return chat_->AppendAgentEventOnce(ctx_, e); },
       .publish_persisted =
           [&](agentcontracts::AgentEvent) {
             held = true;
             // Waits on a background context, so only the gate ends the hold and no cancellation
             // of the test's context can cut it short.
             delivering.Wait(Context::Background());
             return Error();
           }});
  PLUVO_ASSERT_OK(dispatcher);
  PLUVO_ASSERT_OK((*dispatcher)->Start(ctx_));
  ASSERT_TRUE(testsupport::Eventually([&] { return held.load(); }));

  // Taken before the sender starts, since the first message has already raised the counter.
  const int before = prepared.load();
  Result<AgentMessageResponse> second = Error("not sent");
  std::jthread sender([&] { second = app_->SendMessage(ctx, Message(s, "第二轮", "c2")); });
  // The gate opens only once the second message is being prepared. Opened earlier, the end could
  // be delivered before the message was sent, and no wait would be tested.
  ASSERT_TRUE(testsupport::Eventually([&] { return prepared.load() > before; }));
  delivering.Open();
  // The join comes before second is read, because the sender thread writes it.
  sender.join();
  PLUVO_ASSERT_OK(second);
  EXPECT_TRUE(second->accepted);
  // A new run id shows that the message started a turn of its own and was not added to the one
  // that had ended.
  EXPECT_NE(second->run_id, first->run_id);
  PLUVO_EXPECT_OK((*dispatcher)->Close(ctx_));
}

TEST_P(AgentApplicationMessagesTest, MessageWhoseLastRunsEndIsNeverDeliveredIsRefused) {
  Start([](AgentApplicationConfig& config) {
    // A short bound keeps the test quick: with nobody delivering the end, the whole wait has to
    // run out before the refusal.
    config.settling_wait = std::chrono::milliseconds(300);
  });  // no dispatcher: the terminal event of the first run stays pending
  const std::string s = NewSession();
  auto first = app_->SendMessage(ctx_, Message(s, "第一轮"));
  PLUVO_ASSERT_OK(first);
  auto [done, err] = app_->WaitRun(ctx_, s, first->run_id);
  PLUVO_ASSERT_OK(err);

  auto second = app_->SendMessage(ctx_, Message(s, "第二轮", "c2"));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), pluvo::agent::ErrRevisionConflict()));
  EXPECT_EQ(second.error().Message(),
            "上一轮仍在收尾，请稍后重新发送 / The last turn is still finishing; send the message "
            "again shortly");
  // The refusal leaves no receipt, so the client can send again under the same id without meeting
  // an old answer.
  EXPECT_FALSE(store_->MessageByRequest(ctx_, s, "c2").ok());
}

// Session A has a message waiting for its last run while session B sends its first. B must be
// answered during A's wait, which would fail if the wait held something both sessions need.
TEST_P(AgentApplicationMessagesTest, MessageWaitingForItsSessionsLastRunLeavesOtherSessionsFree) {
  Start([](AgentApplicationConfig& config) {
    config.settling_wait = std::chrono::milliseconds(300);
  });
  const std::string a = NewSession();
  const std::string b = NewSession();
  // Set before the first message, so that A's run is caught on its way out.
  sink_->held_session = a;
  auto first = app_->SendMessage(ctx_, Message(a, "第一轮"));
  PLUVO_ASSERT_OK(first);
  // A's run has released its session and is held while it ends.
  ASSERT_TRUE(testsupport::Eventually([&] { return sink_->holding.load(); }));

  std::atomic<bool> a_answered{false};
  std::jthread a_next([&] {
    // Waits for A's last run; its terminal event is then still undelivered.
    auto sent = app_->SendMessage(ctx_, Message(a, "第二轮", "a2"));
    EXPECT_FALSE(sent.ok());
    a_answered = true;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return a_answered || sink_->holding; }));
  std::atomic<bool> b_answered{false};
  std::jthread b_send([&] {
    auto sent = app_->SendMessage(ctx_, Message(b, "另一个会话"));
    PLUVO_EXPECT_OK(sent);
    b_answered = true;
  });
  // B is answered while the sink still holds A's run. The next check, that A has no answer yet,
  // shows that the two really overlapped.
  EXPECT_TRUE(testsupport::Eventually([&] { return b_answered.load(); }));
  EXPECT_FALSE(a_answered.load());
  // Frees A's run. The joins that follow make sure both threads are done before the final check.
  sink_->gate.Open();
  a_next.join();
  b_send.join();
  EXPECT_TRUE(a_answered.load());
}

// Covers the whole way of a steering message: what is refused up front, the delivery, the engine's
// echo, the consumed receipt and the single event in the journal and on the fan-out.
TEST_P(AgentApplicationMessagesTest, SteeringInputIsConsumedWhenTheEngineEchoesIt) {
  SteeringEngine();
  Start();
  const std::string s = NewSession();
  auto first = app_->SendMessage(ctx_, Message(s, "第一轮"));
  PLUVO_ASSERT_OK(first);

  // What a running turn cannot take is refused before a receipt is written.
  AgentMessageRequest with_reference = Message(s, "看这个", "ref");
  // References belong to a turn's start. The refusal comes from PrepareRunInput, and the missing
  // receipt shows that this runs before anything is stored.
  with_reference.references.push_back({.kind = "document", .document_id = "d1", .title = "t"});
  auto refused = app_->SendMessage(ctx_, with_reference);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("invalid agent argument: 当前运行只支持文字和图片补充"));
  EXPECT_FALSE(store_->MessageByRequest(ctx_, s, "ref").ok());
  AgentMessageRequest other_model = Message(s, "换个模型", "model");
  // The run's plan is registered in this instance, so the choice is checked locally and refused
  // for differing from the turn's model.
  other_model.model.value = "other/model";
  auto model_refused = app_->SendMessage(ctx_, other_model);
  ASSERT_FALSE(model_refused.ok());
  EXPECT_EQ(model_refused.error().Message(),
            "invalid agent argument: 补充消息须沿用本轮模型、推理设置和权限");

  // The prompt has blanks around it and a separate display text. The engine must get the trimmed
  // prompt, and the journal must show the display text.
  AgentMessageRequest steer = Message(s, "  再短一点  ", "steer");
  steer.display_prompt = "再短一点";
  auto steered = app_->SendMessage(ctx_, steer);
  PLUVO_ASSERT_OK(steered) << echo_error_;
  // "consumed" and not "submitted": the script echoes before it confirms, so the receipt is
  // already consumed when the delivery tries to record its own outcome.
  EXPECT_EQ(steered->state, "consumed");
  EXPECT_EQ(steered->run_id, first->run_id);
  EXPECT_NE(steered->message_id, first->message_id);
  EXPECT_EQ(steered_text_, "再短一点");
  EXPECT_EQ(Receipt(s, steered->message_id).state, "consumed");

  auto journal = chat_->LoadAgentEvents(ctx_, "", s, 0, 0);
  PLUVO_ASSERT_OK(journal);
  int echoes = 0;
  for (const agentcontracts::AgentEvent& e : *journal) {
    // The event's id is built from the message id, so counting that id counts the echoes stored
    // for this message.
    if (e.id != "agent-user-" + steered->message_id) continue;
    ++echoes;
    EXPECT_EQ(e.type, agentcontracts::kTypeUserMessage);
    EXPECT_EQ(e.message, "再短一点");
    EXPECT_EQ(e.item_id, steered->message_id);
    ASSERT_TRUE(e.metadata.has_value());
    // The metadata marks the event as steering input; the request had no display metadata of its
    // own to add.
    EXPECT_EQ(e.metadata->text(), R"({"deliveryMode":"steer"})");
  }
  EXPECT_EQ(echoes, 1);
  {
    // The fan-out records from other threads, so the list is read under its lock. One entry means
    // that the echo was published once and the first message did not pass through here.
    std::lock_guard lock(mu_);
    ASSERT_EQ(fanned_out_.size(), 1u);
    EXPECT_EQ(fanned_out_[0].id, "agent-user-" + steered->message_id);
  }
  EndRun(s, first->run_id);
  // Still one run: the second message joined it.
  EXPECT_EQ(runs_.load(), 1);
}

TEST_P(AgentApplicationMessagesTest, FirstMessageTitlesTheSession) {
  GatedEngine();
  Start();
  const std::string s = NewSession();
  // 24 characters on the first non-empty line once its white space is collapsed.
  auto sent = app_->SendMessage(
      ctx_, Message(s, "\n  第一集开场  要有悬念和人物关系还有节奏感与反转收\n细节"));
  PLUVO_ASSERT_OK(sent);
  // Polled, because the title may be written after the send has returned. The expected title is
  // the first 18 characters, counting the single blank left of two, followed by an ellipsis; the
  // line with 细节 plays no part.
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto session = app_->Session(ctx_, "", s);
    return session.ok() && session->title == "第一集开场 要有悬念和人物关系还有节…";
  }));
  EndRun(s, sent->run_id);
}

// A message after Close gets the coordinator's own closed error, which callers can test for,
// rather than a general refusal.
TEST_P(AgentApplicationMessagesTest, ClosedApplicationRefusesMessages) {
  Start();
  const std::string s = NewSession();
  PLUVO_ASSERT_OK(app_->Close(ctx_));
  auto sent = app_->SendMessage(ctx_, Message(s, "还在吗"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), "agent coordinator is closed");
  EXPECT_TRUE(Is(sent.error(), ag::ErrCoordinatorClosed()));
}

// The start fails after the receipt is written and the attachment resolved, so all of it has to be
// undone: receipt rejected, file released, plan gone, engine not called. The same client id may
// then try again.
TEST_P(AgentApplicationMessagesTest, FailedStartRejectsTheReceiptAndTheRepeatStartsAgain) {
  GatedEngine();
  Start();
  const std::string s = NewSession();
  AgentMessageRequest request = Message(s, "看图", "retry");
  request.attachments.push_back({"frame.png"});
  context_fails_ = true;
  auto failed = app_->SendMessage(ctx_, request);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "building Agent prompt: resolving turn context: context unavailable");
  auto rejected = store_->MessageByRequest(ctx_, s, "retry");
  PLUVO_ASSERT_OK(rejected);
  EXPECT_EQ(rejected->state, "rejected");
  // Exactly one release: the failing start must neither keep the file nor free it twice.
  EXPECT_EQ(released_.load(), 1);
  EXPECT_FALSE(plans_->Load(rejected->run_id).ok());
  EXPECT_EQ(runs_.load(), 0);

  context_fails_ = false;
  auto repeated = app_->SendMessage(ctx_, request);
  PLUVO_ASSERT_OK(repeated);
  EXPECT_EQ(repeated->state, "admitted");
  // A rejected receipt is used again for the repeat. The message keeps its id, while the run gets
  // a new one because the first never started.
  EXPECT_EQ(repeated->message_id, rejected->id);
  EXPECT_NE(repeated->run_id, rejected->run_id);
  // The script runs on its own thread, so the count is polled.
  EXPECT_TRUE(testsupport::Eventually([&] { return runs_.load() == 1; }));
  EndRun(s, repeated->run_id);
}

// The engine took the turn's message before the start came back to read its receipt, as a
// quick engine on another thread does: the message was admitted all the same.
class PromptTakenAtAdmission : public repository::agents::AgentCoordinatorStateStore {
 public:
  using AgentCoordinatorStateStore::AgentCoordinatorStateStore;
  // The admission has to be stored first, as there is no admitted prompt to note before it. Noting
  // it inside the same call means the receipt already reads "taken" when the start goes back to
  // it.
  Error AdmitRun(const Context& ctx, const ag::RunAdmission& admission) override {
    PLUVO_TRY(AgentCoordinatorStateStore::AdmitRun(ctx, admission));
    return NotePromptTaken(ctx, admission.session.id, admission.run.id);
  }
};

TEST_P(AgentApplicationMessagesTest, AMessageTheEngineTookBeforeTheStartReturnedIsAdmitted) {
  // Replaced before Start, which sets up the application over the store.
  store_ = std::make_shared<PromptTakenAtAdmission>(db_);
  GatedEngine();
  Start();
  const std::string s = NewSession();
  auto sent = app_->SendMessage(ctx_, Message(s, "写一个开场", "quick"));
  PLUVO_ASSERT_OK(sent);
  EXPECT_TRUE(sent->accepted);
  // The answer says "admitted" while the stored receipt says "taken". Clients see one state for a
  // message whose turn has started, however quick the engine was.
  EXPECT_EQ(sent->state, "admitted");
  EXPECT_THAT(sent->run_id, ::testing::StartsWith("run-"));
  EXPECT_EQ(Receipt(s, sent->message_id).state, "taken");

  auto again = app_->SendMessage(ctx_, Message(s, "写一个开场", "quick"));
  PLUVO_ASSERT_OK(again);
  // A repeat is answered from the "taken" receipt in the same terms and starts no second run.
  EXPECT_EQ(again->state, "admitted");
  EXPECT_EQ(again->run_id, sent->run_id);
  EndRun(s, sent->run_id);
  EXPECT_EQ(runs_.load(), 1);
}

// A run on the online account's route pins its billing source once, with the run's identity,
// before the engine is asked; a pin that fails fails the run with the account's reason; runs
// on other routes bill nothing and pin nothing.
TEST_P(AgentApplicationMessagesTest, AnAccountRunPinsItsBillingSourceBeforeTheEngine) {
  // Guards the order list, which both the engine's script and the billing callback append to while
  // a run is under way.
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> capture_fails{false};
  engine_->SetScript([&](const Context&, ag::RunRequest&, ag::EventSink&) {
    std::lock_guard lock(mu);
    order.push_back("engine");
    return Result<ag::RunResult>(ag::RunResult{});
  });
  Start([&](AgentApplicationConfig& config) {
    config.resolve_model_route =
        [](const Context&,
           std::string_view model) -> Result<modelplugins::pluginapi::AgentSelection> {
      // The model name is split at its first slash: "custom-loop/m1" gives the connection
      // "custom-loop" and the model "m1".
      const std::string connection(model.substr(0, model.find('/')));
      return modelplugins::pluginapi::AgentSelection{
          .runtime_route = connection == "quorvel" ? "quorvel" : "custom-loop",
          .model = std::string(model.substr(model.find('/') + 1)),
          .model_provider = connection};
    };
    config.capture_billing = [&](const Context& ctx, std::string_view run_id) -> Error {
      // The identity is read from the context the callback receives. The entry therefore records
      // both the run id passed in and the one bound to the context, and the test requires them to
      // be equal.
      std::optional<domain::AccountAgentRun> run = domain::AccountAgentRunFrom(ctx);
      std::lock_guard lock(mu);
      order.push_back("capture " + std::string(run_id) + " as " + (run ? run->run_id : "none"));
      return capture_fails ? Error("请先登录 Quorvel 账号") : Error();
    };
  });
  struct Case {
    std::string name, model;
    bool fails;
    bool captured;
  };
  // The last case also sets the failure, to show that the callback is not asked on another route:
  // the run succeeds although a pin would have failed.
  const Case cases[] = {
      {"account run", "quorvel/text-1", false, true},
      {"account run without a source", "quorvel/text-1", true, true},
      {"own key", "custom-loop/m1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The list is cleared between cases, so that each is compared with its own calls only.
      std::lock_guard lock(mu);
      order.clear();
    }
    capture_fails = c.fails;
    const std::string s = NewSession();
    AgentMessageRequest request = Message(s, "写一个开场");
    request.model.value = c.model;
    auto sent = app_->SendMessage(ctx_, request);
    PLUVO_ASSERT_OK(sent);
    // The pin happens after admission, so even the case whose pin fails is answered as admitted.
    // The failure shows on the run and not on the message.
    EXPECT_EQ(sent->state, "admitted");
    // A failed run is waited for with its failure.
    auto [run, err] = app_->WaitRun(ctx_, s, sent->run_id);
    ASSERT_TRUE(run.status.Terminal()) << err.Message();
    // The expected calls are capture then engine for a good pin, capture alone for a failed one,
    // and engine alone for a route that is not the account's.
    std::vector<std::string> want;
    if (c.captured) want.push_back("capture " + sent->run_id + " as " + sent->run_id);
    if (!c.captured || !c.fails) want.push_back("engine");
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(order, want);
    }
    if (c.captured && c.fails) {
      EXPECT_EQ(run.status.String(), "failed");
      EXPECT_EQ(run.message, "请先登录 Quorvel 账号");
    } else {
      EXPECT_EQ(run.status.String(), "succeeded");
    }
  }
}

// Each way of lacking a usable model has its own message, so the user knows whether to choose a
// model, mend a connection or pick another. A name of blanks counts as none chosen.
TEST_P(AgentApplicationMessagesTest, StartTellsAMissingModelFromAnUnavailableOne) {
  GatedEngine();
  Start(testing::ResolveModelsOverOneConnection);
  struct Case {
    std::string name;
    std::string model;
    std::string error;  // empty: the run starts
    bool not_chosen = false;
  } cases[] = {
      {"none chosen", "", std::string(engine::ErrAgentModelNotChosen().Message()), true},
      {"only blanks", "  \t", std::string(engine::ErrAgentModelNotChosen().Message()), true},
      {"chosen, connection unknown", "gone/m1",
       "所选模型连接不可用，请重新选择 / Selected model connection "
       "is unavailable; select a model again"},
      {"chosen, model not listed", "loop/m2",
       "所选模型已不在插件目录中 / The selected model is no longer "
       "in the plugin catalog"},
      {"chosen and available", "loop/m1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = NewSession("", nullptr, "会话");
    AgentMessageRequest request = Message(s, "写一段", "req");
    request.model.value = c.model;
    auto sent = app_->SendMessage(ctx_, request);
    if (c.error.empty()) {
      PLUVO_ASSERT_OK(sent);
      EXPECT_EQ(sent->state, "admitted");
      EndRun(s, sent->run_id);
      continue;
    }
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().Message(), c.error);
    // Only the cases with no choice carry this error, which lets callers tell them from a chosen
    // model that is unavailable without reading the text.
    EXPECT_EQ(Is(sent.error(), engine::ErrAgentModelNotChosen()), c.not_chosen);
    // Each is the user's to correct, so the HTTP layer answers it as invalid input.
    EXPECT_EQ(sent.error().Kind(), ErrorKind::kInvalidInput);
    // The receipt was written before the model was resolved, so a refused start leaves it behind
    // as rejected.
    EXPECT_EQ(Receipt(s, store_->MessageByRequest(ctx_, s, "req")->id).state, "rejected");
  }
  // Five cases, one run: the engine was reached only with the available model.
  EXPECT_EQ(runs_.load(), 1);
}
// A start can be refused as late as the coordinator's admission. By then the plan is registered
// and the files are resolved, and both must be given back.
TEST_P(AgentApplicationMessagesTest, StartRefusedByTheCoordinatorLeavesNoPlanAndReleasesFiles) {
  GatedEngine();
  Start();
  // Titled, so that no title written meanwhile makes the coordinator refuse the second start
  // for its revision instead of the active run.
  const std::string s = NewSession("", nullptr, "会话");
  // SubmitMessage starts a run directly. The second call therefore meets the active run and is
  // refused, where SendMessage would have steered the message into it.
  auto running = app_->SubmitMessage(ctx_, Message(s, "第一轮"));
  PLUVO_ASSERT_OK(running);

  AgentMessageRequest second = Message(s, "第二轮");
  second.attachments.push_back({"frame.png"});
  // The run id is chosen by the caller here, so the test can look for a leftover plan although the
  // call returns no run.
  auto refused = app_->SubmitMessageWithAdmission(ctx_, second, "run-second");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ag::ErrActiveRun())) << refused.error().Message();
  EXPECT_FALSE(plans_->Load("run-second").ok());
  EXPECT_EQ(released_.load(), 1);
  EndRun(s, running->id.String());
}

// On the web target a session belongs to an account. The run keeps that account and its sign-in,
// and a bridge call gets both back from the run's token without any sign-in of its own.
TEST_P(AgentApplicationMessagesTest, WebTargetScopesMessagesAndBridgeCallsToTheAccount) {
  web_ = true;
  GatedEngine();
  Start();
  // The request's sign-in travels with the run through the binder the request carried.
  static const ContextKey<std::string> kSignIn;
  const Context account = domain::WithAccountRunBinder(AccountCtx(), [](const Context& run) {
    return WithValue(run, kSignIn, std::string("browser-sign-in"));
  });
  const std::string s = NewSession("p1", &account);

  auto anonymous = app_->SendMessage(ctx_, {.session_id = s, .project_id = "p1", .prompt = "hi"});
  ASSERT_FALSE(anonymous.ok());
  // A caller without the account is told that the session does not exist, not that access is
  // denied.
  EXPECT_EQ(anonymous.error().Message(), "agent resource not found");

  auto sent = app_->SendMessage(account, {.session_id = s, .project_id = "p1", .prompt = "hi"});
  PLUVO_ASSERT_OK(sent);
  auto plan = plans_->Load(sent->run_id);
  PLUVO_ASSERT_OK(plan);
  const std::string token = plan->request.bridge_token;
  // The token is "capability-" and 32 hexadecimal digits, which is 16 bytes written out.
  EXPECT_THAT(token, ::testing::MatchesRegex("capability-[0-9a-f]{32}"));
  EXPECT_EQ(plan->request.owner_account_id, "acct-1");

  ASSERT_TRUE(plan->bind_context);
  // The binder is applied to an empty context, which shows that the sign-in comes from the binder
  // kept in the plan and not from the context of the request.
  EXPECT_EQ(*plan->bind_context(Context()).Value(kSignIn), "browser-sign-in");

  // The call uses the context without an account, so the account found in the result can only come
  // from the run.
  auto authorized = app_->AuthorizeRun(ctx_, token, s, sent->run_id);
  PLUVO_ASSERT_OK(authorized);
  EXPECT_EQ(domain::AccountID(*authorized), "acct-1");
  ASSERT_NE(authorized->Value(kSignIn), nullptr);
  EXPECT_EQ(*authorized->Value(kSignIn), "browser-sign-in");
  auto run = domain::AccountAgentRunFrom(*authorized);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->run_id, sent->run_id);
  // A fixed desktop token, the right token with one more character and an empty token all get the
  // same answer, so a wrong token reveals nothing about the run.
  for (const std::string& wrong :
       {std::string("desktop-bridge-token"), token + "0", std::string()}) {
    SCOPED_TRACE(wrong);
    auto refused = app_->AuthorizeRun(ctx_, wrong, s, sent->run_id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "agent resource not found");
  }

  // Once the run is no longer the session's active run its token opens nothing, even while
  // its plan is still registered.
  EndRun(s, sent->run_id, &account);
  // The plan is put back after the run has ended. A refusal now has to come from the run no longer
  // being active and not from a missing plan.
  plans_->Delete(sent->run_id);
  PLUVO_ASSERT_OK(plans_->Register(*plan));
  auto ended = app_->AuthorizeRun(ctx_, token, s, sent->run_id);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Message(), "agent resource not found");
}

TEST_P(AgentApplicationMessagesTest, RunGuardSeesTheRunStatus) {
  GatedEngine();
  Start();
  const std::string s = NewSession();
  auto status_of = [&](const std::string& run) {
    // The starting values match none of the expected results, so a guard that returned without
    // calling the callback would fail the comparison.
    std::string seen = "unset";
    bool was_found = true;
    PLUVO_EXPECT_OK(app_->WithRunStatus(ctx_, s, run, [&](std::string_view status, bool found) {
      seen = std::string(status);
      was_found = found;
      return Error();
    }));
    return std::make_pair(seen, was_found);
  };
  // An unknown run is no error: the callback is still called, with an empty status and found set
  // to false, and decides for itself.
  EXPECT_EQ(status_of("run-never"), std::make_pair(std::string(), false));
  auto sent = app_->SendMessage(ctx_, Message(s, "第一轮"));
  PLUVO_ASSERT_OK(sent);
  EXPECT_EQ(status_of(sent->run_id), std::make_pair(std::string("running"), true));
  EndRun(s, sent->run_id);
  // The guard speaks the approvals' vocabulary, in which a run that succeeded is "completed".
  EXPECT_EQ(status_of(sent->run_id), std::make_pair(std::string("completed"), true));
  const approvals::RunDecisionGuard& guard = *app_;
  // A null callback is answered with an error and not called. It is reached through the interface,
  // as the approvals reach it.
  EXPECT_EQ(guard.WithRunStatus(ctx_, s, sent->run_id, nullptr).Message(),
            "guarding Agent run: callback is nil");
}

// Queued runs count as running and both kinds of waiting become "waiting", so a run that has not
// ended still takes decisions. A status outside the known set gives "", as does an empty one.
TEST(AgentRunGuardStatusTest, WaitingRunsStillTakeDecisions) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"queued", "running"},
                                                                  {"running", "running"},
                                                                  {"waiting_input", "waiting"},
                                                                  {"waiting_approval", "waiting"},
                                                                  {"succeeded", "completed"},
                                                                  {"failed", "failed"},
                                                                  {"cancelled", "cancelled"},
                                                                  {"paused", ""},
                                                                  {"", ""}};
  for (const auto& [run_status, guard_status] : cases) {
    EXPECT_EQ(AgentRunGuardStatus(run_status), guard_status) << run_status;
  }
}

// The application as the approvals' run guard: a decision is taken while the run lives and
// refused, the approval left pending, once the run has ended.
TEST_P(AgentApplicationMessagesTest, ApprovalsOfARunAreDecidedOnlyWhileItIsLive) {
  GatedEngine();
  Start();
  auto approvals = approvals::NewService(
      std::make_shared<repository::documents::DocumentToolApprovalRepository>(db_), Error());
  // Ties decisions to the run's status; the application under test is the guard.
  approvals->SetRunDecisionGuard(app_);
  const std::string s = NewSession();
  auto sent = app_->SendMessage(ctx_, Message(s, "改名"));
  PLUVO_ASSERT_OK(sent);
  // Yields an empty id when the creation fails, after recording the failure, so the lambda can
  // still return a plain string.
  auto request = [&] {
    auto created = approvals->CreateDocumentToolApproval(
        ctx_, "p1", {.session_id = s, .run_id = sent->run_id, .name = "rename_document"});
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? created->id : std::string();
  };
  const std::string live = request();
  // Created while the run is live, like the first one. The two differ only in when they are
  // decided.
  const std::string late = request();
  auto decided = approvals->DecideDocumentToolApproval(ctx_, "p1", live, "approved", std::nullopt);
  PLUVO_ASSERT_OK(decided);
  EXPECT_EQ(decided->status, "approved");

  EndRun(s, sent->run_id);
  auto refused = approvals->DecideDocumentToolApproval(ctx_, "p1", late, "approved", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "审批所属任务已结束");
  auto kept = approvals->GetDocumentToolApproval(ctx_, "p1", late);
  PLUVO_ASSERT_OK(kept);
  ASSERT_TRUE(kept->has_value());
  // Read again from the store, because a refused decision must not have changed the row.
  EXPECT_EQ((*kept)->status, "pending");
}

// Records the prompt the engine receives. The order is the system instruction, the context
// segments, then the user's turn. A context segment that claims the user's role must stop the
// start.
TEST_P(AgentApplicationMessagesTest, PromptPlanHoldsTheInstructionContextAndUserTurn) {
  std::vector<std::string> prompts;
  std::mutex prompts_mu;
  engine_->SetScript([&](const Context&, ag::RunRequest& request, ag::EventSink&) {
    std::lock_guard lock(prompts_mu);
    std::string shown;
    for (const ag::PromptSegment& seg : request.prompt.segments) {
      // Each segment becomes "id/role=content;". The developer content is replaced by a mark, so
      // the test does not depend on the wording of the instruction.
      shown += seg.id.String() + "/" + seg.role.String() + "=" +
               (seg.role.String() == "developer" ? "…" : seg.content) + ";";
    }
    prompts.push_back(shown);
    return Result<ag::RunResult>(ag::RunResult{});
  });
  // The callbacks below capture this list by reference, so the segment added at the end of the
  // test reaches the running application without another start.
  std::vector<ag::PromptSegment> context{{.id = ag::PromptSegmentID("brief"),
                                          .role = "context",
                                          .source = "test",
                                          .precedence = "project",
                                          .content = "项目简介"}};
  Start([&](AgentApplicationConfig& config) {
    config.build_context_segments = [&](const Context&, const agentcontracts::AgentRunRequest&) {
      return Result<std::vector<ag::PromptSegment>>(context);
    };
  });
  struct Case {
    std::string name, prompt;
    bool with_reference;
    std::string want;  // the segments, or the start's error
  } cases[] = {
      {"prompt", "  写一个开场 ", false,
       "system/global/developer=…;brief/context=项目简介;user-turn/user=写一个开场;"},
      {"references only", " ", true,
       "system/global/developer=…;brief/context=项目简介;user-turn/user=请处理本轮请求和附件。;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = NewSession();
    AgentMessageRequest request = Message(s, c.prompt);
    if (c.with_reference) {
      request.references.push_back({.kind = "document", .document_id = "d1", .title = "t"});
      // Dropped so that the block below starts an application that can also resolve references;
      // the first one was configured without that.
      app_ = nullptr;
    }
    if (!app_) {
      Start([&](AgentApplicationConfig& config) {
        config.build_context_segments = [&](const Context&,
                                            const agentcontracts::AgentRunRequest&) {
          return Result<std::vector<ag::PromptSegment>>(context);
        };
        config.resolve_references = [](const Context&, std::string_view,
                                       const std::vector<agentcontracts::AgentReference>&) {
          // A minimal resource, enough for the start to go on. The blank prompt is accepted
          // because of the reference, and the user turn then holds a fixed sentence instead of
          // nothing.
          return Result<std::vector<agentcontracts::AgentResource>>(
              std::vector<agentcontracts::AgentResource>{
                  {.id = "document/d1", .kind = "document"}});
        };
      });
    }
    auto sent = app_->SendMessage(ctx_, request);
    PLUVO_ASSERT_OK(sent);
    auto [done, err] = app_->WaitRun(ctx_, s, sent->run_id);
    PLUVO_ASSERT_OK(err);
    // The script writes the list on the run's thread. The run has ended by now, so its prompt is
    // the last entry.
    std::lock_guard lock(prompts_mu);
    ASSERT_FALSE(prompts.empty());
    EXPECT_EQ(prompts.back(), c.want);
  }

  // The segment has the "user" role, which is reserved for the turn itself. Indexes start at 0
  // with "brief", so the error names segment 1.
  context.push_back({.id = ag::PromptSegmentID("turn-note"),
                     .role = "user",
                     .source = "test",
                     .precedence = "turn",
                     .content = "x"});
  const std::string s = NewSession();
  auto refused = app_->SendMessage(ctx_, Message(s, "写"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "building Agent prompt: context segment 1 has role \"user\"");
}

TEST_P(AgentApplicationMessagesTest, SessionUseCasesAnswerTheUIRecords) {
  GatedEngine();
  Start();
  auto none = app_->ProjectSessionID(ctx_, "p1");
  PLUVO_ASSERT_OK(none);
  // Having no session is an answer and not an error: the flag is false and the status is OK.
  EXPECT_FALSE(none->second);

  const std::string s = NewSession("p1");
  auto found = app_->ProjectSessionID(ctx_, "p1");
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(*found, std::make_pair(s, true));

  // Cancelling a session without a run is harmless: no error, nothing cancelled. The status then
  // tells which engine would execute, while engine_id stays empty.
  auto idle = app_->CancelSessionRun(ctx_, "p1", s);
  PLUVO_ASSERT_OK(idle.err);
  EXPECT_FALSE(idle.cancelled);
  EXPECT_EQ(idle.status.execution_engine_id, "pi");
  EXPECT_EQ(idle.status.engine_id, "");

  auto sent = app_->SendMessage(ctx_, {.session_id = s, .project_id = "p1", .prompt = "开始"});
  PLUVO_ASSERT_OK(sent);
  auto running = app_->SessionStatus(ctx_, "p1", s);
  PLUVO_ASSERT_OK(running.second);
  EXPECT_TRUE(running.first.running);
  EXPECT_EQ(running.first.last_status, "running");
  EXPECT_EQ(running.first.run_id, sent->run_id);

  // The id is sent with blanks around it and still finds the session.
  auto stopped = app_->CancelSessionRun(ctx_, "p1", " " + s + " ");
  PLUVO_ASSERT_OK(stopped.err);
  EXPECT_TRUE(stopped.cancelled);
  // Only waits for the end. The error is dropped, because a cancelled run may come back with one
  // and the status read next is what matters.
  auto [done, err] = app_->WaitRun(ctx_, s, sent->run_id);
  (void)err;
  auto status = app_->SessionStatus(ctx_, "p1", s);
  PLUVO_ASSERT_OK(status.second);
  EXPECT_FALSE(status.first.running);
  EXPECT_EQ(status.first.last_status, "cancelled");
  EXPECT_EQ(status.first.last_message, "已停止。");
  EXPECT_EQ(status.first.stop_reason, "user");

  auto summaries = app_->ListSessionSummaries(ctx_, "p1", "");
  PLUVO_ASSERT_OK(summaries);
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ((*summaries)[0].project_id, "p1");
  EXPECT_EQ((*summaries)[0].last_status, "cancelled");

  PLUVO_ASSERT_OK(app_->ArchiveSession(ctx_, "p1", s));
  auto archived = app_->SessionStatus(ctx_, "p1", s);
  // An archived session reads as not found, yet the status still carries its id, so the caller can
  // tell which session was meant.
  EXPECT_TRUE(Is(archived.second, ErrAgentSessionNotFound()));
  EXPECT_EQ(archived.first.session_id, s);
  auto to_archived = app_->SendMessage(ctx_, {.session_id = s, .project_id = "p1", .prompt = "hi"});
  ASSERT_FALSE(to_archived.ok());
  // Sending has its own wording for an archived session, where the status query only says that it
  // was not found.
  EXPECT_EQ(to_archived.error().Message(), "agent session is archived");

  // The session belongs to p1. Asked for under an empty project it gives the mismatch, even though
  // it is archived as well.
  auto elsewhere = app_->SessionStatus(ctx_, "", s);
  EXPECT_TRUE(Is(elsewhere.second, ag::ErrProjectMismatch())) << elsewhere.second.Message();
}

// Marks the chats it decorates; fails for a chat that asks it to.
class MarkingPreparer : public testing::PlainPreparer {
 public:
  // The mark is set on a copy, and the error path returns no chat at all. The caller therefore has
  // to supply the original chat when decoration fails.
  Result<chat::AgentChatStateResponse> DecorateHistory(
      const Context&, const ag::Session&, const chat::AgentChatStateResponse& chat) override {
    if (chat.last_event_id == "fail") return Error("history unreadable");
    chat::AgentChatStateResponse decorated = chat;
    decorated.updated_at = "decorated";
    return decorated;
  }
};

// The result pairs a chat with an error, and the chat is usable in both outcomes: decorated on
// success, as it was passed in on failure.
TEST_P(AgentApplicationMessagesTest, DecoratedHistoryIsThePreparersOrTheChatWithTheError) {
  Start([](AgentApplicationConfig& config) {
    config.backend.new_session_preparer = [](const engine::SessionPreparationDependencies&) {
      return std::make_shared<MarkingPreparer>();
    };
  });
  const std::string s = NewSession("p1");
  struct Case {
    std::string name;
    chat::AgentChatStateResponse chat;
    std::string want_updated_at, want_error;
  } cases[] = {
      {"no session", {.project_id = "p1", .last_event_id = "fail"}, "", "ok"},
      {"decorated", {.project_id = "p1", .session_id = s}, "decorated", "ok"},
      {"preparer fails",
       {.project_id = "p1", .session_id = s, .last_event_id = "fail"},
       "",
       "history unreadable"},
      {"session missing",
       {.project_id = "p1", .session_id = "absent", .last_event_id = "e1"},
       "",
       "agent resource not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [chat, err] = app_->DecorateHistory(ctx_, c.chat);
    // Success is written as "ok", so one substring check serves both outcomes; with an empty
    // expected text it would match any error.
    EXPECT_THAT(err ? err.Message() : "ok", HasSubstr(c.want_error));
    EXPECT_EQ(chat.session_id, c.chat.session_id);
    EXPECT_EQ(chat.last_event_id, c.chat.last_event_id) << "the chat comes back with the error";
    EXPECT_EQ(chat.updated_at, c.want_updated_at);
  }
}

TEST_P(AgentApplicationMessagesTest, PromptLogDescribesEverySegmentWithoutItsContent) {
  auto records = std::make_shared<log::MemoryHandler>();
  const log::Logger before = log::Default();
  // Set before Start, so that the records of the application go to memory.
  log::SetDefault(log::Logger(records));
  Start();
  const std::string s = NewSession();
  auto sent = app_->SendMessage(ctx_, Message(s, "写一个开场"));
  // Restored before the first assertion on the result, since a failing ASSERT leaves the test and
  // would keep the memory handler installed for later tests. The record is already there, as the
  // prompt is built before the send returns.
  log::SetDefault(before);
  PLUVO_ASSERT_OK(sent);
  auto [done, err] = app_->WaitRun(ctx_, s, sent->run_id);
  PLUVO_ASSERT_OK(err);

  std::optional<log::Record> record = records->Find("loaded complete Agent system instruction");
  ASSERT_TRUE(record.has_value());
  const log::Attr* segments = nullptr;
  for (const log::Attr& a : record->attrs) {
    if (a.key == "segments") segments = &a;
  }
  ASSERT_NE(segments, nullptr);
  ASSERT_EQ(segments->value.kind(), log::Value::Kind::kGroup);
  std::vector<std::string> shown;
  // The attribute is a group of groups: the outer key is the segment's index and the inner fields
  // describe it. They are joined in their logged order, which the comparison below checks as well.
  for (const log::Attr& seg : segments->value.group()) {
    std::string line = seg.key + ":";
    for (const log::Attr& field : seg.value.group()) {
      line += " " + field.key + "=" + field.value.Text();
    }
    shown.push_back(line);
  }
  // The user turn "写一个开场" appears by its size and digest only.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_THAT(shown[0], HasSubstr("0: id=system/global role=developer source="));
  // The text has five characters of three bytes each in UTF-8, hence bytes=15. The digest is taken
  // over the same text, so a prompt can be recognised in the log without being readable there.
  EXPECT_EQ(shown[1],
            "1: id=user-turn role=user source=quorvel-pluvo/workspace precedence=turn bytes=15 "
            "digest=sha256:" +
                crypto::Sha256Hex("写一个开场") + " sensitive=true truncated=false");
}

template <typename T>
std::string Wire(const T& record) {
  // A failed encoding is returned as text, so it turns up in the comparison of the case and does
  // not end the test.
  Result<std::string> wire = json::MarshalChecked(record);
  return wire.ok() ? *wire : "error: " + wire.error().Message();
}

// Each record is written once filled and once empty. The filled one fixes the order of the keys,
// and the empty one shows which keys a client can count on.
TEST(AgentApplicationRecordsTest, UIRecordsWriteTheirKeysInOrderAndLeaveEmptyOnesOut) {
  const AgentMessageResponse answer{
      .accepted = true, .message_id = "message-1", .state = "admitted", .run_id = "run-1"};
  const AgentSessionSummary summary{
      .source = agentcontracts::SessionSource{"feishu", "group", "编剧群"},
      .session_id = "s1",
      .run_id = "r1",
      .project_id = "p1",
      .title = "第一集",
      .last_status = "running",
      .last_message = "运行中",
      .updated_at = "2026-01-02T03:04:05.5Z",
      .archived_at = "2026-01-03T00:00:00Z",
      .running = true,
      .context_compacting = true,
      .model_activity =
          ag::ModelActivity{.request_id = "request-1", .observed_at = "2026-01-02T03:04:05Z"}};
  // The project id is set here but missing from the expected keys: the status holds it for the
  // server's own use and does not write it.
  AgentSessionStatus status{.engine_id = "pi",
                            .execution_engine_id = "weave",
                            .prepared_engine_id = "weave",
                            .continued_from_session_id = "s0",
                            .session_id = "s1",
                            .run_id = "r1",
                            .running = true,
                            .context_compacting = true,
                            .last_status = "completed",
                            .last_message = "done",
                            .stop_reason = "user",
                            .runtime_route = "official",
                            .provider = "openai",
                            .model = "m1",
                            .pending_permissions = {{.request_id = "i1"}},
                            .pending_interaction_ids = {"i1"},
                            .project_id = "p1"};
  auto keys = [](const std::string& wire) {
    std::vector<std::string> out;
    // The ordered variant keeps the keys as written; the default nlohmann object would sort them
    // and hide a change of order. With exceptions off, bad input gives a value that is not an
    // object, and the raw text is then returned for the comparison to show.
    auto parsed = nlohmann::ordered_json::parse(wire, nullptr, false);
    if (!parsed.is_object()) return std::vector<std::string>{wire};
    for (const auto& [key, member] : parsed.items()) out.push_back(key);
    return out;
  };
  // In the empty records false is still written for accepted and running, and the summary and
  // status still write an empty session id. Optional members disappear.
  struct Case {
    std::string name, wire, want;
  } cases[] = {
      {"message response", Wire(answer), "accepted messageId state runId"},
      {"empty message response", Wire(AgentMessageResponse{}), "accepted"},
      {"summary", Wire(summary),
       "source sessionId runId projectId title lastStatus lastMessage updatedAt archivedAt "
       "running contextCompacting modelActivity"},
      {"empty summary", Wire(AgentSessionSummary{}), "sessionId running"},
      {"status", Wire(status),
       "engineId executionEngineId preparedEngineId continuedFromSessionId sessionId runId "
       "running contextCompacting lastStatus lastMessage stopReason runtimeRoute provider model "
       "pendingPermissions pendingInteractionIds"},
      {"empty status", Wire(AgentSessionStatus{.project_id = "p1"}),
       "executionEngineId sessionId running pendingInteractionIds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // Joins the keys with single blanks and none in front, to match the form of the expected text.
    for (const std::string& k : keys(c.wire)) got += (got.empty() ? "" : " ") + k;
    EXPECT_EQ(got, c.want) << c.wire;
  }
  // The list of interactions is written as [] and not left out or null, so a client can walk it
  // without a check.
  EXPECT_EQ(Wire(AgentSessionStatus{.session_id = "s1"}),
            R"({"executionEngineId":"","sessionId":"s1","running":false,)"
            R"("pendingInteractionIds":[]})");
}

// Runs every TEST_P case above once for each engine in kEngines. The plain TEST cases need no
// store and run once.
INSTANTIATE_TEST_SUITE_P(Engines, AgentApplicationMessagesTest,
                         repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::agentapp
