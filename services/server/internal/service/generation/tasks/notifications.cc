#include "services/server/internal/service/generation/tasks/notifications.h"

#include <mutex>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::tasks {
namespace {

namespace gen = domain::generationrecords;

// Now as the stored rows keep it: nanoseconds, UTC.
Time NotificationNow() { return domain::TimeFromString(domain::StringFromTime(Time::Now())); }

std::string NotificationNowText() { return domain::StringFromTime(Time::Now()); }

// A text task's result is its text, not an asset: it completes without any.
bool CompletesWithoutAssets(const GenerationTaskRecord& task) {
  return strings::TrimSpace(task.kind) == "text";
}

}  // namespace

Result<std::string> DefaultGenerationNotificationID(std::string_view prefix) {
  return DefaultGenerationTaskID(prefix);
}

Notifications::Notifications(std::shared_ptr<Repo> repo, Error init_err, IDGenerator id_generator,
                             NotificationAnnounceFunc announce)
    : shared_(std::make_shared<Shared>(std::move(announce))),
      repo_(std::move(repo)),
      init_err_(std::move(init_err)) {
  if (!init_err_ && !repo_) init_err_ = Error("generation notification repository is nil");
  shared_->id_generator =
      id_generator ? std::move(id_generator) : IDGenerator(DefaultGenerationNotificationID);
}

Notifications Notifications::ForAccount(std::string_view account_id) const {
  Notifications view = *this;
  view.account_id_ = strings::TrimSpaceCopy(account_id);
  view.account_scoped_ = true;
  if (repo_) view.repo_ = std::make_shared<Repo>(repo_->ForAccount(view.account_id_));
  if (view.account_id_.empty() && !view.init_err_) view.init_err_ = sqldb::ErrRecordNotFound();
  return view;
}

std::optional<Notifications> Notifications::BoundTo(const GenerationTaskRecord& task) const {
  const std::string owner = strings::TrimSpaceCopy(task.owner_account_id);
  if (account_scoped_ && !owner.empty() && owner != account_id_) return std::nullopt;
  if (!owner.empty()) return ForAccount(owner);
  return *this;
}

// --- Tracking and completing ------------------------------------------------------------

Result<std::string> Notifications::NotificationIDForTask(const Context& ctx,
                                                         std::string_view task_id) const {
  Result<Row> row = repo_->GetGenerationNotificationByTaskID(ctx, task_id);
  if (row.ok() && !strings::TrimSpace(row->id).empty()) return row->id;
  if (!row.ok() && !repository::IsRecordNotFound(row.error())) return row.error();
  return shared_->id_generator("generation-notification");
}

Error Notifications::TrackTaskTarget(const Context& ctx,
                                     const std::optional<GenerationNotificationTarget>& target,
                                     const GenerationTaskRecord& task) const {
  std::optional<Notifications> bound = BoundTo(task);
  if (!bound) return sqldb::ErrRecordNotFound();
  if (!target) return Error();
  if (bound->init_err_) return bound->init_err_;
  const std::string task_id = strings::TrimSpaceCopy(task.id);
  if (task_id.empty()) return Error();
  GenerationNotificationTarget normalized = NormalizeGenerationNotificationTarget(*target);
  if (normalized.kind.empty() || normalized.project_id.empty()) return Error();
  Result<std::string> target_json = json::MarshalChecked(normalized);
  if (!target_json.ok()) {
    return Errorf("encoding generation notification target: %w", target_json.error());
  }
  PLUVO_ASSIGN_OR_RETURN(std::string id, bound->NotificationIDForTask(ctx, task_id));

  Row row;
  row.owner_account_id = strings::TrimSpaceCopy(task.owner_account_id);
  row.id = std::move(id);
  row.task_id = task_id;
  row.task_kind = strings::TrimSpaceCopy(task.kind);
  row.task_status = "pending";
  row.project_id = normalized.project_id;
  row.target_json = std::move(target_json).value();
  row.created_at = NotificationNow();
  row.updated_at = row.created_at;
  std::unique_lock lock(shared_->mu);
  return bound->repo_->UpsertGenerationNotification(ctx, std::move(row));
}

