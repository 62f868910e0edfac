// The task status vocabulary, the one place that says which statuses are active,
// completed, failed, cancelled or terminal. Every test trims and lower-cases first; any
// other status, an empty one included, is neither active nor terminal. "error" is terminal
// but neither completed nor failed.
//
//   IsActiveGenerationStatus(" Queued ");        // true
//   IsTerminalGenerationTaskStatus("error");     // true, yet not failed
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/time_text.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::tasks {

// In this order; what the store passes to the repository to count or cancel active tasks.
const std::vector<std::string>& ActiveGenerationStatuses();

[[nodiscard]] bool IsActiveGenerationStatus(std::string_view status);
[[nodiscard]] bool IsCompletedGenerationTaskStatus(std::string_view status);
// A cancelled task counts as failed.
[[nodiscard]] bool IsFailedGenerationTaskStatus(std::string_view status);
[[nodiscard]] bool IsCancelledGenerationTaskStatus(std::string_view status);
[[nodiscard]] bool IsTerminalGenerationTaskStatus(std::string_view status);

// Whole milliseconds from creation to now, or to the last update of a terminal task; 0
// when the creation time does not parse or the end lies before it.
[[nodiscard]] int64_t GenerationTaskDurationMS(const GenerationTaskRecord& task, const Time& now);
[[nodiscard]] int64_t GenerationTaskDurationMS(const GenerationTaskRecord& task);

}  // namespace pluvo::service::generation::tasks
