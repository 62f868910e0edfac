// The prompt layers of a text request: the system instruction the server chooses by the
// request's text purpose (clients cannot send one) and the rendered text context, and their
// copy in a task's params so a retry restores them.
//
//   PLUVO_TRY(ResolvePromptLayers(ctx, &request));
//   task.params = ParamsWithLayers(task.params, request.text_purpose,
//                                  request.resolved_text_context);
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "services/server/internal/domain/generationrecords/message_records.h"

namespace pluvo::service::generation::text {

using domain::generationrecords::GenerationMessageRequest;
using domain::generationrecords::GenerationParams;

inline constexpr std::string_view kPurposeWorkflowTextNode = "workflow_text_node";

// The fixed instruction of the workflow text purpose.
[[nodiscard]] std::string_view WorkflowTextInstruction();

// Normalises the purpose, renders the context and sets the server-managed instruction, in
// place. Fails for a client-sent "system_instruction", a context without a purpose, and an
// unknown or retired purpose.
[[nodiscard]] Error ResolvePromptLayers(const Context& ctx, GenerationMessageRequest* request);

// A copy with the trimmed purpose and context under their reserved keys; params unchanged
// when both are blank.
[[nodiscard]] GenerationParams ParamsWithLayers(const GenerationParams& params,
                                                std::string_view purpose, std::string_view context);
// (purpose, context); a missing or non-text value is empty.
[[nodiscard]] std::pair<std::string, std::string> LayersFromParams(const GenerationParams& params);

}  // namespace pluvo::service::generation::text
