/*
 * Turns a stored generation task into the snapshot a flow stage reads. The status text is reduced
 * to two flags, the error is copied, and the assets are filtered to those that can serve as
 * candidates.
 */
#include "services/server/internal/app/generationwiring/workflow/flow_task_reader_adapter.h"

#include <string>

#include "packages/base/strings.h"

namespace pluvo::app::generationwiring::workflow {
namespace {

// Compares exactly, so the caller must trim and lower-case the status first.
bool StatusIn(const std::string& status, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (status == word) return true;
  }
  return false;
}

}  // namespace

Result<std::pair<workflow::FlowTaskSnapshot, bool>> FlowTaskReaderAdapter::FlowTaskSnapshot(
    std::string_view task_id) const {
  if (!tasks_) return Error("generation task store unavailable", ErrorKind::kUnavailable);
  PLUVO_ASSIGN_OR_RETURN(std::optional<domain::generationrecords::GenerationTaskRecord> task,
                         tasks_->GetTask(task_id));
  // The value-initialized pair has a false flag: an unknown task is an answer, not an error.
  if (!task) return std::pair<workflow::FlowTaskSnapshot, bool>{};

  workflow::FlowTaskSnapshot snapshot;
  // Stored statuses come from several writers over time, in any case and with blanks.
  const std::string status = strings::ToLower(strings::TrimSpace(task->status));
  // Any other status, such as "running", leaves both flags false.
  snapshot.completed = StatusIn(status, {"success", "completed", "succeeded"});
  // A canceled task counts as failed, in either spelling.
  snapshot.failed = StatusIn(status, {"failed", "canceled", "cancelled"});
  snapshot.error = task->error;
  const std::string_view task_kind = strings::TrimSpace(task->kind);
  for (const domain::generationrecords::GenerationAsset& asset : task->assets) {
    if (strings::TrimSpace(asset.url).empty()) continue;
    const std::string_view kind = strings::TrimSpace(asset.kind);
    // An asset without a kind counts as the task's own. One of another kind, such as an image on a
    // video task, is dropped.
    if (!kind.empty() && kind != task_kind) continue;
    snapshot.assets.push_back({.asset_id = asset.asset_id,
                               .poster_url = asset.poster_url,
                               .slot_index = asset.slot_index,
                               .url = asset.url});
  }
  return std::pair{std::move(snapshot), true};
}

}  // namespace pluvo::app::generationwiring::workflow
