// Steering input: a message sent while its session runs goes into the running turn, and its
// receipt follows the delivery and the engine's echo.
#include "packages/agent/errors.h"
#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/application_internal.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"

namespace pluvo::service::agentapp {

namespace ag = pluvo::agent;
using agentcontracts::AgentMessageRequest;

namespace {

// Each callback is taken out of its attachment before it is called, so a second pass over the same
// list finds it empty and does nothing. PrepareRunInput relies on this: its release closure may be
// called again after an early return has used it.
void ReleaseAll(std::vector<agentcontracts::AgentAttachment>& attachments) {
  for (agentcontracts::AgentAttachment& a : attachments) {
    if (a.release) std::exchange(a.release, nullptr)();
  }
}

// Two targets are compared as text: each is encoded as a message that holds nothing but the
// target, so equal targets give equal strings. A message without a target gives "", which
// CheckChoicesAgainstRun reads as no wish of its own.
std::string TargetJSON(const std::optional<agentcontracts::AgentDocumentTarget>& target) {
  if (!target) return "";
  agentcontracts::AgentMessageRequest only{.target = target};
  Result<std::string> text = internal::EncodeMessagePayload(only);
  return text.ok() ? *text : "";
}

// A message added to a running turn keeps the turn's model, reasoning, permission and
// document target.
Error CheckChoicesAgainstRun(const RelayedInputChoices& choices,
                             const agentcontracts::AgentRunRequest& run) {
  // The pairs point at the strings of both arguments, so nothing is copied and the array must not
  // outlive them.
  const std::pair<const std::string*, const std::string*> pairs[] = {
      {&choices.model, &run.model.value},
      {&choices.permission, &run.permission.value},
      {&choices.reasoning, &run.reasoning.value}};
  for (const auto& [mine, theirs] : pairs) {
    // An empty choice means the message leaves that setting to the turn. With a turn on model "a",
    // a message naming "" or "a" passes and one naming "b" is refused.
    if (!mine->empty() && *mine != *theirs) {
      return Errorf("%w: 补充消息须沿用本轮模型、推理设置和权限", ag::ErrInvalidArgument());
    }
  }
  // A message with no target passes even when the run has one. A message with a target needs a run
  // whose target encodes to the same text, so a run without one refuses it.
  if (!choices.target.empty() && (!run.target || choices.target != TargetJSON(run.target))) {
    return Errorf("%w: 请在本轮结束后发送新的文档目标", ag::ErrInvalidArgument());
  }
  return Error();
}

}  // namespace

// Checks the choices against the plan held here. It serves choices that PrepareRunInput could not
// check because it found no plan, and which DeliverRunInput therefore sent along with the relayed
// input.
Error AgentApplication::CheckRunInputChoices(const ag::RunID& run_id,
                                             const RelayedInputChoices& choices) const {
  if (!config_.run_plans) return Error("agent run plan registry is unavailable");
  Result<engine::CoordinatorRunPlan> plan = config_.run_plans->Load(run_id.String());
  // Without the plan here the run is not ours: its input is refused as for an unknown run.
  if (!plan.ok()) return Errorf("%w: run %s", ag::ErrNotFound(), run_id.String());
  return CheckChoicesAgainstRun(choices, plan->request);
}

Result<AgentApplication::PreparedRunInput> AgentApplication::PrepareRunInput(
    const Context& ctx, std::string_view run_id, const AgentMessageRequest& request) {
  if (!config_.run_plans) return Error("agent run plan registry is unavailable");
  // Refused before the attachments are resolved, so there is nothing to release on this path. A
  // selection or anchor of white space alone counts as absent.
  if (!request.prompt_pack_entries.empty() || !request.references.empty() ||
      !strings::TrimSpace(request.selection_text).empty() ||
      !strings::TrimSpace(request.anchor_text).empty()) {
    return Errorf("%w: 当前运行只支持文字和图片补充，引用、技能或选区请在本轮结束后发送",
                  ag::ErrInvalidArgument());
  }
  const RelayedInputChoices choices{.model = request.model.value,
                                    .permission = request.permission.value,
                                    .reasoning = request.reasoning.value,
                                    .target = TargetJSON(request.target)};
  PreparedRunInput prepared;
  // The run may be another instance's, which holds its plan and checks the choices itself.
  if (Result<engine::CoordinatorRunPlan> plan = config_.run_plans->Load(run_id); plan.ok()) {
    // With the plan at hand the choices are settled here and prepared.choices stays empty. They
    // are filled in only when the plan is not found, for the relay to carry.
    PLUVO_TRY(CheckChoicesAgainstRun(choices, plan->request));
  } else {
    prepared.choices = choices;
  }
  if (!request.attachments.empty()) {
    if (!config_.resolve_attachments) return Error("Agent 附件服务不可用");
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<agentcontracts::AgentAttachment> resolved,
        config_.resolve_attachments(ctx, internal::CleanProject(request.project_id),
                                    strings::TrimSpace(request.session_id), request.attachments));
    // The list is shared with the release closure, so the files stay reachable for as long as a
    // copy of the closure lives, and all copies empty the same callbacks.
    auto files =
        std::make_shared<std::vector<agentcontracts::AgentAttachment>>(std::move(resolved));
    prepared.release = [files] { ReleaseAll(*files); };
    for (const agentcontracts::AgentAttachment& a : *files) {
      // One attachment that is not an image refuses the whole message, images included. Dropping
      // the prepared value does not run its release, so each early return from here on has to call
      // it first.
      if (!a.mime_type.starts_with("image/")) {
        prepared.release();
        return Errorf("%w: 文件附件请在本轮结束后发送，当前可补充文字或图片",
                      ag::ErrInvalidArgument());
      }
    }
    Result<std::vector<ag::Attachment>> normalized = engine::NormalizeAttachments(*files);
    if (!normalized.ok()) {
      prepared.release();
      return normalized.error();
    }
    prepared.input.attachments = std::move(normalized).value();
  }
  prepared.input.text = strings::TrimSpaceCopy(request.prompt);
  // The engine is not handed an empty text: a blank prompt, as with a message of images alone, is
  // replaced by a fixed sentence.
  if (prepared.input.text.empty()) prepared.input.text = "请结合附件补充当前任务。";
  return prepared;
}