Result<std::optional<Notifications::Row>> Notifications::CompleteTaskNotification(
    const Context& ctx, const GenerationTaskRecord& task) const {
  std::unique_lock lock(shared_->mu);
  PLUVO_ASSIGN_OR_RETURN(
      Row row, repo_->GetGenerationNotificationByTaskID(ctx, strings::TrimSpaceCopy(task.id)));
  // A completed notification never changes again.
  if (strings::TrimSpace(row.task_status) == "completed") return std::optional<Row>();
  row.task_kind = strings::TrimSpaceCopy(task.kind);
  row.task_status = GenerationNotificationTaskStatus(task);
  row.updated_at = NotificationNow();
  if (row.task_status != "completed") {
    PLUVO_TRY(repo_->UpsertGenerationNotification(ctx, row));
    return std::optional<Row>();
  }

  PLUVO_ASSIGN_OR_RETURN(GenerationNotificationTarget target,
                         GenerationNotificationTargetFromModel(row));
  const int64_t count = GenerationNotificationAssetCount(task);
  if (count == 0 && !CompletesWithoutAssets(task)) {
    // Nothing finished to point to: the user is told it failed.
    row.task_status = "failed";
    PLUVO_TRY(repo_->UpsertGenerationNotification(ctx, row));
    return std::optional<Row>();
  }
  row.asset_count = count;
  row.title = std::string(kGenerationNotificationTitle);
  row.description = GenerationNotificationDescription(count, task, target);
  PLUVO_TRY(repo_->UpsertGenerationNotification(ctx, row));
  return std::optional<Row>(std::move(row));
}

void Notifications::SyncTask(const Context& ctx, const GenerationTaskRecord& task) const {
  std::optional<Notifications> bound = BoundTo(task);
  if (!bound || bound->init_err_ || strings::TrimSpace(task.id).empty()) return;
  Result<std::optional<Row>> completed = bound->CompleteTaskNotification(ctx, task);
  if (!completed.ok()) {
    // A task without a tracked target has no row: nothing to do.
    if (!repository::IsRecordNotFound(completed.error())) {
      Log().Warn("generation notification sync failed",
                 {{"task_id", task.id}, {"error", completed.error()}});
    }
    return;
  }
  const std::optional<Row>& row = *completed;
  if (!row || strings::TrimSpace(row->id).empty() || row->task_status != "completed") return;
  Result<GenerationNotificationRecord> record = GenerationNotificationRecordFromModel(*row);
  if (!record.ok()) {
    Log().Warn("generation notification record decode failed",
               {{"notification_id", row->id}, {"error", record.error()}});
    return;
  }
  GenerationNotificationEvent event;
  event.owner_account_id = row->owner_account_id;
  event.id = row->id;
  event.type = std::string(gen::kNotificationCompleted);
  event.project_id = record->project_id;
  event.created_at = record->updated_at;
  event.notification = std::move(record).value();
  shared_->broker.Publish(event);
}

Error Notifications::DeliverRemote(const Context& ctx, GenerationNotificationEvent event) const {
  if (event.type == gen::kNotificationCompleted) {
    if (init_err_) return init_err_;
    const std::string owner = strings::TrimSpaceCopy(event.owner_account_id);
    Result<Row> row = owner.empty()
                          ? repo_->GetGenerationNotification(ctx, event.id)
                          : repo_->ForAccount(owner).GetGenerationNotification(ctx, event.id);
    if (!row.ok()) return Errorf("reading announced generation notification: %w", row.error());
    if (row->task_status != "completed") return Error();
    PLUVO_ASSIGN_OR_RETURN(GenerationNotificationRecord record,
                           GenerationNotificationRecordFromModel(*row));
    event.owner_account_id = row->owner_account_id;
    event.project_id = record.project_id;
    event.created_at = record.updated_at;
    event.notification = std::move(record);
  }
  shared_->broker.DeliverRemote(event);
  return Error();
}

// --- Task lifecycle events --------------------------------------------------------------

