// The read side of the task store: rows read under the shared lock, records built from
// them, and attempt summaries attached afterwards.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/tasks/selection_rules.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_record.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::GenerationTaskModel;
using Records = std::vector<GenerationTaskRecord>;

// The repository's widest projection page: the window the pending rotation works in.
constexpr int64_t kPendingWindow = 100;

// Zero or a negative limit becomes 10 and anything above 100 is cut to 100, so 0 gives 10, 7 stays
// 7 and 250 gives 100. The cap equals kPendingWindow, so a poll never asks for more tasks than the
// window can hold.
int64_t PendingLimit(int64_t limit) {
  if (limit <= 0) return 10;
  return std::min<int64_t>(limit, 100);
}

}  // namespace

// A missing task is not an error here: the result is ok and holds an empty record with the flag
// false. Any other read failure comes back as an error, so callers have to check both the result
// and the flag.
Result<std::pair<GenerationTaskRecord, bool>> Service::Get(std::string_view task_id) const {
  using Found = std::pair<GenerationTaskRecord, bool>;
  if (init_err_) return init_err_;
  Result<GenerationTaskModel> row = Error();
  {
    std::shared_lock lock(shared_->mu);
    row = repo_->GetGenerationTask(Context::Background(), task_id);
  }
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return Found{};
    return row.error();
  }
  PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord record,
                         GenerationTaskRecordFromModel(*row, workspace_dir()));
  // The summary takes the shared lock itself, and a thread must not lock a mutex again that it
  // already holds, so this call has to stay below the locked block.
  PLUVO_TRY(AttachAttemptSummary(&record));
  return Found{std::move(record), true};
}

// The common path of the lists that carry attempt summaries. The callback runs with the shared
// lock held, so it must not lock shared_->mu itself; decoding then works on the fetched rows after
// the lock is released.
Result<Records> Service::ListWithSummaries(
    const std::function<Result<std::vector<GenerationTaskModel>>()>& read) const {
  if (init_err_) return init_err_;
  Result<std::vector<GenerationTaskModel>> rows = Error();
  {
    std::shared_lock lock(shared_->mu);
    rows = read();
  }
  if (!rows.ok()) return rows.error();
  PLUVO_ASSIGN_OR_RETURN(Records records, GenerationTaskRecordsFromModels(*rows, workspace_dir()));
  // Outside the lock: each summary takes it shared itself.
  PLUVO_TRY(AttachAttemptSummaries(&records));
  return records;
}

Result<Records> Service::List(const std::optional<ListOptions>& options) const {
  return ListWithSummaries([&] {
    return repo_->ListGenerationTasks(Context::Background(), options.value_or(ListOptions{}));
  });
}

Result<Records> Service::ListByBatch(std::string_view batch_id) const {
  // Checked before the blank test although ListWithSummaries checks it too: otherwise a blank id
  // would get an empty list from a store that failed to initialise.
  if (init_err_) return init_err_;
  if (strings::TrimSpace(batch_id).empty()) return Records{};
  return ListWithSummaries(
      [&] { return repo_->ListGenerationTasksByBatch(Context::Background(), batch_id); });
}

Result<Records> Service::ListByConversation(std::string_view kind, std::string_view conversation_id,
                                            const std::optional<ListOptions>& options) const {
  return ListWithSummaries([&] {
    return repo_->ListGenerationTasksByConversation(Context::Background(), kind, conversation_id,
                                                    options.value_or(ListOptions{}));
  });
}

Result<Records> Service::ListByProject(std::string_view kind, std::string_view project_id,
                                       const std::optional<ListOptions>& options) const {
  return ListWithSummaries([&] {
    return repo_->ListGenerationTasksByProject(Context::Background(), kind, project_id,
                                               options.value_or(ListOptions{}));
  });
}

// Adds no attempt summaries, unlike the lists above, which is why it can keep the shared lock
// until the records are built.
Result<Records> Service::ListAllConversationTasks(std::string_view conversation_id) const {
  if (init_err_) return init_err_;
  std::shared_lock lock(shared_->mu);
  PLUVO_ASSIGN_OR_RETURN(auto rows, repo_->ListAllGenerationTasksByConversation(
                                        Context::Background(), conversation_id));
  return GenerationTaskRecordsFromModels(rows, workspace_dir());
}