// Offers the input to the local coordinator, then to the relay if the run is unknown here, records
// the outcome on the receipt and only then answers. The answer is built from the stored receipt,
// since the engine's echo may have changed it meanwhile.
Result<AgentMessageResponse> AgentApplication::DeliverRunInput(std::string_view session_id,
                                                               const AgentMessageResponse& prepared,
                                                               const PreparedRunInput& delivery) {
  const ag::RunInput& input = delivery.input;
  // The request's own context is not used: a client that goes away does not cut the
  // delivery short.
  auto [ctx, cancel] = WithTimeout(shutdown_ctx_, kRunInputDeliveryTimeout);
  OnExit release_limit([&cancel] { cancel(); });
  auto [result, err] = coordinator_->SubmitRunInput(
      ctx, ag::SessionID(strings::TrimSpace(session_id)), ag::RunID(prepared.run_id), input);
  // Relayed only if nothing was attempted here; once an attempt was made, a second route could put
  // the same message into the turn twice. When the relay has no answer either, the not-found error
  // stays and ends in the general refusal below.
  if (!result.attempted && Is(err, ag::ErrNotFound())) {
    // The run may be another instance's.
    Result<std::optional<RelayedRunAnswer>> relayed =
        RelayRunInput(ctx, session_id, prepared.run_id, input, delivery.choices);
    if (!relayed.ok()) {
      err = relayed.error();
    } else if (*relayed) {
      result = {.attempted = (*relayed)->attempted, .accepted = (*relayed)->accepted};
      err = ErrorOfAnswer(**relayed);
    }
  }
  // Accepted gives "submitted", attempted without acceptance gives "unknown", and neither gives
  // "rejected".
  const std::string state =
      result.accepted ? "submitted" : (result.attempted ? "unknown" : "rejected");
  const auto& receipts = config_.message_receipts;
  // The delivery's context may have timed out by now, so the receipt is written without its
  // cancellation; otherwise a slow delivery would leave the receipt in "steering".
  PLUVO_ASSIGN_OR_RETURN(
      repository::agents::AgentPendingMessageModel stored,
      receipts->UpdateMessageReceipt(WithoutCancel(ctx), strings::TrimSpace(session_id), input.id,
                                     {"steering"}, state, prepared.run_id));
  // The echo can arrive first: ProjectRunInput then has already marked the receipt "consumed".
  // That proves the turn took the message, so it counts as accepted even if the delivery itself
  // ended without a confirmation.
  if (stored.state == "consumed" || result.accepted) {
    return AgentMessageResponse{
        .accepted = true, .message_id = stored.id, .state = stored.state, .run_id = stored.run_id};
  }
  // Nothing reached the turn, so each answer here may invite the user to send again. The specific
  // causes come before the general one.
  if (!result.attempted) {
    // The instance that runs the turn refused the message's choices, as this one would have.
    if (Is(err, ag::ErrInvalidArgument())) return err;
    if (Is(err, ErrRunHolderGone())) {
      return MessageRefusal(
          "上一轮所在的服务实例已停止，正在恢复这一轮，请稍后重新发送 / The instance that ran the "
          "last turn has stopped and the turn is being recovered; send the message again "
          "shortly");
    }
    if (Is(err, ag::ErrRunTerminal())) {
      return MessageRefusal(
          "本轮已结束，消息未发送，请再次发送以开始新一轮 / The turn has ended and the message "
          "was not sent; send it again to start a new turn");
    }
    return MessageRefusal(
        "当前运行暂时未接收这条消息，请重试 / The running turn did not take this message; try "
        "again");
  }
  // The input was attempted but not confirmed. It may be in the turn, so the user is told to look
  // at the conversation first and nothing is sent again.
  return Errorf("%w: 无法确认消息是否已送达，请先查看对话；不会自动重发",
                ag::ErrRevisionConflict());
}