void Notifications::PublishTaskEvent(std::string_view type, std::string_view id_prefix,
                                     const GenerationTaskRecord& task) const {
  GenerationNotificationEvent event;
  event.project_id = scope::GenerationProjectIDForRequest(task.project_id, "");
  if (event.project_id.empty()) return;
  event.owner_account_id = strings::TrimSpaceCopy(task.owner_account_id);
  event.id = std::string(id_prefix) + task.id;
  event.type = std::string(type);
  event.created_at = strings::TrimSpaceCopy(task.updated_at);
  if (event.created_at.empty()) event.created_at = NotificationNowText();
  shared_->broker.Publish(event);
}

void Notifications::AnnounceTaskStarted(const GenerationTaskRecord& task) const {
  if (!IsActiveGenerationStatus(task.status)) return;
  PublishTaskEvent(gen::kTaskStarted, "task-started-", task);
}

void Notifications::AnnounceTaskCompletion(const GenerationTaskRecord& task) const {
  if (init_err_ || !IsCompletedGenerationTaskStatus(task.status)) return;
  if (scope::GenerationProjectIDForRequest(task.project_id, "").empty()) return;
  Result<Row> row = [&] {
    std::shared_lock lock(shared_->mu);
    return repo_->GetGenerationNotificationByTaskID(Context::Background(), task.id);
  }();
  if (row.ok()) return;  // SyncTask announces a tracked task
  if (!repository::IsRecordNotFound(row.error())) {
    Log().Warn("task completion announce lookup failed",
               {{"task_id", task.id}, {"error", row.error()}});
    return;
  }
  PublishTaskEvent(gen::kTaskCompleted, "task-completed-", task);
}

void Notifications::AnnounceTaskTerminal(const GenerationTaskRecord& task) const {
  if (init_err_ || !IsFailedGenerationTaskStatus(task.status)) return;
  PublishTaskEvent(gen::kTaskTerminal, "task-terminal-", task);
}

// --- Reading and marking ----------------------------------------------------------------

Result<std::vector<GenerationNotificationRecord>> Notifications::ListNotifications(
    const Context& ctx, std::string_view project_id) const {
  if (init_err_) return init_err_;
  std::shared_lock lock(shared_->mu);
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      repo_->ListGenerationNotifications(ctx, project_id, kGenerationNotificationListLimit));
  std::vector<GenerationNotificationRecord> records;
  records.reserve(rows.size());
  for (const Row& row : rows) {
    PLUVO_ASSIGN_OR_RETURN(GenerationNotificationRecord record,
                           GenerationNotificationRecordFromModel(row));
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::pair<GenerationNotificationRecord, bool>> Notifications::MarkNotificationRead(
    const Context& ctx, std::string_view id) const {
  using Marked = std::pair<GenerationNotificationRecord, bool>;
  if (init_err_) return init_err_;
  std::unique_lock lock(shared_->mu);
  Result<Row> row = repo_->MarkGenerationNotificationRead(ctx, id, NotificationNowText());
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return Marked{{}, false};
    return row.error();
  }
  PLUVO_ASSIGN_OR_RETURN(GenerationNotificationRecord record,
                         GenerationNotificationRecordFromModel(*row));
  return Marked{std::move(record), true};
}

Error Notifications::MarkAllNotificationsRead(const Context& ctx,
                                              std::string_view project_id) const {
  if (init_err_) return init_err_;
  std::unique_lock lock(shared_->mu);
  return repo_->MarkAllGenerationNotificationsRead(ctx, project_id, NotificationNowText());
}

// --- Streams ------------------------------------------------------------------------------

NotificationSubscription Notifications::Subscribe() const {
  if (account_scoped_) return shared_->broker.SubscribeAccount(account_id_);
  return shared_->broker.Subscribe();
}

GenerationNotificationEvent Notifications::ConnectedEvent(std::string_view project_id) const {
  GenerationNotificationEvent event;
  event.id = "generation-notification-connected";
  event.type = std::string(gen::kNotificationConnected);
  event.project_id = domain::CleanProjectID(project_id);
  event.created_at = NotificationNowText();
  return event;
}

}  // namespace pluvo::service::generation::tasks
