// The attempt summary every returned task record carries.
#include <algorithm>
#include <shared_mutex>

#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::tasks {
namespace {

// Serves both as the length of the summary's list and as the default of ListAttempts.
constexpr int64_t kSummaryAttempts = 8;

GenerationTaskAttemptRecord AttemptRecordFromModel(
    const repository::generationstore::GenerationTaskAttemptModel& row) {
  return {.id = row.id,
          .task_id = row.task_id,
          .action = row.action,
          .status = row.status,
          .message = row.message,
          .error = row.error,
          .created_at = domain::StringFromTime(row.created_at)};
}

}  // namespace

// A limit of zero or less means the default of 8, not "no limit".
Result<std::vector<GenerationTaskAttemptRecord>> Service::ListAttempts(std::string_view task_id,
                                                                       int64_t limit) const {
  if (init_err_) return init_err_;
  if (limit <= 0) limit = kSummaryAttempts;
  // Shared, so readers don't block each other. It is released on return, which lets
  // AttachAttemptSummary call AttemptStats next without locking twice.
  std::shared_lock lock(shared_->mu);
  PLUVO_ASSIGN_OR_RETURN(auto rows,
                         repo_->ListGenerationTaskAttempts(Context::Background(), task_id, limit));
  std::vector<GenerationTaskAttemptRecord> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(AttemptRecordFromModel(row));
  return out;
}

Result<std::pair<int64_t, std::string>> Service::AttemptStats(std::string_view task_id) const {
  if (init_err_) return init_err_;
  std::shared_lock lock(shared_->mu);
  // Reads all attempts, not just the listed ones. A task with 20 retries reports 20 although its
  // summary lists at most 8.
  PLUVO_ASSIGN_OR_RETURN(auto rows,
                         repo_->ListAllGenerationTaskAttempts(Context::Background(), task_id));
  int64_t retries = 0;
  std::string last;
  for (const auto& row : rows) {
    if (row.action == "retry") ++retries;
    // Keeps the greatest time text, so the order of the rows doesn't matter. Without rows it stays
    // empty.
    last = std::max(last, domain::StringFromTime(row.created_at));
  }
  return std::pair{retries, last};
}

Error Service::AttachAttemptSummary(GenerationTaskRecord* record) const {
  PLUVO_ASSIGN_OR_RETURN(record->attempts, ListAttempts(record->id, kSummaryAttempts));
  Result<std::pair<int64_t, std::string>> stats = AttemptStats(record->id);
  // If the statistics fail, the record still gets a zero count and an empty time in place of old
  // values, and the error is returned at the end.
  record->retry_count = stats.ok() ? stats->first : 0;
  record->last_attempt_at = stats.ok() ? stats->second : "";
  record->duration_ms = GenerationTaskDurationMS(*record);
  return stats.ok() ? Error() : stats.error();
}

// Stops at the first failure. Records before it are already filled in, those after it are
// untouched.
Error Service::AttachAttemptSummaries(std::vector<GenerationTaskRecord>* records) const {
  for (GenerationTaskRecord& record : *records) PLUVO_TRY(AttachAttemptSummary(&record));
  return Error();
}

}  // namespace pluvo::service::generation::tasks