// Turns the engine's echo into the user's message in the journal. The order is append, consume the
// receipt, publish: subscribers hear of the message only after it is stored and its receipt is
// settled.
Error AgentApplication::ProjectRunInput(const Context& ctx, const agentcontracts::AgentEvent& event,
                                        std::string_view message_id) {
  const auto& receipts = config_.message_receipts;
  if (!receipts) return Error("消息投递记录不可用");
  PLUVO_ASSIGN_OR_RETURN(repository::agents::AgentPendingMessageModel receipt,
                         receipts->MessageByID(ctx, event.session_id, message_id));
  // The receipt must belong to the run that echoes it; an echo from another run writes nothing.
  if (receipt.run_id != event.run_id) return ag::ErrRevisionConflict();
  PLUVO_ASSIGN_OR_RETURN(AgentMessageRequest request,
                         internal::DecodeMessagePayload(receipt.payload_json));
  agentcontracts::AgentEvent user = event;
  // The id is derived from the message, so that a repeated echo meets the event already stored:
  // "message-1" gives "agent-user-message-1".
  user.id = "agent-user-" + std::string(message_id);
  user.item_id = std::string(message_id);
  user.type = std::string(agentcontracts::kTypeUserMessage);
  // The shown text comes from the request kept in the receipt and not from the echo, because the
  // engine received the trimmed prompt, which can differ from what the user is shown.
  user.message = UserMessageDisplayText(request);
  user.metadata = internal::SteerMetadata(request.display_metadata);
  if (!config_.append_event_once) return Error("agent event journal is unavailable");
  PLUVO_ASSIGN_OR_RETURN(auto appended, config_.append_event_once(std::move(user)));
  // Also done when the event was already in the journal: if an earlier call appended the event and
  // then failed, the repeat still consumes the receipt.
  PLUVO_TRY(receipts->ConsumeMessageInput(ctx, event.session_id, event.run_id, message_id));
  // The flag is false for an event that was already stored; it is not published a second time.
  if (!appended.second) return Error();
  if (!config_.publish_persisted) return Error();
  return config_.publish_persisted(std::move(appended.first));
}

}  // namespace pluvo::service::agentapp
