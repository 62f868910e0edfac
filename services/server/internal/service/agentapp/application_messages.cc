// User messages: the receipt that makes a repeated request harmless, then a new run or a
// steering input of the running one.
#include <chrono>
#include <thread>

#include "packages/agent/errors.h"
#include "packages/base/crypto.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/application_internal.h"

namespace pluvo::service::agentapp {

namespace ag = pluvo::agent;
using agentcontracts::AgentMessageRequest;
using repository::agents::AgentPendingMessageModel;

namespace {

// The limit counts bytes, not characters, and is inclusive: an id of 200 bytes passes and one of
// 201 is refused.
constexpr size_t kMaxClientRequestIDBytes = 200;
constexpr std::string_view kMessageWaitsForCardNotice =
    "这条消息会在当前卡片回答或过期后送达 Agent / This message reaches the agent once the "
    "waiting card is answered or expires";
constexpr std::chrono::milliseconds kSettlingPoll{50};

// An empty id passes this check. PrepareMessage replaces a blank id with a generated one before it
// gets here.
bool ValidClientRequestID(std::string_view id) {
  if (id.size() > kMaxClientRequestIDBytes) return false;
  return id.find_first_of("\r\n\t ") == std::string_view::npos;
}

bool WebPermissionAllowed(std::string_view value) {
  return value.empty() || value == "ask" || value == "read-only" || value == "full-access";
}

AgentMessageResponse Answer(const AgentPendingMessageModel& receipt) {
  // A turn's own message its engine took still answers as the admission it was.
  const std::string state = receipt.state == "taken" ? "admitted" : receipt.state;
  return {.accepted = true, .message_id = receipt.id, .state = state, .run_id = receipt.run_id};
}

// What an earlier receipt of the same request answers: its outcome once it was taken, nothing
// when a rejected one may be tried again, and a conflict for a different message or an
// outcome not yet known.
Result<std::optional<AgentMessageResponse>> AnswerOfEarlierReceipt(
    const AgentPendingMessageModel& found, const std::string& digest,
    const std::string& active_run_id) {
  // The digest is compared before the state, so reusing a request id for a changed message is a
  // conflict whatever became of the first one.
  if (found.digest != digest) return ag::ErrRevisionConflict();
  const std::string& state = found.state;
  if (state == "taken" || state == "consumed") {
    return std::optional<AgentMessageResponse>(Answer(found));
  }
  if (state == "admitted") {
    // Its turn may still take it; one that ended without taking it did not deliver it, and
    // the same request starts a turn of its own.
    if (found.run_id == active_run_id) return std::optional<AgentMessageResponse>(Answer(found));
    // An empty optional tells PrepareMessage to go on with this receipt instead of answering from
    // it.
    return std::optional<AgentMessageResponse>();
  }
  if (state == "submitted") {
    // Unlike "admitted", a submitted input whose run has ended may or may not have reached the
    // engine. Starting a new turn with it could deliver it twice, so the request is refused.
    if (found.run_id == active_run_id) return std::optional<AgentMessageResponse>(Answer(found));
    return Errorf("%w: 上一轮已结束，但这条补充的接收状态尚未确认，请先查看对话",
                  ag::ErrRevisionConflict());
  }
  // This catches the states in between, such as "starting" and "steering", which are written
  // before the message is handed over. A receipt found in one of them does not tell whether the
  // handover took place.
  if (state != "rejected") {
    return Errorf("%w: 上次消息的投递结果尚未确认，请先查看对话；不会自动重发",
                  ag::ErrRevisionConflict());
  }
  return std::optional<AgentMessageResponse>();
}

// Stores the receipt in its next state: a rejected one moved on, a new one created.
Error StoreReceipt(const Context& ctx, repository::agents::AgentCoordinatorStateStore& receipts,
                   const std::string& project_id, const std::string& session_id, bool reused,
                   const std::string& next_state, const std::string& run_id,
                   AgentPendingMessageModel& receipt) {
  if (reused) {
    // The two allowed earlier states are the ones for which AnswerOfEarlierReceipt lets the
    // request go on; the two lists have to stay in step. The updated row replaces the caller's
    // copy.
    PLUVO_ASSIGN_OR_RETURN(
        receipt, receipts.UpdateMessageReceipt(ctx, session_id, receipt.id,
                                               {"rejected", "admitted"}, next_state, run_id));
    return Error();
  }
  receipt.state = next_state;
  receipt.run_id = run_id;
  return receipts.CreateMessageReceipt(ctx, project_id, receipt);
}

// This is wall clock time, because it is stored as created_at. The deadline in WaitForSettledRun
// uses the steady clock instead.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<AgentMessageResponse> AgentApplication::SendMessage(const Context& ctx,
                                                           AgentMessageRequest request) {
  PLUVO_TRY(Session(ctx, request.project_id, request.session_id).error());
  // Both ids are copied because the request is moved into TakeMessage and the notice still needs
  // them afterwards.
  const std::string project_id = request.project_id;
  const std::string session_id = request.session_id;
  PLUVO_ASSIGN_OR_RETURN(AgentMessageResponse sent, TakeMessage(ctx, std::move(request)));
  // This step returns nothing and gives up quietly on failure, so trouble with the notice cannot
  // turn an accepted message into a failed send.
  SayWhenTheMessageWaitsForACard(ctx, project_id, session_id, sent);
  return sent;
}

void AgentApplication::SayWhenTheMessageWaitsForACard(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view session_id,
                                                      AgentMessageResponse& sent) {
  // Only an input submitted to a running turn can be held up by a card; a message that started a
  // turn of its own answers "admitted" and leaves here.
  if (!config_.run_waits_for_card || sent.state != "submitted" || sent.run_id.empty()) return;
  Result<bool> waits = config_.run_waits_for_card(ctx, project_id, sent.run_id);
  if (!waits.ok() || !*waits) return;
  sent.waiting_for = "card";
  sent.notice = std::string(kMessageWaitsForCardNotice);
  // The response already carries the notice at this point, so the sender gets it even where no
  // event can be published.
  if (!config_.publish) return;
  Result<std::string> id = NewID("event");
  if (!id.ok()) return;
  agentcontracts::AgentEvent event;
  event.id = std::move(*id);
  event.session_id = std::string(session_id);
  event.project_id = std::string(project_id);
  event.run_id = sent.run_id;
  event.type = std::string(agentcontracts::kTypeActivity);
  event.message = "等待卡片：" + sent.notice;
  event.created_at = FormatRFC3339Nano(Time::Now());
  config_.publish(std::move(event));
}

Result<AgentMessageResponse> AgentApplication::TakeMessage(const Context& ctx,
                                                           AgentMessageRequest request) {
  // Work is refused once the application is closing. The exit guard is set only after a successful
  // begin, so each begin is matched by one end on every return path.
  if (!BeginLifecycleWork()) return ag::ErrCoordinatorClosed();
  OnExit end_work([this] { EndLifecycleWork(); });

  // The message lock is never held across the wait for a session's last run: preparation
  // asks for the wait, the lock is let go, and preparation runs again once the run ended.
  std::string waited_run;
  bool settled_waited = false;
  // The error is a placeholder that gives the variable a value before the loop; the first pass
  // overwrites it.
  Result<PreparedMessage> prepared = Error();
  // Say the session's last run is run-7. The first pass asks to wait for run-7, and the second,
  // with waited_run set to it, goes on to the readiness check. If that is not ready, the settling
  // wait follows and a third pass either starts the turn or refuses. A different run that ended in
  // the meantime is waited for as well, because each pass reads the session again.
  for (;;) {
    {
      std::lock_guard lock(message_mu_);
      prepared = PrepareMessage(ctx, request, waited_run, settled_waited);
    }
    if (!prepared.ok()) return prepared.error();
    if (prepared->wait_for_settling) {
      // The status reads the same state as running, so a client that saw the run end is
      // not refused: its message waits for the delivery of the end.
      WaitForSettledRun(ctx, request.session_id);
      settled_waited = true;
      continue;
    }
    if (prepared->wait_for_run.empty()) break;
    waited_run = prepared->wait_for_run;
    auto [run, err] = coordinator_->WaitRun(
        ctx, ag::SessionID(strings::TrimSpace(request.session_id)), ag::RunID(waited_run));
    // A wait error matters only while the run may still be going. A run that is terminal or no
    // longer known leaves nothing to wait for, so preparation is tried again.
    if (err && !run.status.Terminal() && !Is(err, ag::ErrNotFound())) return err;
  }
  // Without an input the response is final: it comes from an earlier receipt or from a turn that
  // was started under the lock.
  if (!prepared->input) return prepared->response;
  // Steering is delivered after the lock is gone, so a slow delivery does not hold back messages
  // to other sessions. The release below follows whether or not the delivery succeeded.
  Result<AgentMessageResponse> delivered =
      DeliverRunInput(request.session_id, prepared->response, *prepared->input);
  if (prepared->input->release) prepared->input->release();
  return delivered;
}

// The wait gives no verdict. It may end because the session is ready, the time is up, the context
// is done or the check failed, and the next PrepareMessage pass asks again and decides.
void AgentApplication::WaitForSettledRun(const Context& ctx, std::string_view session_id) {
  const auto& receipts = config_.message_receipts;
  if (!receipts) return;
  const std::string id = strings::TrimSpaceCopy(session_id);
  const auto deadline = std::chrono::steady_clock::now() + config_.settling_wait;
  while (!ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    Result<bool> ready = receipts->RunAdmissionReady(ctx, id);
    if (!ready.ok() || *ready) return;
    std::this_thread::sleep_for(kSettlingPoll);
  }
}

Result<AgentApplication::PreparedMessage> AgentApplication::PrepareMessage(
    const Context& ctx, AgentMessageRequest& request, std::string_view waited_run,
    bool settled_waited) {
  // In web mode prompt pack entries are refused outright and the permission must be empty or one
  // of three known values. This comes before any lookup or write.
  if (config_.web_mode) {
    if (!request.prompt_pack_entries.empty() || !WebPermissionAllowed(request.permission.value)) {
      return ag::ErrInvalidArgument();
    }
  }
  PLUVO_TRY(RequireProjectWrite(internal::CleanProject(request.project_id)));
  PLUVO_ASSIGN_OR_RETURN(ag::Session session, Session(ctx, request.project_id, request.session_id));
  if (session.status.String() != ag::kSessionActive) return ag::ErrSessionArchived();
  const auto& receipts = config_.message_receipts;
  if (!receipts) return Error("消息投递记录不可用");
  if (!agentcontracts::HasAgentMessageWork(request)) {
    return Errorf("%w: 缺少消息内容", ag::ErrInvalidArgument());
  }
  std::string request_id = strings::TrimSpaceCopy(request.client_request_id);
  // A generated id matches no earlier receipt, so a client that sends none gets no protection when
  // it repeats a message.
  if (request_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(request_id, NewID("request"));
  }
  if (!ValidClientRequestID(request_id)) return ag::ErrInvalidArgument();
  // The request is the caller's object, so the id written here survives into the next pass of
  // TakeMessage. It has to be set before encoding, because the payload and its digest are made
  // from the request.
  request.client_request_id = request_id;
  PLUVO_ASSIGN_OR_RETURN(std::string payload, internal::EncodeMessagePayload(request));
  if (payload.size() > kMaxAgentMessagePayloadBytes) {
    return Errorf("%w: 消息上下文过大", ag::ErrInvalidArgument());
  }
  const std::string digest = crypto::Sha256Hex(payload);
  const std::string session_id = session.id.String();

  std::optional<AgentPendingMessageModel> receipt;
  bool reused = false;
  Result<AgentPendingMessageModel> found = receipts->MessageByRequest(ctx, session_id, request_id);
  // An earlier receipt is either answered from or taken over. When it is taken over it keeps its
  // message id, so a retry does not produce a second message.
  if (found.ok()) {
    PLUVO_ASSIGN_OR_RETURN(std::optional<AgentMessageResponse> answered,
                           AnswerOfEarlierReceipt(*found, digest, session.active_run_id.String()));
    if (answered) return PreparedMessage{.response = std::move(*answered)};
    receipt = *found;
    reused = true;
  } else if (Is(found.error(), ag::ErrNotFound())) {
    PLUVO_ASSIGN_OR_RETURN(std::string message_id, NewID("message"));
    receipt = AgentPendingMessageModel{.id = message_id,
                                       .session_id = session_id,
                                       .request_id = request_id,
                                       .digest = digest,
                                       .position = 0,
                                       .revision = 1,
                                       .payload_json = payload,
                                       .created_at = NowMillis()};
  } else {
    return found.error();
  }

  std::optional<PreparedRunInput> input;
  std::string next_state;
  std::string run_id;
  // An active run takes the message as steering; otherwise the message starts a turn. The choice
  // holds until the receipt is stored because message_mu_ is held throughout.
  if (!session.active_run_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(PreparedRunInput prepared,
                           PrepareRunInput(ctx, session.active_run_id.String(), request));
    input = std::move(prepared);
    // The input carries the receipt's id, which ties what the engine receives to the stored
    // record.
    input->input.id = receipt->id;
    next_state = "steering";
    run_id = session.active_run_id.String();
  } else {
    if (!session.last_run_id.empty() && session.last_run_id.String() != waited_run) {
      // Nothing has been stored yet, so a pass that ends in a wait leaves no receipt behind for
      // the next pass to trip over.
      return PreparedMessage{.wait_for_run = session.last_run_id.String()};
    }
    // An end the store refused (a full disk) is what the next turn waits for: its error is
    // the answer, not the wait.
    if (Error unwritten = coordinator_->SettleSession(ctx, session.id)) return unwritten;
    // The first "not ready" asks TakeMessage for one settling wait. After that wait the same
    // result becomes a refusal, which keeps the loop from waiting on settling again and again.
    Result<bool> ready = receipts->RunAdmissionReady(ctx, session_id);
    if (!ready.ok() || !*ready) {
      if (input && input->release) input->release();
      if (!ready.ok()) return ready.error();
      if (!settled_waited) return PreparedMessage{.wait_for_settling = true};
      return MessageRefusal(
          "上一轮仍在收尾，请稍后重新发送 / The last turn is still finishing; send the message "
          "again shortly");
    }
    // The run id is chosen before the run exists so that the receipt can name it from the start.
    PLUVO_ASSIGN_OR_RETURN(run_id, NewID("run"));
    next_state = "starting";
  }
  auto release_input = [&] {
    if (input && input->release) input->release();
  };

  // The receipt is written before anything is handed to the engine. If the process stops in
  // between, it stays in "starting" or "steering", and a repeat of the request is told that the
  // outcome is unconfirmed instead of being sent twice.
  if (Error err = StoreReceipt(ctx, *receipts, internal::CleanProject(request.project_id),
                               session_id, reused, next_state, run_id, *receipt)) {
    release_input();
    return err;
  }

  if (input) {
    // Delivery is left to TakeMessage, which no longer holds the lock then. The input's release
    // goes with it, so the caller now has to run it.
    return PreparedMessage{.response = {.accepted = true,
                                        .message_id = receipt->id,
                                        .state = "steering",
                                        .run_id = receipt->run_id},
                           .input = std::move(input)};
  }

  request.message_id = receipt->id;
  // StartLocked relies on message_mu_ being held, which TakeMessage does around this whole method.
  Result<ag::Run> started = StartLocked(ctx, receipt->run_id, request);
  // A client that disconnects cancels ctx, but the run may already have started. The receipt still
  // has to be read and settled, so the steps below ignore that cancellation.
  const Context settled = WithoutCancel(ctx);
  // The local receipt still says "starting"; the stored row shows how far the start really came.
  PLUVO_ASSIGN_OR_RETURN(AgentPendingMessageModel stored,
                         receipts->MessageByID(settled, session_id, receipt->id));
  // An admitted run that failed to start still shows the message with its failed turn,
  // unless the message itself could not be kept. A quick engine may already have taken it.
  const bool kept = started.ok() || !Is(started.error(), ErrRunMessageNotKept());
  if ((stored.state == "admitted" || stored.state == "taken") && kept) {
    return PreparedMessage{.response = Answer(stored)};
  }
  if (!started.ok()) {
    // Moving the receipt to "rejected" is what allows the same request id to be tried again. If
    // that update fails, its error is returned in place of the start error.
    Result<AgentPendingMessageModel> rejected = receipts->UpdateMessageReceipt(
        settled, session_id, receipt->id, {"starting", "admitted"}, "rejected", receipt->run_id);
    if (!rejected.ok()) return rejected.error();
    return started.error();
  }
  // The run started but its receipt is in neither expected state, so the outcome is reported as a
  // conflict and not as an acceptance.
  return ag::ErrRevisionConflict();
}

Result<ag::Run> AgentApplication::SubmitMessageWithAdmission(const Context& ctx,
                                                             const AgentMessageRequest& request,
                                                             std::string_view run_id) {
  // This path takes the lock itself, so a caller must not hold it already. It writes no receipt,
  // and a repeated call is therefore not recognised here.
  std::lock_guard lock(message_mu_);
  return StartLocked(ctx, run_id, request);
}

Result<ag::Run> AgentApplication::SubmitMessage(const Context& ctx,
                                                const AgentMessageRequest& request) {
  return SubmitMessageWithAdmission(ctx, request, "");
}

}  // namespace pluvo::service::agentapp
