// The notification feed with and without a notification service: without one it is empty,
// its stream is closed and its connection event carries the project id as given; with one
// every operation reaches the service.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/notification_repository.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The fixture's own service has no notification service; the second test builds one that has.
class NotificationFeedTest : public testing::GenerationServiceTest {};

TEST_P(NotificationFeedTest, WithoutANotificationServiceTheFeedIsEmptyAndItsStreamClosed) {
  EXPECT_EQ(service_->RequireGenerationNotifications().Message(),
            "generation notifications are unavailable");
  // A missing service is not an error for the list: the call succeeds with no notifications. Only
  // RequireGenerationNotifications reports it as an error.
  Result<dg::GenerationNotificationsResponse> listed =
      service_->ListGenerationNotifications(ctx_, "");
  PLUVO_ASSERT_OK(listed);
  EXPECT_TRUE(listed->notifications.empty());
  Result<std::pair<dg::GenerationNotificationRecord, bool>> marked =
      service_->MarkGenerationNotificationRead(ctx_, "notification-1");
  PLUVO_ASSERT_OK(marked);
  // The flag of the pair is false because no notification was marked.
  EXPECT_FALSE(marked->second);
  PLUVO_EXPECT_OK(service_->MarkAllGenerationNotificationsRead(ctx_, ""));

  tasks::NotificationSubscription stream = service_->SubscribeGenerationNotifications();
  EXPECT_EQ(stream.events, nullptr);
  // The stream has no event channel, yet unsubscribe is set and callable, so a client can end its
  // subscription the same way in both cases.
  ASSERT_TRUE(stream.unsubscribe);
  stream.unsubscribe();

  dg::GenerationNotificationEvent connected =
      service_->GenerationNotificationConnectedEvent(" Project-1 ");
  EXPECT_EQ(connected.id, "generation-notification-connected");
  EXPECT_EQ(connected.type, "generation.notification.connected");
  // The blanks around the id and its capital letter survive, and the time stays empty, since the
  // event is built without a service.
  EXPECT_EQ(connected.project_id, " Project-1 ");
  EXPECT_TRUE(connected.created_at.empty());
}

TEST_P(NotificationFeedTest, WithANotificationServiceTheFeedReachesIt) {
  // Starts from the fixture's dependencies and adds only the notification service, over the same
  // test database.
  GenerationServiceDependencies deps = Dependencies();
  deps.notifications = std::make_shared<const tasks::Notifications>(
      std::make_shared<repository::generationstore::GenerationNotificationRepository>(db_));
  service_ = std::make_unique<GenerationService>(NewGenerationService(std::move(deps)));
  // The write guard was set on the fixture's service, which the line above replaced, so the new
  // one needs it again.
  service_->SetProjectWriteGuard(guard_.Guard());
  PLUVO_EXPECT_OK(service_->RequireGenerationNotifications());

  dg::GenerationNotificationEvent connected = service_->GenerationNotificationConnectedEvent("p1");
  EXPECT_EQ(connected.project_id, "p1");
  // A stamped time shows that the event came from the service and not from the fallback, which
  // leaves it empty.
  EXPECT_FALSE(connected.created_at.empty());

  Result<dg::GenerationNotificationsResponse> listed =
      service_->ListGenerationNotifications(ctx_, "");
  PLUVO_ASSERT_OK(listed);
  EXPECT_TRUE(listed->notifications.empty());
  // An unknown id is answered with false, not with an error.
  Result<std::pair<dg::GenerationNotificationRecord, bool>> marked =
      service_->MarkGenerationNotificationRead(ctx_, "notification-missing");
  PLUVO_ASSERT_OK(marked);
  EXPECT_FALSE(marked->second);
  PLUVO_EXPECT_OK(service_->MarkAllGenerationNotificationsRead(ctx_, ""));

  tasks::NotificationSubscription stream = service_->SubscribeGenerationNotifications();
  // Asserted because the next line dereferences the channel.
  ASSERT_NE(stream.events, nullptr);
  // TryReceive does not wait; nothing was published, so it comes back empty.
  EXPECT_FALSE(stream.events->TryReceive().has_value());
  stream.unsubscribe();
}

INSTANTIATE_TEST_SUITE_P(Engines, NotificationFeedTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
