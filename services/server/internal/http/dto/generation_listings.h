// The answers of the task listings: the domain's listings over the wire's task view.
//
//   dto::GenerationTasksResponse body;
//   body.tasks.push_back(dto::GenerationTaskRecordFromDomain(task));
#pragma once

#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/task_records.h"
#include "services/server/internal/http/dto/generation_task_record.h"

namespace pluvo::http::dto {

// Tasks go out through the wire's view of the task record (generation_task_record.h); a
// conversation and a preference go out as the domain writes them.
using GenerationTasksResponse = domain::generationrecords::TasksListing<GenerationTaskRecord>;
using GenerationBatchTasksResponse = domain::generationrecords::BatchProgress<GenerationTaskRecord>;

}  // namespace pluvo::http::dto
