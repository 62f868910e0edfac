/*
 * Prepares a message in two stages, with the caller's route lookup between them. The first stage
 * admits the request and reserves the conversation it names; the second takes the route and
 * reserves the conversation the message resolves to. Each step hands its release to the shared
 * HeldReleases as soon as it succeeds, so an early return leaves the earlier ones with the
 * caller's holder. The context from the first stage comes back in through *ctx, which ends as the
 * context of the second reservation.
 */
#include "services/server/internal/service/generation/core/message_preparation.h"

#include <utility>

#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;

Result<Context> AdmitAndReserveRequestedConversation(const GenerationService& view,
                                                     const Context& request_ctx,
                                                     std::string_view conversation_id,
                                                     HeldReleases* held, RefusalWrap refusal) {
  PLUVO_ASSIGN_OR_RETURN(WorkspaceLease lease, view.BeginWorkspaceAdmission(request_ctx));
  // Held before the reservation is tried, so a refused reservation still leaves the lease with the
  // caller for release.
  held->Hold(std::move(lease));
  // No record has been resolved at this point, hence nullopt; the second stage passes the record
  // it found.
  Result<execution::HeldContext> requested =
      view.Execution().PrepareConversation(request_ctx, conversation_id, std::nullopt);
  if (!requested.ok()) return refusal(dg::kErrorKindConflict, requested.error());
  held->Hold(requested->release);
  return requested->ctx;
}

Result<tasks::GenerationConversationRecord> TakeRouteAndReserveConversation(
    const GenerationService& view, const inputs::ContextResolver& documents,
    const generationengine::ModelRoute& route, bool scope_given, const Context& request_ctx,
    Context* ctx, HeldReleases* held, domain::generationrecords::GenerationMessageRequest* message,
    RefusalWrap refusal) {
  message->kind = route.kind;
  message->route_id = route.id;
  message->family_id = route.family_id;
  message->version_id = route.version_id;
  message->provider = route.provider;
  // A model named by the request wins over the route's, while the fields above are overwritten
  // whatever they held.
  if (message->model.empty()) message->model = route.model;
  if (Error err = view.RequireGenerationRouteConfigured(*ctx, route)) {
    return refusal(dg::kErrorKindUnavailable, err);
  }

  const execution::GenerationCoordinator& execution = view.Execution();
  PLUVO_ASSIGN_OR_RETURN(
      tasks::GenerationConversationRecord conversation,
      execution.ResolveConversationWithScopeFilter(message->conversation_id, message->scope_id,
                                                   message->kind, scope_given));
  // From here on the message names the resolved conversation, even where the request named none.
  message->conversation_id = conversation.id;
  Result<execution::HeldContext> prepared =
      execution.PrepareConversation(*ctx, conversation.id, conversation);
  if (!prepared.ok()) {
    // A reservation of the requested conversation ends when that conversation is deleted;
    // the caller sees the deletion, not a cancellation it never asked for.
    if (ctx->Done() && !request_ctx.Done()) {
      return refusal(dg::kErrorKindConflict, ErrGenerationConversationChanged());
    }
    return refusal(dg::kErrorKindConflict, prepared.error());
  }
  held->Hold(prepared->release);
  *ctx = prepared->ctx;

  if (message->project_id.empty()) {
    message->project_id = scope::GenerationProjectIDFromScopeID(conversation.scope_id);
  }
  // Runs after the project id is filled, because the name is looked up by that id.
  if (message->project_name.empty()) {
    message->project_name = documents.ProjectName(*ctx, message->project_id);
  }
  return conversation;
}

}  // namespace pluvo::service::generation::core
