/*
 * Builds the engine request for a generation message and its route. Most fields are copied
 * straight from the message, but a blank model falls back to the route's. Reserved keys are
 * filtered from the params, and the trimmed asset title goes separately into the options. The
 * route's kind, not the message's, then decides which of the remaining fields are filled.
 */
#include "services/server/internal/service/generation/execution/request_from_message.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/reserved_params.h"

namespace pluvo::service::generation::execution {

std::string GenerationRequestedModel(std::string_view model,
                                     const generationengine::ModelRoute& route) {
  std::string trimmed = strings::TrimSpaceCopy(model);
  // Spaces alone count as no model: "  " with the route's " route-model " gives "route-model". The
  // result is empty only when both are blank.
  return trimmed.empty() ? strings::TrimSpaceCopy(route.model) : trimmed;
}

generationengine::Request GenerationRequestFromMessage(
    const std::vector<std::string>& references,
    const domain::generationrecords::GenerationMessageRequest& message,
    const generationengine::ModelRoute& route) {
  generationengine::Request request;
  request.kind = message.kind;
  request.route_id = message.route_id;
  request.family_id = message.family_id;
  request.version_id = message.version_id;
  request.provider = message.provider;
  request.project_id = message.project_id;
  request.project_name = message.project_name;
  request.prompt = message.prompt;
  request.model = GenerationRequestedModel(message.model, route);
  request.reference_urls = references;
  request.params = WithoutReservedParams(message.params);
  std::string title = strings::TrimSpaceCopy(message.asset_title);
  if (!title.empty()) {
    request.options[std::string(domain::generationrecords::kParamAssetTitle)] =
        json::Value(nlohmann::ordered_json(std::move(title)));
  }
  // Audio gets neither group of fields. Any other kind that is not text, an empty one included,
  // takes the image settings below.
  if (route.kind == generationengine::kKindText) {
    request.system_instruction = message.resolved_system_instruction;
    request.context = message.resolved_text_context;
  } else if (route.kind != generationengine::kKindAudio) {
    request.output_format = "png";
    request.response_format = "url";
    request.watermark = false;
  }
  return request;
}

}  // namespace pluvo::service::generation::execution
