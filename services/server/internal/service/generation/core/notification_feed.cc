// The notification feed of generation: finished tasks the user should look at, their read
// marks, and the event stream of open clients. Without a notification service the feed is
// empty and its stream ends at once.
#include <utility>

#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;

Result<dg::GenerationNotificationsResponse> GenerationService::ListGenerationNotifications(
    const Context& ctx, std::string_view project_id) const {
  const auto& notifications = fields_->generation_notifications;
  if (!notifications) return dg::GenerationNotificationsResponse{};
  PLUVO_ASSIGN_OR_RETURN(std::vector<dg::GenerationNotificationRecord> listed,
                         notifications->ListNotifications(ctx, project_id));
  return dg::GenerationNotificationsResponse{.notifications = std::move(listed)};
}

Result<std::pair<dg::GenerationNotificationRecord, bool>>
GenerationService::MarkGenerationNotificationRead(const Context& ctx,
                                                  std::string_view notification_id) const {
  const auto& notifications = fields_->generation_notifications;
  if (!notifications) return std::pair<dg::GenerationNotificationRecord, bool>{{}, false};
  return notifications->MarkNotificationRead(ctx, notification_id);
}

Error GenerationService::MarkAllGenerationNotificationsRead(const Context& ctx,
                                                            std::string_view project_id) const {
  const auto& notifications = fields_->generation_notifications;
  if (!notifications) return Error();
  return notifications->MarkAllNotificationsRead(ctx, project_id);
}

tasks::NotificationSubscription GenerationService::SubscribeGenerationNotifications() const {
  const auto& notifications = fields_->generation_notifications;
  if (!notifications)
    return tasks::NotificationSubscription{.events = nullptr, .unsubscribe = [] {}};
  return notifications->Subscribe();
}

dg::GenerationNotificationEvent GenerationService::GenerationNotificationConnectedEvent(
    std::string_view project_id) const {
  const auto& notifications = fields_->generation_notifications;
  if (notifications) return notifications->ConnectedEvent(project_id);
  // Without a service nothing cleans the id or stamps a time: the event says only that the
  // stream is open.
  return dg::GenerationNotificationEvent{.id = "generation-notification-connected",
                                         .type = std::string(dg::kNotificationConnected),
                                         .project_id = std::string(project_id)};
}

Error GenerationService::RequireGenerationNotifications() const {
  if (!fields_->generation_notifications) return Error("generation notifications are unavailable");
  return Error();
}

}  // namespace pluvo::service::generation::core
