// The request of a one-piece text answer from the generation service: a prompt, optional
// images (each inline bytes or a URI) and the route that answers: the text service's
// records, under the names the generation service uses. Not a wire record.
//
//   MultimodalCompletionRequest request{.prompt = "What is shown?", .route_id = "vision"};
//   request.images.push_back({.uri = "https://example.com/a.png"});
//   PLUVO_ASSIGN_OR_RETURN(std::string answer, service.CompleteMultimodal(ctx, request));
#pragma once

#include "services/server/internal/service/generation/text/completion.h"

namespace pluvo::service::generation::core {

using MultimodalImageInput = text::ImageInput;
using MultimodalCompletionRequest = text::MultimodalCompletionRequest;

}  // namespace pluvo::service::generation::core
