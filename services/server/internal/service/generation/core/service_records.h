// Answers of the service's operations that carry the task store's records as clients see
// them: the domain's listings.
//
//   PLUVO_ASSIGN_OR_RETURN(std::optional<GenerationBatchTasksResponse> batch,
//                          service.GetGenerationBatch(batch_id));
#pragma once

#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/conversation_bodies.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::service::generation::core {

using domain::generationrecords::GenerationBatchTasksResponse;
using domain::generationrecords::GenerationConversationsResponse;
using domain::generationrecords::GenerationTasksResponse;

}  // namespace pluvo::service::generation::core
