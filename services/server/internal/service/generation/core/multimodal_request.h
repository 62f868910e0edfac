// The request of a one-piece text answer from the generation service: a prompt, optional
// images (each inline bytes or a URI) and the route that answers. Not a wire record.
//
//   MultimodalCompletionRequest request{.prompt = "What is shown?", .route_id = "vision"};
//   request.images.push_back({.uri = "https://example.com/a.png"});
//   PLUVO_ASSIGN_OR_RETURN(std::string answer, service.CompleteMultimodal(ctx, request));
#pragma once

#include <string>
#include <vector>

#include "packages/generationengine/records.h"

namespace pluvo::service::generation::core {

// Either data or uri, never both.
struct MultimodalImageInput {
  std::string data;
  std::string mime_type;  // detected from data when empty
  std::string name;
  std::string uri;
};

struct MultimodalCompletionRequest {
  std::string prompt;
  std::vector<MultimodalImageInput> images;
  std::string route_id;
  std::string model;
  generationengine::Params params;
};

}  // namespace pluvo::service::generation::core
