// The coordinator's side of notifications: submission reaches the notification service
// through its narrow interface, every coordinator write syncs the task's row, and failed
// tasks are announced as terminal.
#include <memory>
#include <utility>

#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace {

// Failures are logged by the service itself; none reaches the write that caused them.
class ServiceSubmissionNotifications final : public SubmissionNotifications {
 public:
  explicit ServiceSubmissionNotifications(std::shared_ptr<const tasks::Notifications> service)
      : service_(std::move(service)) {}

  Error TrackTaskTarget(
      const std::optional<domain::generationrecords::GenerationNotificationTarget>& target,
      const GenerationTaskRecord& task) override {
    return service_->TrackTaskTarget(Context::Background(), target, task);
  }
  void SyncTask(const GenerationTaskRecord& task) override {
    service_->SyncTask(Context::Background(), task);
  }
  void AnnounceTaskTerminal(const GenerationTaskRecord& task) override {
    service_->AnnounceTaskTerminal(task);
  }
  std::shared_ptr<SubmissionNotifications> ForAccount(std::string_view account_id) const override {
    return std::make_shared<ServiceSubmissionNotifications>(
        std::make_shared<const tasks::Notifications>(service_->ForAccount(account_id)));
  }

 private:
  std::shared_ptr<const tasks::Notifications> service_;
};

}  // namespace

std::shared_ptr<SubmissionNotifications> NotificationsOf(
    std::shared_ptr<const tasks::Notifications> service) {
  if (!service) return nullptr;
  return std::make_shared<ServiceSubmissionNotifications>(std::move(service));
}

void GenerationCoordinator::HandleTaskTerminal(const GenerationTaskRecord& task) const {
  if (!notifications_ || !tasks::IsFailedGenerationTaskStatus(task.status)) return;
  notifications_->AnnounceTaskTerminal(task);
}

void GenerationCoordinator::SyncNotification(const GenerationTaskRecord& task) const {
  if (notifications_) notifications_->SyncTask(task);
}

}  // namespace pluvo::service::generation::execution
