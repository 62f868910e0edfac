// The reader of a streamed call in the Responses protocol (server-sent events whose JSON
// "type" names the event) as a generation text stream. Like the chat-completions reader it
// accepts only a plain text answer: tools, refusals, unfinished responses and a completion
// that does not match the response it began with are errors, never a shorter text.
//
//   PLUVO_ASSIGN_OR_RETURN(auto stream, NewResponsesStream(ctx, cancel, std::move(body)));
//   PLUVO_ASSIGN_OR_RETURN(gen::TextStreamEvent event, stream->Recv());
//
// One thread calls Recv; Close may come from another and ends a blocked read.
#pragma once

#include <functional>
#include <memory>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"

namespace pluvo::service::providerconnection::compatibletext {

namespace gen = generationengine;

// Takes over body and cancel (Close cancels ctx and closes body).
[[nodiscard]] Result<std::unique_ptr<gen::TextStream>> NewResponsesStream(
    const Context& ctx, std::function<void()> cancel, std::unique_ptr<gen::ByteStream> body);

}  // namespace pluvo::service::providerconnection::compatibletext