// Hands out at most limit tasks in rotation. With 7 tasks and a limit of 5, the first poll returns
// tasks 0 to 4 and marks them; the second puts the unmarked 5 and 6 first and fills up with 0 to
// 2.
Result<Records> Service::ListPending(int64_t limit) const {
  if (init_err_) return init_err_;
  limit = PendingLimit(limit);
  std::shared_lock lock(shared_->mu);
  // Reads the whole window instead of limit rows, because the rotation has to see the tasks beyond
  // the limit to move them forward.
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<GenerationTaskModel> rows,
      repo_->ListGenerationTasksForProjection(Context::Background(), kPendingWindow));
  {
    // A projection that changes nothing leaves a task's update time as it was, so the oldest
    // rows alone would be listed on every poll. Tasks not handed out for longest go first;
    // among equals the repository's order (oldest change first) stands. Every task of the
    // window is thus reached within window / limit polls.
    std::lock_guard pending(shared_->pending_mu);
    // shared_->mu is held only in shared mode here, so several polls can run at once. pending_mu
    // keeps one poll's reading, sorting and replacing of this table in one piece; it is taken
    // after shared_->mu.
    auto& listed = shared_->pending_listed;
    std::unordered_map<std::string, uint64_t> marks;
    for (const GenerationTaskModel& row : rows) {
      auto it = listed.find(row.id);
      // 0 stands for a task without a mark. Real marks begin at 1, since the poll counter is
      // raised before it is used, so unmarked tasks sort ahead of marked ones.
      marks[row.id] = it == listed.end() ? 0 : it->second;
    }
    // Each id was entered in marks by the loop above, so the lookups in the comparison never
    // insert while the sort runs.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const auto& a, const auto& b) { return marks[a.id] < marks[b.id]; });
    if (static_cast<int64_t>(rows.size()) > limit) rows.resize(limit);
    const uint64_t poll = ++shared_->pending_polls;
    // Only tasks still in the window keep a mark: the table stays as small as the window.
    std::map<std::string, uint64_t> kept;
    // Zero marks are left out because a missing entry reads as 0 on the next poll anyway.
    for (const auto& [id, mark] : marks) {
      if (mark != 0) kept.emplace(id, mark);
    }
    // Depends on rows being cut to the limit already: marking the whole window would give every
    // task the same mark, and the next poll would return the same first tasks again.
    for (const GenerationTaskModel& row : rows) kept[row.id] = poll;
    listed = std::move(kept);
  }
  // The marks are stored by now. If a row fails to decode, the poll returns the error, yet its
  // tasks count as handed out and a larger window moves on to others next time.
  return GenerationTaskRecordsFromModels(rows, workspace_dir());
}

// Provider, statuses and limit go to the repository as given, without the defaults and cap that
// ListPending applies, and the records carry no attempt summaries.
Result<Records> Service::ListTasksByProviderAndStatuses(std::string_view provider,
                                                        const std::vector<std::string>& statuses,
                                                        int64_t limit) const {
  if (init_err_) return init_err_;
  Result<std::vector<GenerationTaskModel>> rows = Error();
  {
    std::shared_lock lock(shared_->mu);
    rows = repo_->ListGenerationTasksByProviderAndStatuses(Context::Background(), provider,
                                                           statuses, limit);
  }
  if (!rows.ok()) return rows.error();
  return GenerationTaskRecordsFromModels(*rows, workspace_dir());
}

Result<int64_t> Service::CountActive(const Context& ctx) const {
  if (init_err_) return init_err_;
  // Turns a store without a repository into an error before the pointer is used below.
  if (!repo_) return Error("generation task repository is nil");
  std::shared_lock lock(shared_->mu);
  Result<int64_t> count = repo_->CountGenerationTasksByStatuses(ctx, ActiveGenerationStatuses());
  if (!count.ok()) return Errorf("counting active generation tasks: %w", count.error());
  return count;
}

Result<std::vector<repository::generationstore::GenerationSectionAssetCount>>
Service::CountGeneratedAssetsBySection(std::string_view project_id, std::string_view kind) const {
  if (init_err_) return init_err_;
  std::shared_lock lock(shared_->mu);
  return repo_->CountGeneratedAssetsByProjectSection(Context::Background(), project_id, kind);
}

Result<std::vector<SelectedGenerationAssetRecord>> Service::ListProjectSelectedAssets(
    std::string_view project_id) const {
  if (init_err_) return init_err_;
  Result<std::vector<SelectedRow>> rows = Error();
  {
    std::shared_lock lock(shared_->mu);
    rows = repo_->ListProjectSelectedAssets(Context::Background(), project_id);
  }
  if (!rows.ok()) return rows.error();
  std::vector<SelectedGenerationAssetRecord> out;
  out.reserve(rows->size());
  // Converting a selected row has no error path here, unlike task rows, so only the read itself
  // can fail this list.
  for (const SelectedRow& row : *rows)
    out.push_back(SelectedGenerationAssetRecordFromModel(row, workspace_dir()));
  return out;
}

Result<std::vector<SelectedGenerationAssetRecord>> Service::ListProjectResourceAssets(
    std::string_view project_id) const {
  return ListProjectSelectedAssets(project_id);
}

}  // namespace pluvo::service::generation::tasks
