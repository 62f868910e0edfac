// Answers of the service's operations that carry the task store's records as clients see
// them: the domain's listings.
//
//   PLUVO_ASSIGN_OR_RETURN(std::optional<GenerationBatchTasksResponse> batch,
//                          service.GetGenerationBatch(batch_id));
#pragma once

#include "services/server/internal/domain/generation/batch_bodies.h"
#include "services/server/internal/domain/generation/conversation_bodies.h"
#include "services/server/internal/domain/generation/task_records.h"

namespace pluvo::service::generation::core {

using domain::generation::GenerationBatchTasksResponse;
using domain::generation::GenerationConversationsResponse;
using domain::generation::GenerationTasksResponse;

}  // namespace pluvo::service::generation::core
