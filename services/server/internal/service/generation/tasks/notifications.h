// Notifications: the notices of finished tasks whose request named a place in the studio
// (a project, a document, a section), and the events of the notification stream. A tracked
// task has one row; the row completes once the task's assets exist, and its completion is
// published once. The same broker carries the started, completed and terminal events of
// tasks of a project.
//
//   Notifications notifications(workspace.generation_notifications, init_err, id::RandomID);
//   store.SetTaskStartedListener([n = notifications](auto& t) { n.AnnounceTaskStarted(t); });
//   store.SetTaskCompletionListener([n = notifications](auto& t) { n.AnnounceTaskCompletion(t); });
//   (void)notifications.TrackTaskTarget(ctx, request.notification_target, task);  // on submit
//   notifications.SyncTask(ctx, task);                       // after every coordinator write
//
// Every account view (ForAccount) shares the unbound service's lock, id generator and
// broker. A view binds itself to the owner of each task it is handed, and refuses a task of
// another account. Failures of SyncTask and of the announcements are logged, never
// returned: they must not reach the task write that caused them.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"
#include "services/server/internal/repository/generationstore/notification_repository.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"
#include "services/server/internal/service/generation/tasks/notification_broker.h"
#include "services/server/internal/service/generation/tasks/notification_records.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::tasks {

// The most notifications one listing returns.
inline constexpr int64_t kGenerationNotificationListLimit = 100;

// "generation-notification-" style ids: the prefix, a hyphen and 16 lowercase hex digits
// from the secure random source.
[[nodiscard]] Result<std::string> DefaultGenerationNotificationID(std::string_view prefix);

class Notifications {
 public:
  using Repo = repository::generationstore::GenerationNotificationRepository;

  // A null repository without another error makes "generation notification repository is
  // nil" the construction error.
  // announce tells the other instances of a hosted deployment of every published event.
  explicit Notifications(std::shared_ptr<Repo> repo, Error init_err = Error(),
                         IDGenerator id_generator = nullptr,
                         NotificationAnnounceFunc announce = nullptr);

  // A blank account makes the view's construction error record-not-found.
  [[nodiscard]] Notifications ForAccount(std::string_view account_id) const;
  const std::string& account_id() const { return account_id_; }
  bool account_scoped() const { return account_scoped_; }
  const Error& init_error() const { return init_err_; }

  // Puts the task's row (back) to pending and unread with the target; nothing without a
  // target, a task id, or a target kind and project.
  [[nodiscard]] Error TrackTaskTarget(const Context& ctx,
                                      const std::optional<GenerationNotificationTarget>& target,
                                      const GenerationTaskRecord& task) const;
  // Moves the task's row with the task and publishes its completion once.
  void SyncTask(const Context& ctx, const GenerationTaskRecord& task) const;

  // The task store's listeners (on the unbound service) and the coordinator's terminal
  // handler; each publishes only for a task of a project.
  void AnnounceTaskStarted(const GenerationTaskRecord& task) const;
  // Only for a task without a notification row: SyncTask announces the others.
  void AnnounceTaskCompletion(const GenerationTaskRecord& task) const;
  void AnnounceTaskTerminal(const GenerationTaskRecord& task) const;

  // The newest completed notifications, of one project when one is given.
  [[nodiscard]] Result<std::vector<GenerationNotificationRecord>> ListNotifications(
      const Context& ctx, std::string_view project_id) const;
  // (record, found); a row of another account is not found.
  [[nodiscard]] Result<std::pair<GenerationNotificationRecord, bool>> MarkNotificationRead(
      const Context& ctx, std::string_view id) const;
  // Completed unread rows only, of one project when one is given.
  [[nodiscard]] Error MarkAllNotificationsRead(const Context& ctx,
                                               std::string_view project_id) const;

  // An account view receives its account's events, the unbound service every event.
  [[nodiscard]] NotificationSubscription Subscribe() const;
  // Hands an event another instance published to this instance's streams. The event of a
  // completed notification carries only its id and owner: it is read back from its row.
  [[nodiscard]] Error DeliverRemote(const Context& ctx, GenerationNotificationEvent event) const;
  // The first event of every stream; it never passes through the broker.
  [[nodiscard]] GenerationNotificationEvent ConnectedEvent(std::string_view project_id) const;

 private:
  struct Shared {
    explicit Shared(NotificationAnnounceFunc announce) : broker(std::move(announce)) {}
    std::shared_mutex mu;
    IDGenerator id_generator;
    NotificationBroker broker;
  };
  using Row = repository::generationstore::GenerationNotificationModel;

  // The view that handles the task: itself, or the view of the task's owner; none when an
  // account view is handed another account's task.
  std::optional<Notifications> BoundTo(const GenerationTaskRecord& task) const;
  Result<std::string> NotificationIDForTask(const Context& ctx, std::string_view task_id) const;
  // The completed row to announce, if the task completed it.
  Result<std::optional<Row>> CompleteTaskNotification(const Context& ctx,
                                                      const GenerationTaskRecord& task) const;
  void PublishTaskEvent(std::string_view type, std::string_view id_prefix,
                        const GenerationTaskRecord& task) const;

  std::shared_ptr<Shared> shared_;
  std::string account_id_;
  bool account_scoped_ = false;
  std::shared_ptr<Repo> repo_;
  Error init_err_;
};

}  // namespace pluvo::service::generation::tasks
