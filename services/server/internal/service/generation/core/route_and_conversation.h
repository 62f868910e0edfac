// What the message entry and text streams do alike once a message's route is found: the route
// goes into the message and must be configured, the message's conversation is resolved and
// reserved, and the message takes the conversation's project when it named none. The two
// differ only in how they wrap a refusal, which the caller passes.
//
//   PLUVO_ASSIGN_OR_RETURN(tasks::GenerationConversationRecord conversation,
//                          TakeRouteAndReserveConversation(view, documents, route, scope_given,
//                                                          request_ctx, &ctx, &held, &message,
//                                                          Refusal));
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generation/catalog.h"
#include "services/server/internal/domain/generation/message_records.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/held_releases.h"
#include "services/server/internal/service/generation/inputs/context_resolver.h"

namespace pluvo::service::generation::core {

// A refusal of the given error kind around its cause.
using RefusalWrap = Error (*)(std::string_view kind, const Error& cause);

// Copies the route into *message and refuses a route that is not configured (unavailable).
// Resolves the message's conversation (the scope filters it when scope_given), names it in
// *message and reserves it from *ctx: the release goes into *held and *ctx becomes the
// reservation's context. A refused reservation is a conflict; one refused because the
// conversation reserved before (the one *ctx carries) was deleted meanwhile, while the request
// itself goes on, reads as the conversation-changed error. Then fills the project id from the
// conversation's scope and the project name from documents where the message has none.
[[nodiscard]] Result<tasks::GenerationConversationRecord> TakeRouteAndReserveConversation(
    const GenerationService& view, const inputs::ContextResolver& documents,
    const pluvo::generation::ModelRoute& route, bool scope_given, const Context& request_ctx,
    Context* ctx, HeldReleases* held, domain::generation::GenerationMessageRequest* message,
    RefusalWrap refusal);

}  // namespace pluvo::service::generation::core
