// The execution id a task record carries, and the small vocabulary checks the store and
// its selections share.
//
//   std::string prefix = ExecutionPrefix("task-1");   // "gpx-<16 hex>-"
//   std::string execution = ExecutionID(task);        // "" unless it begins with that prefix
#pragma once

#include <string>
#include <string_view>

#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::tasks {

// The params key that carries the execution id inside a record (its own column when stored).
inline constexpr std::string_view kPluginExecutionParam = "_quorvel_plugin_execution";

// "gpx-", the first 8 bytes of the SHA-256 of the task id in lowercase hex, and "-".
[[nodiscard]] std::string ExecutionPrefix(std::string_view task_id);
// The execution param when it is text beginning with the task's prefix; "" otherwise.
[[nodiscard]] std::string ExecutionID(const GenerationTaskRecord& task);
// The trimmed text when it is exactly "character", "scene", "prop" or "storyboard".
[[nodiscard]] std::string SelectedResourceType(std::string_view text);
// "audio", "image" or "video" after trimming, case-sensitive.
[[nodiscard]] bool IsMediaKind(std::string_view kind);

}  // namespace pluvo::service::generation::tasks
