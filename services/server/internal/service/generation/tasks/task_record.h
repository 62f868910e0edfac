// A task record from its row and child rows, and the view of a record that clients get.
//
//   PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task, GenerationTaskRecordFromModel(row, dir));
//   answer(ForClient(task));   // no reserved params, deleted slots dropped
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/repository/generationstore/models.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::tasks {

// Params that fail to decode as an object, or source references as a list, fail the read
// with "decoding generation task json: ...". The execution column is the one source of
// the execution id: it replaces whatever params carried under the execution key. Asset
// download paths lie in the served workspace_dir ("" names the default workspace).
[[nodiscard]] Result<GenerationTaskRecord> GenerationTaskRecordFromModel(
    const repository::generationstore::GenerationTaskModel& row, std::string_view workspace_dir);
// In order; the first failing row fails the whole list.
[[nodiscard]] Result<std::vector<GenerationTaskRecord>> GenerationTaskRecordsFromModels(
    const std::vector<repository::generationstore::GenerationTaskModel>& rows,
    std::string_view workspace_dir);

// The trimmed text under "_quorvel_asset_title"; empty when absent or not text.
[[nodiscard]] std::string GenerationAssetTitleFromTask(const GenerationTaskRecord& task);
// Without reserved keys, except a presentation entry that names the task's model.
[[nodiscard]] GenerationParams GenerationParamsForClient(const GenerationParams& params,
                                                         const std::string& model);
[[nodiscard]] GenerationTaskRecord ForClient(GenerationTaskRecord task);

}  // namespace pluvo::service::generation::tasks
