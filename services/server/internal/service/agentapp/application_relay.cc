// Commands for turns that run on another instance of a hosted deployment: what this
// instance sends when the turn is not its own, and what it carries out for the others.
#include "packages/agent/errors.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/agentapp/application.h"

namespace pluvo::service::agentapp {

namespace ag = pluvo::agent;

namespace {

// The relayed form holds the attachment kind as plain text, and AgentAttachments turns it back. A
// field added to one of the two conversions must be added to the other, or it is lost on the way
// between instances.
std::vector<RelayedAttachment> RelayedAttachments(const std::vector<ag::Attachment>& in) {
  std::vector<RelayedAttachment> out;
  out.reserve(in.size());
  for (const ag::Attachment& a : in) {
    out.push_back({.referenced = a.referenced,
                   .id = a.id,
                   .name = a.name,
                   .mime_type = a.mime_type,
                   .size_bytes = a.size_bytes,
                   .kind = a.kind.String(),
                   .storage_key = a.storage_key,
                   .url = a.url});
  }
  return out;
}

std::vector<ag::Attachment> AgentAttachments(const std::vector<RelayedAttachment>& in) {
  std::vector<ag::Attachment> out;
  out.reserve(in.size());
  for (const RelayedAttachment& a : in) {
    out.push_back({.referenced = a.referenced,
                   .id = a.id,
                   .name = a.name,
                   .mime_type = a.mime_type,
                   .size_bytes = a.size_bytes,
                   .kind = ag::AttachmentKind(a.kind),
                   .storage_key = a.storage_key,
                   .url = a.url});
  }
  return out;
}

}  // namespace

Result<std::optional<RelayedRunAnswer>> AgentApplication::Relay(const Context& ctx,
                                                                RelayedRunCommand command) const {
  // An empty optional means that nothing was forwarded, because there is no relay or no run to
  // address. That differs from an answer that carries an error, which comes from an attempt to
  // carry the command out.
  if (!config_.relay || command.run_id.empty()) return std::optional<RelayedRunAnswer>();
  return config_.relay->Forward(ctx, command);
}

Result<std::optional<RelayedRunAnswer>> AgentApplication::RelayRunInput(
    const Context& ctx, std::string_view session_id, std::string_view run_id,
    const ag::RunInput& input, const std::optional<RelayedInputChoices>& choices) const {
  // The input keeps its id across the relay, so the other instance submits it under the id that
  // the sender uses. The choices travel along because the receiving side is where they are
  // checked.
  return Relay(ctx, {.kind = kRelayInput,
                     .session_id = std::string(strings::TrimSpace(session_id)),
                     .run_id = std::string(run_id),
                     .input_id = input.id,
                     .text = input.text,
                     .attachments = RelayedAttachments(input.attachments),
                     .choices = choices});
}

// Commands go straight to this instance's coordinator and projector and not back through Relay, so
// this method does not pass a command on to another instance. Failures are put into the answer,
// since the caller gets no separate error.
RelayedRunAnswer AgentApplication::ServeRelayed(const Context& ctx,
                                                const RelayedRunCommand& command) {
  RelayedRunAnswer answer;
  // Ids are trimmed on arrival because a sender may pass them as they came; RelayRunInput, for
  // one, trims the session id but not the run id.
  const ag::SessionID session(std::string(strings::TrimSpace(command.session_id)));
  const ag::RunID run(std::string(strings::TrimSpace(command.run_id)));
  const std::string& kind = command.kind;
  if (kind == kRelayCancel) {
    SetAnswerError(answer, coordinator_->CancelRun(ctx, session, run));
  } else if (kind == kRelayInteraction) {
    SetAnswerError(answer, coordinator_->ResolveInteraction(
                               ctx, session, run,
                               {.interaction_id = ag::InteractionID(command.interaction_id),
                                .action_id = command.action_id,
                                .cancelled = command.cancelled,
                                .values = command.values}));
  } else if (kind == kRelayPermission) {
    if (!config_.events) {
      SetAnswerError(answer, Error("resolving Agent permission: event projector is unavailable"));
      return answer;
    }
    // For a permission, interaction_id holds the id of the permission request. The projector finds
    // the run it belongs to before the coordinator is asked to resolve anything.
    Result<PermissionTargetResult> target = config_.events->PermissionTarget(
        session.String(), command.interaction_id, command.action_id, command.cancelled);
    if (!target.ok()) {
      SetAnswerError(answer, target.error());
    } else if (target->run_id != run.String()) {
      // A request that belongs to another run of the session is answered as not found, so a
      // command for one run cannot settle a permission of another.
      SetAnswerError(answer, Errorf("%w: run %s", ag::ErrNotFound(), run.String()));
    } else {
      // No values are passed on here, unlike for a plain interaction: a permission is settled by
      // its action or its cancellation alone.
      SetAnswerError(answer, coordinator_->ResolveInteraction(
                                 ctx, session, run,
                                 {.interaction_id = ag::InteractionID(command.interaction_id),
                                  .action_id = command.action_id,
                                  .cancelled = command.cancelled}));
    }
  } else if (kind == kRelayInput) {
    // The sender held no plan of the run: the message's choices are checked against ours.
    if (command.choices) {
      // Refused choices end the command before the input is submitted, so attempted and accepted
      // keep their initial values in the answer.
      if (Error refused = CheckRunInputChoices(run, *command.choices)) {
        SetAnswerError(answer, refused);
        return answer;
      }
    }
    auto [result, err] =
        coordinator_->SubmitRunInput(ctx, session, run,
                                     {.id = command.input_id,
                                      .text = command.text,
                                      .attachments = AgentAttachments(command.attachments)});
    // Both flags are copied even when there is an error, so the sender can see how far the input
    // got as well as why it failed.
    answer.attempted = result.attempted;
    answer.accepted = result.accepted;
    SetAnswerError(answer, err);
  } else if (kind == kRelayPending) {
    // Without a projector the lists stay empty and no error is set, whereas resolving a permission
    // without one is an error.
    if (config_.events) {
      answer.pending_permissions = config_.events->PendingPermissions(session.String());
      answer.pending_interaction_ids = config_.events->PendingInteractionIDs(session.String());
    }
  } else {
    // A kind this instance does not know is answered with an error, so the sender does not mistake
    // an untouched answer for success.
    SetAnswerError(answer,
                   Errorf("%w: unknown agent run command %s", ag::ErrInvalidArgument(), kind));
  }
  return answer;
}

}  // namespace pluvo::service::agentapp
