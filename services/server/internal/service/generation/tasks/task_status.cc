/*
 * Sorts status texts into overlapping groups and measures how long a task has run. The group tests
 * share one helper that trims and lower-cases the status, so their word lists must be written in
 * lower case. The duration uses the terminal test to choose its end time.
 */
#include "services/server/internal/service/generation/tasks/task_status.h"

#include <algorithm>
#include <initializer_list>

#include "packages/base/strings.h"
#include "services/server/internal/domain/record_time.h"

namespace pluvo::service::generation::tasks {
namespace {

bool In(std::string_view status, std::initializer_list<std::string_view> set) {
  const std::string normalized = strings::ToLowerASCII(strings::TrimSpace(status));
  return std::find(set.begin(), set.end(), normalized) != set.end();
}

}  // namespace

const std::vector<std::string>& ActiveGenerationStatuses() {
  // Built once, on the first call, so the returned reference stays valid. IsActiveGenerationStatus
  // repeats these six words; a new status belongs in both, or counts and tests disagree.
  static const std::vector<std::string> statuses = {"submitting", "submitted",  "running",
                                                    "pending",    "processing", "queued"};
  return statuses;
}

bool IsActiveGenerationStatus(std::string_view status) {
  return In(status, {"submitting", "submitted", "running", "pending", "processing", "queued"});
}

bool IsCompletedGenerationTaskStatus(std::string_view status) {
  return In(status, {"success", "completed", "succeeded"});
}

bool IsFailedGenerationTaskStatus(std::string_view status) {
  return In(status, {"failed", "canceled", "cancelled"});
}

bool IsCancelledGenerationTaskStatus(std::string_view status) {
  return In(status, {"canceled", "cancelled"});
}

bool IsTerminalGenerationTaskStatus(std::string_view status) {
  return In(status,
            {"error", "failed", "success", "canceled", "cancelled", "completed", "succeeded"});
}

int64_t GenerationTaskDurationMS(const GenerationTaskRecord& task, const Time& now) {
  const Time start = domain::TimeFromString(task.created_at);
  if (start.IsZero()) return 0;
  Time end = now;
  if (IsTerminalGenerationTaskStatus(task.status)) {
    const Time updated = domain::TimeFromString(task.updated_at);
    // A terminal task whose update time does not parse is measured up to now instead.
    if (!updated.IsZero()) end = updated;
  }
  // Created at second 5 but updated at second 3 gives 0, not -2000.
  if (end < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(end.Sub(start)).count();
}

int64_t GenerationTaskDurationMS(const GenerationTaskRecord& task) {
  return GenerationTaskDurationMS(task, Time::Now());
}

}  // namespace pluvo::service::generation::tasks
