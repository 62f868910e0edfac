#include "services/server/internal/service/generation/results/checkpoint.h"

#include <string>

#include "packages/base/json.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/results/progress_rules.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::results {

const Error& ErrInvalidResultCheckpoint() {
  static const Error err = Sentinel("invalid generation result checkpoint");
  return err;
}

const Error& ErrCheckpointTooLarge() {
  static const Error err = Sentinel("生成结果超过保存大小限制");
  return err;
}

bool HasCheckpoint(const tasks::GenerationTaskRecord& task) {
  return task.params.count(std::string(domain::generationrecords::kParamPluginResult)) > 0;
}

Result<Checkpoint> ReadCheckpoint(const tasks::GenerationTaskRecord& task) {
  json::Value stored;
  auto it = task.params.find(std::string(domain::generationrecords::kParamPluginResult));
  if (it != task.params.end()) stored = it->second;
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(stored));
  Checkpoint checkpoint;
  // A newer build may have added keys; the ones this build knows are enough to resume.
  PLUVO_TRY(json::Unmarshal(text, &checkpoint, {.allow_unknown_fields = true}));
  if (checkpoint.version != kCheckpointVersion || checkpoint.execution_id.empty() ||
      checkpoint.execution_id != tasks::ExecutionID(task)) {
    return ErrInvalidResultCheckpoint();
  }
  PLUVO_TRY(ValidateProgress(task, checkpoint));
  return checkpoint;
}

Result<json::Value> CheckpointValue(const Checkpoint& checkpoint) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(checkpoint, json::kSortKeys));
  if (text.size() > kMaxCheckpointBytes) return ErrCheckpointTooLarge();
  return json::Parse(text);
}

}  // namespace pluvo::service::generation::results
