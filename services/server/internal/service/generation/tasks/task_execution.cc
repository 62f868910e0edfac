/*
 * Builds and recognises the execution ids that tie a plugin run to its task, and holds two small
 * checks for resource types and media kinds.
 */
#include "services/server/internal/service/generation/tasks/task_execution.h"

#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"

namespace pluvo::service::generation::tasks {

std::string ExecutionPrefix(std::string_view task_id) {
  // Always 21 characters: 4 for "gpx-", 16 hex digits and a dash.
  return "gpx-" + crypto::Sha256Hex(task_id).substr(0, 16) + "-";
}

std::string ExecutionID(const GenerationTaskRecord& task) {
  auto it = task.params.find(std::string(kPluginExecutionParam));
  if (it == task.params.end() || !it->second.get().is_string()) return "";
  const std::string& value = it->second.get().get_ref<const std::string&>();
  // An id with another task's prefix counts as no execution.
  return value.starts_with(ExecutionPrefix(task.id)) ? value : "";
}

std::string SelectedResourceType(std::string_view text) {
  std::string trimmed = strings::TrimSpaceCopy(text);
  if (trimmed == "character" || trimmed == "scene" || trimmed == "prop" ||
      trimmed == "storyboard") {
    return trimmed;
  }
  return "";
}

bool IsMediaKind(std::string_view kind) {
  std::string_view k = strings::TrimSpace(kind);
  return k == "audio" || k == "image" || k == "video";
}

}  // namespace pluvo::service::generation::tasks
