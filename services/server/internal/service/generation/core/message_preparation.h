// The steps of preparing a message that the message entry and text streams share: the workspace
// admission with the reservation of the conversation the request names, and, once the route is
// found, the route taken into the message, its configuration checked, the message's own
// conversation resolved and reserved and its project filled in. The two callers differ only in
// how they wrap a refusal, which they pass.
//
//   HeldReleases held;
//   PLUVO_ASSIGN_OR_RETURN(Context ctx, AdmitAndReserveRequestedConversation(
//                                           view, request_ctx, message.conversation_id, &held,
//                                           Refusal));
//   ...
//   PLUVO_ASSIGN_OR_RETURN(tasks::GenerationConversationRecord conversation,
//                          TakeRouteAndReserveConversation(view, documents, route, scope_given,
//                                                          request_ctx, &ctx, &held, &message,
//                                                          Refusal));
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/held_releases.h"
#include "services/server/internal/service/generation/inputs/context_resolver.h"

namespace pluvo::service::generation::core {

// A refusal of the given error kind around its cause.
using RefusalWrap = Error (*)(std::string_view kind, const Error& cause);

// Takes the workspace admission for the request, then reserves the conversation the request
// names (a blank id reserves nothing); both releases go into *held, the reservation's to run
// first. Answers the reservation's context. A refused admission is returned as it is, a refused
// reservation as a conflict.
[[nodiscard]] Result<Context> AdmitAndReserveRequestedConversation(const GenerationService& view,
                                                                   const Context& request_ctx,
                                                                   std::string_view conversation_id,
                                                                   HeldReleases* held,
                                                                   RefusalWrap refusal);

// Copies the route into *message and refuses a route that is not configured (unavailable).
// Resolves the message's conversation (the scope filters it when scope_given), names it in
// *message and reserves it from *ctx: the release goes into *held and *ctx becomes the
// reservation's context. A refused reservation is a conflict; one refused because the
// conversation reserved before (the one *ctx carries) was deleted meanwhile, while the request
// itself goes on, reads as the conversation-changed error. Then fills the project id from the
// conversation's scope and the project name from documents where the message has none.
[[nodiscard]] Result<tasks::GenerationConversationRecord> TakeRouteAndReserveConversation(
    const GenerationService& view, const inputs::ContextResolver& documents,
    const generationengine::ModelRoute& route, bool scope_given, const Context& request_ctx,
    Context* ctx, HeldReleases* held, domain::generationrecords::GenerationMessageRequest* message,
    RefusalWrap refusal);

}  // namespace pluvo::service::generation::core
