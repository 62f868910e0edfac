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
      const std::optional<domain::generation::GenerationNotificationTarget>& target,
      const GenerationTaskRecord& task) override {
    return service_->TrackTaskTarget(Context::Background(), target, task);
  }
  void SyncTask(const GenerationTaskRecord& task) override {
    service_->SyncTask(Context::Background(), task);
  }

 private:
  std::shared_ptr<const tasks::Notifications> service_;
};

}  // namespace

void Coordinator::SetNotifications(std::shared_ptr<const tasks::Notifications> notifications) {
  generation_notifications_ = notifications;
  notifications_ = notifications
                       ? std::make_shared<ServiceSubmissionNotifications>(std::move(notifications))
                       : nullptr;
}

void Coordinator::SetMediaAssets(std::shared_ptr<const media::MediaAssets> media) {
  media_assets_ = std::move(media);
}

void Coordinator::HandleTaskTerminal(const GenerationTaskRecord& task) const {
  if (!generation_notifications_ || !tasks::IsFailedGenerationTaskStatus(task.status)) return;
  generation_notifications_->AnnounceTaskTerminal(task);
}

void Coordinator::SyncNotification(const GenerationTaskRecord& task) const {
  if (notifications_) notifications_->SyncTask(task);
}

}  // namespace pluvo::service::generation::execution
